// Numbers from the query at their extremes: every numeric key of the pages,
// at the largest and smallest 32-bit values, -1, 0, a number beyond 64 bits
// and a text that is no number, on every page kind. The agent answers each
// with a page and keeps running (a sanitizer build stops at the first
// overflow).
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "directory/stored_passwords.h"
#include "tests/server_process.h"
#include "tests/webagent_site.h"
#include "webagent/core/session_token.h"

namespace tallro::systest {
namespace {

// The keys whose values the agent reads as numbers, and the editor's and
// dialogs' date and clock fields. The step of the password page and the
// date of Go To travel in the key's name: "psw:" and "CNL" get the value
// appended. The found slot (cft, three numbers) goes with the free-time
// button (fft), which searches on from it.
const std::vector<std::string>& numericKeys() {
  static const std::vector<std::string> keys = {
      "ix",  "pp",  "amd", "mrd",   "mrc", "mrb", "day", "yer", "mon", "ets", "SFG", "CFG",
      "FLG", "bnv", "ibt", "jmp.x", "fsl", "hix", "fty", "fsd", "fed", "fsy", "fey", "fsm",
      "fem", "spt", "sob", "ssh",   "ssm", "ssP", "seh", "sem", "seP", "stm", "std", "sty",
      "etm", "etd", "ety", "dmn",   "ddy", "dyr", "shr", "ehr", "smn", "emn", "sap", "eap",
      "sp",  "mod", "qst", "rsm",   "rsd", "rsy", "rem", "red", "rey", "riv", "rdy", "rfm",
      "rnf", "rrw", "rpf", "atg",   "Es",  "ds",  "fft", "cft", "ofd"};
  return keys;
}

// Every page key, the tab jump and the cancel key among them.
const std::vector<std::string>& pageKeys() {
  static const std::vector<std::string> keys = {"cd", "cw", "cm", "ib", "bw",  "px", "gp", "fd",
                                                "sc", "PW", "BE", "hp", "cr",  "lh", "ed", "ep",
                                                "ea", "er", "es", "ee", "jmp", "CNL"};
  return keys;
}

struct Extreme {
  const char* name;
  const char* value;
};

const Extreme kExtremes[] = {
    {"INT_MAX", "2147483647"},
    {"INT_MIN", "-2147483648"},
    {"minus one", "-1"},
    {"zero", "0"},
    {"huge", "99999999999999999999999"},
    {"no number", "x7"},
};

class QueryNumbersTest : public ThreeUserSiteTest, public ::testing::WithParamInterface<Extreme> {
 protected:
  QueryNumbersTest() {
    const std::string stored = *HashPassword("alicepw");
    tree_.writeFile("db/database/userinfo", "\nalice:\tpasswd=" + stored + "\n");
    token_ = webagent::makeSessionToken(tree_.siteKey(), "alice", "", stored, std::time(nullptr));
  }

  std::string session() const { return "un=alice&hn=" + host() + "&epw=" + token_; }

  // The page of the query; fails the test when none came.
  void ask(const std::string& query) {
    SCOPED_TRACE(query);
    const std::string answer = page(query);
    ASSERT_NE(answer, "<no reply>") << tree_.agentLog();
  }

  std::string token_;
};

std::string pair(const std::string& key, const std::string& value) {
  if (key == "psw:" || key == "CNL") return key + value + "=1";
  if (key == "Es" || key == "ds") return key + "=" + value + "x" + value + "x" + value;
  if (key == "cft") return "fft=1&cft=" + value + "," + value + "," + value;
  return key + "=" + value;
}

TEST_P(QueryNumbersTest, EveryNumericKeyOnEveryPageKind) {
  start();
  const std::string value = GetParam().value;
  std::vector<std::string> keys = numericKeys();
  keys.push_back("psw:");
  keys.push_back("CNL");
  for (const std::string& page : pageKeys()) {
    for (const std::string& key : keys) {
      // The editor's pages open a new item, on the shown day.
      ask(page + "=1&" + session() + "&ix=0&amd=1&Es=14x11x126&" + pair(key, value));
      if (HasFatalFailure()) return;
    }
  }
  // The editor closed with the day given at its extreme.
  ask("ed=1&ix=0&Es=14x11x126&" + session() + "&day=" + value + "&Cev=Cancel");
  EXPECT_TRUE(agent_.running()) << tree_.agentLog();
}

INSTANTIATE_TEST_SUITE_P(Extremes, QueryNumbersTest, ::testing::ValuesIn(kExtremes),
                         [](const ::testing::TestParamInfo<Extreme>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace tallro::systest
