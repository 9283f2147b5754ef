#include "webagent/editor/form_fields.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "runtime/logging.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/popup_entries.h"
#include "store/popup_note_files.h"
#include "store/popup_note_rights.h"
#include "store/user_sets.h"
#include "webagent/core/copy_privacy.h"
#include "webagent/core/database_names.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/qualified_names.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/user_lookup.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/item_apply.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {
namespace {

// The lowest question code of the item checks and the add.
constexpr std::int32_t kLowestQuestion = QUESTION_SAVED_FROM_LINK;
constexpr std::int32_t kDirectionAdd = 1;
constexpr std::int32_t kDirectionRemove = 2;
constexpr std::string_view kLabelMark = "--";
// A choice of a list: its values run from 0 to the bound.
constexpr std::int32_t kAmPmMax = 1;
constexpr std::int32_t kRecurrenceKindMax = 9;
constexpr std::int32_t kNthModeMax = 2;
constexpr std::int32_t kNonWorkdayMax = 3;
constexpr std::int32_t kRecurringChoiceMax = 2;
constexpr std::int32_t kMonthDayMax = 32;  // bit 31: the month's last day
constexpr std::int32_t kWeekOfMonthMax = 15;
constexpr std::size_t kNumberTextMax = 11;

// A whole decimal number (an optional sign, at most 11 characters); none otherwise.
std::optional<std::int32_t> wholeNumber(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.empty() || value.size() > kNumberTextMax) return std::nullopt;
  std::string_view digits = value;
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::int64_t n = std::stoll(std::string(value));
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

std::optional<std::int32_t> numberIn(std::string_view value, std::int32_t low, std::int32_t high) {
  const std::optional<std::int32_t> n = wholeNumber(value);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

// The position of the value in the table, none when it names no entry. A
// first entry that nothing matches makes findNameIndex's 0 mean "none".
std::optional<std::int32_t> labelPosition(LabelTable table, std::string_view value) {
  std::vector<const char*> marked;
  marked.reserve(table.size() + 1);
  marked.push_back("\x01");
  marked.insert(marked.end(), table.begin(), table.end());
  const std::string text(value);
  const int at = findNameIndex(LabelTable(marked.data(), marked.size()), text.c_str());
  if (at <= 0) return std::nullopt;
  return at - 1;
}

std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Field setters that refuse what the editor's fields cannot send.
void setNumber(EditorDecoding& d, std::string_view key, std::string_view value, std::int32_t low,
               std::int32_t high, std::int32_t offset, std::int32_t* field) {
  if (const std::optional<std::int32_t> n = numberIn(value, low, high)) {
    *field = *n - offset;
  } else {
    refuse(d.form, key);
  }
}

void setShort(EditorDecoding& d, std::string_view key, std::string_view value, std::int32_t low,
              std::int32_t high, std::int16_t* field) {
  std::int32_t n = *field;
  setNumber(d, key, value, low, high, 0, &n);
  *field = static_cast<std::int16_t>(n);
}

void setMonth(EditorDecoding& d, std::string_view key, std::string_view value,
              std::int32_t* field) {
  if (const std::optional<std::int32_t> month = labelPosition(monthNames(), value)) {
    *field = *month;
  } else {
    refuse(d.form, key);
  }
}

void setDay(EditorDecoding& d, std::string_view key, std::string_view value, std::int32_t* field) {
  setNumber(d, key, value, 1, 31, 1, field);
}

// One end of the item in local time; false without one.
bool itemClock(const Event* item, bool end, struct tm* broken) {
  if (item == nullptr) return false;
  const TimeValue& value = end ? item->end : item->start;
  if (value.seconds == TIME_UNSET) return false;
  const auto t = static_cast<std::time_t>(ZoneAdjustedTime(&value));
  return localtime_r(&t, broken) != nullptr;
}

// The full year of one end of the item; -1 without one.
std::int32_t itemYear(const Event* item, bool end) {
  struct tm broken = {};
  return itemClock(item, end, &broken) ? broken.tm_year + 1900 : -1;
}

void setYear(EditorDecoding& d, std::string_view key, std::string_view value, std::int32_t* field) {
  setNumber(d, key, value, FORM_YEAR_MIN, FORM_YEAR_MAX, 1900, field);
}

// The year of a start or end date: also the item's own year before 1970,
// which the picker offers as it is (from the calendar's first year on).
void setItemYear(EditorDecoding& d, std::string_view key, std::string_view value, bool end,
                 std::int32_t* field) {
  const std::optional<std::int32_t> n = numberIn(value, FORM_CALENDAR_YEAR_MIN, FORM_YEAR_MIN);
  if (n && *n < FORM_YEAR_MIN && *n == itemYear(d.item, end)) {
    *field = *n - 1900;
    return;
  }
  setYear(d, key, value, field);
}

// Any minute of the hour: the minute picker adds an item's own minute off
// its 5-minute step to its options, so a form saved unchanged keeps it.
void setMinute(EditorDecoding& d, std::string_view key, std::string_view value,
               std::int32_t* field) {
  setNumber(d, key, value, 0, 59, 0, field);
}

void setText(EditorDecoding& d, std::string_view key, std::string_view value, std::size_t max,
             std::optional<std::string>* field) {
  if (max != 0 && characterCount(value) > max) {
    refuse(d.form, key);
    return;
  }
  field->emplace(value);
}

// A note file name from the form: only a note name of this database.
std::optional<std::string> noteName(EditorDecoding& d, std::string_view key,
                                    std::string_view value) {
  std::optional<std::string> name = acceptClientNoteName(curdbdom(), std::string(value));
  if (!name) refuse(d.form, key);
  return name;
}

// The user of a value in the database of the user keys; -1 when unknown.
std::int32_t userOf(dbdom* domain, std::string_view value, dbdom** found) {
  CurrentDomainScope scope(domain);
  *found = nullptr;
  const std::int32_t user = userIndexOfQualifiedName(value, found);
  if (*found == nullptr) *found = curdbdom();
  return user;
}

void putUser(dbdom* domain, std::string_view value, DomainUserSet* list) {
  dbdom* found = nullptr;
  const std::int32_t user = userOf(domain, value, &found);
  if (user < 0) {
    debuglog("editor form: unknown user");
    return;
  }
  DomainUserSetAdd(list, user, found);
}

DomainUserSet* permissionList(EventForm& form, std::int32_t code) {
  switch (code) {
    case FK_aPr:
      return form.readersAdded.get();
    case FK_aPw:
      return form.writersAdded.get();
    case FK_apr:
      return form.readersRemoved.get();
    default:
      return form.writersRemoved.get();
  }
}

// The Title tab's own fields: the title, the response, the priority and the status.
bool decodeTitleField(EditorDecoding& d, std::int32_t code, std::string_view key,
                      std::string_view value) {
  EventForm& f = d.form;
  switch (code) {
    case FK_etl:
      // The item's own title goes back whole, however long it came.
      if (d.item != nullptr && value == d.item->title) {
        f.title.emplace(value);
      } else {
        setText(d, key, value, FORM_TITLE_MAX, &f.title);
      }
      break;
    case FK_dof:
      setShort(d, key, value, 0, 1, &f.deadlineOn);
      break;
    case FK_rsp:
      setShort(d, key, value, 0, kResponseMax, &f.response);
      break;
    case FK_pri:
      setShort(d, key, value, 0, kPriorityMax, &f.priority);
      break;
    case FK_isc:
    case FK_hsc:
      // The hidden copy carries -1 for "not set".
      setShort(d, key, value, code == FK_hsc ? -1 : 0, 1, &f.status);
      break;
    default:
      return false;
  }
  return true;
}

// One time of the offered times, "year-month-dayThour:minute" (month and
// day from 1, hour 0-23); the numbers in the order `parts` holds them.
bool offeredTime(std::string_view text, FormDate* date, std::int32_t* minute) {
  std::int32_t hour = 0;
  std::int32_t* parts[] = {&date->year, &date->month, &date->day, &hour, minute};
  static constexpr char kEnds[] = {'-', '-', 'T', ':', '\0'};
  static constexpr std::int32_t kLows[] = {FORM_CALENDAR_YEAR_MIN, 1, 1, 0, 0};
  static constexpr std::int32_t kHighs[] = {FORM_YEAR_MAX, 12, 31, 23, 59};
  static constexpr std::int32_t kOffsets[] = {1900, 1, 1, 0, 0};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    const std::size_t end = kEnds[i] == '\0' ? text.size() : text.find(kEnds[i]);
    if (end == std::string_view::npos) return false;
    const std::optional<std::int32_t> n = numberIn(text.substr(0, end), kLows[i], kHighs[i]);
    if (!n) return false;
    *parts[i] = *n - kOffsets[i];
    text.remove_prefix(kEnds[i] == '\0' ? end : end + 1);
  }
  *minute += hour * 60;
  return true;
}

// The meeting's times the form offered: "start,end".
void setOfferedTimes(EditorDecoding& d, std::string_view key, std::string_view value) {
  OfferedTimes offered;
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos ||
      !offeredTime(value.substr(0, comma), &offered.startDate, &offered.startMinute) ||
      !offeredTime(value.substr(comma + 1), &offered.endDate, &offered.endMinute)) {
    refuse(d.form, key);
    return;
  }
  d.form.offered = offered;
}

