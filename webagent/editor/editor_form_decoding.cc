/*
 * Turns the fields of an editor page into an event form and an item under edit, then carries out
 * the page's buttons. decodeEditorForm runs the sequence: open the item, read the fields in two
 * passes, apply the buttons, check the save. Its helpers share one EditorDecoding record and
 * change the request's form, session and edit state in place. The print of the opened item is
 * settled between the passes, and an error from newEditorForm ends the sequence early.
 * showStoredItem goes the other way and rebuilds the form from a stored item.
 */
#include "webagent/editor/editor_form_decoding.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/groups.h"
#include "directory/item_rights.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "webagent/core/copy_privacy.h"
#include "webagent/core/database_names.h"
#include "webagent/core/error_page.h"
#include "webagent/core/free_time.h"
#include "webagent/core/group_choice.h"
#include "webagent/core/markup.h"
#include "webagent/core/pending_user_lists.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/user_lookup.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/form_dates.h"
#include "webagent/editor/form_fields.h"
#include "webagent/editor/form_save_checks.h"
#include "webagent/editor/form_user_lists.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {
namespace {

// The next search starts this long after the slot found before.
constexpr std::int32_t kFreeTimeStep = 1800;
// A found slot's zone word (minutes west of UTC) and daylight word.
constexpr std::int32_t kZoneMinutesMax = 24 * 60;
// The lowest daylight word taken from a page; parseFoundSlot accepts -60 to 0.
constexpr std::int32_t kDstWord = -60;

// The label is looked up in the catalogue at each call. Filters are compared with this text, so
// they must be filled from here and not from a fixed "All".
std::string allLabel() { return catgets(processCatalogue(), 62, 37, "All"); }

}  // namespace

// Narrows the set in place to the users the effective user may schedule: with 4, 7 and 9
// schedulable, a set of 1, 4 and 7 becomes 4 and 7. Without a domain the set stays as it is.
void keepSchedulableUsers(dbdom* domain, UserSet* set) {
  if (domain == nullptr) return;
  CurrentDomainScope scope(domain);
  const UserSet schedulable = GetSchedulableCalendars(domain, GetEffectiveUser());
  andbits(set, &schedulable);
}

// Puts the item named by session.ix, or a new one for 0 to 2, into the session's edit state and
// returns a pointer that the state still owns. Null means not found, not readable or no edit
// state. In the first two cases the three outputs are not written.
Event* prepareItemUnderEdit(WebSession& session, std::string* kindWord, std::int32_t* mode,
                            std::int32_t* kindNumber) {
  Event* found = nullptr;
  std::int32_t type = ITEM_EVENT;
  if (session.ix > 2) {
    found = findViewEvent(session.ix);
    // The cache is filled for the edit date, so an id that is not cached yet can be found only
    // when the right date came with it.
    if (found == nullptr && session.editYear >= 0) {
      fillViewCache(session.effectiveUser, session.editYear, session.editMonth, session.editDay,
                    VIEW_RANGE_DAYS, kCacheDays, VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS, 0);
      found = findViewEvent(session.ix);
    }
    if (found == nullptr) return nullptr;
    // The views show such an item masked, without a link: its details are
    // not opened in the editor either.
    if (mayViewEvent(found) == 0) {
      logmsg("editor: item %d is not readable for user %d\n", session.ix, GetEffectiveUser());
      return nullptr;
    }
    type = found->type;
  } else {
    static constexpr std::int32_t kTypes[] = {ITEM_EVENT, ITEM_TODO, ITEM_REMINDER};
    // The index is the item number itself: 0 meeting, 1 task, 2 reminder. A negative number is
    // taken as 0 and opens a new meeting.
    type = kTypes[std::max(session.ix, 0)];
    session.amd = 1;
  }
  const CatalogueDescriptor catalogue = processCatalogue();
  switch (type) {
    case ITEM_TODO:
      *kindWord = catgets(catalogue, 61, 2, "Task");
      *mode = EDIT_TODO;
      *kindNumber = 25;
      break;
    case ITEM_REMINDER:
      *kindWord = catgets(catalogue, 61, 3, "Reminder");
      *mode = EDIT_REMINDER;
      *kindNumber = 26;
      break;
    default:
      *kindWord = catgets(catalogue, 61, 1, "Meeting");
      *mode = EDIT_EVENT;
      *kindNumber = 24;
      break;
  }
  ViewEditState* state = session.editState.get();
  if (state == nullptr) return nullptr;
  // An unset date is -1; the edit state gets 0 instead, so the default times below are not worked
  // out from negative parts.
  state->shownYear = std::max(session.editYear, 0);
  state->shownMonth = std::max(session.editMonth, 0);
  state->shownDay = std::max(session.editDay, 0);
  if (const dbdom* main = maindbdom()) state->sessionStamp = main->sessionStamp;
  state->currentUser = session.effectiveUser;
  // A new item needs times to start with, taken from the edit date. A found item brings its own,
  // so null is passed for them.
  if (found == nullptr) {
    TimeRange times;
    defaultItemTimes(&times, state->shownYear, state->shownMonth, state->shownDay);
    setItemUnderEdit(state, nullptr, *mode, &times);
  } else {
    setItemUnderEdit(state, found, *mode, nullptr);
  }
  return state->item.get();
}

