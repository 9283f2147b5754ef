/*
 * Each test installs the server's hook table for its own scope, then calls the shared hook
 * functions and checks that the server's behaviour answers. Debug level, descriptor budget and
 * holidays are state outside the table, so tests set the values they rely on first.
 */
#include "server/server_hooks.h"

#include <gtest/gtest.h>

#include "directory/holidays.h"
#include "server/descriptor_budget.h"
#include "server/test/server_site.h"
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
  // A second value shows that the hook reads the level at each call, not once when installed.
  setServerDebugLevel(0);
  EXPECT_EQ(getDebugLevel(), 0);
}

TEST(ServerHooksTest, RemoteMessagesAreNotLogged) {
  ScopedHooks scoped(serverHooks());
  // The capture has to start before the message, or its empty text would prove nothing.
  LogCapture log;
  showRemoteMessage("lost connection to server beta\n");
  EXPECT_EQ(log.text(), "");
}

TEST(ServerHooksTest, DescriptorsAreCountedInTheServersBudget) {
  ScopedHooks scoped(serverHooks());
  initDescriptorBudget(20);
  FileDescriptorTake();
  EXPECT_EQ(freeDescriptorCount(), 19);
  // The qualified call draws on the same count, 19 to 18; the two frees restore 20.
  tallro::FileDescriptorTake();
  EXPECT_EQ(freeDescriptorCount(), 18);
  tallro::FileDescriptorFree();
  tallro::FileDescriptorFree();
  EXPECT_EQ(freeDescriptorCount(), 20);
}

TEST(ServerHooksTest, OnlyWeekendsAreNonWorkingDaysInTheServer) {
  testing::ServerSite site;
  ScopedHooks scoped(serverHooks());
  resetHolidays();
  // The site's holidays are the web agent's to show; the server never loads them.
  tallro::testing::writeFile(site.path("db/database/holidays"),
                             "Christmas*nonworkday:\t12/25/1998\n");
  // Day 24 is Friday the 25th, still a workday despite the holiday file; days 25 and 26 are the
  // weekend.
  struct Case {
    int day;  // December 1998, counted from 0
    int workday;
  } cases[] = {{23, 1}, {24, 1}, {25, 0}, {26, 0}, {27, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day + 1);
    EXPECT_EQ(isWorkday(98, 11, c.day), c.workday);
  }
  resetHolidays();
}

}  // namespace
}  // namespace tallro::server
