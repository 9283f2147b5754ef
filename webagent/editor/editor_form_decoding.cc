#include "webagent/editor/editor_form_decoding.h"

#include <algorithm>
#include <array>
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
#include "runtime/time_ranges.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/popup_entries.h"
#include "store/popup_note_files.h"
#include "store/popup_note_rights.h"
#include "store/repeat_rule.h"
#include "store/todo_lists.h"
#include "webagent/core/copy_privacy.h"
#include "webagent/core/database_names.h"
#include "webagent/core/error_page.h"
#include "webagent/core/free_time.h"
#include "webagent/core/group_choice.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/pending_user_lists.h"
#include "webagent/core/qualified_names.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/core/web_request.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/form_fields.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/editor/stale_saves.h"

namespace tallro::webagent {
namespace {

std::string allLabel() { return catgets(processCatalogue(), 62, 37, "All"); }

constexpr std::int32_t kDeadlineHour = 2;
constexpr int kCacheDays = 7;
// Months either side of a form's day where a save looks for its item moved.
constexpr int kFarMonths = 12;
// The next search starts this long after the slot found before.
constexpr std::int32_t kFreeTimeStep = 1800;
// A found slot's zone word (minutes west of UTC) and daylight word.
constexpr std::int32_t kZoneMinutesMax = 24 * 60;
constexpr std::int32_t kDstWord = -60;

bool hasAction(const FormActions& actions, std::int32_t code) {
  return std::any_of(
      actions.begin(), actions.end(),
      [code](const std::unique_ptr<FormAction>& action) { return action && action->code == code; });
}

void dropItemActions(FormActions& actions) {
  std::erase_if(actions, [](const std::unique_ptr<FormAction>& action) {
    return action->code >= AK_Aev && action->code <= AK_Mpu;
  });
}

// A modify of an item changed since the form opened it stores nothing: the
// editor shows the item as it is now, and the notice the user's own values.
// A form that would leave the item as it is now (the same save sent again)
// goes on to its action, which has nothing to store.
void showChangedSinceOpened(WebRequest& request, FormActions& actions, bool printGiven) {
  const ViewEditState& state = *request.session->editState;
  const std::unique_ptr<Event> now = evdup(state.stored.get());
  const std::unique_ptr<Event> yours = evdup(state.item.get());
  fillItemFromForm(yours.get(), request);
  if (!itemsDiffer(yours.get(), now.get(), GetEffectiveUser())) return;
  logmsg("editor: item %d changed since user %d opened it; the modify was not applied", now->id,
         GetEffectiveUser());
  std::string message = catgets(processCatalogue(), 65, 1,
                                "This item was changed after you opened it, so your changes "
                                "were not saved.\nIt is shown as it is now.");
  // What this form changed is its values over the version it opened; where
  // that version is not known, every value of the form that differs.
  const std::unique_ptr<Event> opened =
      printGiven ? openedVersion(request.eventForm->openedPrint, now->id) : nullptr;
  std::string values;
  const char* heading = nullptr;
  if (opened) {
    const std::unique_ptr<Event> changed = evdup(opened.get());
    fillItemFromForm(changed.get(), request);
    values = differingValues(changed.get(), opened.get());
    heading = catgets(processCatalogue(), 65, 2, "Your values were:");
  } else {
    values = differingValues(yours.get(), now.get());
    heading = catgets(processCatalogue(), 65, 7,
                      "The item as this form opened it is not known any more; the values of "
                      "your form that differ from it as it is now were:");
  }
  if (!values.empty()) {
    message += "\n";
    message += heading;
    message += "\n" + values;
  }
  showStoredItem(request, now.get());
  request.eventForm->message = messageMarkup(message);
  request.eventForm->messageKind = EDITOR_MESSAGE_NOTICE;
  request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// A delete from a form opened before the item changed deletes nothing: the
// editor shows the item as it is now, for the user to decide again.
void showChangedBeforeDelete(WebRequest& request, FormActions& actions) {
  const std::unique_ptr<Event> now = evdup(request.session->editState->stored.get());
  logmsg("editor: item %d changed since user %d opened it; it was not deleted", now->id,
         GetEffectiveUser());
  showStoredItem(request, now.get());
  request.eventForm->message =
      messageMarkup(catgets(processCatalogue(), 65, 6,
                            "This item was changed after you opened it, so it was not "
                            "deleted.\nIt is shown as it is now."));
  request.eventForm->messageKind = EDITOR_MESSAGE_NOTICE;
  request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// The print the form carries; "" none.
std::string formPrint(const QueryDecoding& decoding) {
  for (const DeferredPair& pair : decoding.deferred) {
    if (pair.field == FK_ifp) return std::string(pair.pair->value);
  }
  return {};
}

// Whether the item of the session's index is where a save can take it: in the
// days its form shows, or else anywhere near them (another browser may have
// moved it far). New items are always found.
bool formItemFound(WebSession& session) {
  if (session.ix <= 2) return true;
  if (session.editYear < 0 && !session.Es.empty()) {
    parseDateText(session.Es, &session.editYear, &session.editMonth, &session.editDay);
  }
  if (session.editYear < 0 || session.editMonth < 0 || session.editDay < 0) return true;
  if (findViewEvent(session.ix) != nullptr) return true;
  const int kinds = VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS;
  if (fillViewCache(session.effectiveUser, session.editYear, session.editMonth, session.editDay,
                    VIEW_RANGE_DAYS, kCacheDays, kinds, 0) != 0) {
    return true;
  }
  if (findViewEvent(session.ix) != nullptr) return true;
  if (fillViewCache(session.effectiveUser, session.editYear, session.editMonth - kFarMonths, 1,
                    VIEW_RANGE_MONTHS, 2 * kFarMonths + 1, kinds, 0) != 0) {
    // Nothing is known: the error page says the item was not found.
    return true;
  }
  return findViewEvent(session.ix) != nullptr;
}

// A save whose item is gone stores nothing: the notice says so, with the
// values the form changed over the version it opened (`opened`; every value
// it holds when that version is not known; none for a delete).
void showGoneSinceOpened(WebRequest& request, FormActions& actions, const Event* opened,
                         bool unknown) {
  std::string message = catgets(processCatalogue(), 65, 11,
                                "This item is no longer in your calendar: it was deleted (or "
                                "moved far) after you opened it,\nso nothing was saved.");
  if (opened != nullptr) {
    const ViewEditState& state = *request.session->editState;
    const Event* base = unknown ? state.item.get() : opened;
    const std::unique_ptr<Event> changed = evdup(base);
    fillItemFromForm(changed.get(), request);
    if (const std::string values = differingValues(changed.get(), base); !values.empty()) {
      message += "\n";
      message += unknown ? catgets(processCatalogue(), 65, 12, "The values of your form were:")
                         : catgets(processCatalogue(), 65, 2, "Your values were:");
      message += "\n" + values;
    }
  }
  request.eventForm->openedPrint.clear();
  request.eventForm->message = messageMarkup(message);
  // Its OK leads back to the calendar: there is no item to edit.
  request.eventForm->messageKind = RESULT_REFUSED;
  request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// The editor's notice instead of the item's actions: nothing is stored.
void showNotice(EditorDecoding& d, FormActions& actions, Markup message) {
  d.form.message = std::move(message);
  d.form.messageKind = EDITOR_MESSAGE_NOTICE;
  d.request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// The refused field turns the request into the editor's notice.
void showRefusal(EditorDecoding& d, FormActions& actions) {
  // The field's name is the request's own text: never markup.
  showNotice(d, actions,
             fillMessage(catgets(processCatalogue(), 61, 30,
                                 "The value given for the field %s cannot be used; nothing was "
                                 "changed."),
                         {htmlEscape(d.form.refusedField)}));
}

void localFields(std::int32_t seconds, struct tm* broken) {
  const auto t = static_cast<std::time_t>(seconds);
  localtime_r(&t, broken);
}

bool dateComplete(const FormDate& date) {
  return date.month >= 0 && date.day >= 0 && date.year >= 0;
}

bool clockComplete(const FormClock& clock) {
  return clock.hour >= 0 && clock.minute >= 0 && clock.pm >= 0;
}

int hour24(const FormClock& clock) { return clock.hour % 12 + (clock.pm == 1 ? 12 : 0); }

// False for a wall-clock time of the form that the session's zone skips on
// that day (the hour the clocks go forward, or the whole day where a zone
// crosses the date line): it would be stored as another time, the end
// perhaps as the start.
bool clockExists(const FormDate& date, const FormClock& clock) {
  if (!dateComplete(date) || !clockComplete(clock)) return true;
  int year = date.year, month = date.month, day = date.day;
  NormalizeDate(&year, &month, &day);
  TimeValue value;
  MakeTimeValue(&value, year, month, day, hour24(clock), clock.minute, 0);
  if (value.seconds == TIME_UNSET) return true;
  struct tm broken = {};
  localFields(value.seconds, &broken);
  return broken.tm_year == year && broken.tm_mon == month && broken.tm_mday == day + 1 &&
         broken.tm_hour == hour24(clock) && broken.tm_min == clock.minute;
}

// A meeting saved at a time its day does not have gets the editor's notice.
void refuseSkippedTimes(EditorDecoding& d, FormActions& actions) {
  const bool saves = std::any_of(actions.begin(), actions.end(), [](const auto& action) {
    return action->code == AK_Aev || action->code == AK_Mev;
  });
  if (!saves || d.item == nullptr || d.item->type != ITEM_EVENT) return;
  if (clockExists(d.form.start, d.form.startClock) && clockExists(d.form.end, d.form.endClock))
    return;
  showNotice(d, actions,
             messageMarkup(catgets(processCatalogue(), 66, 1,
                                   "The start/end time does not exist on that day: the clocks "
                                   "skip it.")));
}

// One end of a meeting from the form's date and clock, else the item's.
void meetingTime(TimeValue* value, const FormDate& date, const FormClock& clock) {
  struct tm item = {};
  const bool itemSet = value->seconds != TIME_UNSET;
  if (itemSet) localFields(ZoneAdjustedTime(value), &item);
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
  int day = item.tm_mday - 1;
  if (dateComplete(date)) {
    year = date.year;
    month = date.month;
    day = date.day;
  }
  MakeTimeValue(value, year, month, day, hour, minute, second);
}

bool sameDate(const TimeValue& value, const FormDate& date) {
  if (value.seconds == TIME_UNSET) return false;
  struct tm broken = {};
  localFields(ZoneAdjustedTime(&value), &broken);
  return broken.tm_year == date.year && broken.tm_mon == date.month &&
         broken.tm_mday - 1 == date.day;
}

// True when the seconds fall on the form's date, as the date pickers show it.
bool onDate(std::int32_t seconds, const FormDate& date) {
  if (seconds == TIME_UNSET) return false;
  int year = 0;
  int month = 0;
  int day = 0;
  TimeToDate(&seconds, &year, &month, &day);
  return year == date.year && month == date.month && day == date.day;
}

void setResponse(Event* item, std::int32_t user, std::int16_t response) {
  if (user < 0 || response < 0 || response > kResponseMax) return;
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
  UserSet Event::*member = writers ? &Event::changers : &Event::readers;
  const auto touches = [&](const Event* copy) {
    const char* name = copy->database.empty() ? nullptr : copy->database.c_str();
    return pendingNode(added, name) != nullptr || pendingNode(removed, name) != nullptr;
  };
  bool touched = false;
  for (const Event* copy = item; copy != nullptr && !touched; copy = copy->nextCopy.get()) {
    touched = touches(copy);
  }
  if (!touched) return;
  const bool open = namesNobody(item, member);
  for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (!open && !touches(copy)) continue;
    UserSet* set = &(copy->*member);
    if (open) {
      const UserSet everyone = everyoneIn(copy->database);
      orbits(set, &everyone);
    }
    const char* name = copy->database.empty() ? nullptr : copy->database.c_str();
    if (const DomainUserSet* plus = pendingNode(added, name)) orbits(set, &plus->set);
    if (const DomainUserSet* minus = pendingNode(removed, name)) andnotbits(set, &minus->set);
    if (copy->owner >= 0 && copy->owner != OWNER_ALL) setbit(set, copy->owner);
  }
}

}  // namespace

std::string appendNoteName(std::string_view list, const std::string* name) {
  if (name == nullptr) return std::string(list);
  if (list.empty()) return *name;
  std::string out(list);
  out += '\r';
  out += *name;
  return out;
}

void keepSchedulableUsers(dbdom* domain, UserSet* set) {
  if (domain == nullptr) return;
  CurrentDomainScope scope(domain);
  const UserSet schedulable = GetSchedulableCalendars(domain, GetEffectiveUser());
  andbits(set, &schedulable);
}

Event* prepareItemUnderEdit(WebSession& session, std::string* kindWord, std::int32_t* mode,
                            std::int32_t* kindNumber) {
  Event* found = nullptr;
  std::int32_t type = ITEM_EVENT;
  if (session.ix > 2) {
    found = findViewEvent(session.ix);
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
  state->shownYear = std::max(session.editYear, 0);
  state->shownMonth = std::max(session.editMonth, 0);
  state->shownDay = std::max(session.editDay, 0);
  if (const dbdom* main = maindbdom()) state->sessionStamp = main->sessionStamp;
  state->currentUser = session.effectiveUser;
  if (found == nullptr) {
    TimeRange times;
    defaultItemTimes(&times, state->shownYear, state->shownMonth, state->shownDay);
    setItemUnderEdit(state, nullptr, *mode, &times);
  } else {
    setItemUnderEdit(state, found, *mode, nullptr);
  }
  return state->item.get();
}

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
    session.Es = formatText("%dx%dx%d", session.editDay, session.editMonth, session.editYear);
  }
  if (prepareItemUnderEdit(session, &form.kindWord, &form.itemMode, &form.kindNumber) == nullptr) {
    return genErrorPage(ERROR_NO_ITEM, session.ix);
  }
  return 0;
}

namespace {

// A form opened from a link is no newer than the link: when the memory of its
// user was lost after the link was written, its save is refused.
std::int64_t linkMintTime(const std::string& linkToken) {
  const std::int64_t now = std::time(nullptr);
  return linkToken.empty() ? now : std::min(now, formTokenTime(linkToken));
}

// A link whose form was saved, sent again (Back to the editor it opened, which
// the browser fills in again as it was): the form is the one saved from it,
// so that its OK adds nothing. Two editors opened from one page before either
// was saved stay two forms.
void reopenSavedLinkForm(EventForm& form) {
  const std::vector<SavedForm> saved = savedFormsOfLink(effectiveFormOwner(), form.linkToken);
  if (!saved.empty()) form.formToken = saved.front().form;
}

// A save's item gone since its form opened it (its opened version, or empty); null when found.
std::unique_ptr<Event> findGoneItem(WebRequest& request, const QueryDecoding& decoding, bool modify,
                                    bool remove, bool* unknown) {
  // The form's values go to a new item's editor, only to be listed.
  std::unique_ptr<Event> gone;
  bool& goneUnknown = *unknown;
  if ((modify || remove) && !formItemFound(*request.session)) {
    const std::string print = formPrint(decoding);
    gone = validItemPrint(print) ? openedVersion(print, request.session->ix) : nullptr;
    goneUnknown = !gone;
    if (!gone) gone = evnew();
    logmsg("editor: item %d of user %d's form is gone since; nothing was saved",
           request.session->ix, GetEffectiveUser());
    request.session->ix = gone->type == ITEM_TODO ? 1 : gone->type == ITEM_REMINDER ? 2 : 0;
  }
  return gone;
}

// Keeps the item as the form first opened it; true when the form carried its print.
bool keepOpenedItem(EventForm& form, const ViewEditState& state) {
  // The form keeps the item as it first opened it: a stored item's print; a
  // new item's form its token, minted when it opens. A modify without a print
  // knows nothing it opened.
  const bool printGiven = !form.openedPrint.empty();
  if (state.stored) {
    const std::string storedPrint = storedItemPrint(state.stored.get());
    if (!printGiven) form.openedPrint = storedPrint;
    // The form holds the item as stored now: its save lists what it changed.
    if (form.openedPrint == storedPrint) rememberOpenedVersion(storedPrint, state.stored.get());
  } else if (state.item && form.formToken.empty()) {
    form.formToken = mintFormToken(linkMintTime(form.linkToken));
    if (!form.linkToken.empty()) reopenSavedLinkForm(form);
  }
  return printGiven;
}

// The form's defaults and buttons: a group shown, a free time found, a meeting moved.
void applyFormButtons(EditorDecoding& d) {
  WebRequest& request = d.request;
  EventForm& form = d.form;
  editorFormDefaults(request);
  if (d.showGroup) showGroupMembers(request);
  // A refused value changes nothing: no search, no move.
  if (d.findFree && form.refusedField.empty()) findNextFreeTime(request);
  if (d.moveMeeting && form.refusedField.empty()) moveMeetingToFoundTime(request);
  if (d.participantDirection != 0 || d.showGroup) form.foundSlot = TimeValue{0, 0, 0};
  if (form.nthMode != RECURRENCE_UNSET && form.nthModeShown != RECURRENCE_UNSET &&
      form.nthMode != form.nthModeShown) {
    clearRecurrenceSets(form);
  }
  normalizeEditorDates(form);
}

// The save's checks: a gone item, a refused value, a stale modify or delete, a skipped time.
void checkSave(EditorDecoding& d, FormActions& actions, const std::unique_ptr<Event>& gone,
               bool goneUnknown, bool modify, bool remove, bool printGiven) {
  WebRequest& request = d.request;
  const EventForm& form = d.form;
  const ViewEditState& state = *request.session->editState;
  if (gone) {
    showGoneSinceOpened(request, actions, remove ? nullptr : gone.get(), goneUnknown);
  } else if (!form.refusedField.empty()) {
    showRefusal(d, actions);
  } else if (modify && state.stored &&
             (!printGiven || form.openedPrint != storedItemPrint(state.stored.get()))) {
    showChangedSinceOpened(request, actions, printGiven);
  } else if (hasAction(actions, AK_Dev) && state.stored && printGiven &&
             form.openedPrint != storedItemPrint(state.stored.get())) {
    showChangedBeforeDelete(request, actions);
  } else {
    refuseSkippedTimes(d, actions);
  }
}

}  // namespace

int decodeEditorForm(WebRequest& request, FormActions& actions, const QueryDecoding& decoding) {
  // A change is judged against the item as stored now, never a cached copy.
  const bool modify = hasAction(actions, AK_Mev);
  const bool remove = hasAction(actions, AK_Dev);
  if (modify || remove) freeViewCache();
  bool goneUnknown = false;
  const std::unique_ptr<Event> gone = findGoneItem(request, decoding, modify, remove, &goneUnknown);
  if (const int error = newEditorForm(request); error != 0) return error;
  EventForm& form = *request.eventForm;
  ViewEditState& state = *request.session->editState;
  EditorDecoding d{request, form, state.item.get(), NewDomainUserSet()};
  EventUsersToDomainSet(d.invitees.get(), d.item);
  d.userDomain = maindbdom();
  for (const DeferredPair& pair : decoding.deferred) {
    if (pair.field >= 0) firstPass(d, pair.field, pair.pair->name, pair.pair->value);
  }
  const bool printGiven = keepOpenedItem(form, state);
  for (const DeferredPair& pair : decoding.deferred) {
    if (pair.field >= 0) secondPass(d, pair.field, pair.pair->value);
  }
  applyFormButtons(d);
  checkSave(d, actions, gone, goneUnknown, modify, remove, printGiven);
  return 0;
}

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
    form.permissionKind = allCopiesDefault(item) ? 0 : allCopiesPublic(item) ? 1 : 2;
  }
}

void showGroupMembers(WebRequest& request) {
  EventForm& f = *request.eventForm;
  const std::int32_t page = request.session->pp;
  if (page != PAGE_EDIT_PARTICIPANTS && page != PAGE_EDIT_PERMISSION) return;
  const std::optional<std::string>& databaseFilter =
      page == PAGE_EDIT_PARTICIPANTS ? f.databaseFilter : f.permissionDatabaseFilter;
  const std::optional<std::string>& groupFilter =
      page == PAGE_EDIT_PARTICIPANTS ? f.groupFilter : f.permissionGroupFilter;
  const std::string all = allLabel();
  dbdom* domain = nullptr;
  if (databaseFilter && *databaseFilter != all) domain = findNamedDatabase(*databaseFilter);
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
    members = found != nullptr ? DupDomainUserSet(found) : GetAllUsersDomainSet();
  }
  if (page == PAGE_EDIT_PERMISSION) {
    applyGroupToPermissions(request, members.get());
    return;
  }
  for (DomainUserSet* node = members.get(); node != nullptr; node = node->next.get()) {
    dbdom* nodeDomain = node->domain.empty() ? nullptr : findDatabaseByName(node->domain);
    if (nodeDomain == nullptr) nodeDomain = maindbdom();
    keepSchedulableUsers(nodeDomain, &node->set);
  }
  applyListEdits(nullptr, f.addedParticipants.get(), f.removedParticipants.get(), members.get());
}