// The start, end and deadline dates: months, days and years.
bool decodeDateField(EditorDecoding& d, std::int32_t code, std::string_view key,
                     std::string_view value) {
  EventForm& f = d.form;
  switch (code) {
    case FK_stm:
      setMonth(d, key, value, &f.start.month);
      break;
    case FK_etm:
      setMonth(d, key, value, &f.end.month);
      break;
    case FK_dmn:
      setMonth(d, key, value, &f.deadline.month);
      break;
    case FK_std:
      setDay(d, key, value, &f.start.day);
      break;
    case FK_etd:
      setDay(d, key, value, &f.end.day);
      break;
    case FK_ddy:
      setDay(d, key, value, &f.deadline.day);
      break;
    case FK_sty:
      setItemYear(d, key, value, false, &f.start.year);
      break;
    case FK_ety:
      setItemYear(d, key, value, true, &f.end.year);
      break;
    case FK_dyr:
      setYear(d, key, value, &f.deadline.year);
      break;
    case FK_ofd:
      setOfferedTimes(d, key, value);
      break;
    default:
      return false;
  }
  return true;
}

// The start and end clocks: hours, minutes and AM/PM.
bool decodeClockField(EditorDecoding& d, std::int32_t code, std::string_view key,
                      std::string_view value) {
  EventForm& f = d.form;
  switch (code) {
    case FK_shr:
      setNumber(d, key, value, 1, 12, 0, &f.startClock.hour);
      break;
    case FK_ehr:
      setNumber(d, key, value, 1, 12, 0, &f.endClock.hour);
      break;
    case FK_smn:
      setMinute(d, key, value, &f.startClock.minute);
      break;
    case FK_emn:
      setMinute(d, key, value, &f.endClock.minute);
      break;
    case FK_sap:
      setNumber(d, key, value, 0, kAmPmMax, 0, &f.startClock.pm);
      break;
    case FK_eap:
      setNumber(d, key, value, 0, kAmPmMax, 0, &f.endClock.pm);
      break;
    default:
      return false;
  }
  return true;
}

