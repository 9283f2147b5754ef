// Date and time pickers: two or three select lists, without pad option,
// whose chosen options the query decoder reads back as a date or a clock
// time. A picker never moves the value it shows: the date's year and the
// time's minute are always among the options and preselected, so a form
// saved unchanged keeps them.
//
// A picker is named for a screen reader by the label of its first field
// (fieldLabel of the month or hour field), which the caller writes, and each
// list by its part (Month, Day, Year; Hour, Minute, AM or PM).
//
// Years are full years; the other dates are the system's (year since 1900,
// month 0-11, day counted from 0). Hours are 1-12 with an am/pm flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/time_value.h"
#include "webagent/pages/select_lists.h"

namespace tallro::webagent {

// The fixed lists: hours "1".."12", minutes "00".."55" in steps of five,
// and the values "0" (am) and "1" (pm) of the am/pm list.
extern const OptionTexts kPickerHours;
extern const OptionTexts kPickerMinutes;
extern const OptionTexts kAmPmValues;

// The year list of a date picker: the years from ten before to ten after the
// year, within the calendar's 1904-2035, and the year itself in any case.
std::vector<std::string> yearsAround(int year);

// Month, day and year lists of the local date of `time` (seconds), with the
// month names reloaded in the current language. The day comes first for a
// session that writes dates day first.
void genDatePicker(std::int32_t time, const char* monthField, const char* dayField,
                   const char* yearField);
// The same lists for a given date, with the month names as last loaded.
void genDatePickerFromDate(int month, int day, int year, const char* monthField,
                           const char* dayField, const char* yearField);

// One sized list of the 31 days with the pad option, preselecting the day
// of the local date of `time`, or `day` (counted from 0) without a time.
void genDaySelect(std::optional<std::int32_t> time, const char* name, int day, int size);
// A multiple-choice list of the days: without a time the 31 days and "Last"
// (value "32"; the days have no value), with a time the 31 days alone.
void genDayMultiSelect(std::optional<std::int32_t> time, const char* name,
                       std::span<const std::uint8_t> selected, int size, int pad);

// Hour, minute and am/pm lists, the am/pm names reloaded in the current
// language. A clock minute (0-59) that is not in the minute list is added
// to it, in order, and preselected; the hour list holds every hour.
void genTimePicker(int hour, int minute, int pm, const char* hourField, const char* minuteField,
                   const char* ampmField);
// As genTimePicker with the caller's minute list.
void genTimePickerWithMinutes(int hour, int minute, int pm, const char* hourField,
                              const char* minuteField, const char* ampmField, OptionTexts minutes);
// The lists of the local clock time of `time` (seconds).
void genTimePickerFromClock(std::int32_t time, const char* hourField, const char* minuteField,
                            const char* ampmField);
// The lists of the value's clock time in this process's zone, with the
// caller's minute list.
void genTimePickerFromTime(const TimeValue& value, const char* hourField, const char* minuteField,
                           const char* ampmField, OptionTexts minutes);

// The texts "1".."31".
std::vector<std::string> newDayNumberList();
// The index of the first entry whose decimal value is at least `value`; 0
// when none is, or when a null entry comes first.
int indexOfFirstAtLeast(OptionTexts list, int value);
// The Sunday on or before the local date of `time`.
void weekStartDate(std::int32_t time, int* year, int* month, int* day);

}  // namespace tallro::webagent
