/*
 * Formats messages, writes them to the log or output stream, and ends the process for fatal
 * reports. The log writers that take a format pass through vformatLogText, which walks it one
 * conversion at a time, so that what the arguments print is escaped while the format's own line
 * feeds survive. Fatal reports then flush, run the registered cleaners and leave at once. The
 * streams, the last message, the saved signal mask and the cleaner list are shared by the process
 * without a lock; LinesToldOnce guards its own list with a mutex.
 */
#include "runtime/logging.h"

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/message_catalogues.h"

namespace tallro {
namespace {

std::FILE* logStream = nullptr;
std::FILE* outStream = nullptr;

// Chosen anew at each write, so a change by setLogStream takes effect at once.
std::FILE* logfp() { return logStream ? logStream : stderr; }
std::FILE* outfp() { return outStream ? outStream : stdout; }

// The last message written by logmsg and how often it has repeated since.
std::string lastMessage;
int repeatCount = 0;

sigset_t savedAlarmMask;

std::vector<void (*)()>& exitCleaners() {
  // A function-local static is built on first use, so a cleaner added while other files' globals
  // are being set up finds a working list.
  static std::vector<void (*)()> cleaners;
  return cleaners;
}

std::string stampOfNow() {
  std::time_t now = static_cast<std::time_t>(clockNow());
  return logstamp(&now);
}

// Writes text that is already in its log form; the byte count or -1.
int writeLogText(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), logfp()) != text.size()) return -1;
  return static_cast<int>(text.size());
}

// The text is written and flushed before the cleaners run, so the report is out even if a cleaner
// crashes or hangs.
[[noreturn]] void fatalText(const std::string& text) {
  writeLogText(text + "\n");
  logflush();
  exitcleanup();
  exitprocess(FATAL_EXIT_STATUS);
}

// Appends the log form of a conversion's output: line feeds and carriage
// returns as \n and \r, the other control characters but the tab as \xHH.
// With `keepFinalNewline` a line feed at the very end stays: it ends the record.
void appendEscaped(std::string* out, std::string_view text, bool keepFinalNewline) {
  // The last line feed is set aside and put back unescaped after the loop: "a\nb\n" becomes one
  // line showing a, the two characters \n and b, then a real line feed.
  bool finalNewline = keepFinalNewline && !text.empty() && text.back() == '\n';
  if (finalNewline) text.remove_suffix(1);
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative, fail the
  // 0x20 test and be escaped.
  for (unsigned char c : text) {
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out->append(hex);
    }
  }
  if (finalNewline) out->push_back('\n');
}

// printf of one conversion (`conv` takes exactly the given arguments),
// appended to *out.
template <typename... Args>
void appendConversion(std::string* out, const std::string& conv, Args... args) {
  char small[256];
  int n = std::snprintf(small, sizeof small, conv.c_str(), args...);
  if (n < 0) return;
  // snprintf returns the full length without the terminator, so 255 bytes fit the buffer and 256
  // do not.
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
    return;
  }
  const size_t at = out->size();
  // One byte more than the text is needed for the terminator: for 300 bytes the string grows by
  // 301 and is then cut back by one.
  out->resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(out->data() + at, static_cast<size_t>(n) + 1, conv.c_str(), args...);
  out->resize(at + static_cast<size_t>(n));
}

// The conversion with its '*' width and precision values in front of the value.
template <typename T>
void appendWithStars(std::string* out, const std::string& conv, const int* stars, int starCount,
                     T value) {
  // printf expects the width before the precision and both before the value, the order in which
  // vformatLogText collected them.
  if (starCount == 2)
    appendConversion(out, conv, stars[0], stars[1], value);
  else if (starCount == 1)
    appendConversion(out, conv, stars[0], value);
  else
    appendConversion(out, conv, value);
}

// Stores the count of a %n conversion through a pointer of its length.
void storeCount(va_list* args, const std::string& length, size_t count) {
  const int n = static_cast<int>(count);
  if (length == "hh")
    *va_arg(*args, signed char*) = static_cast<signed char>(n);
  else if (length == "h")
    *va_arg(*args, short*) = static_cast<short>(n);
  else if (length == "l")
    *va_arg(*args, long*) = n;
  else if (length == "ll" || length == "q")
    *va_arg(*args, long long*) = n;
  else if (length == "j")
    *va_arg(*args, intmax_t*) = n;
  else if (length == "z" || length == "Z")
    *va_arg(*args, ssize_t*) = n;
  else if (length == "t")
    *va_arg(*args, ptrdiff_t*) = n;
  else
    *va_arg(*args, int*) = n;
}

