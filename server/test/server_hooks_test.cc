#include "server/server_hooks.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_hooks.h"

namespace tallro::server {
namespace {

using tallro::testing::LogCapture;
using tallro::testing::ScopedHooks;

TEST(ServerHooksTest, ConstantBodies) {
  ScopedHooks scoped(serverHooks());
  struct Case {
    const char* name;
    int value;
    int expected;
  } cases[] = {
      {"threadsEnabled", threadsEnabled(), 0},
      {"deleteNoticePref", deleteNoticePref(), 0},
      {"mailNoticePref", mailNoticePref(), 0},
      {"notifySelfByMail", notifySelfByMail(), 0},
      {"clock24Hour", clock24Hour(), 0},
      {"dayBeforeMonth", dayBeforeMonth(), 0},
      {"debugTrace", debugTrace(), 0},
      {"clockShiftTest", clockShiftTest(), 0},
      {"ownerNotAttending", ownerNotAttending(), 0},
      {"isMultiUserView", isMultiUserView(), 0},
      {"classFallbackFlag", classFallbackFlag(), 0},
      {"getQueryCacheSlots", getQueryCacheSlots(), 8},
      {"getRemoteTimeout", getRemoteTimeout(), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
  EXPECT_EQ(getSiteDefaultPrivacy(), "Private");
  EXPECT_EQ(getWeekendDays(), "");
  EXPECT_EQ(getMultiUserNames(), "");
  EXPECT_EQ(defaultClassName(), "");
}

TEST(ServerHooksTest, DebugLevelFollowsTheServer) {
  ScopedHooks scoped(serverHooks());
  setServerDebugLevel(3);
  EXPECT_EQ(getDebugLevel(), 3);
  setServerDebugLevel(0);
  EXPECT_EQ(getDebugLevel(), 0);
}

TEST(ServerHooksTest, RemoteMessagesAreNotLogged) {
  ScopedHooks scoped(serverHooks());
  LogCapture log;
  showRemoteMessage("lost connection to server beta\n");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace tallro::server
