/*
 * Turns dates and times into display text, taking the session's language and clock style from the
 * store's helpers.
 */
#include "webagent/pages/date_formatters.h"

#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/system_time.h"

namespace tallro::webagent {

std::string formatFullMonthDate(int year, int month, int day) { return DateText(year, month, day); }

std::string formatDateTimeStamp(std::time_t t) {
  const auto seconds = static_cast<std::int32_t>(t);
  struct tm local;
  LocalTimeInto(&seconds, &local);
  // tm_mday counts from 1, but the system's dates count days from 0.
  std::string text = formatLongDate(local.tm_year, local.tm_mon, local.tm_mday - 1) + " - ";
  if (clock24Hour()) return text + formatText("%02d:%02d", local.tm_hour, local.tm_min);
  // Noon keeps its 12, while 13:05 becomes "01:05 pm".
  if (local.tm_hour >= 12) {
    const int hour = local.tm_hour > 12 ? local.tm_hour - 12 : local.tm_hour;
    return text + formatText("%02d:%02d pm", hour, local.tm_min);
  }
  return text + formatText("%02d:%02d am", local.tm_hour, local.tm_min);
}

}  // namespace tallro::webagent