// Starts from an empty form, dropping any the request had, and settles the edit date before the
// item is looked up, because the lookup and a new item's default times both use that date.
int newEditorForm(WebRequest& request) {
  request.eventForm = newEventForm();
  EventForm& form = *request.eventForm;
  WebSession& session = *request.session;
  if (session.editYear < 0 && !session.Es.empty()) {
    parseDateText(session.Es, &session.editYear, &session.editMonth, &session.editDay);
  }
  // Without a date the editor opens on today, and says so to the next request.
  if (session.editYear < 0 || session.editMonth < 0 || session.editDay < 0) {
    TodayDate(&session.editYear, &session.editMonth, &session.editDay);
    // Es is written in the same day, month, year order that the session's date texts use. The
    // numbers are the stored ones, so 5 March 2024 becomes "4x2x124".
    session.Es = formatText("%dx%dx%d", session.editDay, session.editMonth, session.editYear);
  }
  if (prepareItemUnderEdit(session, &form.kindWord, &form.itemMode, &form.kindNumber) == nullptr) {
    return genErrorPage(ERROR_NO_ITEM, session.ix);
  }
  return 0;
}

namespace {

// Keeps the item as the form first opened it; true when the form carried its print.
// d.storedPrint is that of the item as stored now, for the save's checks.
bool keepOpenedItem(EditorDecoding& d, const ViewEditState& state) {
  EventForm& form = d.form;
  // The form keeps the item as it first opened it: a stored item's print; a
  // new item's form its token, minted when it opens. A modify without a print
  // knows nothing it opened.
  const bool printGiven = !form.openedPrint.empty();
  // An existing item is followed by its print, a new one by its token. The token is minted only
  // when the form brought none, so a form sent again keeps the one it opened with.
  if (state.stored) {
    d.storedPrint = storedItemPrint(state.stored.get());
    // The print is filled in here, which is why printGiven was taken earlier: from now on the
    // field no longer tells whether the page sent one.
    if (!printGiven) form.openedPrint = d.storedPrint;
    // The form holds the item as stored now: its save lists what it changed.
    if (form.openedPrint == d.storedPrint) rememberOpenedVersion(d.storedPrint, state.stored.get());
  } else if (state.item && form.formToken.empty()) {
    // Each opening of a link is a form of its own, however often the link is
    // sent (a page kept in a tab, Back): whether a form of the same link was
    // saved is the save's question (item_actions.cc).
    form.formToken = mintFormToken(clockNow());
  }
  return printGiven;
}

// The form's defaults and buttons: a group shown, a free time found, a meeting moved.
void applyFormButtons(EditorDecoding& d) {
  WebRequest& request = d.request;
  EventForm& form = d.form;
  // The defaults come first, so the button handlers below find each filter filled and a permission
  // kind in range.
  editorFormDefaults(request);
  if (d.showGroup) showGroupMembers(request);
  if (d.noUserKept) {
    form.message = fillMessage(
        catgets(processCatalogue(), 70, 2,
                "%s was not removed: the users list does not name him now, and he keeps his "
                "place in the item until he is a user again."),
        {htmlEscape(shownUserName(-1))});
    // A failed search further down overwrites this notice, since the form has room for one
    // message.
    form.messageKind = EDITOR_MESSAGE_NOTICE;
    request.kind = PAGE_EDIT_MESSAGE;
  }
  // A refused value changes nothing: no search, no move.
  if (d.findFree && form.refusedField.empty()) findNextFreeTime(request);
  // findNextFreeTime already moves the meeting when it finds a slot; this is for a page that asks
  // to move to a slot it carries.
  if (d.moveMeeting && form.refusedField.empty()) moveMeetingToFoundTime(request);
  // The slot was found for the earlier participants. Setting it to zero makes the next search
  // begin at the form's date again and not half an hour after the old slot.
  if (d.participantDirection != 0 || d.showGroup) form.foundSlot = TimeValue{0, 0, 0};
  // The chosen days and weeks belong to the mode the page was showing, so a switch drops them. If
  // either mode is unset there is nothing to compare and they stay.
  if (form.nthMode != RECURRENCE_UNSET && form.nthModeShown != RECURRENCE_UNSET &&
      form.nthMode != form.nthModeShown) {
    clearRecurrenceSets(form);
  }
  // Comes last, so that dates set by a move are normalized too.
  normalizeEditorDates(form);
}

}  // namespace

