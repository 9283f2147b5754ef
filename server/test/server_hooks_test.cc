#include "server/server_hooks.h"

#include <gtest/gtest.h>

#include "testsupport/hook_expectations.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::server {
namespace {

using tallro::testing::LogCapture;
using tallro::testing::ScopedHooks;

TEST(ServerHooksTest, ConstantBodies) {
  ScopedHooks scoped(serverHooks());
  tallro::testing::ExpectCommonHookConstants();
  EXPECT_EQ(dayBeforeMonth(), 0);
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
