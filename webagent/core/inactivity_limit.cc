/*
 * Keeps one idle limit for the whole process and holds a session's stamp time against it.
 * checkInactivity is the gate: a session within the limit gets a new stamp, so idle time counts
 * from the latest request let through, and another is logged and refused with the text of
 * inactivityText. A limit of 0 switches both the check and the stamping off.
 */
#include "webagent/core/inactivity_limit.h"

#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {
namespace {

std::int32_t urlTimeoutSeconds = 0;

// Idle times from one second up to a year less a second are shown in minutes.
constexpr std::int64_t kLongestShownIdle = 365LL * 24 * 60 * 60 - 1;
constexpr std::int64_t kMinute = 60;

}  // namespace

void setUrlTimeout(std::int32_t seconds) {
  if (seconds >= 0) urlTimeoutSeconds = seconds;
}

std::int32_t urlTimeout() { return urlTimeoutSeconds; }

bool withinInactivityLimit(const WebSession& session, std::int64_t* elapsed) {
  // Negative when the stamp lies in the future, which the test below refuses.
  const std::int64_t idle = clockNow() - session.stampTime;
  *elapsed = session.stampTime != 0 ? idle : 0;
  // The limit itself still passes: at 1800 seconds, an idle time of 1800 is accepted and 1801 is
  // not.
  return session.stampTime != 0 && idle >= 0 && idle <= urlTimeoutSeconds;
}

int checkInactivity(WebSession& session) {
  // Zero must be caught before the comparison, which would take it as a limit of no seconds at
  // all.
  if (urlTimeoutSeconds == 0) return 0;
  std::int64_t elapsed = 0;
  if (withinInactivityLimit(session, &elapsed)) {
    refreshSessionStamp(session);
    return 0;
  }
  logmsg("session of \"%s\" refused: idle for %lld seconds, the limit is %d", session.un.c_str(),
         static_cast<long long>(elapsed), static_cast<int>(urlTimeoutSeconds));
  return refuseEndedSession(inactivityText(elapsed, urlTimeoutSeconds));
}

void refreshSessionStamp(WebSession& session) {
  if (urlTimeoutSeconds > 0) session.stampTime = static_cast<std::int32_t>(clockNow());
}

Markup inactivityText(std::int64_t elapsed, std::int64_t limit) {
  const int limitMinutes = static_cast<int>(limit / kMinute);
  // Minutes are rounded down: 1900 idle seconds against a limit of 1800 are shown as 31 and 30.
  if (elapsed > 0 && elapsed <= kLongestShownIdle) {
    // The numbers are filled in first; the breaks then fill the "%s" left.
    return fillMessage(
        formatText(catgets(processCatalogue(), 61, 5,
                           "This session has been inactive for too long (%d minutes),%sexceeding "
                           "the limit of %d minutes.  Please log in again.%s"),
                   static_cast<int>(elapsed / kMinute), "%s", limitMinutes, "%s"),
        {"<br>", "<br>"});
  }
  return fillMessage(
      formatText(catgets(processCatalogue(), 61, 6,
                         "This session has been inactive for too long, exceeding the limit%sof "
                         "%d minutes. Please log in again.%s"),
                 "%s", limitMinutes, "%s"),
      {"<br>", "<br>"});
}

}  // namespace tallro::webagent