// The order matters: the cache is dropped before any lookup, the form exists before the first
// pass, and checkSave sees the form after the buttons have changed it. A non-zero return means
// that no fields were read and no save was checked.
int decodeEditorForm(WebRequest& request, FormActions& actions, const QueryDecoding& decoding) {
  // A change is judged against the item as stored now, never a cached copy.
  const bool modify = hasAction(actions, AK_Mev);
  const bool remove = hasAction(actions, AK_Dev);
  if (modify || remove) freeViewCache();
  bool goneUnknown = false;
  // Asked before newEditorForm, which replaces the request's form and answers with an error page
  // when the item cannot be found.
  const std::unique_ptr<Event> gone = findGoneItem(request, decoding, modify, remove, &goneUnknown);
  if (const int error = newEditorForm(request); error != 0) return error;
  EventForm& form = *request.eventForm;
  ViewEditState& state = *request.session->editState;
  EditorDecoding d{request, form, state.item.get(), NewDomainUserSet()};
  // The invitees start as the item's own users, before either pass reads a field.
  EventUsersToDomainSet(d.invitees.get(), d.item);
  d.userDomain = maindbdom();
  for (const DeferredPair& pair : decoding.deferred) {
    // A negative field number marks a pair that is not handled here; both passes skip it.
    if (pair.field >= 0) firstPass(d, pair.field, pair.pair->name, pair.pair->value);
  }
  // Has to follow the first pass, because it asks whether the page brought a print or a token, and
  // the form was empty until then.
  const bool printGiven = keepOpenedItem(d, state);
  for (const DeferredPair& pair : decoding.deferred) {
    if (pair.field >= 0) secondPass(d, pair.field, pair.pair->value);
  }
  applyFormButtons(d);
  checkSave(d, actions, gone, goneUnknown, modify, remove, printGiven);
  return 0;
}

// Fills only what the page left out: a filter that has a value is kept, whatever the value is.
void editorFormDefaults(WebRequest& request) {
  EventForm& form = *request.eventForm;
  for (std::optional<std::string>* filter :
       {&form.userFilter, &form.databaseFilter, &form.groupFilter, &form.availabilityFilter,
        &form.permissionDatabaseFilter, &form.permissionGroupFilter}) {
    if (!filter->has_value()) *filter = allLabel();
  }
  if (form.permissionKind < 0 || form.permissionKind > 2) {
    const ViewEditState* state = request.session->editState.get();
    const Event* item = state != nullptr ? state->item.get() : nullptr;
    // Kind 0 is for copies that are all default, 1 for copies that are all public, and 2 for
    // everything else.
    form.permissionKind = allCopiesDefault(item) ? 0 : allCopiesPublic(item) ? 1 : 2;
  }
}

