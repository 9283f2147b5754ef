// Logging, fatal reports and the SIGALRM bracket shared by every program.
//
// The log stream is standard error unless a test points it elsewhere; daemons
// redirect standard error to their log file at start-up.
//
// One message, one line: every writer to the log (logprintf, logvprintf,
// logwarning, logmsg and its repeat report, debuglog, logfatal,
// logservedwarning and the reports built on them) formats its arguments so
// that no value from outside can start a line of its own. In what a
// conversion prints (a %s value above all) a line feed becomes the two
// characters \n, a carriage return \r, and every other control character
// (below 0x20, and 0x7f) \x followed by two lower-case hex digits; tabs stay.
// A line feed at the very end of the message stays too: it ends the record.
// The format string is the program's own, so its line feeds (catalogue texts
// with continuation lines) are kept. A backslash is written as it is: the
// escapes are for reading, so "\n" in the log may also be a backslash and an n
// that the value held, but never a line break. A format with numbered
// arguments ("%1$s") is printed whole and then escaped throughout. Bytes from
// 0x80 up (UTF-8 names) pass unchanged.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#define TALLRO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace tallro {

inline constexpr int FATAL_EXIT_STATUS = 1;
// month, day, hours, minutes, seconds; no year and no leading zero on month and day
inline constexpr const char* LOG_STAMP = "%d/%d %02d:%02d:%02d";

// Writers to the log stream (escaped as above; the bytes written, or -1) and
// to standard output (plain printf).
int logprintf(const char* fmt, ...) TALLRO_PRINTF(1, 2);
int logvprintf(const char* fmt, va_list ap) TALLRO_PRINTF(1, 0);
int outprintf(const char* fmt, ...) TALLRO_PRINTF(1, 2);
int outvprintf(const char* fmt, va_list ap) TALLRO_PRINTF(1, 0);
void lognewline();
void outnewline();
void logflush();
void outflush();
// The text printf would make of `fmt` and its arguments, of any length; not
// escaped (for texts that are not log lines).
std::string formatText(const char* fmt, ...) TALLRO_PRINTF(1, 2);
std::string vformatText(const char* fmt, va_list ap) TALLRO_PRINTF(1, 0);

// Text plus newline, no stamp, no flush.
void logwarning(const char* fmt, ...) TALLRO_PRINTF(1, 2);

// The lines of a fault tried again and again (a full disk at every retry),
// each logged once until the fault passes. Safe between threads.
class LinesToldOnce {
 public:
  // Logs `line` (logwarning) unless it was told since the last pass.
  void tell(const std::string& line);
  // The fault passed: forgets the lines; true when any was told.
  bool pass();

 private:
  std::mutex lock_;
  std::vector<std::string> told_;
};
// Stamped message; identical repeats are counted and only every 100th is reported.
void logmsg(const char* fmt, ...) TALLRO_PRINTF(1, 2);
// Stamped message written only when the program's debug level is at least 1.
void debuglog(const char* fmt, ...) TALLRO_PRINTF(1, 2);
// The time in the LOG_STAMP form, local time.
std::string logstamp(const std::time_t* when);
// "Current time: <stamp>" without a newline; the caller ends the line.
void logcurrenttime();

// Fatal reports: write the text, run exitcleanup and exit with status 1.
[[noreturn]] void logfatal(const char* fmt, ...) TALLRO_PRINTF(1, 2);
[[noreturn]] void cleanexit();
void exitcleanup();
[[noreturn]] void exitprocess(int status);
[[noreturn]] void OutOfMem(const char* caller);
[[noreturn]] void nxdbdom(const char* dbname);
[[noreturn]] void stucklock(const char* path, int err);

// Clean-up steps that exitcleanup runs, in the order they were added (the held
// lock file, the rolodex lock). Each is added once, by the module that owns it.
void addExitCleaner(void (*cleaner)());

// Reports whose weight depends on the process: in the calendar server's own
// process (its main context is the database it serves) a missing directory or
// file is only warned about, so one bad request never stops the server; in any
// other process it is fatal. The store installs the test of the main context
// when it selects its databases; until then no process counts as the server.
void setServedDatabaseTest(int (*test)());
int servesMainDatabase();
// Writes the text and a newline as a warning and returns in the server's own
// process; otherwise a fatal report (exit status 1).
void logservedwarning(const char* fmt, ...) TALLRO_PRINTF(1, 2);

// Keep SIGALRM away from a critical section. Does not nest: a second
// blockAlarm before unblockAlarm overwrites the saved mask.
void blockAlarm();
void unblockAlarm();

// Test seams: where the log and the output family write (nullptr = the default
// stderr / stdout), and a reset of the repeat-suppression state.
void setLogStream(std::FILE* stream);
void setOutStream(std::FILE* stream);
void resetLogState();

}  // namespace tallro