// The Participants tab: the user keys' database, the move's direction, the users and filters.
bool decodeParticipantField(EditorDecoding& d, std::int32_t code, std::string_view /*key*/,
                            std::string_view value) {
  EventForm& f = d.form;
  switch (code) {
    case FK_dbn:
      d.userDomain = findNamedDatabase(value);
      break;
    case FK_add:
      d.participantDirection = kDirectionAdd;
      break;
    case FK_sub:
      d.participantDirection = kDirectionRemove;
      break;
    case FK_hau:
      putUser(d.userDomain, value, f.addedParticipants.get());
      break;
    case FK_hsu:
      putUser(d.userDomain, value, f.removedParticipants.get());
      break;
    case FK_iuf:
      f.userFilter.emplace(value);
      break;
    case FK_gpf:
      f.groupFilter.emplace(value);
      break;
    case FK_avf:
      f.availabilityFilter.emplace(value);
      break;
    case FK_dbf:
      f.databaseFilter.emplace(value);
      d.userDomain = findNamedDatabase(value);
      break;
    case FK_ssl:
      d.showGroup = true;
      break;
    default:
      return false;
  }
  return true;
}

// The free-time search: its buttons, the slot found before and the availability grid shown.
bool decodeFreeTimeField(EditorDecoding& d, std::int32_t code, std::string_view /*key*/,
                         std::string_view value) {
  EventForm& f = d.form;
  switch (code) {
    case FK_fft:
      d.findFree = true;
      break;
    case FK_smt:
      d.moveMeeting = true;
      break;
    case FK_cft:
      parseFoundSlot(f, value);
      break;
    case FK_dfg:
      f.availabilityShown = 1;
      break;
    case FK_hfg:
      f.availabilityShown = 0;
      break;
    default:
      return false;
  }
  return true;
}

