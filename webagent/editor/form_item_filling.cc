/*
 * Turns the editor form of a request into changes on an item, and answers questions about that
 * form for the pages and actions. fillItemFromForm is the centre: it works in place on the item it
 * is given, going through title, times, deadline, status, participants, notes, repeat rule and
 * permissions, and mostly leaves a value alone where the form brings nothing usable. formInvitees
 * runs it on a duplicate of the item under edit, while formStartEnd and formParticipants combine
 * that item and the form without filling anything. Meeting end dates pass through meetingEndDate
 * in both routes, so a page and the filled item agree on the day. Form dates count years from 1900
 * and months and days from 0, which is why days are shifted by one next to struct tm and in text.
 */
#include "webagent/editor/form_item_filling.h"

#include <cstdio>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "runtime/time_value.h"
#include "store/copy_chains.h"
#include "store/item_record.h"
#include "store/popup_entries.h"
#include "store/popup_note_rights.h"
#include "store/repeat_rule.h"
#include "store/todo_lists.h"
#include "store/user_sets.h"
#include "webagent/core/copy_privacy.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/form_dates.h"
#include "webagent/editor/form_fields.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {
namespace {

// The hour given to a deadline whose date the form changes, since the form has only a date for it.
constexpr std::int32_t kDeadlineHour = 2;

// One end of a meeting from the form's date and clock, else the item's.
void meetingTime(TimeValue* value, const FormDate& date, const FormClock& clock) {
  // Stays all zero for an unset value; the check below then demands a whole date and a whole
  // clock, so these zeros never reach MakeTimeValue.
  struct tm item = {};
  const bool itemSet = value->seconds != TIME_UNSET;
  if (itemSet) localFields(ZoneAdjustedTime(value), &item);
  // Half a form cannot make a time out of nothing, so the value stays unset. With a stored time,
  // date and clock are replaced separately, and the missing half comes from the item.
  if (!itemSet && (!dateComplete(date) || !clockComplete(clock))) return;
  int hour = item.tm_hour;
  int minute = item.tm_min;
  int second = item.tm_sec;
  if (clockComplete(clock)) {
    // The pickers show minutes: an item's own clock keeps its seconds.
    if (!itemSet || hour24(clock) != hour || clock.minute != minute) second = 0;
    hour = hour24(clock);
    minute = clock.minute;
  }
  int year = item.tm_year;
  int month = item.tm_mon;
  // tm_mday counts from 1 and the form's day from 0: the 16th is 15 here.
  int day = item.tm_mday - 1;
  if (dateComplete(date)) {
    year = date.year;
    month = date.month;
    day = date.day;
  }
  MakeTimeValue(value, year, month, day, hour, minute, second);
}

// Whether the value, in its own zone, falls on the form's date. An unset value matches no date, so
// a form date then counts as a change.
bool sameDate(const TimeValue& value, const FormDate& date) {
  if (value.seconds == TIME_UNSET) return false;
  struct tm broken = {};
  localFields(ZoneAdjustedTime(&value), &broken);
  return broken.tm_year == date.year && broken.tm_mon == date.month &&
         broken.tm_mday - 1 == date.day;
}

// True when the seconds fall on the form's date, as the date pickers show it.
bool onDate(std::int32_t seconds, const FormDate& date) {
  // An unset deadline is on no date, so the caller goes on to make one from the form.
  if (seconds == TIME_UNSET) return false;
  int year = 0;
  int month = 0;
  int day = 0;
  TimeToDate(&seconds, &year, &month, &day);
  return year == date.year && month == date.month && day == date.day;
}

// A response is stored as a combination of three sets rather than as a number. Response 2 puts the
// user in both accepted and declined and takes him out of uninterested; response 4 takes him out
// of all three. A value outside 0 to kResponseMax leaves the sets as they are.
void setResponse(Event* item, std::int32_t user, std::int16_t response) {
  if (user < 0 || response < 0 || response > kResponseMax) return;
  // One row for each response from 0 to kResponseMax, with columns in the order of the sets array
  // below. A new response needs a row here and a higher bound together.
  static constexpr std::array<std::array<bool, 3>, 5> kSets = {{
      {true, false, false},   // accepted
      {false, true, false},   // declined
      {true, true, false},    // undecided
      {false, false, true},   // uninterested
      {false, false, false},  // no response
  }};
  UserSet* sets[] = {&item->accepted, &item->declined, &item->uninterested};
  for (int i = 0; i < 3; ++i) {
    if (kSets[static_cast<std::size_t>(response)][static_cast<std::size_t>(i)]) {
      setbit(sets[i], user);
    } else {
      clearbit(sets[i], user);
    }
  }
}

// A node of the pending list naming someone for that database, or null.
const DomainUserSet* pendingNode(const DomainUserSet* list, const char* name) {
  // A node whose set is empty counts as no node. Otherwise a list left with nobody in it would
  // make a copy look touched and add its owner to the set.
  const DomainUserSet* node = FindDomainUserSetNode(list, name);
  return node != nullptr && countbits(&node->set) != 0 ? node : nullptr;
}

// The users added to and removed from the readers (writers) in the lists; a set
// the user did not touch stays as it was stored, by whatever client. One that
// named nobody, open to everyone, is changed from everyone, as the tab shows it:
// every copy then, since once the owner copy names someone a copy naming nobody
// lets nobody of its database in.
void applyCustomSets(Event* item, const DomainUserSet* added, const DomainUserSet* removed,
                     bool writers) {
  // One routine serves both tabs: the pointer to member picks the set, and everything below works
  // on that one in each copy.
  UserSet Event::*member = writers ? &Event::changers : &Event::readers;
  const auto touches = [&](const Event* copy) {
    const char* name = copy->database.empty() ? nullptr : copy->database.c_str();
    return pendingNode(added, name) != nullptr || pendingNode(removed, name) != nullptr;
  };
  // The whole chain is searched before anything changes, because a single touched copy of an open
  // item means that every copy must be rewritten.
  bool touched = false;
  for (const Event* copy = item; copy != nullptr && !touched; copy = copy->nextCopy.get()) {
    touched = touches(copy);
  }
  if (!touched) return;
  // Read once before the loop: filling the first copy's set would change the answer for the copies
  // after it.
  const bool open = namesNobody(item, member);
  for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (!open && !touches(copy)) continue;
    UserSet* set = &(copy->*member);
    if (open) {
      // Naming everyone first gives a removal something to take from. Removing user 3 from an open
      // set leaves everyone but 3, where an empty set minus 3 would still be empty.
      const UserSet everyone = everyoneIn(copy->database);
      orbits(set, &everyone);
    }
    const char* name = copy->database.empty() ? nullptr : copy->database.c_str();
    if (const DomainUserSet* plus = pendingNode(added, name)) orbits(set, &plus->set);
    // Removals follow additions, so a user in both lists ends up out.
    if (const DomainUserSet* minus = pendingNode(removed, name)) andnotbits(set, &minus->set);
    // Comes last so that removing the owner from the list cannot shut him out of his own item.
    // OWNER_ALL and negative owners are not user numbers and must not be used as bits.
    if (copy->owner >= 0 && copy->owner != OWNER_ALL) setbit(set, copy->owner);
  }
}

}  // namespace