// What the user had entered is given up in favour of the stored item; only the kind, the created
// notes, three filters and the pending operation are carried over. The stored item is read again
// after setItemUnderEdit, so it must outlive that call.
void showStoredItem(WebRequest& request, const Event* stored) {
  WebSession& session = *request.session;
  ViewEditState* state = session.editState.get();
  if (state == nullptr || stored == nullptr) return;
  std::unique_ptr<EventForm> previous = std::move(request.eventForm);
  request.eventForm = newEventForm();
  EventForm& form = *request.eventForm;
  if (previous) {
    form.kindWord = previous->kindWord;
    form.itemMode = previous->itemMode;
    form.kindNumber = previous->kindNumber;
    // A note created in this edit is written already: the next save lists it.
    form.createdNotes = previous->createdNotes;
    form.userFilter = previous->userFilter;
    form.databaseFilter = previous->databaseFilter;
    form.groupFilter = previous->groupFilter;
    form.pendingOperation = previous->pendingOperation;
  }
  const std::int32_t mode = stored->type == ITEM_TODO       ? EDIT_TODO
                            : stored->type == ITEM_REMINDER ? EDIT_REMINDER
                                                            : EDIT_EVENT;
  setItemUnderEdit(state, stored, mode, nullptr);
  state->title = stored->title;
  // From here the form counts as opened on this version, so the next save is compared with it and
  // not with the one opened before.
  form.openedPrint = storedItemPrint(stored);
  rememberOpenedVersion(form.openedPrint, stored);
  editorFormDefaults(request);
  // The session must name the same item and date as the form, since the following request finds
  // the item by them. An item starting on 5 March 2024 gives year 124, month 2 and day 4.
  session.ix = stored->id;
  session.amd = 2;
  int year = 0, month = 0, day = 0;
  TimeToDate(&stored->start.seconds, &year, &month, &day);
  session.editYear = year;
  session.editMonth = month;
  session.editDay = day;
  session.Es = formatText("%dx%dx%d", day, month, year);
}

void showGroupMembers(WebRequest& request) {
  EventForm& f = *request.eventForm;
  const std::int32_t page = request.session->pp;
  // The previous page decides which pair of filters applies; from any other page there is no list
  // to change.
  if (page != PAGE_EDIT_PARTICIPANTS && page != PAGE_EDIT_PERMISSION) return;
  const std::optional<std::string>& databaseFilter =
      page == PAGE_EDIT_PARTICIPANTS ? f.databaseFilter : f.permissionDatabaseFilter;
  const std::optional<std::string>& groupFilter =
      page == PAGE_EDIT_PARTICIPANTS ? f.groupFilter : f.permissionGroupFilter;
  const std::string all = allLabel();
  dbdom* domain = nullptr;
  if (databaseFilter && *databaseFilter != all) domain = findNamedDatabase(*databaseFilter);
  // Both "All" and a database name that is not found end up at the current domain.
  if (domain == nullptr) domain = curdbdom();
  std::unique_ptr<DomainUserSet> members;
  {
    CurrentDomainScope scope(domain);
    const GroupTable* groups = domain != nullptr ? domain->groups.get() : nullptr;
    std::string group = groupFilter ? chosenGroupName(groups, *groupFilter) : all;
    if (group.empty()) group = all;
    const DomainUserSet* found = domain != nullptr && domain->groups
                                     ? FindGroupMembers(domain->groups.get(), group.c_str())
                                     : nullptr;
    // A copy is taken because the sets are narrowed below, which would otherwise change the group
    // table itself. An unknown group, or a domain without groups, gives all users.
    members = found != nullptr ? DupDomainUserSet(found) : GetAllUsersDomainSet();
  }
  // Permissions take the members as they are; only participants have to be schedulable.
  if (page == PAGE_EDIT_PERMISSION) {
    applyGroupToPermissions(request, members.get());
    return;
  }
  for (DomainUserSet* node = members.get(); node != nullptr; node = node->next.get()) {
    dbdom* nodeDomain = node->domain.empty() ? nullptr : findDatabaseByName(node->domain);
    // A node with no domain name, or with one that is not found, is checked against the main
    // database.
    if (nodeDomain == nullptr) nodeDomain = maindbdom();
    keepSchedulableUsers(nodeDomain, &node->set);
  }
  applyListEdits(nullptr, f.addedParticipants.get(), f.removedParticipants.get(), members.get());
}