// The Notes tab: the note chosen, a new note's title and text, and the note files named.
bool decodeNoteField(EditorDecoding& d, std::int32_t code, std::string_view key,
                     std::string_view value) {
  EventForm& f = d.form;
  switch (code) {
    case FK_sp:
      setNumber(d, key, value, -3, INT32_MAX, 0, &f.selectedNote);
      break;
    case FK_cnp:
      f.selectedNote = -1;
      d.request.kind = PAGE_EDIT_NOTES;
      break;
    case FK_atl:
      setText(d, key, value, FORM_NOTE_TITLE_MAX, &f.noteTitle);
      break;
    case FK_abd:
      f.noteBody.emplace(value);
      break;
    case FK_pfn:
      if (std::optional<std::string> name = noteName(d, key, value)) f.noteFile = std::move(name);
      break;
    case FK_hpf:
      if (std::optional<std::string> name = noteName(d, key, value)) {
        if (d.item != nullptr && popupfind(d.item, name->c_str()) == nullptr) {
          popupadd(d.item, *name, d.request.session->effectiveUser);
          updatePopupRecipients(d.item, d.item);
        }
      }
      break;
    case FK_nfn:
      if (std::optional<std::string> name = noteName(d, key, value)) {
        f.createdNotes = appendNoteName(f.createdNotes.value_or(""), &*name);
      }
      break;
    default:
      return false;
  }
  return true;
}

// The Recurring tab's fields, read by setRecurrenceField.
bool decodeRecurrenceField(EditorDecoding& d, std::int32_t code, std::string_view /*key*/,
                           std::string_view value) {
  switch (code) {
    case FK_rsm:
    case FK_rsd:
    case FK_rsy:
    case FK_rem:
    case FK_red:
    case FK_rey:
    case FK_riv:
    case FK_rdy:
    case FK_rfm:
    case FK_rnf:
    case FK_rrw:
    case FK_rpf:
      setRecurrenceField(code, value, d.request);
      break;
    default:
      return false;
  }
  return true;
}

// The Permission tab's fields and the direction of its moves.
bool decodePermissionField(EditorDecoding& d, std::int32_t code, std::string_view /*key*/,
                           std::string_view value) {
  switch (code) {
    case FK_adf:
    case FK_agf:
    case FK_apf:
    case FK_atg:
    case FK_aPr:
    case FK_aPw:
    case FK_apr:
    case FK_apw:
      setPermissionField(d.request, code, value, d.userDomain);
      break;
    case FK_acd:
      d.permissionDirection = kDirectionAdd;
      break;
    case FK_acs:
      d.permissionDirection = kDirectionRemove;
      break;
    default:
      return false;
  }
  return true;
}

