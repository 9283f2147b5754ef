/*
 * Checks how option text becomes server behaviour: a line of the options file or a row's built-in
 * default fills a row of the shared table, the row's setter passes it on to the database record or
 * the derived levels, and getters turn row text into bounded numbers. The table and the values
 * some getters remember outlast a single test, so each test builds a ServerSite, which resets them
 * when it is made and again when it is destroyed. Some tests go through a real file with a chosen
 * modification time; others write a row's text directly and, where setters matter, call
 * applyServerOptions themselves.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/transport.h"
#include "runtime/hooks.h"
#include "server/server_hooks.h"
#include "server/server_main.h"
#include "server/test/server_site.h"
#include "store/database_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::server {
namespace {

using testing::ServerSite;

TEST(ServerOptionsTest, TheTableHoldsTheNineteenRowsInFileOrder) {
  // Needed though it is not used by name: its constructor puts the table back at its defaults,
  // which the loop below compares.
  ServerSite site;
  // names and values are parallel arrays in table order: index 5 pairs "writefailcutoff" with
  // "75". A row added to the table needs an entry at the same index in both.
  const char* names[] = {"debuglevel",
                         "writedelay",
                         "backofftime",
                         "checkinterval",
                         "truncatelog",
                         "writefailcutoff",
                         "writefailmax",
                         "alarminterval",
                         "writependingmax",
                         "writetimeout",
                         "maxmsglen",
                         "mailerhost",
                         "mailercmd",
                         "maileropts",
                         "mailerdelimiter",
                         "inetRange",
                         "maxClientThreads",
                         "threadTimeout",
                         "remotedbupdateinterval"};
  const char* values[] = {"0",
                          "900",
                          "1800",
                          "900",
                          "True",
                          "75",
                          "3",
                          "6",
                          "10",
                          "3000",
                          "8192",
                          "localhost",
                          "/usr/lib/sendmail",
                          "-t",
                          " ",
                          "",
                          "0",
                          "300",
                          "14400"};
  auto table = serverOptions();
  ASSERT_EQ(table.size(), static_cast<std::size_t>(SERVER_OPTION_COUNT));
  for (int i = 0; i < SERVER_OPTION_COUNT; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(table[i].name, names[i]);
    EXPECT_EQ(table[i].value.value_or("<none>"), values[i]);
    EXPECT_NE(table[i].setter, nullptr);
  }
}

// An option the site does not give has its row's default, whether the file
// or only its line is missing: the write delay and the users check are 900
// seconds either way.
TEST(ServerOptionsTest, AtTheStartAMissingFileAndAMissingLineGiveTheSameDefaults) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool read;
  };
  // The third file gives two lines that repeat their defaults, so one set of expectations fits all
  // three cases, and only the return value tells that a file was read.
  const Case cases[] = {{"no file", nullptr, false},
                        {"an empty file", "", false},
                        {"a file without those lines", "debuglevel: 0\nmaileropts: -t\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSite site;
    dbdom* d = site.database();
    if (c.text != nullptr) site.writeOptions(c.text, 1000);
    // The return value says whether options were read, not whether they were applied: it is 0 for
    // a missing or empty file, yet the record still has to receive 900 and 1800.
    EXPECT_EQ(loadServerOptions(d), c.read ? 1 : 0);
    EXPECT_EQ(d->writeDelay, 900);
    EXPECT_EQ(d->backoff, 1800);
    EXPECT_EQ(checkinterval(), 900);
    EXPECT_EQ(alarminterval(), 6);
    EXPECT_EQ(remotedbupdateinterval(), 14400);
    EXPECT_EQ(debuglevel(), 0);
    EXPECT_TRUE(truncatelog());
    EXPECT_EQ(writetimeout(), 3000);
    EXPECT_EQ(maxmsglen(), 8192);
    EXPECT_EQ(inetRange(), "");
    EXPECT_EQ(getMailerCmd(), "/usr/lib/sendmail");
    EXPECT_EQ(getMailerOpts(), "-t");
    EXPECT_EQ(getMailerDelimiter(), " ");
  }
}

TEST(ServerOptionsTest, AReadFileAppliesEveryRowAndTheRowsItNames) {
  ServerSite site;
  dbdom* d = site.database();
  site.writeOptions(
      "writedelay:\t60\nbackofftime:\t120\nalarminterval:\t9\n"
      "mailercmd:\t/usr/sbin/sendmail\ninetRange:\t10.0.0.*\n",
      1000);
  EXPECT_EQ(readServerOptions(d), 1);
  // The two delays are checked in the database record, where their setters put them, while the
  // other options are checked through their getters.
  EXPECT_EQ(d->writeDelay, 60);
  EXPECT_EQ(d->backoff, 120);
  EXPECT_EQ(alarminterval(), 9);
  // Rows the file does not name are applied with their own text.
  EXPECT_EQ(checkinterval(), 900);
  EXPECT_EQ(remotedbupdateinterval(), 14400);
  EXPECT_EQ(getMailerCmd(), "/usr/sbin/sendmail");
  EXPECT_EQ(inetRange(), "10.0.0.*");
}

// A delay is a count of seconds from 0 on: one below 0 is none, and one past
// what the database record holds is its largest, never a number wrapped
// round to 0 or below.
TEST(ServerOptionsTest, DelaysBelowZeroOrPastTheRecordsRangeAreHeldToIt) {
  // The large cases sit at the edges of 32 bits. Cut to 32 bits, 4294967295 would become -1 and
  // 4294967296 would become 0, so the number has to be limited before it is narrowed.
  struct Case {
    const char* text;
    std::int32_t seconds;
  } cases[] = {
      {"60", 60},
      {"-5", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"4294967295", 2147483647},
      {"4294967296", 2147483647},
      {"-4294967296", 0},
  };
  std::int64_t mtime = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerSite site;
    dbdom* d = site.database();
    site.writeOptions(std::string("writedelay:\t") + c.text + "\nbackofftime:\t" + c.text + "\n",
                      mtime += 1000);
    ASSERT_EQ(readServerOptions(d), 1);
    EXPECT_EQ(d->writeDelay, c.seconds);
    EXPECT_EQ(d->backoff, c.seconds);
  }
}

// Changed within the second it was read in, the file was taken as unchanged:
// the server kept its old write delay.
TEST(ServerOptionsTest, AChangedFileTakesEffectEvenWithinTheSameSecond) {
  ServerSite site;
  dbdom* d = site.database();
  site.writeOptions("writedelay:\t60\n", 1000);
  ASSERT_EQ(readServerOptions(d), 1);
  ASSERT_EQ(d->writeDelay, 60);

  // The same stamp of 1000 as the first write, so the modification time cannot show the change.
  // The text is also one byte shorter, 14 bytes against 15.
  site.writeOptions("writedelay:\t0\n", 1000);
  EXPECT_EQ(readServerOptions(d), 1);
  EXPECT_EQ(d->writeDelay, 0);

  // Unchanged: not read again.
  EXPECT_EQ(readServerOptions(d), 0);
}

TEST(ServerOptionsTest, DebugLevelSetsTheLogAndNetworkLevels) {
  ServerSite site;
  tallro::testing::ScopedHooks hooks(serverHooks());
  // In these cases the log level is the debug level less 1, held between 0 and 4, and the network
  // level is the debug level less 3, not below 0. Level 7 thus gives log 4 and network 4, and text
  // that is no number counts as 0.
  struct Case {
    const char* text;
    int debug, log, net;
  } cases[] = {
      {"0", 0, 0, 0}, {"1", 1, 0, 0}, {"2", 2, 1, 0}, {"3", 3, 2, 0},
      {"4", 4, 3, 1}, {"5", 5, 4, 2}, {"7", 7, 4, 4}, {"abc", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FindOption(serverOptions(), "debuglevel")->value = c.text;
    // Writing the row alone changes only its text; this call runs the setters, as after a file is
    // read.
    applyServerOptions(site.database());
    EXPECT_EQ(debuglevel(), c.debug);
    EXPECT_EQ(serverLogLevel(), c.log);
    EXPECT_EQ(netDebugLevel(), c.net);
    EXPECT_EQ(wire::netTraceLevel(), c.net);
    EXPECT_EQ(getDebugLevel(), c.debug);
  }
}

// The intervals are held between their floor and a day: 0, a number below
// it or one past an int (wrapped round to a small or negative one) would make
// the server check its files, or contact every linked server, at every pass.
TEST(ServerOptionsTest, NumberGettersReadTheRowTextAndKeepTheirBounds) {
  ServerSite site;
  // Two policies are covered. The intervals are clamped, so "junk" gives checkinterval its floor
  // of 1 and not its default of 900, while writetimeout and maxmsglen fall back to their defaults
  // of 3000 and 8192 for anything not above 0. The case 4294967297 is 2^32 + 1, which would wrap
  // to a believable 1 instead of reaching the limit of 86400.
  struct Case {
    const char* row;
    const char* text;
    int (*getter)();
    int expected;
  } cases[] = {
      {"alarminterval", "2", alarminterval, 6},
      {"alarminterval", "6", alarminterval, 6},
      {"alarminterval", "7", alarminterval, 7},
      {"checkinterval", "45", checkinterval, 45},
      {"checkinterval", "1", checkinterval, 1},
      {"checkinterval", "0", checkinterval, 1},
      {"checkinterval", "-30", checkinterval, 1},
      {"checkinterval", "junk", checkinterval, 1},
      {"checkinterval", "86400", checkinterval, 86400},
      {"checkinterval", "86401", checkinterval, 86400},
      {"checkinterval", "4294967297", checkinterval, 86400},
      {"checkinterval", "99999999999", checkinterval, 86400},
      {"remotedbupdateinterval", "600", remotedbupdateinterval, 600},
      {"remotedbupdateinterval", "2", remotedbupdateinterval, 2},
      {"remotedbupdateinterval", "1", remotedbupdateinterval, 2},
      {"remotedbupdateinterval", "0", remotedbupdateinterval, 2},
      {"remotedbupdateinterval", "-600", remotedbupdateinterval, 2},
      {"remotedbupdateinterval", "86400", remotedbupdateinterval, 86400},
      {"remotedbupdateinterval", "2147483648", remotedbupdateinterval, 86400},
      {"remotedbupdateinterval", "99999999999", remotedbupdateinterval, 86400},
      {"writetimeout", "1500", writetimeout, 1500},
      {"writetimeout", "0", writetimeout, 3000},
      {"writetimeout", "-4", writetimeout, 3000},
      {"maxmsglen", "4096", maxmsglen, 4096},
      {"maxmsglen", "1", maxmsglen, 1},
      // A chunk of no bytes would never read anything.
      {"maxmsglen", "0", maxmsglen, 8192},
      {"maxmsglen", "junk", maxmsglen, 8192},
      {"maxmsglen", "-8192", maxmsglen, 8192},
  };
  // One site serves all the cases, so rows keep the text of earlier ones; each expectation
  // therefore depends only on the row its own getter reads.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + "=" + c.text);
    FindOption(serverOptions(), c.row)->value = c.text;
    applyServerOptions(site.database());
    EXPECT_EQ(c.getter(), c.expected);
  }
}

TEST(ServerOptionsTest, TruncateLogIsTrueInAnyLetterCaseOnly) {
  ServerSite site;
  // The whole text has to match: a trailing space makes it false, and so does empty text, although
  // the row's default is "True". The getter reads the row at each call, so no setter has to run in
  // between.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"True", true}, {"true", true}, {"TRUE", true}, {"tRuE", true},  {"false", false},
               {"yes", false}, {"1", false},   {"", false},    {"true ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FindOption(serverOptions(), "truncatelog")->value = c.text;
    EXPECT_EQ(truncatelog(), c.expected);
  }
}

TEST(ServerOptionsTest, WorkerThreadsAreCountedOnceTheFileWasLookedFor) {
  // A count of 5 is raised to 20 and then limited by maxSockets: 10 gives 10 and 2 gives 2, but 1
  // sets no limit and leaves 20. A count that is 0, negative or not a number gives 1, whatever
  // maxSockets says.
  struct Case {
    const char* text;
    const char* maxSockets;  // null: not given
    int expected;
  } cases[] = {
      {"5", nullptr, 20}, {"5", "10", 10},    {"5", "1", 20},      {"5", "2", 2},
      {"0", nullptr, 1},  {"-3", nullptr, 1}, {"abc", nullptr, 1}, {"0", "10", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + (c.maxSockets ? c.maxSockets : "-"));
    // A fresh site for each case, because both the remembered thread count and the parsed
    // maxSockets would otherwise carry over into the next one.
    ServerSite site;
    if (c.maxSockets != nullptr) {
      // argv takes pointers to writable characters, hence the arrays and the string copy. They end
      // with this block, before the thread count is asked for, so the parser must not hold on to
      // them.
      char name[] = "tallrod", opt[] = "-maxSockets";
      std::string n = c.maxSockets;
      char* argv[] = {name, opt, n.data()};
      ASSERT_EQ(parseServerArgs(3, argv), std::nullopt);
    }
    FindOption(serverOptions(), "maxClientThreads")->value = c.text;
    EXPECT_EQ(maxClientThreads(), 0);  // not yet looked for: not remembered
    // Marks the lookup as done without reading a file, so the text set by hand above stays in the
    // row.
    markServerOptionsLoaded();
    EXPECT_EQ(maxClientThreads(), c.expected);
    // Worked out afresh, "0" would give 1, so the cases expecting 2, 10 or 20 show that the first
    // answer is kept.
    FindOption(serverOptions(), "maxClientThreads")->value = "0";
    EXPECT_EQ(maxClientThreads(), c.expected);  // remembered
  }
}

TEST(ServerOptionsTest, ThreadTimeoutIsRememberedOnceAboveZero) {
  ServerSite site;
  OptionEntry* row = FindOption(serverOptions(), "threadTimeout");
  // A 0 is not remembered, so the later 120 still takes effect; once 120 has been returned, the
  // row's 60 is ignored.
  row->value = "0";
  EXPECT_EQ(threadTimeout(), 0);
  row->value = "120";
  EXPECT_EQ(threadTimeout(), 120);
  row->value = "60";
  EXPECT_EQ(threadTimeout(), 120);
}

TEST(ServerOptionsTest, ASetterGivenItsOwnRowsTextKeepsIt) {
  ServerSite site;
  // applyServerOptions hands each setter the row's current text; the setter
  // replaces that very text, so it must copy before it lets the old go.
  for (OptionEntry& row : serverOptions()) {
    SCOPED_TRACE(row.name);
    // A copy, since the setter may replace the string that the row's text pointer refers to.
    const std::string before = row.value.value_or("");
    row.setter(site.database(), row.value ? row.value->c_str() : "");
    EXPECT_EQ(row.value.value_or(""), before);
  }
}

TEST(ServerOptionsTest, TheMailHooksAnswerTheMailerRows) {
  ServerSite site;
  tallro::testing::ScopedHooks hooks(serverHooks());
  // The value after the tab runs to the end of the line, so "-t -i" keeps its inner space. All
  // three values differ from the defaults, so a default cannot pass for an answer from the file.
  site.writeOptions("mailercmd:\t/opt/mta/send\nmaileropts:\t-t -i\nmailerdelimiter:\t,\n", 1000);
  ASSERT_EQ(readServerOptions(site.database()), 1);
  // The tallro:: prefix matters: inside this namespace an unqualified name is looked up in
  // tallro::server first, and these checks are for the outer functions with the server's hooks in
  // place.
  EXPECT_EQ(tallro::getMailerCmd(), "/opt/mta/send");
  EXPECT_EQ(tallro::getMailerOpts(), "-t -i");
  EXPECT_EQ(tallro::getMailerDelimiter(), ",");
}

}  // namespace
}  // namespace tallro::server