namespace {

// The offer is usable only with both dates and both minutes of the day. Minute 0 is midnight and
// valid; a negative one means none was given.
bool offeredWhole(const OfferedTimes& offered) {
  return dateComplete(offered.startDate) && dateComplete(offered.endDate) &&
         offered.startMinute >= 0 && offered.endMinute >= 0;
}

}  // namespace

// Compares the date only: a changed end clock still counts as the offered end date.
bool endDateAsOffered(const EventForm& form) {
  return offeredWhole(form.offered) && dateComplete(form.end) &&
         sameDay(form.end, form.offered.endDate);
}

// Works from the dates offered, not from the item. Offered 16 December 23:00 to 17 December 00:00
// and moved to start on the 20th, the meeting ends on the 21st. Without a whole start date or a
// whole offer, or with an end date the user changed, the form's own end date is returned.
FormDate meetingEndDate(const EventForm& form) {
  if (!dateComplete(form.start) || !endDateAsOffered(form)) return form.end;
  // The end keeps its days after the start, as offered; but a meeting offered
  // for less than a day that crossed midnight crosses it only while its end
  // clock comes before its start clock. One of a whole day keeps its day.
  const OfferedTimes& offered = form.offered;
  std::int64_t days = daysBetween(offered.startDate, offered.endDate);
  // Dates no page offers (an end days before the start) say nothing of the
  // user's end date.
  if (days < 0) return form.end;
  // Equal offered clocks are a full 24 hours and do not enter here. If either form clock is
  // incomplete, the offered day count stands.
  if (days == 1 && offered.endMinute < offered.startMinute && clockComplete(form.startClock) &&
      clockComplete(form.endClock)) {
    const int start = hour24(form.startClock) * 60 + form.startClock.minute;
    const int end = hour24(form.endClock) * 60 + form.endClock.minute;
    // With the clocks changed from 23:00 and 00:00 to 10:00 and 11:00, 660 is not before 600, so
    // the meeting ends on its start day.
    if (end >= start) days = 0;
  }
  const FormDate end = addDays(form.start, days);
  // Past the last year a form may name the end would wrap: the form's own
  // end date stands.
  if (end.year + 1900 > FORM_YEAR_MAX) return form.end;
  return end;
}