// What the save carries: the recurring choice, opened print, form tokens, question answered.
bool decodeSaveField(EditorDecoding& d, std::int32_t code, std::string_view key,
                     std::string_view value) {
  EventForm& f = d.form;
  switch (code) {
    case FK_mod:
      setNumber(d, key, value, 0, kRecurringChoiceMax, 0, &f.recurringChoice);
      break;
    case FK_ifp:
      if (validItemPrint(value)) {
        f.openedPrint.assign(value);
      } else {
        refuse(f, key);
      }
      break;
    // A token the agent never made names no form: the form is a new one.
    case FK_nid:
      if (validFormToken(value)) f.formToken.assign(value);
      break;
    case FK_nln:
      if (validFormToken(value)) f.linkToken.assign(value);
      break;
    case FK_qst:
      // The checks' questions are numbered from -5 up; the page sends back
      // the one it asked.
      setNumber(d, key, value, kLowestQuestion, INT32_MAX, 0, &f.question);
      break;
    default:
      return false;
  }
  return true;
}

// One step per tab or part of the form; each takes the keys that are its own.
using FieldStep = bool (*)(EditorDecoding& d, std::int32_t code, std::string_view key,
                           std::string_view value);
constexpr FieldStep kFieldSteps[] = {
    decodeTitleField,       decodeDateField,       decodeClockField,
    decodeParticipantField, decodeFreeTimeField,   decodeNoteField,
    decodeRecurrenceField,  decodePermissionField, decodeSaveField,
};

// A participant label "U--name" or "A--name" names the user after the mark.
std::string_view labelUser(std::string_view value) {
  if (value.size() >= 3 && value.substr(1, 2) == kLabelMark) value.remove_prefix(3);
  return value;
}

}  // namespace

void refuse(EventForm& form, std::string_view key) {
  debuglog("editor form: value of %.*s refused", static_cast<int>(key.size()), key.data());
  if (form.refusedField.empty()) form.refusedField.assign(key);
}

void firstPass(EditorDecoding& d, std::int32_t code, std::string_view key, std::string_view value) {
  for (const FieldStep step : kFieldSteps) {
    if (step(d, code, key, value)) return;
  }
}

void secondPass(EditorDecoding& d, std::int32_t code, std::string_view value) {
  EventForm& f = d.form;
  if ((code == FK_su && d.participantDirection == kDirectionRemove) ||
      (code == FK_au && d.participantDirection == kDirectionAdd)) {
    dbdom* found = nullptr;
    const std::int32_t user = userOf(d.userDomain, labelUser(value), &found);
    if (user < 0) {
      // He has no row here: no change of ours names him, and the server keeps
      // him. The page says so rather than nothing.
      std::string database;
      if (code == FK_su && splitQualifiedName(labelUser(value), &database) == shownUserName(-1))
        d.noUserKept = true;
      return;
    }
    const bool invited = DomainUserSetHas(d.invitees.get(), user, found) != 0;
    if (code == FK_su) {
      DomainUserSetRemove(f.addedParticipants.get(), user, found);
      if (invited) DomainUserSetAdd(f.removedParticipants.get(), user, found);
    } else {
      DomainUserSetRemove(f.removedParticipants.get(), user, found);
      if (!invited) DomainUserSetAdd(f.addedParticipants.get(), user, found);
    }
    return;
  }
  if (code == FK_ara || code == FK_awa || code == FK_ars || code == FK_aws) {
    applyPermissionMove(d.request, code, value, d.permissionDirection, d.userDomain);
  }
}