void applyGroupToPermissions(WebRequest& request, const DomainUserSet* members) {
  EventForm& f = *request.eventForm;
  const ViewEditState* state = request.session->editState.get();
  const Event* item = state != nullptr ? state->item.get() : nullptr;
  if (f.accessToggle != 0 && f.accessToggle != 1) return;
  applyReaderEdits(item, &f, members);
  if (f.accessToggle == 1) applyWriterEdits(item, &f, members);
}

void moveMeetingToFoundTime(WebRequest& request) {
  EventForm& f = *request.eventForm;
  if (f.foundSlot.seconds == 0 || f.foundSlot.seconds == TIME_UNSET) return;
  TimeRange times;
  formStartEnd(&times, request);
  if (times.start.seconds == TIME_UNSET || times.end.seconds == TIME_UNSET) return;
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
    clock->pm = broken.tm_hour >= 12 ? 1 : 0;
    clock->hour = broken.tm_hour > 12 ? broken.tm_hour - 12 : broken.tm_hour;
    if (clock->hour == 0) clock->hour = 12;
    clock->minute = broken.tm_min;
  };
  place(start, &f.start, &f.startClock);
  place(end, &f.end, &f.endClock);
}

void findNextFreeTime(WebRequest& request) {
  EventForm& f = *request.eventForm;
  TimeRange times;
  formStartEnd(&times, request);
  std::int32_t from = TIME_UNSET;
  if (f.foundSlot.seconds != 0) {
    from = f.foundSlot.seconds + kFreeTimeStep;
  } else if (dateComplete(f.start) || times.start.seconds != TIME_UNSET) {
    int year = f.start.year, month = f.start.month, day = f.start.day;
    if (!dateComplete(f.start)) TimeToDate(&times.start.seconds, &year, &month, &day);
    const auto now = static_cast<std::int32_t>(clockNow());
    int todayYear = 0, todayMonth = 0, todayDay = 0;
    TimeToDate(&now, &todayYear, &todayMonth, &todayDay);
    from = DateToTime(year, month, day);
    if (CompareDates(year, month, day, todayYear, todayMonth, todayDay) == 0) {
      int hour = 0, minute = 0;
      TimeToClock(now, &hour, &minute, nullptr);
      TimeValue next;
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
  form.foundSlot.zone = static_cast<std::int16_t>(numbers[1]);
  form.foundSlot.dst = static_cast<std::int16_t>(numbers[2]);
}

void normalizeEditorDates(EventForm& form) {
  const auto normalize = [](FormDate* date) {
    if (!dateComplete(*date)) return;
    int year = date->year;
    int month = date->month;
    int day = date->day;
    NormalizeDate(&year, &month, &day);
    date->year = year;
    date->month = month;
    date->day = day;
  };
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

void setToMask(const UserSet* set, std::int32_t* mask, int shift) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 32 && i < nbits(set); ++i) {
    if (testbit(set, i) != 0) bits |= 1U << i;
  }
  *mask = static_cast<std::int32_t>(bits << shift);
}

RepeatRule formRepeatRule(const EventForm& form) {
  RepeatRule rule;
  clearRepeat(&rule);
  rule.type = static_cast<std::int8_t>(form.recurrenceKind);
  std::int32_t mask = 0;
  if (rule.type == REPEAT_WEEKLY || rule.type == REPEAT_BIWEEKLY) {
    setToMask(&form.recurrenceDays, &mask, 0);
    rule.dayMask = mask;
  } else if (rule.type >= REPEAT_MONTHLY && rule.type <= REPEAT_YEARLY) {
    setToMask(&form.recurrenceDays, &mask, 0);
    rule.dayMask = mask;
    rule.flags = 0;
    std::int32_t weeks = 0;
    if (form.nthMode == 0 || form.nthMode == 1) {
      setToMask(&form.weeksOfMonth, &weeks, 0);
      rule.weekMask = static_cast<std::int16_t>(weeks);
      if (form.nthMode == 1) rule.flags |= REPEAT_LAST;
    } else if (form.nthMode == 2) {
      rule.flags |= REPEAT_DATES;
    }
  }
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
  if (rule.dayMask == 0 && rule.weekMask == 0 && rule.type != REPEAT_DAILY &&
      rule.type != REPEAT_WORKDAY) {
    rule.type = REPEAT_NONE;
  }
  return rule;
}

void setCreatedNoteRecipients(Event* item, std::string_view names) {
  const std::int32_t user = GetEffectiveUser();
  std::vector<std::string> listed;
  while (!names.empty()) {
    const std::size_t end = names.find_first_of("\r\n");
    if (end != 0) listed.emplace_back(names.substr(0, end));
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  for (const std::string& name : listed) {
    if (popupfind(item, name.c_str()) != nullptr) continue;
    popupadd(item, name, user);
    updatePopupRecipients(item, item);
  }
  UserSet recipients;
  copybits(&recipients, &item->readers);
  orbits(&recipients, &item->invitees);
  if (item->owner >= 0 && item->owner != OWNER_ALL) setbit(&recipients, item->owner);
  for (const std::string& name : listed) {
    if (PopupEntry* entry = popupfind(item, name.c_str()))
      copybits(&entry->recipients, &recipients);
  }
}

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
    case ITEM_EVENT:
      meetingTime(&item->start, f.start, f.startClock);
      meetingTime(&item->end, f.end, f.endClock);
      break;
    case ITEM_TODO:
      if (dateComplete(f.start) && !sameDate(item->start, f.start)) {
        TimeRange range;
        UnsetTimeRange(&range);
        nextTodoStart(user, &range, f.start.year, f.start.month, f.start.day);
        item->start = range.start;
        item->end = range.end;
      }
      break;
    case ITEM_REMINDER:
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
    item->deadline = TIME_UNSET;
  }
  item->statusMark =
      item->type == ITEM_TODO && f.status >= 0 ? static_cast<std::uint8_t>(f.status + 1) : 0;
  setResponse(item, user, f.response);
  if (f.priority >= 0 && f.priority <= kPriorityMax) {
    item->priority = static_cast<std::int16_t>(f.priority - 1);
  }
  for (const DomainUserSet* node = f.addedParticipants.get(); node != nullptr;
       node = node->next.get()) {
    Event* copy = node->domain.empty() ? item : evgetcopyname(item, node->domain.c_str());
    if (copy != nullptr) orbits(&copy->invitees, &node->set);
  }
  for (const DomainUserSet* node = f.removedParticipants.get(); node != nullptr;
       node = node->next.get()) {
    Event* copy = node->domain.empty() ? item : evgetcopyname(item, node->domain.c_str());
    if (copy != nullptr) andnotbits(&copy->invitees, &node->set);
  }
  if (f.createdNotes) setCreatedNoteRecipients(item, *f.createdNotes);
  if (f.recurrenceKind != RECURRENCE_UNSET) {
    const RepeatRule rule = formRepeatRule(f);
    copyRepeat(&item->repeat, &rule);
  }
  const ViewEditState* state = request.session->editState.get();
  const Event* edited = state != nullptr ? state->item.get() : nullptr;
  const auto seriesTime = [&](const FormDate& date, int hour, int minute, int second,
                              std::int32_t stored) {
    if (dateComplete(date)) {
      TimeValue value;
      MakeTimeValue(&value, date.year, date.month, date.day, hour, minute, second);
      return value.seconds;
    }
    return edited != nullptr ? stored : TIME_UNSET;
  };
  item->seriesStart =
      seriesTime(f.seriesStart, 0, 0, 0, edited != nullptr ? edited->seriesStart : TIME_UNSET);
  item->seriesEnd =
      seriesTime(f.seriesEnd, 23, 59, 59, edited != nullptr ? edited->seriesEnd : TIME_UNSET);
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
  MakeTimeValue(&range->end, form->end.year, form->end.month, form->end.day, hour24(form->endClock),
                form->endClock.minute, 0);
}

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
  if (state == nullptr || !state->item) return set;
  std::unique_ptr<Event> copy = evdup(state->item.get());
  fillItemFromForm(copy.get(), request);
  EventUsersToDomainSet(set.get(), copy.get());
  return set;
}

}  // namespace tallro::webagent