void applyGroupToPermissions(WebRequest& request, const DomainUserSet* members) {
  EventForm& f = *request.eventForm;
  const ViewEditState* state = request.session->editState.get();
  const Event* item = state != nullptr ? state->item.get() : nullptr;
  // Toggle 0 changes the readers only, and 1 changes readers and writers. Any other value changes
  // nothing.
  if (f.accessToggle != 0 && f.accessToggle != 1) return;
  applyReaderEdits(item, &f, members);
  if (f.accessToggle == 1) applyWriterEdits(item, &f, members);
}

// Moves start and end together so that the length stays the same: a meeting from 10:00 to 11:30
// moved to 14:00 ends at 15:30. Without a slot, or without both times in the form, nothing
// happens.
void moveMeetingToFoundTime(WebRequest& request) {
  EventForm& f = *request.eventForm;
  if (f.foundSlot.seconds == 0 || f.foundSlot.seconds == TIME_UNSET) return;
  TimeRange times;
  formStartEnd(&times, request);
  if (times.start.seconds == TIME_UNSET || times.end.seconds == TIME_UNSET) return;
  // Worked out in 64 bits, because a late slot plus a long meeting can pass the 32-bit limit.
  const std::int64_t start = f.foundSlot.seconds;
  const std::int64_t end = start + (static_cast<std::int64_t>(times.end.seconds) -
                                    static_cast<std::int64_t>(times.start.seconds));
  // The slot comes back from the page: a meeting moved there must stay in the
  // years a form may name, or it would be stored on a clamped or wrapped date.
  const auto yearOf = [](std::int64_t seconds) {
    struct tm broken = {};
    localFields(static_cast<std::int32_t>(seconds), &broken);
    return broken.tm_year + 1900;
  };
  // The limit on the end is tested first: yearOf narrows its argument to 32 bits, and a larger
  // value would be read as another date.
  if (end > INT32_MAX || yearOf(start) < FORM_YEAR_MIN || yearOf(end) > FORM_YEAR_MAX) {
    refuse(f, "cft");
    return;
  }
  const auto place = [](std::int64_t seconds, FormDate* date, FormClock* clock) {
    struct tm broken = {};
    localFields(static_cast<std::int32_t>(seconds), &broken);
    date->year = broken.tm_year;
    date->month = broken.tm_mon;
    date->day = broken.tm_mday - 1;
    // The form uses a 12-hour clock: 0:15 becomes 12:15 with pm 0, 12:15 stays 12:15 with pm 1,
    // and 14:15 becomes 2:15 with pm 1.
    clock->pm = broken.tm_hour >= 12 ? 1 : 0;
    clock->hour = broken.tm_hour > 12 ? broken.tm_hour - 12 : broken.tm_hour;
    if (clock->hour == 0) clock->hour = 12;
    clock->minute = broken.tm_min;
  };
  place(start, &f.start, &f.startClock);
  place(end, &f.end, &f.endClock);
  // The dates the search gave are offered, not the user's own: they follow
  // a start date he sets later.
  f.offered = {f.start, hour24(f.startClock) * 60 + f.startClock.minute, f.end,
               hour24(f.endClock) * 60 + f.endClock.minute};
}

