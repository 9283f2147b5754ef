/*
 * Checks the log writers, the fatal reporters, the exit cleaners, the allocation wrappers and the
 * SIGALRM bracket. Log tests run under a fixed clock and UTC, so stamps can be compared as exact
 * text, and they read the output through a LogCapture. Fatal reporters end the process, so they
 * run in child processes and are judged by exit status and stderr. The last logged message, the
 * served-database test and the injected allocation failures are shared state that affects later
 * calls.
 */
#include "runtime/logging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/memory.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedHooks;

// Gives the %p case an address that is the same in the logged text and in the expected text.
int pointed = 0;

// Counts matches by searching again one character after each hit, so overlapping matches count
// too. An empty search text would match at every position.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The zone and clock are members, so they are in place before a test body starts and every stamp
// reads 7/3 09:05:07 until a test advances the clock.
class LoggingTest : public ::testing::Test {
 protected:
  testing::ScopedTz tz_{"UTC0"};
  // 3 July 2026 09:05:07 UTC
  FakeClock clock_{1783069507};
};

TEST_F(LoggingTest, StampHasNoYearAndNoLeadingZeroOnMonthAndDay) {
  std::time_t when = 1783069507;
  EXPECT_EQ(logstamp(&when), "7/3 09:05:07");
  when = 1798761599;  // 31 December 2026 23:59:59
  EXPECT_EQ(logstamp(&when), "12/31 23:59:59");
}

TEST_F(LoggingTest, RepeatsAreReportedEveryHundredWithTheFixedCount) {
  LogCapture log;
  // The first call writes the line and the other 249 are repeats. A notice comes at the 100th and
  // the 200th; the remaining 49 leave no trace in the log.
  for (int i = 0; i < 250; ++i) logmsg("disk %s", "full");
  std::string text = log.text();
  EXPECT_EQ(countOf(text, "disk full at 7/3 09:05:07\n"), 1);
  EXPECT_EQ(countOf(text, "last msg (disk full) repeated 100 times\n"), 2);
  EXPECT_EQ(text,
            "disk full at 7/3 09:05:07\n"
            "last msg (disk full) repeated 100 times\n"
            "last msg (disk full) repeated 100 times\n");
}

TEST_F(LoggingTest, AMessageDifferentFromTheLastIsWrittenEvenIfSeenBefore) {
  LogCapture log;
  logmsg("alpha");
  logmsg("beta");
  clock_.advance(60);
  // Just the immediately preceding message is compared, so "alpha" after "beta" is written in full
  // with the new time.
  logmsg("alpha");
  EXPECT_EQ(log.text(), "alpha at 7/3 09:05:07\nbeta at 7/3 09:05:07\nalpha at 7/3 09:06:07\n");
}

TEST_F(LoggingTest, EmptyFirstMessageCountsAsARepeatOfTheStartValue) {
  LogCapture log;
  // The remembered message starts out empty, so an empty text equals it and is swallowed as a
  // first repeat.
  logmsg("%s", "");
  EXPECT_EQ(log.text(), "");
}

TEST_F(LoggingTest, MessageEndingInNewlineGetsItsStampOnTheNextLine) {
  LogCapture log;
  logmsg("two\n");
  // The stamp is appended after the whole message, behind its own line feed.
  EXPECT_EQ(log.text(), "two\n at 7/3 09:05:07\n");
}

TEST_F(LoggingTest, LongMessagesAreKeptWhole) {
  LogCapture log;
  // Longer than any usual fixed line buffer, so truncation would show.
  std::string big(3000, 'x');
  logmsg("%s", big.c_str());
  EXPECT_EQ(log.text(), big + " at 7/3 09:05:07\n");
}

