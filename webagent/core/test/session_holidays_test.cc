#include "webagent/core/session_holidays.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "directory/holidays.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedEnv;
using tallro::testing::TempDir;
using tallro::testing::writeFile;

class SessionHolidaysTest : public ::testing::Test {
 protected:
  SessionHolidaysTest() { resetHolidays(); }
  ~SessionHolidaysTest() override { resetHolidays(); }
};

TEST_F(SessionHolidaysTest, AccountHomes) {
  const struct passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(accountHome(self->pw_name), std::string(self->pw_dir));
  EXPECT_EQ(accountHome(""), std::nullopt);
  EXPECT_EQ(accountHome("no-such-account-of-tallro"), std::nullopt);
  EXPECT_EQ(accountHome(std::string(self->pw_name) + "/../x"), std::nullopt);
}

// The agent's own HOME holds holidays: they are never anyone's. A user
// without an account has none; before a user is known there are none.
TEST_F(SessionHolidaysTest, NeverTheAgentsOwnHome) {
  TempDir agentHome;
  writeFile(agentHome / ".tallyra/holidays", "Agent's day*nonworkday: 2/1/1999\n");
  ScopedEnv home("HOME", agentHome.path().c_str());
  forgetPersonalHolidays();
  EXPECT_EQ(personalHolidaysPath(), std::nullopt);
  EXPECT_EQ(loadPersonalHolidaysOf("no-such-account-of-tallro"), 0);
  EXPECT_TRUE(holidayTables().personal.empty());
  EXPECT_EQ(findHoliday(99, 1, 0, nullptr), std::nullopt);
}

}  // namespace
}  // namespace tallro::webagent