// Searches from the slot found last, or else from the form's date, and moves the meeting to what
// it finds. Any other outcome leaves the dates alone and shows a notice. With neither a slot nor a
// date, the start passed on is TIME_UNSET.
void findNextFreeTime(WebRequest& request) {
  EventForm& f = *request.eventForm;
  TimeRange times;
  formStartEnd(&times, request);
  std::int32_t from = TIME_UNSET;
  if (f.foundSlot.seconds != 0) {
    from = f.foundSlot.seconds + kFreeTimeStep;
  } else if (dateComplete(f.start) || times.start.seconds != TIME_UNSET) {
    int year = f.start.year, month = f.start.month, day = f.start.day;
    // The form's own date wins; the date of the start time is used only when that one is
    // incomplete.
    if (!dateComplete(f.start)) TimeToDate(&times.start.seconds, &year, &month, &day);
    const auto now = static_cast<std::int32_t>(clockNow());
    int todayYear = 0, todayMonth = 0, todayDay = 0;
    TimeToDate(&now, &todayYear, &todayMonth, &todayDay);
    from = DateToTime(year, month, day);
    if (CompareDates(year, month, day, todayYear, todayMonth, todayDay) == 0) {
      int hour = 0, minute = 0;
      TimeToClock(now, &hour, &minute, nullptr);
      TimeValue next;
      // Today's search begins at the next half hour, never at the present minute: 10:10 gives
      // 10:30, and 10:30 gives 11:00. From minute 30 on the value passed is 60, which stands for
      // the next full hour.
      MakeTimeValue(&next, year, month, day, hour, minute + 30 - minute % 30, 0);
      from = next.seconds;
    }
  }
  std::unique_ptr<DomainUserSet> participants = NewDomainUserSet();
  formParticipants(participants.get(), request);
  const ViewEditState* state = request.session->editState.get();
  const Event* edited = state != nullptr ? state->item.get() : nullptr;
  const FreeSlot found = findFreeTimeForItem(from, times, participants.get(), edited);
  switch (found.status) {
    case FreeSlotStatus::kFound:
      f.foundSlot = found.slot.start;
      moveMeetingToFoundTime(request);
      return;
    case FreeSlotStatus::kNoWorkday:
      f.message = messageMarkup(catgets(processCatalogue(), 61, 8, "No valid common workday."));
      break;
    case FreeSlotStatus::kNoneFound:
      f.message = Markup("None found");
      break;
    case FreeSlotStatus::kUnreachable: {
      // An empty name means the main database. If the domain is not known here, the name the
      // search reported is shown unchanged.
      const dbdom* d = found.database.empty() ? maindbdom() : finddbdom(found.database);
      std::string name = found.database;
      if (d != nullptr) name = !d->alias.empty() ? d->alias : d->name;
      f.message = formatMarkup(
          "The calendar server of database %s could not be asked; no free time can be given.",
          name.empty() ? std::string("(main)") : name);
      break;
    }
  }
  f.messageKind = EDITOR_MESSAGE_NOTICE;
  request.kind = PAGE_EDIT_MESSAGE;
}

// Reads up to three numbers separated by commas: seconds, zone, daylight word. Missing ones stay
// 0, so a text ending in ",300" after the seconds gives zone 300 and daylight word 0. Anything
// after the third is ignored.
void parseFoundSlot(EventForm& form, std::string_view value) {
  std::int32_t numbers[3] = {0, 0, 0};
  for (std::int32_t& n : numbers) {
    const std::size_t comma = value.find(',');
    n = queryNumber(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // The slot comes back from the page: its time must lie in the years a form
  // may name (the next search adds to it), its zone and daylight words in
  // their ranges; 0 is no slot.
  struct tm broken = {};
  // A zero time is not converted, and the year test below skips it as well, so an empty slot is
  // not refused for its year.
  if (numbers[0] != 0) localFields(numbers[0], &broken);
  const int year = broken.tm_year + 1900;
  if ((numbers[0] != 0 && (year < FORM_YEAR_MIN || year > FORM_YEAR_MAX)) ||
      numbers[1] < -kZoneMinutesMax || numbers[1] > kZoneMinutesMax || numbers[2] < kDstWord ||
      numbers[2] > 0) {
    refuse(form, "cft");
    form.foundSlot = TimeValue{0, 0, 0};
    return;
  }
  form.foundSlot.seconds = numbers[0];
  // The range test above makes both narrowing casts exact, as 1440 and -60 fit in 16 bits.
  form.foundSlot.zone = static_cast<std::int16_t>(numbers[1]);
  form.foundSlot.dst = static_cast<std::int16_t>(numbers[2]);
}

void normalizeEditorDates(EventForm& form) {
  const auto normalize = [](FormDate* date) {
    // A half-filled date is left as it came, with its unset parts still recognizable.
    if (!dateComplete(*date)) return;
    int year = date->year;
    int month = date->month;
    int day = date->day;
    NormalizeDate(&year, &month, &day);
    date->year = year;
    date->month = month;
    date->day = day;
  };
  // The start month decides for the pair: without it the end date is not touched either, even if
  // it is complete.
  if (form.start.month >= 0) {
    normalize(&form.start);
    normalize(&form.end);
  }
  if (form.seriesStart.month >= 0) {
    normalize(&form.seriesStart);
    normalize(&form.seriesEnd);
  }
}

void clearRecurrenceSets(EventForm& form) {
  freebits(&form.recurrenceDays);
  freebits(&form.weeksOfMonth);
}

}  // namespace tallro::webagent
