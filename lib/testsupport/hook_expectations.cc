/*
 * Calls the hooks linked into the running test and compares their answers with fixed values,
 * recording each mismatch as a failure of that test.
 */
#include "testsupport/hook_expectations.h"

#include <gtest/gtest.h>

#include "runtime/hooks.h"

namespace tallro::testing {

void ExpectCommonHookConstants() {
  // Filling the table calls its integer hooks, all before the first comparison.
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
      {"debugTrace", debugTrace(), 0},
      {"clockShiftTest", clockShiftTest(), 0},
      {"ownerNotAttending", ownerNotAttending(), 0},
      {"isMultiUserView", isMultiUserView(), 0},
      {"classFallbackFlag", classFallbackFlag(), 0},
      {"getQueryCacheSlots", getQueryCacheSlots(), 8},
      {"getRemoteTimeout", getRemoteTimeout(), 7},
  };
  for (const Case& c : cases) {
    // Names the hook in a failure, which would otherwise show only c.value and c.expected;
    // EXPECT_EQ lets the loop go on after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
  EXPECT_EQ(getSiteDefaultPrivacy(), "Private");
  EXPECT_EQ(getWeekendDays(), "");
  EXPECT_EQ(getMultiUserNames(), "");
  EXPECT_EQ(defaultClassName(), "");
}

}  // namespace tallro::testing
