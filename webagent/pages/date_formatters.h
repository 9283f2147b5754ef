// Dates as the calendar pages and the text listing show them, in the order
// of the session's language (day first for German). The long date with the
// abbreviated month name is the store's formatLongDate (store/date_texts.h),
// which the pages use as it is.
#pragma once

#include <ctime>
#include <string>

#include "store/date_texts.h"

namespace tallro::webagent {

// The date (year since 1900, month 0-11, day counted from 0) with the full
// month name: "February 13, 1998", or "13 February, 1998" day first.
std::string formatFullMonthDate(int year, int month, int day);

// The local date of `t` as formatLongDate writes it, " - ", and the clock
// time: "02:05 pm" (hour 0 as 00, "am" up to 11:59), or "14:05" on a 24-hour
// clock.
std::string formatDateTimeStamp(std::time_t t);

}  // namespace tallro::webagent