// Stored counts become calendar numbers here: year 126, month 11, day 15 and minute 1380 give
// 2026-12-16T23:00. An offer that is not whole gives empty text rather than half a pair.
std::string offeredTimesText(const OfferedTimes& offered) {
  if (!offeredWhole(offered)) return {};
  const auto one = [](const FormDate& date, std::int32_t minute) {
    int year = date.year;
    int month = date.month;
    int day = date.day;
    NormalizeDate(&year, &month, &day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", year + 1900, month + 1, day + 1,
                  minute / 60, minute % 60);
    return std::string(text);
  };
  return one(offered.startDate, offered.startMinute) + "," +
         one(offered.endDate, offered.endMinute);
}

// The carriage return is one of the separators setCreatedNoteRecipients splits on, so the two must
// stay in step. A null name gives the list back unchanged.
std::string appendNoteName(std::string_view list, const std::string* name) {
  if (name == nullptr) return std::string(list);
  if (list.empty()) return *name;
  std::string out(list);
  out += '\r';
  out += *name;
  return out;
}

// Members 0 and 3 give 9 with shift 0 and 18 with shift 1. The bits are gathered unsigned so that
// member 31 can be shifted in; bits pushed past the top by the shift are lost, and members from 32
// up are ignored.
void setToMask(const UserSet* set, std::int32_t* mask, int shift) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 32 && i < nbits(set); ++i) {
    if (testbit(set, i) != 0) bits |= 1U << i;
  }
  *mask = static_cast<std::int32_t>(bits << shift);
}

