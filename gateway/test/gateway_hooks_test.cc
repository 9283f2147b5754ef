/*
 * Installs the gateway's hooks and checks what the runtime gets from them: zero for the debug
 * level and two other values, debug lines dropped, and a remote message logged unchanged.
 */
#include "gateway/gateway_hooks.h"

#include <gtest/gtest.h>

#include "runtime/logging.h"
#include "testsupport/hook_expectations.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::gateway {
namespace {

using tallro::testing::LogCapture;
using tallro::testing::ScopedHooks;

TEST(GatewayHooksTest, Bodies) {
  ScopedHooks scoped(gatewayHooks());
  EXPECT_EQ(getDebugLevel(), 0);
  EXPECT_EQ(dayBeforeMonth(), 0);
  EXPECT_EQ(emptyReadNoPause(), 0);
  tallro::testing::ExpectCommonHookConstants();
  LogCapture log;
  debuglog("never %d", 1);
  showRemoteMessage("lost connection to server delta\n");
  // The exact comparison also shows that debuglog wrote nothing.
  EXPECT_EQ(log.text(), "lost connection to server delta\n");
}

}  // namespace
}  // namespace tallro::gateway