void setRecurrenceField(std::int32_t code, std::string_view value, WebRequest& request) {
  EventForm& f = *request.eventForm;
  EditorDecoding d{request, f, nullptr, nullptr};
  const std::string_view key = FIELD_KEYS[static_cast<std::size_t>(code)];
  switch (code) {
    case FK_rsm:
      setMonth(d, key, value, &f.seriesStart.month);
      break;
    case FK_rem:
      setMonth(d, key, value, &f.seriesEnd.month);
      break;
    case FK_rsd:
      setDay(d, key, value, &f.seriesStart.day);
      break;
    case FK_red:
      setDay(d, key, value, &f.seriesEnd.day);
      break;
    case FK_rsy:
      setYear(d, key, value, &f.seriesStart.year);
      break;
    case FK_rey:
      setYear(d, key, value, &f.seriesEnd.year);
      break;
    case FK_riv:
      setShort(d, key, value, 0, kRecurrenceKindMax, &f.recurrenceKind);
      break;
    case FK_rdy: {
      std::int32_t bit = -1;
      setNumber(d, key, value, 1, kMonthDayMax, 1, &bit);
      if (bit >= 0) setbit(&f.recurrenceDays, bit);
      break;
    }
    case FK_rfm:
      setNumber(d, key, value, 0, kNthModeMax, 0, &f.nthMode);
      break;
    case FK_rnf: {
      std::int32_t bit = -1;
      setNumber(d, key, value, 0, kWeekOfMonthMax, 0, &bit);
      if (bit >= 0) setbit(&f.weeksOfMonth, bit);
      break;
    }
    case FK_rrw:
      setNumber(d, key, value, 0, kNonWorkdayMax, 0, &f.nonWorkdayRule);
      break;
    case FK_rpf:
      setNumber(d, key, value, 0, kNthModeMax, 0, &f.nthModeShown);
      break;
    default:
      break;
  }
}

void setPermissionField(WebRequest& request, std::int32_t code, std::string_view value,
                        dbdom* domain) {
  EventForm& f = *request.eventForm;
  switch (code) {
    case FK_adf:
      f.permissionDatabaseFilter.emplace(value);
      break;
    case FK_agf:
      f.permissionGroupFilter.emplace(value);
      break;
    case FK_apf:
      if (const std::optional<std::int32_t> kind = labelPosition(PermissionChoiceNames(), value)) {
        f.permissionKind = static_cast<std::int16_t>(*kind);
      } else {
        refuse(f, "apf");
      }
      break;
    case FK_atg:
      if (const std::optional<std::int32_t> toggle = numberIn(value, 0, 1)) {
        f.accessToggle = static_cast<std::int16_t>(*toggle);
      } else {
        refuse(f, "atg");
      }
      break;
    case FK_aPr:
    case FK_aPw:
    case FK_apr:
    case FK_apw:
      putUser(domain, value, permissionList(f, code));
      break;
    default:
      break;
  }
}

void applyPermissionMove(WebRequest& request, std::int32_t code, std::string_view value,
                         std::int32_t direction, dbdom* domain) {
  if (direction != kDirectionAdd && direction != kDirectionRemove) return;
  EventForm& f = *request.eventForm;
  dbdom* found = nullptr;
  const std::int32_t user = userOf(domain, value, &found);
  if (user < 0) return;
  const bool writers = code == FK_awa || code == FK_aws;
  DomainUserSet* added = writers ? f.writersAdded.get() : f.readersAdded.get();
  DomainUserSet* removed = writers ? f.writersRemoved.get() : f.readersRemoved.get();
  if (direction == kDirectionAdd && (code == FK_ara || code == FK_awa)) {
    if (DomainUserSetHas(removed, user, found) != 0) {
      DomainUserSetRemove(removed, user, found);
      return;
    }
    const ViewEditState* state = request.session->editState.get();
    const Event* item = state != nullptr ? state->item.get() : nullptr;
    auto present = NewDomainUserSet();
    if (item != nullptr) {
      if (writers) {
        EventWritersToDomainSet(present.get(), item);
      } else {
        EventUsersToDomainSet(present.get(), item);
        auto readers = NewDomainUserSet();
        EventReadersToDomainSet(readers.get(), item);
        DomainUserSetUnion(present.get(), readers.get());
      }
    }
    // Nobody named: everyone has the right already.
    if (namesNobody(item, writers ? &Event::changers : &Event::readers)) return;
    if (DomainUserSetHas(present.get(), user, found) == 0) DomainUserSetAdd(added, user, found);
  } else if (direction == kDirectionRemove && (code == FK_ars || code == FK_aws)) {
    if (DomainUserSetHas(added, user, found) != 0) {
      DomainUserSetRemove(added, user, found);
    } else {
      DomainUserSetAdd(removed, user, found);
    }
  }
}

}  // namespace tallro::webagent