// The value of one conversion taken from *args, printed into *piece. False
// for a conversion this walker does not know.
bool convertOne(va_list* args, const std::string& conv, const std::string& length, char kind,
                const int* stars, int starCount, int savedErrno, size_t written,
                std::string* piece) {
  // Each va_arg type must match what the caller passed, or this value and those after it are
  // misread. The lengths hh and h take the int branch because char and short arrive promoted to
  // int; likewise float arrives as double.
  switch (kind) {
    case 'd':
    case 'i':
      if (length == "l")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, long));
      else if (length == "ll" || length == "q")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, long long));
      else if (length == "j")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, intmax_t));
      else if (length == "z" || length == "Z")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, ssize_t));
      else if (length == "t")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, ptrdiff_t));
      else
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, int));
      return true;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (length == "l")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, unsigned long));
      else if (length == "ll" || length == "q")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, unsigned long long));
      else if (length == "j")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, uintmax_t));
      else if (length == "z" || length == "Z")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, size_t));
      else if (length == "t")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, ptrdiff_t));
      else
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, unsigned));
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == "L")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, long double));
      else
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, double));
      return true;
    case 'c':
      if (length == "l")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, wint_t));
      else
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, int));
      return true;
    case 's':
      if (length == "l")
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, const wchar_t*));
      else
        appendWithStars(piece, conv, stars, starCount, va_arg(*args, const char*));
      return true;
    case 'p':
      appendWithStars(piece, conv, stars, starCount, va_arg(*args, void*));
      return true;
    case 'm': {
      // The error text of errno as it was at the call, printed as a %s.
      std::string text = conv;
      // Only the final letter changes, so flags and width still apply: "%-20m" is printed as
      // "%-20s".
      text.back() = 's';
      appendWithStars(piece, text, stars, starCount, std::strerror(savedErrno));
      return true;
    }
    case 'n':
      // The count is that of the log form built so far, escapes included: after a value of a, a
      // line feed and b it is 4.
      storeCount(args, length, written);
      return true;
    // Without knowing the argument's type the walk cannot step past it, so the caller stops there.
    default:
      return false;
  }
}

// The text printf would make, with the control characters that the
// arguments bring escaped (see logvprintf in the header).
std::string vformatLogText(const char* fmt, va_list ap) {
  // Taken first, because the calls below may change errno and %m must show the caller's value.
  const int savedErrno = errno;
  std::string out;
  va_list args;
  // The walk uses up the copy; ap stays at the first argument for the numbered-argument case,
  // which starts again from the beginning.
  va_copy(args, ap);
  const char* p = fmt;
  while (*p != '\0') {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.append(p);
      break;
    }
    out.append(p, static_cast<size_t>(percent - p));
    const char* q = percent + 1;
    if (*q == '%') {
      out.push_back('%');
      p = q + 1;
      continue;
    }
    // A numbered argument ("%1$s") cannot be walked in order: the whole text
    // is printed at once and every control character in it escaped.
    const char* digits = q;
    while (std::isdigit(static_cast<unsigned char>(*digits))) ++digits;
    // Digits alone are a width, as in "%10s"; only digits followed by "$" number an argument.
    if (*digits == '$' && digits != q) {
      va_end(args);
      std::string whole = vformatText(fmt, ap);
      std::string escaped;
      appendEscaped(&escaped, whole, true);
      return escaped;
    }
    int stars[2] = {0, 0};
    int starCount = 0;
    while (*q != '\0' && std::strchr("-+ #0'I", *q) != nullptr) ++q;
    if (*q == '*') {
      // A "*" takes its int from the list before the value itself, so it must be fetched here to
      // keep the walk in step.
      stars[starCount++] = va_arg(args, int);
      ++q;
    } else {
      while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
    }
    if (*q == '.') {
      ++q;
      if (*q == '*') {
        stars[starCount++] = va_arg(args, int);
        ++q;
      } else {
        while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
      }
    }
    const char* lengthStart = q;
    while (*q != '\0' && std::strchr("hlLqjzZt", *q) != nullptr && q - lengthStart < 2) ++q;
    // At most two letters are taken, enough for "hh" and "ll". In "%-*.3ld" the walk ends with one
    // star value, length "l" and kind 'd'.
    const std::string length(lengthStart, static_cast<size_t>(q - lengthStart));
    const char kind = *q;
    // The format ends inside a conversion: the unfinished piece is written as it stands.
    if (kind == '\0') {
      out.append(percent);
      break;
    }
    const std::string conv(percent, static_cast<size_t>(q + 1 - percent));
    std::string piece;
    if (!convertOne(&args, conv, length, kind, stars, starCount, savedErrno, out.size(), &piece)) {
      // Not a conversion this walker knows: the rest of the format as written.
      out.append(percent);
      break;
    }
    p = q + 1;
    // Only a conversion that ends the format may keep its last line feed. With "%s" the value
    // "x\n" ends the record; with "%s\n" that line feed is escaped and the format's own ends it.
    appendEscaped(&out, piece, *p == '\0');
  }
  va_end(args);
  errno = savedErrno;
  return out;
}

}  // namespace