// Builds the rule from a cleared one, so a field the chosen kind does not use holds its cleared
// value and nothing from the item's stored rule.
RepeatRule formRepeatRule(const EventForm& form) {
  RepeatRule rule;
  clearRepeat(&rule);
  rule.type = static_cast<std::int8_t>(form.recurrenceKind);
  std::int32_t mask = 0;
  // Weekly kinds need only the days. The next branch tests a range, so it relies on the monthly to
  // yearly constants being consecutive.
  if (rule.type == REPEAT_WEEKLY || rule.type == REPEAT_BIWEEKLY) {
    setToMask(&form.recurrenceDays, &mask, 0);
    rule.dayMask = mask;
  } else if (rule.type >= REPEAT_MONTHLY && rule.type <= REPEAT_YEARLY) {
    setToMask(&form.recurrenceDays, &mask, 0);
    rule.dayMask = mask;
    rule.flags = 0;
    std::int32_t weeks = 0;
    // Modes 0 and 1 both read the weeks, and 1 adds REPEAT_LAST. Mode 2 leaves the week mask
    // cleared and marks the rule with REPEAT_DATES; other values do neither.
    if (form.nthMode == 0 || form.nthMode == 1) {
      setToMask(&form.weeksOfMonth, &weeks, 0);
      rule.weekMask = static_cast<std::int16_t>(weeks);
      if (form.nthMode == 1) rule.flags |= REPEAT_LAST;
    } else if (form.nthMode == 2) {
      rule.flags |= REPEAT_DATES;
    }
  }
  // Both bits are cleared first because they are read as a pair: rule 1 sets the two together, 2
  // and 3 set one each, and any other value leaves none.
  rule.flags &= static_cast<std::uint8_t>(~(REPEAT_PREVIOUS | REPEAT_NEXT));
  switch (form.nonWorkdayRule) {
    case 1:
      rule.flags |= REPEAT_PREVIOUS | REPEAT_NEXT;
      break;
    case 2:
      rule.flags |= REPEAT_PREVIOUS;
      break;
    case 3:
      rule.flags |= REPEAT_NEXT;
      break;
    default:
      break;
  }
  // A kind that needs a selection but has none is no repeat: weekly without a ticked day becomes
  // REPEAT_NONE. Daily and workday rules use no masks and are exempt.
  if (rule.dayMask == 0 && rule.weekMask == 0 && rule.type != REPEAT_DAILY &&
      rule.type != REPEAT_WORKDAY) {
    rule.type = REPEAT_NONE;
  }
  return rule;
}

