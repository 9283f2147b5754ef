/*
 * Runs command lines through the option parser and compares the settings read back with a table of
 * expected ones. The options live in shared state read through free functions, so parse resets
 * that state before each command line and gathers the readings in one Settings value. A case names
 * only the fields that differ from the defaults, yet all seven are compared, so an option that
 * also changes something else fails its case.
 */
#include "webagent/core/web_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webagent/core/first_login.h"
#include "webagent/core/inactivity_limit.h"

namespace tallro::webagent {
namespace {

// The field order counts: parse fills these by position, and the cases' designated initialisers
// must follow it too.
struct Settings {
  bool testMode = false;
  bool noFork = false;
  bool dumpOutput = false;
  bool readOnly = false;
  std::int32_t offset = 0;
  std::int32_t urlTimeout = 0;
  bool firstLogin = false;
};

// Takes the arguments by value because argv needs writable char pointers; they point into this
// copy, which lives until the readings are taken.
Settings parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // The closing null follows the convention of main and is not counted in the size passed on.
  argv.push_back(nullptr);
  resetWebOptions();
  parseWebOptions(static_cast<int>(args.size()), argv.data());
  return {testModeFlag(),    noForkFlag(), dumpOutputEnabled(), isReadOnlyMode(),
          webSocketOffset(), urlTimeout(), firstLoginAllowed()};
}

// A limit of 30 minutes reads back as 30 * 60 = 1800 seconds; 99999999 minutes would be
// 5999999940, above the 32-bit maximum of 2147483647, and leaves 0.
TEST(WebOptionsTest, CommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Settings expected;
  } const cases[] = {
      {"nothing given", {"webtalyd"}, {}},
      {"inactivity limit in minutes", {"webtalyd", "-urlTimeout", "30"}, {.urlTimeout = 1800}},
      {"limit without a value", {"webtalyd", "-urlTimeout"}, {}},
      {"limit without a value again",
       {"webtalyd", "-urlTimeout", "5", "-urlTimeout"},
       {.urlTimeout = 300}},
      {"negative limit", {"webtalyd", "-urlTimeout", "-3"}, {}},
      {"limit past 32-bit seconds", {"webtalyd", "-urlTimeout", "99999999"}, {}},
      {"socket offset", {"webtalyd", "-socketOffset", "7"}, {.offset = 7}},
      {"socket offset without a value", {"webtalyd", "-socketOffset"}, {}},
      {"read-only", {"webtalyd", "-readOnly"}, {.readOnly = true}},
      {"read-only short", {"webtalyd", "-ro"}, {.readOnly = true}},
      {"first login allowed", {"webtalyd", "-firstLogin"}, {.firstLogin = true}},
      {"test mode first", {"webtalyd", "-test"}, {.testMode = true}},
      {"test mode second is not", {"webtalyd", "-ro", "-test"}, {.readOnly = true}},
      {"wtest name", {"/usr/local/bin/wtest"}, {.testMode = true}},
      {"wtest name with -s", {"./wtest", "-s"}, {}},
      {"wtest name and -test", {"wtestd", "-test"}, {.testMode = true}},
      {"dump output without test mode", {"webtalyd", "-dumpOutput"}, {}},
      {"dump output in test mode",
       {"webtalyd", "-test", "-dumpOutput"},
       {.testMode = true, .dumpOutput = true}},
      {"no-fork", {"webtalyd", "-noFork"}, {.noFork = true}},
      {"no-fork inside an argument", {"webtalyd", "x-noForky"}, {.noFork = true}},
      {"-new as a part", {"webtalyd", "-newton"}, {.noFork = true}},
      {"unknown arguments passed over",
       {"webtalyd", "-bogus", "-socketOffset", "3", "extra"},
       {.offset = 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s = parse(c.args);
    EXPECT_EQ(s.testMode, c.expected.testMode);
    EXPECT_EQ(s.noFork, c.expected.noFork);
    EXPECT_EQ(s.dumpOutput, c.expected.dumpOutput);
    EXPECT_EQ(s.readOnly, c.expected.readOnly);
    EXPECT_EQ(s.offset, c.expected.offset);
    EXPECT_EQ(s.urlTimeout, c.expected.urlTimeout);
    EXPECT_EQ(s.firstLogin, c.expected.firstLogin);
  }
  // Leaves the defaults behind for later tests in the same process.
  resetWebOptions();
}

}  // namespace
}  // namespace tallro::webagent
