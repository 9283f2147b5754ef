/*
 * Checks the values the web agent's hooks give once ScopedHooks has installed the webagentHooks()
 * table. Each test installs the table first, then calls the hooks through their free functions.
 * The debug level and session language outlast a single call, so the tests that change them set
 * them back at their end.
 */
#include "webagent/core/webagent_hooks.h"

#include <gtest/gtest.h>

#include "testsupport/hook_expectations.h"
#include "testsupport/scoped_hooks.h"
#include "webagent/core/request_environment.h"

namespace tallro::webagent {
namespace {

using tallro::testing::LogCapture;
using tallro::testing::ScopedHooks;

TEST(WebagentHooksTest, DebugLevelStartsAtTwoAndFollowsTheOption) {
  ScopedHooks scoped(webagentHooks());
  EXPECT_EQ(getDebugLevel(), 2);
  setWebagentDebugLevel(0);
  EXPECT_EQ(getDebugLevel(), 0);
  setWebagentDebugLevel(2);
}

// The language is matched with its case: "De" gives 1 while "de" gives 0.
TEST(WebagentHooksTest, DayBeforeMonthOnlyForGerman) {
  ScopedHooks scoped(webagentHooks());
  struct Case {
    const char* language;
    int expected;
  } cases[] = {{"De", 1}, {"En_US", 0}, {"Fr", 0}, {"de", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    setSessionLanguage(c.language);
    EXPECT_EQ(tallro::dayBeforeMonth(), c.expected);
  }
  setSessionLanguage("");
}

// The argument is not the value stored: passing 0 still makes the getter return 1.
TEST(WebagentHooksTest, ServerSendsMailOnceAContextIsPrepared) {
  ScopedHooks scoped(webagentHooks());
  EXPECT_EQ(getServerSendsMail(), 0);
  setServerSendsMail(0);
  EXPECT_EQ(getServerSendsMail(), 1);
}

TEST(WebagentHooksTest, LibraryAndOwnHookBodies) {
  ScopedHooks scoped(webagentHooks());
  EXPECT_EQ(emptyReadNoPause(), 1);
  tallro::testing::ExpectCommonHookConstants();
  EXPECT_EQ(getMailerCmd(), "");
  EXPECT_EQ(getMailerDelimiter(), " ");
  EXPECT_EQ(clearOwnerReplyByProxy(), 0);
  // A flag comes back unchanged, so the letters rowStatus passes through this hook stay as they
  // are.
  EXPECT_EQ(userRowFlag(0x5a), 0x5a);
  EXPECT_EQ(askNoResources(), 0);
  EXPECT_EQ(ownerAcceptsOnApply(), 0);
  EXPECT_EQ(getRemoteCheckInterval(), 900);
  EXPECT_EQ(confirmModify(), 0);
  EXPECT_EQ(splitColumnsByHalf(), 0);
  EXPECT_EQ(getDefaultGroupName(), "");
  // The capture must exist before the message is shown, or its text would be missed.
  LogCapture log;
  showRemoteMessage("cannot connect to server gamma\n");
  EXPECT_EQ(log.text(), "cannot connect to server gamma\n");
}

}  // namespace
}  // namespace tallro::webagent