// Works in two rounds: the first makes sure that each listed name has an entry, the second gives
// all listed entries the same recipients, including those that existed before.
void setCreatedNoteRecipients(Event* item, std::string_view names) {
  const std::int32_t user = GetEffectiveUser();
  std::vector<std::string> listed;
  while (!names.empty()) {
    const std::size_t end = names.find_first_of("\r\n");
    // Empty pieces are skipped, so a carriage return followed by a line feed separates two names
    // without making a blank one between them.
    if (end != 0) listed.emplace_back(names.substr(0, end));
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  for (const std::string& name : listed) {
    if (popupfind(item, name.c_str()) != nullptr) continue;
    popupadd(item, name, user);
    updatePopupRecipients(item, item);
  }
  // Built from the item's sets as they are at this moment, so participant changes must already be
  // applied to the item.
  UserSet recipients;
  copybits(&recipients, &item->readers);
  orbits(&recipients, &item->invitees);
  // The owner gets the note even when he is neither reader nor invitee; owner values that are no
  // single user are left out.
  if (item->owner >= 0 && item->owner != OWNER_ALL) setbit(&recipients, item->owner);
  for (const std::string& name : listed) {
    if (PopupEntry* entry = popupfind(item, name.c_str()))
      copybits(&entry->recipients, &recipients);
  }
}

// A form that lists no created notes, or an empty list of them, leaves the copy's entries alone.
void dropOriginalNotes(Event* copy, const WebRequest& request) {
  const EventForm* form = request.eventForm.get();
  if (copy == nullptr || form == nullptr || !form->createdNotes || form->createdNotes->empty()) {
    return;
  }
  copy->popups.clear();
}

void fillItemFromForm(Event* item, const WebRequest& request) {
  const EventForm* form = request.eventForm.get();
  if (item == nullptr || form == nullptr) return;
  const EventForm& f = *form;
  const std::int32_t user = request.session->effectiveUser;
  if (f.title) item->title = *f.title;
  switch (item->type) {
    case ITEM_EVENT: {
      // The end date may follow the start date, so it comes from meetingEndDate and not straight
      // from the form.
      const FormDate end = meetingEndDate(f);
      meetingTime(&item->start, f.start, f.startClock);
      meetingTime(&item->end, end, f.endClock);
      break;
    }
    case ITEM_TODO:
      // The times are recomputed only when the date changes: saving a to-do on its own date keeps
      // the start and end it has.
      if (dateComplete(f.start) && !sameDate(item->start, f.start)) {
        TimeRange range;
        UnsetTimeRange(&range);
        nextTodoStart(user, &range, f.start.year, f.start.month, f.start.day);
        item->start = range.start;
        item->end = range.end;
      }
      break;
    case ITEM_REMINDER:
      // As for a to-do, an unchanged date leaves the stored range alone.
      if (dateComplete(f.start) && !sameDate(item->start, f.start)) {
        TimeRange range;
        Range11To12(&range, f.start.year, f.start.month, f.start.day);
        item->start = range.start;
        item->end = range.end;
      }
      break;
    default:
      break;
  }
  if (item->type == ITEM_TODO && f.deadlineOn >= 1) {
    // A deadline whose date did not come whole stays as it was.
    // A deadline on the date the picker shows keeps its hour: a deadline notice
    // moves it on, and the picker has no hour to take it back.
    if (dateComplete(f.deadline) && !onDate(item->deadline, f.deadline)) {
      TimeValue deadline;
      MakeTimeValue(&deadline, f.deadline.year, f.deadline.month, f.deadline.day, kDeadlineHour, 0,
                    0);
      item->deadline = deadline.seconds;
    }
  } else {
    // Reached when the deadline is switched off and for items that are not to-dos, so neither
    // keeps an old deadline.
    item->deadline = TIME_UNSET;
  }
  // Stored one higher than in the form, with 0 for no status: form status 0 becomes 1. Other item
  // types, and a to-do whose form has a negative status, get 0.
  item->statusMark =
      item->type == ITEM_TODO && f.status >= 0 ? static_cast<std::uint8_t>(f.status + 1) : 0;
  setResponse(item, user, f.response);
  // The list runs from 0 to 2 and the item stores -1 to 1. Other values keep the stored priority.
  if (f.priority >= 0 && f.priority <= kPriorityMax) {
    item->priority = static_cast<std::int16_t>(f.priority - 1);
  }
  for (const DomainUserSet* node = f.addedParticipants.get(); node != nullptr;
       node = node->next.get()) {
    // An empty domain means the item itself, a named one the copy for that database. User numbers
    // belong to one database, so each set must go to its own copy; without a copy the node is
    // passed over.
    Event* copy = node->domain.empty() ? item : evgetcopyname(item, node->domain.c_str());
    if (copy != nullptr) orbits(&copy->invitees, &node->set);
  }
  // Removal runs after the additions, so it wins for a user in both lists.
  for (const DomainUserSet* node = f.removedParticipants.get(); node != nullptr;
       node = node->next.get()) {
    Event* copy = node->domain.empty() ? item : evgetcopyname(item, node->domain.c_str());
    if (copy != nullptr) andnotbits(&copy->invitees, &node->set);
  }
  // Must follow the participant changes above, since the notes' recipients are taken from the
  // invitees.
  if (f.createdNotes) setCreatedNoteRecipients(item, *f.createdNotes);
  // A kind the form did not send keeps the stored rule, while a sent one replaces it, even when
  // formRepeatRule reduces it to no repeat.
  if (f.recurrenceKind != RECURRENCE_UNSET) {
    const RepeatRule rule = formRepeatRule(f);
    copyRepeat(&item->repeat, &rule);
  }
  const ViewEditState* state = request.session->editState.get();
  const Event* edited = state != nullptr ? state->item.get() : nullptr;
  // The item under edit serves only as a test here: when there is one, a missing date keeps the
  // filled item's value; when there is none, it becomes unset.
  const auto seriesTime = [&](const FormDate& date, int hour, int minute, int second,
                              std::int32_t stored) {
    if (dateComplete(date)) {
      TimeValue value;
      MakeTimeValue(&value, date.year, date.month, date.day, hour, minute, second);
      return value.seconds;
    }
    return edited != nullptr ? stored : TIME_UNSET;
  };
  // Dates the form does not give stay the filled item's own: it may be the
  // version a form opened, not the one the session edits now.
  item->seriesStart = seriesTime(f.seriesStart, 0, 0, 0, item->seriesStart);
  // The series ends at the last second of its day so that the whole day is covered; its start
  // above is at midnight.
  item->seriesEnd = seriesTime(f.seriesEnd, 23, 59, 59, item->seriesEnd);
  // A permission kind outside 0 to 2 leaves readers and writers untouched.
  switch (f.permissionKind) {
    // An item already Default (public) keeps its sets as stored.
    case 0:
      if (!allCopiesDefault(item)) setPrivacy(item, catgets(processCatalogue(), 25, 3, "Private"));
      break;
    case 1:
      if (!allCopiesPublic(item)) setPrivacy(item, catgets(processCatalogue(), 25, 5, "Public"));
      break;
    case 2:
      applyCustomSets(item, f.readersAdded.get(), f.readersRemoved.get(), false);
      applyCustomSets(item, f.writersAdded.get(), f.writersRemoved.get(), true);
      break;
    default:
      break;
  }
}

// All or nothing, unlike filling: the form's times replace the item's only when both dates and
// both clocks are whole. With neither a whole form nor an item, the range stays unset.
void formStartEnd(TimeRange* range, const WebRequest& request) {
  UnsetTimeRange(range);
  const ViewEditState* state = request.session->editState.get();
  const Event* item = state != nullptr ? state->item.get() : nullptr;
  if (item != nullptr) {
    range->start = item->start;
    range->end = item->end;
  }
  const EventForm* form = request.eventForm.get();
  if (form == nullptr || !clockComplete(form->startClock) || !clockComplete(form->endClock) ||
      !dateComplete(form->start) || !dateComplete(form->end)) {
    return;
  }
  MakeTimeValue(&range->start, form->start.year, form->start.month, form->start.day,
                hour24(form->startClock), form->startClock.minute, 0);
  // The same end date rule as in filling, so the range shown matches the one that would be stored.
  const FormDate end = meetingEndDate(*form);
  MakeTimeValue(&range->end, end.year, end.month, end.day, hour24(form->endClock),
                form->endClock.minute, 0);
}

// Combines the two participant lists with the stored invitees directly, without duplicating the
// item or running the rest of the form.
void formParticipants(DomainUserSet* set, const WebRequest& request) {
  const ViewEditState* state = request.session->editState.get();
  if (state != nullptr && state->item) EventUsersToDomainSet(set, state->item.get());
  if (const EventForm* form = request.eventForm.get()) {
    DomainUserSetMinus(set, form->removedParticipants.get());
    DomainUserSetUnion(set, form->addedParticipants.get());
  }
}

std::unique_ptr<DomainUserSet> formInvitees(const WebRequest& request) {
  auto set = NewDomainUserSet();
  const ViewEditState* state = request.session->editState.get();
  // With no item under edit the caller gets a new, empty set, never null.
  if (state == nullptr || !state->item) return set;
  // The filling goes into a duplicate because fillItemFromForm writes to what it is given; the
  // session's item must not change just because its invitees are asked for.
  std::unique_ptr<Event> copy = evdup(state->item.get());
  fillItemFromForm(copy.get(), request);
  EventUsersToDomainSet(set.get(), copy.get());
  return set;
}

}  // namespace tallro::webagent
