// Whole-program fixture of the web agent: an installation tree, its tallrod
// and a webtalyd whose own calendar server is that tallrod, asked for pages
// the way the CGI gateway asks (one framed query at a time).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/time_value.h"
#include "tests/server_process.h"
#include "testsupport/fixture_passwords.h"

namespace tallro::systest {

// The sites' items and shown dates fall in March 2026.
constexpr int kYear = 126;  // years since 1900
constexpr int kMarch = 2;   // months from 0

// The local time of `hour`:`minute` on a day of March 2026.
inline std::int32_t march(int dayOfMonth, int hour, int minute = 0) {
  TimeValue value;
  MakeTimeValue(&value, kYear, kMarch, dayOfMonth - 1, hour, minute, 0);
  return value.seconds;
}

class WebagentSiteTest : public ::testing::Test {
 protected:
  explicit WebagentSiteTest(const std::vector<std::string>& users) : tree_(users) {}

  // Starts tallrod and webtalyd on one free offset; `agentExtra` goes after
  // the agent's own arguments.
  void start(const std::vector<std::string>& agentExtra = {}) {
    ASSERT_TRUE(startServerAndAgent(tree_, &server_, &agent_, agentExtra))
        << tree_.earlyOutput() << tree_.serverLog() << tree_.agentEarlyOutput() << tree_.agentLog();
  }

  // The installation's own server, as the login page names it.
  std::string host() const { return "localhost:" + std::to_string(agent_.offset()); }
  // The page the agent answers the query with; "<no reply>" when none came.
  std::string page(const std::string& query) {
    return agentPage(agent_.port(), query).value_or("<no reply>");
  }

  InstallationTree tree_;
  ServerProcess server_;
  ServerProcess agent_{webtalydProgram()};
};

// alice, bob and carol of one database, with the passwords "alicepw",
// "bobpw" and "carolpw".
class ThreeUserSiteTest : public WebagentSiteTest {
 protected:
  ThreeUserSiteTest()
      : WebagentSiteTest(
            {"alice,alice,,Alice Adams", "bob,bob,,Bob Brown", "carol,carol,,Carol Clark"}) {
    tree_.writeFile("db/database/userinfo",
                    "\nalice:\tpasswd=" + testing::FixturePasswordHash("alicepw") +
                        "\nbob:\tpasswd=" + testing::FixturePasswordHash("bobpw") +
                        "\ncarol:\tpasswd=" + testing::FixturePasswordHash("carolpw") + "\n");
  }
};

}  // namespace tallro::systest
