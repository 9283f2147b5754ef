/*
 * Exercises the hook functions a program can override, along with the process clock. Each hook
 * test installs a table through a local ScopedHooks before it calls the free functions, so the
 * answers come from that table or, where a member is empty, from the library's defaults. The clock
 * test holds a FakeClock in an inner block and reads the time again once that block has ended.
 */
#include "runtime/hooks.h"

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "testsupport/hook_expectations.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedHooks;

TEST(HooksTest, LibraryDefaultsAnswerAsThePlainLibrary) {
  ScopedHooks scoped(libraryDefaultHooks());
  testing::ExpectCommonHookConstants();
  EXPECT_EQ(getDebugLevel(), 0);
  EXPECT_EQ(dayBeforeMonth(), 0);
  EXPECT_EQ(getMailerCmd(), "");
  EXPECT_EQ(getMailerOpts(), "");
  EXPECT_EQ(getMailerDelimiter(), " ");
}

TEST(HooksTest, EmptyMembersOfAnInstalledTableKeepTheDefaults) {
  int calls = 0;
  ProgramHooks hooks;
  hooks.getQueryCacheSlots = [] { return 0; };
  hooks.FileDescriptorTake = [&] { ++calls; };
  ScopedHooks scoped(hooks);
  EXPECT_EQ(getQueryCacheSlots(), 0);
  EXPECT_EQ(getRemoteTimeout(), 7);
  FileDescriptorTake();
  // The table leaves this member empty, so the default runs and the count stays at 1.
  FileDescriptorFree();
  EXPECT_EQ(calls, 1);
}

TEST(HooksTest, ServerSendsMailFlagIsSetOnceAndArgumentIgnored) {
  ScopedHooks scoped(libraryDefaultHooks());
  EXPECT_EQ(getServerSendsMail(), 0);
  setServerSendsMail(0);
  EXPECT_EQ(getServerSendsMail(), 1);
}

TEST(HooksTest, DefaultRemoteMessageGoesToTheLog) {
  ScopedHooks scoped(libraryDefaultHooks());
  LogCapture log;
  showRemoteMessage("cannot connect to server alpha\n");
  EXPECT_EQ(log.text(), "cannot connect to server alpha\n");
}

TEST(ClockTest, FakeClockStandsStillAndSleepAdvancesIt) {
  {
    FakeClock clock(1000);
    EXPECT_EQ(clockNow(), 1000);
    clockSleep(5);
    EXPECT_EQ(clockNow(), 1005);
    EXPECT_EQ(clock.slept(), 5);
  }
  EXPECT_GT(clockNow(), 1700000000);  // the system clock is back
}

}  // namespace
}  // namespace tallro