TEST_F(LoggingTest, DebugLinesFollowTheDebugLevelAndSkipRepeatSuppression) {
  struct Case {
    int level;
    int expectedLines;
  } cases[] = {{0, 0}, {-1, 0}, {1, 3}, {4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ProgramHooks hooks;
    hooks.getDebugLevel = [&] { return c.level; };
    ScopedHooks scoped(hooks);
    LogCapture log;
    for (int i = 0; i < 3; ++i) debuglog("same %d", 1);
    EXPECT_EQ(countOf(log.text(), "same 1 at 7/3 09:05:07\n"), c.expectedLines);
    // Debug lines do not become the last message.
    logmsg("same 1");
    EXPECT_EQ(countOf(log.text(), "same 1 at"), c.expectedLines + 1);
  }
}

TEST_F(LoggingTest, WarningsAndPlainWritersAddNoStamp) {
  LogCapture log;
  logwarning("careful %d", 7);
  logprintf("a%s", "b");
  lognewline();
  logcurrenttime();
  // logwarning ends its line itself, while logprintf and logcurrenttime do not: "ab" needs
  // lognewline, and the last line stays open.
  EXPECT_EQ(log.text(), "careful 7\nab\nCurrent time: 7/3 09:05:07");
}

// A value from outside (a note name, a title) must not start a log line of its
// own: control characters that arguments bring are escaped, while the
// format's own line feeds (catalogue texts with continuation lines) and tabs
// stay as written.
TEST_F(LoggingTest, ArgumentsCannotForgeLogLines) {
  ProgramHooks hooks;
  // The debug line case writes nothing unless the level is above 0.
  hooks.getDebugLevel = [] { return 1; };
  ScopedHooks scoped(hooks);
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string want;
  };
  // Escaping works on what a conversion produced, after precision and width. "%.3s" cuts "ab\ncd"
  // to three characters first and then turns the line feed into two visible ones; "%-3s" pads a
  // lone line feed with two spaces, so the escaped result is four characters wide. A line feed
  // from an argument survives just where it is the very last character of the message. logwarning
  // adds its own line end, hence the double one in the first case.
  const Case cases[] = {
      {"line feed in a note name",
       [] { logwarning("cannot read note %s\n", "x\n7/3 09:05:07 forged"); },
       "cannot read note x\\n7/3 09:05:07 forged\n\n"},
      {"carriage return", [] { logprintf("title %s\n", "a\rb"); }, "title a\\rb\n"},
      {"escape and other control characters as hex",
       [] { logprintf("%s|%s\n", "\x1b[31mred", "\x01\x7f"); }, "\\x1b[31mred|\\x01\\x7f\n"},
      {"a character conversion", [] { logprintf("[%c]\n", '\n'); }, "[\\n]\n"},
      {"tab kept", [] { logprintf("%s\n", "a\tb"); }, "a\tb\n"},
      {"format's own continuation line kept",
       [] { logwarning("Stuck lock file\n  (\"%s\")", "p\nq"); },
       "Stuck lock file\n  (\"p\\nq\")\n"},
      {"final line end of the message kept", [] { logprintf("%s", "one\ntwo\n"); }, "one\\ntwo\n"},
      {"only the last line end is the record end", [] { logprintf("%s", "one\n\n"); }, "one\\n\n"},
      {"line end inside with text after the conversion", [] { logprintf("%s.\n", "one\n"); },
       "one\\n.\n"},
      {"stamped message", [] { logmsg("user %s", "u\nv"); }, "user u\\nv at 7/3 09:05:07\n"},
      {"debug line", [] { debuglog("user %s", "u\rv"); }, "user u\\rv at 7/3 09:05:07\n"},
      {"precision cuts before escaping", [] { logprintf("%.3s\n", "ab\ncd"); }, "ab\\n\n"},
      {"width pads the value", [] { logprintf("[%-3s]\n", "\n"); }, "[\\n  ]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.write();
    EXPECT_EQ(log.text(), c.want);
  }
}

TEST_F(LoggingTest, ServedWarningsAndRepeatsAreEscapedToo) {
  setServedDatabaseTest([] { return 1; });
  LogCapture log;
  logservedwarning("nxdbdir: directory \"%s\" not found\n", "d\nforged");
  // One written line and 100 repeats give exactly one notice, which must carry the escaped text as
  // well.
  for (int i = 0; i < 101; ++i) logmsg("disk %s", "a\nb");
  // Removes the process-wide test so that later tests do not run as if a database were served.
  setServedDatabaseTest(nullptr);
  EXPECT_EQ(log.text(),
            "nxdbdir: directory \"d\\nforged\" not found\n\n"
            "disk a\\nb at 7/3 09:05:07\n"
            "last msg (disk a\\nb) repeated 100 times\n");
}

// The log formatter walks the conversions itself; each must print as printf does.
TEST_F(LoggingTest, ConversionsPrintAsPrintfDoes) {
  int count = 0;
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string want;
  };
  // Expected texts come from formatText with the same arguments. Narrow lengths must cut the
  // value: 300 as %hhd prints 44 (300 - 256) and 70000 as %hd prints 4464 (70000 - 65536). Each
  // argument has to be fetched with its exact type, because a wrong size can also garble the ones
  // after it; the 64-bit, long double and star cases exercise that.
  const Case cases[] = {
      {"integers",
       [] {
         logprintf("%d %5i %-3d| %+d %05d %hhd %hd %ld %lld", -7, 42, 1, 3, -12, 300, 70000, -5L,
                   1LL << 40);
       },
       formatText("%d %5i %-3d| %+d %05d %hhd %hd %ld %lld", -7, 42, 1, 3, -12, 300, 70000, -5L,
                  1LL << 40)},
      {"unsigned and hex",
       [] {
         logprintf("%u %x %#X %o %lx %zu %jd %td", 4000000000u, 0xbeefu, 255u, 8u, 0xfffffffffUL,
                   sizeof(long), intmax_t{-9}, ptrdiff_t{-3});
       },
       formatText("%u %x %#X %o %lx %zu %jd %td", 4000000000u, 0xbeefu, 255u, 8u, 0xfffffffffUL,
                  sizeof(long), intmax_t{-9}, ptrdiff_t{-3})},
      {"floating", [] { logprintf("%0.2f %e %g %10.3Lf", 3.14159, 1e10, 0.5, 2.5L); },
       formatText("%0.2f %e %g %10.3Lf", 3.14159, 1e10, 0.5, 2.5L)},
      {"stars", [] { logprintf("%*d|%-*s|%.*s|%*.*s", 6, 9, 4, "ab", 2, "xyz", 5, 1, "pq"); },
       formatText("%*d|%-*s|%.*s|%*.*s", 6, 9, 4, "ab", 2, "xyz", 5, 1, "pq")},
      {"percent, character, pointer and text",
       [] { logprintf("100%% %c %p %s", 'z', &pointed, "t"); },
       formatText("100%% %c %p %s", 'z', &pointed, "t")},
      {"count of characters written", [&count] { logprintf("abc%n", &count); }, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.write();
    EXPECT_EQ(log.text(), c.want);
  }
  // Checked after the loop, since the lambda stores through its reference only when it runs; three
  // characters precede %n.
  EXPECT_EQ(count, 3);
}

TEST(FatalTest, FatalReportsExitWithStatusOne) {
  EXPECT_EXIT(logfatal("broken %d", 3), ::testing::ExitedWithCode(FATAL_EXIT_STATUS), "broken 3");
  EXPECT_EXIT(OutOfMem("evnew"), ::testing::ExitedWithCode(1), "OutOfMem: called from evnew\\(\\)");
  EXPECT_EXIT(nxdbdom("nowhere"), ::testing::ExitedWithCode(1),
              "nxdbdom: nonexistent database \\(\"nowhere\"\\)");
  EXPECT_EXIT(stucklock("db/locks/lock", 13), ::testing::ExitedWithCode(1),
              "Stuck lock file--notify administrator\n  \\(\"db/locks/lock\"\\)  errno=13");
  EXPECT_EXIT(stucklock("db/locks/lock", 0), ::testing::ExitedWithCode(1),
              "Stuck lock file--try again in 5 minutes\n  \\(\"db/locks/lock\"\\)");
  // The four backslashes in the pattern become an escaped backslash in the regular expression, so
  // it matches a visible backslash followed by n, not a line feed.
  EXPECT_EXIT(logfatal("broken %s", "a\nforged"), ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
              "broken a\\\\nforged\n");
}

// touchMarker takes no arguments, so it finds the file name here. A file is used because changes a
// child process makes to memory are lost to the parent.
std::string cleanerMarker;
void touchMarker() {
  if (FILE* f = std::fopen(cleanerMarker.c_str(), "w")) std::fclose(f);
}

TEST(FatalTest, FatalAndCleanExitsRunTheCleanUp) {
  namespace fs = std::filesystem;
  // Set in the parent before the child starts, so both use the same name; the process id keeps
  // parallel runs apart.
  cleanerMarker = (fs::temp_directory_path() / ("cleaner." + std::to_string(getpid()))).string();
  fs::remove(cleanerMarker);
  // The cleaner is registered inside the child, so it is not left behind in the test process.
  EXPECT_EXIT(
      {
        addExitCleaner(touchMarker);
        logfatal("going");
      },
      ::testing::ExitedWithCode(1), "going");
  EXPECT_TRUE(fs::exists(cleanerMarker));
  // The second check would otherwise pass on the file left by the first child.
  fs::remove(cleanerMarker);
  EXPECT_EXIT(
      {
        addExitCleaner(touchMarker);
        cleanexit();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(cleanerMarker));
  fs::remove(cleanerMarker);
}

TEST(MemoryTest, AllocatesThenResizesKeepingTheContents) {
  char* block = static_cast<char*>(memalloc(nullptr, 4));
  ASSERT_NE(block, nullptr);
  // Four bytes hold "abc" and its terminating zero, filling the block exactly.
  std::memcpy(block, "abc", 4);
  // The resize may move the block, so the old pointer must be replaced by the result.
  block = static_cast<char*>(memalloc(block, 1 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  memfree(block);
}

TEST(MemoryTest, AnInjectedFailureIsReportedAsNull) {
  // The count covers one call: the next allocation fails and the one after it succeeds again.
  failNextAllocations(1);
  EXPECT_EQ(memalloc(nullptr, 16), nullptr);
  void* block = memalloc(nullptr, 16);
  EXPECT_NE(block, nullptr);
  memfree(block);
}

TEST(AlarmBracketTest, BlocksAlarmAndRestoresTheMask) {
  sigset_t current;
  blockAlarm();
  // With a null new set, sigprocmask just reports the current mask and ignores its first argument.
  sigprocmask(SIG_SETMASK, nullptr, &current);
  EXPECT_TRUE(sigismember(&current, SIGALRM));
  unblockAlarm();
  sigprocmask(SIG_SETMASK, nullptr, &current);
  EXPECT_FALSE(sigismember(&current, SIGALRM));
}

}  // namespace
}  // namespace tallro
