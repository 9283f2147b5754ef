#include "runtime/logging.h"

#include <csignal>
#include <cstdlib>
#include <vector>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/message_catalogues.h"

namespace tallro {
namespace {

std::FILE* logStream = nullptr;
std::FILE* outStream = nullptr;

std::FILE* logfp() { return logStream ? logStream : stderr; }
std::FILE* outfp() { return outStream ? outStream : stdout; }

// The last message written by logmsg and how often it has repeated since.
std::string lastMessage;
int repeatCount = 0;

sigset_t savedAlarmMask;

std::vector<void (*)()>& exitCleaners() {
  static std::vector<void (*)()> cleaners;
  return cleaners;
}

std::string stampOfNow() {
  std::time_t now = static_cast<std::time_t>(clockNow());
  return logstamp(&now);
}

}  // namespace

std::string vformatText(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  return text;
}

std::string formatText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformatText(fmt, ap);
  va_end(ap);
  return text;
}

int logvprintf(const char* fmt, va_list ap) { return std::vfprintf(logfp(), fmt, ap); }

int logprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = logvprintf(fmt, ap);
  va_end(ap);
  return n;
}

int outvprintf(const char* fmt, va_list ap) { return std::vfprintf(outfp(), fmt, ap); }

int outprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = outvprintf(fmt, ap);
  va_end(ap);
  return n;
}

void lognewline() { std::fputs("\n", logfp()); }
void outnewline() { std::fputs("\n", outfp()); }
void logflush() { std::fflush(logfp()); }
void outflush() { std::fflush(outfp()); }

void logwarning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logvprintf(fmt, ap);
  va_end(ap);
  lognewline();
}

void logmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformatText(fmt, ap);
  va_end(ap);
  if (message == lastMessage) {
    ++repeatCount;
    // The report names the period, not the running count.
    if (repeatCount % 100 == 0)
      std::fprintf(logfp(), "last msg (%s) repeated %d times\n", message.c_str(), 100);
  } else {
    repeatCount = 0;
    std::fprintf(logfp(), "%s at %s\n", message.c_str(), stampOfNow().c_str());
    lastMessage = std::move(message);
  }
  logflush();
}

void debuglog(const char* fmt, ...) {
  if (getDebugLevel() < 1) return;
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformatText(fmt, ap);
  va_end(ap);
  std::fprintf(logfp(), "%s at %s\n", message.c_str(), stampOfNow().c_str());
  logflush();
}

std::string logstamp(const std::time_t* when) {
  std::tm parts{};
  localtime_r(when, &parts);
  char buf[128];
  std::snprintf(buf, sizeof buf, LOG_STAMP, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return buf;
}

void logcurrenttime() { logprintf("Current time: %s", stampOfNow().c_str()); }

void addExitCleaner(void (*cleaner)()) { exitCleaners().push_back(cleaner); }

void exitcleanup() {
  for (auto cleaner : exitCleaners()) cleaner();
}

void exitprocess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void cleanexit() {
  exitcleanup();
  exitprocess(0);
}

void logfatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logvprintf(fmt, ap);
  va_end(ap);
  lognewline();
  logflush();
  exitcleanup();
  exitprocess(FATAL_EXIT_STATUS);
}

// The reporters' texts come from the process's catalogue; catgets hands back the
// default whenever a translation would take other arguments.
void OutOfMem(const char* caller) {
  logfatal(catgets(processCatalogue(), 12, 8, "OutOfMem: called from %s()"), caller);
}

void nxdbdom(const char* dbname) {
  logfatal(catgets(processCatalogue(), 12, 5, "nxdbdom: nonexistent database (\"%s\")"),
           dbname ? dbname : "");
}

void stucklock(const char* path, int err) {
  if (err != 0)
    logfatal(catgets(processCatalogue(), 12, 9,
                     "Stuck lock file--notify administrator\n  (\"%s\")  errno=%d"),
             path, err);
  logfatal(
      catgets(processCatalogue(), 12, 10, "Stuck lock file--try again in 5 minutes\n  (\"%s\")"),
      path);
}

void blockAlarm() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigprocmask(SIG_BLOCK, &block, &savedAlarmMask);
}

void unblockAlarm() { sigprocmask(SIG_SETMASK, &savedAlarmMask, nullptr); }

void setLogStream(std::FILE* stream) { logStream = stream; }
void setOutStream(std::FILE* stream) { outStream = stream; }

void resetLogState() {
  lastMessage.clear();
  repeatCount = 0;
}

namespace {
int (*servedDatabaseTest)() = nullptr;
}  // namespace

void setServedDatabaseTest(int (*test)()) { servedDatabaseTest = test; }

int servesMainDatabase() { return servedDatabaseTest != nullptr && servedDatabaseTest(); }

void logservedwarning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformatText(fmt, ap);
  va_end(ap);
  if (servesMainDatabase()) {
    logwarning("%s", text.c_str());
    return;
  }
  logfatal("%s", text.c_str());
}

}  // namespace tallro
