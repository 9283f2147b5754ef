/*
 * Checks the answers a program gets from the library's hooks and the clock they can be replaced
 * by. A hook function calls the member of the installed table if there is one and otherwise gives
 * the library's default. Tables are put in place for one scope, so each test installs its own
 * before asking. The fake clock works the same way and gives the system clock back when its scope
 * ends.
 */
#include "store/hooks.h"

#include <gtest/gtest.h>

#include "store/clock.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedHooks;

TEST(HooksTest, LibraryDefaultsAnswerAsThePlainLibrary) {
  // Must come before the table below, whose values are fetched while it is being built.
  ScopedHooks scoped(libraryDefaultHooks());
  struct Case {
    const char* name;
    int value;
    int expected;
  } cases[] = {
      {"threadsEnabled", threadsEnabled(), 0},
      {"getDebugLevel", getDebugLevel(), 0},
      {"deleteNoticePref", deleteNoticePref(), 0},
      {"mailNoticePref", mailNoticePref(), 0},
      {"notifySelfByMail", notifySelfByMail(), 0},
      {"clock24Hour", clock24Hour(), 0},
      {"getQueryCacheSlots", getQueryCacheSlots(), 8},
      {"getRemoteTimeout", getRemoteTimeout(), 7},
      {"dayBeforeMonth", dayBeforeMonth(), 0},
      {"debugTrace", debugTrace(), 0},
      {"clockShiftTest", clockShiftTest(), 0},
      {"ownerNotAttending", ownerNotAttending(), 0},
      {"isMultiUserView", isMultiUserView(), 0},
      {"classFallbackFlag", classFallbackFlag(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
  EXPECT_EQ(getSiteDefaultPrivacy(), "Private");
  EXPECT_EQ(getWeekendDays(), "");
  EXPECT_EQ(getMultiUserNames(), "");
  EXPECT_EQ(defaultClassName(), "");
  EXPECT_EQ(getMailerCmd(), "");
  EXPECT_EQ(getMailerOpts(), "");
  EXPECT_EQ(getMailerDelimiter(), " ");
}

TEST(HooksTest, EmptyMembersOfAnInstalledTableKeepTheDefaults) {
  int calls = 0;
  ProgramHooks hooks;
  // An answer of 0 is a real answer and not a missing one: the slots come out as 0 and not as the
  // default 8, while the timeout, left unset, stays at 7.
  hooks.getQueryCacheSlots = [] { return 0; };
  hooks.FileDescriptorTake = [&] { ++calls; };
  ScopedHooks scoped(hooks);
  EXPECT_EQ(getQueryCacheSlots(), 0);
  EXPECT_EQ(getRemoteTimeout(), 7);
  FileDescriptorTake();
  // This member is empty, so the call does nothing and the counter stays at 1.
  FileDescriptorFree();
  EXPECT_EQ(calls, 1);
}

TEST(HooksTest, ServerSendsMailFlagIsSetOnceAndArgumentIgnored) {
  ScopedHooks scoped(libraryDefaultHooks());
  // Even an argument of 0 raises the flag, so this call cannot be used to turn it off.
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
    // The fake time moves by just the seconds slept, from 1000 to 1005, which is what lets tests
    // of waiting code compare exact times.
    clockSleep(5);
    EXPECT_EQ(clockNow(), 1005);
    EXPECT_EQ(clock.slept(), 5);
  }
  // A bound far above the fake 1005, so this fails if the fake clock were still in place.
  EXPECT_GT(clockNow(), 1700000000);  // the system clock is back
}

}  // namespace
}  // namespace tallro