std::string vformatText(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring pass uses up the copy, and a long text needs a second pass over ap. The caller
  // must not read further arguments from ap afterwards.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string text(static_cast<size_t>(n), '\0');
  // The size includes the string's own terminator position, where vsnprintf writes its zero byte.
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

int logvprintf(const char* fmt, va_list ap) { return writeLogText(vformatLogText(fmt, ap)); }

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
  std::string text = vformatLogText(fmt, ap);
  va_end(ap);
  // Text and newline go out in one fwrite, so the two are not written by separate calls.
  writeLogText(text + "\n");
}

void LinesToldOnce::tell(const std::string& line) {
  {
    // The lock covers only the list and is released before logging, so a slow write holds up no
    // other thread. The line is recorded before it is written, so a second thread bringing the
    // same line returns without logging it.
    const std::lock_guard<std::mutex> hold(lock_);
    if (std::find(told_.begin(), told_.end(), line) != told_.end()) return;
    told_.push_back(line);
  }
  logwarning("%s", line.c_str());
}

bool LinesToldOnce::pass() {
  const std::lock_guard<std::mutex> hold(lock_);
  const bool told = !told_.empty();
  told_.clear();
  return told;
}

void logmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformatLogText(fmt, ap);
  va_end(ap);
  // Compared without the stamp, otherwise the same message a second later would count as new. The
  // first copy is written; the next 99 are silent and the 100th repeat writes the report. Fewer
  // than 100 repeats leave no trace once another message comes.
  if (message == lastMessage) {
    ++repeatCount;
    // The report names the period, not the running count.
    if (repeatCount % 100 == 0)
      std::fprintf(logfp(), "last msg (%s) repeated %d times\n", message.c_str(), 100);
  } else {
    repeatCount = 0;
    std::fprintf(logfp(), "%s at %s\n", message.c_str(), stampOfNow().c_str());
    // The move empties message, so it has to follow the write above.
    lastMessage = std::move(message);
  }
  logflush();
}

void debuglog(const char* fmt, ...) {
  // Tested before any formatting, so a silent call costs little and its arguments are not read.
  if (getDebugLevel() < 1) return;
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformatLogText(fmt, ap);
  va_end(ap);
  std::fprintf(logfp(), "%s at %s\n", message.c_str(), stampOfNow().c_str());
  logflush();
}

std::string logstamp(const std::time_t* when) {
  std::tm parts{};
  localtime_r(when, &parts);
  char buf[128];
  // tm_mon counts from 0. 7 March, 09:05:07 gives "3/7 09:05:07".
  std::snprintf(buf, sizeof buf, LOG_STAMP, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return buf;
}

void logcurrenttime() { logprintf("Current time: %s", stampOfNow().c_str()); }

void addExitCleaner(void (*cleaner)()) { exitCleaners().push_back(cleaner); }

void exitcleanup() {
  // A cleaner must not call addExitCleaner, since growing the vector would invalidate this loop,
  // nor logfatal, which would start the list again from the top.
  for (auto cleaner : exitCleaners()) cleaner();
}

void exitprocess(int status) {
  // _Exit neither flushes stdio nor runs atexit handlers and static destructors, so buffered
  // output of every stream is pushed out here first.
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
  std::string text = vformatLogText(fmt, ap);
  va_end(ap);
  fatalText(text);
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
  // logfatal does not return, so the second report is reached only when err is 0.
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

// Restores the whole mask saved by blockAlarm: SIGALRM stays blocked if it was blocked before, and
// changes made to other signals in between are undone.
void unblockAlarm() { sigprocmask(SIG_SETMASK, &savedAlarmMask, nullptr); }

void setLogStream(std::FILE* stream) { logStream = stream; }
void setOutStream(std::FILE* stream) { outStream = stream; }

// Without this a test whose first message equals the previous test's last one would see it counted
// as a repeat and not written.
void resetLogState() {
  lastMessage.clear();
  repeatCount = 0;
}

namespace {
int (*servedDatabaseTest)() = nullptr;
}  // namespace

void setServedDatabaseTest(int (*test)()) { servedDatabaseTest = test; }

// With no test installed the answer is 0, which makes logservedwarning fatal.
int servesMainDatabase() { return servedDatabaseTest != nullptr && servedDatabaseTest(); }

void logservedwarning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformatLogText(fmt, ap);
  va_end(ap);
  if (servesMainDatabase()) {
    writeLogText(text + "\n");
    return;
  }
  // The text is already formatted and escaped; sent through logfatal as a format, a "%" in it
  // would be read as a conversion.
  fatalText(text);
}

}  // namespace tallro
