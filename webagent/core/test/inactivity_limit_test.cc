/*
 * Checks the idle limit of a web session against a fake clock: whether a stamp is still within the
 * limit, how a check renews the stamp or refuses the session, and how the refusal is worded. The
 * limit and the last refusal outlive a test, so the fixture clears both afterwards.
 */
#include "webagent/core/inactivity_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testsupport/scoped_hooks.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {
namespace {

using tallro::testing::FakeClock;

constexpr std::int64_t kNow = 1700000000;

class InactivityLimitTest : public ::testing::Test {
 protected:
  ~InactivityLimitTest() override {
    setUrlTimeout(0);
    clearSessionRefusal();
  }
  FakeClock clock_{kNow};
};

TEST_F(InactivityLimitTest, WithinTheLimit) {
  struct Case {
    std::int32_t stamp;
    bool within;
    std::int64_t elapsed;
  };
  // The limit itself still passes: 600 seconds is within, 601 is not. A stamp one second in the
  // future is refused with -1, and a stamp of 0 is refused with an elapsed time of 0.
  const Case cases[] = {
      {static_cast<std::int32_t>(kNow), true, 0},
      {static_cast<std::int32_t>(kNow - 600), true, 600},
      {static_cast<std::int32_t>(kNow - 601), false, 601},
      {static_cast<std::int32_t>(kNow + 1), false, -1},
      {0, false, 0},
  };
  setUrlTimeout(600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    WebSession session;
    session.stampTime = c.stamp;
    // No case expects -99, so the check below also proves that elapsed is written on refusal.
    std::int64_t elapsed = -99;
    EXPECT_EQ(withinInactivityLimit(session, &elapsed), c.within);
    EXPECT_EQ(elapsed, c.elapsed);
  }
}

TEST_F(InactivityLimitTest, CheckMovesTheStampOrRefuses) {
  WebSession session;
  session.stampTime = static_cast<std::int32_t>(kNow - 5000);
  // No limit: nothing is checked and the stamp stays.
  EXPECT_EQ(checkInactivity(session), 0);
  EXPECT_EQ(session.stampTime, kNow - 5000);
  refreshSessionStamp(session);
  EXPECT_EQ(session.stampTime, kNow - 5000);
  setUrlTimeout(600);
  session.stampTime = static_cast<std::int32_t>(kNow - 300);
  EXPECT_EQ(checkInactivity(session), 0);
  EXPECT_EQ(session.stampTime, kNow);
  // The check above moved the stamp to kNow, so the session is now 601 seconds idle. Whole minutes
  // are shown, hence 10 for both the idle time and the limit.
  clock_.advance(601);
  EXPECT_EQ(checkInactivity(session), SESSION_ERROR_MESSAGE);
  EXPECT_EQ(session.stampTime, kNow);
  EXPECT_EQ(lastSessionRefusal().argument,
            "This session has been inactive for too long (10 minutes),<br>exceeding the limit of "
            "10 minutes.  Please log in again.<br>");
}

TEST_F(InactivityLimitTest, TextsByIdleTime) {
  const std::string withMinutes =
      "This session has been inactive for too long (%d minutes),<br>exceeding the limit of 30 "
      "minutes.  Please log in again.<br>";
  const std::string limitOnly =
      "This session has been inactive for too long, exceeding the limit<br>of 30 minutes. Please "
      "log in again.<br>";
  struct Case {
    std::int64_t elapsed;
    int minutes;  // -1: the text with the limit alone
  };
  // Minutes are rounded down, so 59 seconds gives 0 and 1860 gives 31. From 365 days on (31536000
  // seconds), and for zero or negative times, the text leaves out the idle time.
  const Case cases[] = {{1, 0},         {59, 0}, {1860, 31}, {31535999, 525599},
                        {31536000, -1}, {0, -1}, {-60, -1},  {40000000, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    std::string expected = limitOnly;
    if (c.minutes >= 0) {
      expected = withMinutes;
      expected.replace(expected.find("%d"), 2, std::to_string(c.minutes));
    }
    EXPECT_EQ(inactivityText(c.elapsed, 1800), expected);
  }
}

}  // namespace
}  // namespace tallro::webagent
