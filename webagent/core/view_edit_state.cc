/*
 * Tracks what a user is viewing and editing in one calendar request, works out which changes are
 * allowed, and stores them. Most functions take the state explicitly. A single process-wide
 * pointer to the current state serves the argument-free accessors and the time-field fallback. An
 * edit starts in setItemUnderEdit, which keeps separate duplicates of the item. computeEditState
 * later compares the edited duplicate with the stored and as-created ones, and the saving
 * functions act on that result. A new item depends on the mode, user and shown date, so these must
 * be set first. Successful stores set redisplay bits for the views they affect.
 */
#include "webagent/core/view_edit_state.h"

#include <new>

#include "directory/alarms.h"
#include "directory/item_rights.h"
#include "directory/meeting_attendees.h"
#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/user_info.h"
#include "protocol/transport.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/time_ranges.h"
#include "runtime/time_zones.h"
#include "store/busy_day_map.h"
#include "store/completions.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_files.h"
#include "store/database_refresh.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_compare.h"
#include "store/item_lists.h"
#include "store/peer_features.h"
#include "store/popup_entries.h"
#include "store/popup_note_files.h"
#include "store/popup_note_rights.h"
#include "store/remote_calls.h"
#include "store/repeat_rule.h"
#include "store/series_edit.h"
#include "store/todo_lists.h"
#include "webagent/core/user_fetch.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {

// A to-do may start at most this long after its deadline (18 hours).
constexpr std::int32_t kLateAfterDeadline = 64800;
constexpr std::int32_t kHour = 3600;
// The week fetched around the shown date starts this many days before it.
constexpr int kWeekLeadDays = 4;
constexpr int kAllViewKinds = VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS;

// Returns a reference to the one static pointer, so callers both read and assign through it. It
// owns nothing: the unique_ptr from newViewEditState does.
ViewEditState*& currentState() {
  static ViewEditState* state = nullptr;
  return state;
}

// The shown day is 0-based. On the last day of a month the end gets an index one past that month,
// such as 31 for 31 January (index 30), and relies on MakeTimeValue to carry it over.
void setShownDay(ViewEditState* state) {
  UnsetTimeRange(&state->shownDayRange);
  MakeTimeValue(&state->shownDayRange.start, state->shownYear, state->shownMonth,
                state->shownDay, 0, 0, 0);
  MakeTimeValue(&state->shownDayRange.end, state->shownYear, state->shownMonth,
                state->shownDay + 1, 0, 0, 0);
}

// Any type other than a to-do or a reminder counts as an event, so an unexpected type still
// rebuilds a view.
std::uint32_t redisplayBitOfType(const Event& item) {
  switch (item.type) {
    case ITEM_TODO:
      return REDISPLAY_TODOS;
    case ITEM_REMINDER:
      return REDISPLAY_REMINDERS;
    default:
      return REDISPLAY_EVENTS;
  }
}

// The copy a user's own marks are judged on: the main database's, else the first.
const Event* mainCopy(const Event* chain) {
  // The cast is needed because evfinddbcopy takes a mutable chain. The result is handed back as
  // const.
  const Event* copy = evfinddbcopy(const_cast<Event*>(chain), maindbdom());
  return copy != nullptr ? copy : chain;
}

// True when the series bounds, the repeat rule and everything evdiffer compares agree. Callers
// pair it with a test of one personal part to show that nothing else of the item changed.
bool sameSeriesAndRule(const Event* a, const Event* b) {
  return a->seriesStart == b->seriesStart && a->seriesEnd == b->seriesEnd &&
         sameRepeat(&a->repeat, &b->repeat) != 0 && evdiffer(a, b) == 0;
}

// A mode outside the three page modes is never empty here and never complete in completeForMode.
// An item in EDIT_EXISTING mode therefore cannot get addAllowed.
bool emptyForMode(const Event* item, std::int32_t mode) {
  switch (mode) {
    case EDIT_EVENT:
      return evisempty(item) != 0;
    case EDIT_REMINDER:
      return remisempty(item) != 0;
    case EDIT_TODO:
      return todoisempty(item) != 0;
    default:
      return false;
  }
}

bool completeForMode(const Event* item, std::int32_t mode) {
  switch (mode) {
    case EDIT_EVENT:
      return evcomplete(item) != 0;
    case EDIT_REMINDER:
      return remcomplete(item) != 0;
    case EDIT_TODO:
      return todocomplete(item) != 0;
    default:
      return false;
  }
}

// evsamereply returns 0 when the replies differ, so the first case reads as "reply changed, rest
// equal".
bool onlyReplyDiffers(Event* item, const Event* stored, std::int32_t user) {
  if (item->type != ITEM_TODO) {
    return evsamereply(item, stored, user) == 0 && sameSeriesAndRule(item, stored);
  }
  // A completion may move a to-do's start: judge with the stored start.
  const TimeValue start = item->start;
  // The item is altered for the comparison only. With a stored start of 1000 and an edited start
  // of 1500, both sides compare at 1000, and 1500 is put back before returning.
  item->start = stored->start;
  const bool only = evcompldiffer(item, stored) != 0 && sameSeriesAndRule(item, stored);
  item->start = start;
  return only;
}

}  // namespace

ViewEditState::~ViewEditState() {
  // Only the current state clears the pointer. Freeing an older state leaves a newer one current.
  if (currentState() == this) currentState() = nullptr;
  clearDepthLayout(dayLayout.get());
}

// When the allocation fails, the previous current state stays in place.
std::unique_ptr<ViewEditState> newViewEditState() {
  std::unique_ptr<ViewEditState> state(new (std::nothrow) ViewEditState);
  if (!state) return nullptr;
  state->dayLayout = newDepthLayout();
  // No day is shown before setViewDate: the zero date (1900) lies before the
  // 32-bit seconds and is not converted.
  UnsetTimeRange(&state->shownDayRange);
  currentState() = state.get();
  return state;
}

void freeViewEditState(std::unique_ptr<ViewEditState> state) {
  state.reset();
}

ViewEditState* currentViewEditState() { return currentState(); }

// The fallback without a state is EDIT_EVENT, whereas a freshly made state reports its own
// default, EDIT_EXISTING.
std::int32_t currentMode() {
  const ViewEditState* state = currentState();
  return state != nullptr ? state->mode : EDIT_EVENT;
}

std::int32_t currentPreviousMode() {
  const ViewEditState* state = currentState();
  return state != nullptr ? state->previousMode : EDIT_EVENT;
}

// The 0 given without a state differs from the -1 of a fresh state that has no user yet.
std::int32_t currentViewUser() {
  const ViewEditState* state = currentState();
  return state != nullptr ? state->currentUser : 0;
}

void clearRedisplay() {
  if (ViewEditState* state = currentState()) state->redisplay = 0;
}

void addRedisplay(std::uint32_t bits) {
  if (ViewEditState* state = currentState()) state->redisplay |= bits;
}

void removeRedisplay(std::uint32_t bits) {
  if (ViewEditState* state = currentState()) state->redisplay &= ~bits;
}

namespace {
int needsRedisplay(std::uint32_t bit) {
  const ViewEditState* state = currentState();
  return state != nullptr && (state->redisplay & bit) != 0 ? 1 : 0;
}
}  // namespace

int needsEventRedisplay() { return needsRedisplay(REDISPLAY_EVENTS); }
int needsTodoRedisplay() { return needsRedisplay(REDISPLAY_TODOS); }
int needsReminderRedisplay() { return needsRedisplay(REDISPLAY_REMINDERS); }
int needsSeriesRedisplay() { return needsRedisplay(REDISPLAY_SERIES); }
int needsPersonalRedisplay() { return needsRedisplay(REDISPLAY_PERSONAL); }

// The given user is applied first, so a session change found below overrides it. A day change
// within the same month sets no redisplay bits.
void setViewDate(ViewEditState* state, std::int32_t user, int year, int month, int day,
                 int* sameMonth) {
  currentState() = state;
  if (user >= 0) state->currentUser = user;
  dbdom* main = maindbdom();
  // A negative stamp means none was recorded yet, so a fresh state (-1) never takes this branch.
  if (main != nullptr && wire::isRemoteDom(main) != 0 && state->sessionStamp >= 0 &&
      state->sessionStamp != main->sessionStamp) {
    // The server started a new session: user ids may have moved.
    const std::int32_t browsed = GetBrowsedUser();
    state->currentUser = browsed >= 0 ? browsed : GetEffectiveUser();
    state->sessionStamp = main->sessionStamp;
  }
  // The comparison must come before the shown date is overwritten. *sameMonth is only ever cleared
  // here, so the caller has to set it beforehand: moving from 2 to 9 March leaves it alone, moving
  // to April makes it 0.
  if (year != state->shownYear || month != state->shownMonth) {
    if (sameMonth != nullptr) *sameMonth = 0;
    state->redisplay |= REDISPLAY_ALL;
  }
  // Copied on each call, even when only the day changes. The previous year and month then equal
  // the shown ones.
  state->previousShownYear = state->shownYear;
  state->previousShownMonth = state->shownMonth;
  state->shownYear = year;
  state->shownMonth = month;
  state->shownDay = day;
  // Has to follow the new date, since it builds the range from the shown fields.
  setShownDay(state);
}

// Reads the mode, the current user and the shown date from the state, and marks the state as
// holding a new item. The caller receives ownership and puts the item into the state itself.
std::unique_ptr<Event> prepareNewItem(ViewEditState* state, const TimeRange* defaults) {
  std::unique_ptr<Event> item = evnew();
  item->owner = GetEffectiveUser();
  // User ids serve as bit numbers, so a negative id must not reach setbit.
  if (state->currentUser >= 0 && item->owner >= 0) {
    setbit(&item->invitees, item->owner);
    // The owner is invited in either case. Only the reply differs: a meeting whose owner does not
    // attend marks him uninterested instead of accepted.
    if (state->mode == EDIT_EVENT && ownerNotAttending() != 0) {
      setbit(&item->uninterested, item->owner);
    } else {
      setbit(&item->accepted, item->owner);
    }
  }
  state->newItem = 1;
  if (state->currentUser >= 0 && state->defaultUsers && state->mode == EDIT_EVENT) {
    AddUsersToMeeting(item.get(), state->defaultUsers.get());
  }
  setPrivacy(item.get(), "Default");
  // Only an event uses `defaults`, and without them its times stay as evnew made them. Reminders
  // and to-dos take their times from the shown date. Any other mode sets neither type nor times.
  switch (state->mode) {
    case EDIT_EVENT:
      item->type = ITEM_EVENT;
      if (defaults != nullptr) {
        item->start = defaults->start;
        item->end = defaults->end;
      }
      break;
    case EDIT_REMINDER: {
      item->type = ITEM_REMINDER;
      TimeRange range;
      Range11To12(&range, state->shownYear, state->shownMonth, state->shownDay);
      item->start = range.start;
      item->end = range.end;
      break;
    }
    case EDIT_TODO: {
      item->type = ITEM_TODO;
      item->priority = 0;
      state->todoFlag = 0;
      TimeRange range;
      // Whatever nextTodoStart does not fill in stays unset instead of holding indeterminate
      // values.
      UnsetTimeRange(&range);
      nextTodoStart(state->currentUser, &range, state->shownYear, state->shownMonth,
                    state->shownDay);
      item->start = range.start;
      item->end = range.end;
      break;
    }
    default:
      break;
  }
  return item;
}

// `item` must not point to one of the state's own copies, because those are freed before it is
// duplicated.
void setItemUnderEdit(ViewEditState* state, const Event* item, std::int32_t mode,
                      const TimeRange* defaults) {
  state->previousMode = state->mode;
  // Must be set before prepareNewItem runs, which chooses the item's type and times by the state's
  // mode.
  state->mode = mode;
  state->item.reset();
  state->asCreated.reset();
  state->stored.reset();
  state->previousStored.reset();
  if (item != nullptr) {
    // Three separate duplicates: edits to the first leave the other two as baselines for
    // comparison.
    state->item = evdup(item);
    state->asCreated = evdup(item);
    state->stored = evdup(item);
    state->newItem = 0;
  } else {
    state->item = prepareNewItem(state, defaults);
    // There is deliberately no stored version here. Its absence is how later code recognizes an
    // item that was never stored.
    state->asCreated = evdup(state->item.get());
  }
}

// The title is remembered in the state even when there is no item to put it on.
void setEditTitle(ViewEditState* state, const std::string& title) {
  if (state->item) state->item->title = title;
  state->title = title;
}

// The helpers disagree in polarity: evsamereply and sameRepeat return 0 for a difference, the
// others return non-zero. Alarm lists are left out, so that an alarm change can be told apart from
// a change of the item.
bool itemsDiffer(const Event* a, const Event* b, std::int32_t user) {
  return evdiffer(a, b) != 0 || popuplistcmp(a, b) != 0 || evsamereply(a, b, user) == 0 ||
         a->seriesStart != b->seriesStart || a->seriesEnd != b->seriesEnd ||
         cmpClasslist(a, b) != 0 || evcompldiffer(a, b) != 0 ||
         sameRepeat(&a->repeat, &b->repeat) == 0;
}

// Stops at the first copy that has somebody able to change it. With invitees 3 and 7, a changer 7
// gives false, while a sole changer 9, who is not invited, does not count.
bool nobodyCanChange(const Event* chain) {
  const dbdom* main = maindbdom();
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    // A copy without a database name counts as the main database's. Only there does an invited
    // owner suffice without being listed among the changers.
    const bool ownCopy =
        copy->database.empty() || (main != nullptr && copy->database == main->name);
    if (ownCopy && copy->owner >= 0 && copy->owner != OWNER_ALL &&
        testbit(&copy->invitees, copy->owner) != 0) {
      return false;
    }
    if (overlapbits(&copy->invitees, &copy->changers) != 0) return false;
  }
  return true;
}

bool itemsOrAlarmsDiffer(const Event* a, const Event* b, std::int32_t user) {
  return itemsDiffer(a, b, user) || compareAlarmlists(a, b) != 0 || cmpClasslist(a, b) != 0;
}

// Without an item, neither the flags nor the state are touched, so callers pass in zeroed flags.
// The flags are filled first, because the permissions at the end are derived from them.
void computeEditState(ViewEditState* state, EditStateFlags* flags) {
  Event* item = state->item.get();
  if (item == nullptr) return;
  const Event* stored = state->stored.get();
  const std::int32_t user = state->currentUser;
  EditStateFlags& f = *flags;
  f[EDIT_FLAG_EMPTY] = emptyForMode(item, state->mode);
  f[EDIT_FLAG_COMPLETE] = completeForMode(item, state->mode);
  // Without an as-created copy, an empty item counts as unchanged since creation.
  f[EDIT_FLAG_SAME_AS_CREATED] = state->asCreated ? !itemsDiffer(item, state->asCreated.get(), user)
                                                  : f[EDIT_FLAG_EMPTY];
  // The stored version decides the rights: the form may claim anything.
  f[EDIT_FLAG_MAY_MODIFY] = mayModifyEvent(stored != nullptr ? state->stored.get() : item) != 0;
  if (stored != nullptr) {
    const bool differs = itemsDiffer(item, stored, user);
    f[EDIT_FLAG_SAME_AS_STORED] = !differs;
    f[EDIT_FLAG_ONLY_ALARMS] =
        (compareAlarmlists(item, stored) != 0 && !differs) || cmpClasslist(item, stored) != 0;
    f[EDIT_FLAG_ONLY_NOTES_ADDED] =
        item->popupCount() != stored->popupCount() && sameSeriesAndRule(item, stored);
    f[EDIT_FLAG_ONLY_REPLY] = onlyReplyDiffers(item, stored, user);
    f[EDIT_FLAG_SELF_REMOVED] = evselfremoved(item, stored) != 0;
  } else {
    // A never-stored item has no baseline, so these flags repeat the empty flag. A blank new item
    // thus counts as same-as-stored, which blocks adding it below.
    for (const int i : {EDIT_FLAG_SAME_AS_STORED, EDIT_FLAG_ONLY_ALARMS,
                        EDIT_FLAG_ONLY_NOTES_ADDED, EDIT_FLAG_ONLY_REPLY, EDIT_FLAG_SELF_REMOVED}) {
      f[i] = f[EDIT_FLAG_EMPTY];
    }
  }
  f[EDIT_FLAG_NOBODY_CAN_CHANGE] = nobodyCanChange(item);
  const std::int32_t effective = GetEffectiveUser();
  // Judged for the effective user, not the user whose calendar is shown, and on the main
  // database's copy when there is one.
  f[EDIT_FLAG_USER_INVITED] =
      effective >= 0 && testbit(&mainCopy(item)->invitees, effective) != 0;

  // The sum is made in 64 bits so that a deadline near the 32-bit limit cannot overflow. With a
  // deadline of 1000000, a start at 1064800 still passes and 1064801 is late. An unset deadline or
  // start is never late.
  const bool late = item->deadline != TIME_UNSET && item->start.seconds != TIME_UNSET &&
                    static_cast<std::int64_t>(item->start.seconds) >
                        static_cast<std::int64_t>(item->deadline) + kLateAfterDeadline;
  // Applies to meetings only. Two unset ends also compare equal, so a meeting without times is
  // refused as well.
  const bool zeroLength =
      state->mode == EDIT_EVENT && item->end.seconds == item->start.seconds;
  // An item that no invitee can change is still accepted when the effective user is invited to it.
  const bool inviteOk = !f[EDIT_FLAG_NOBODY_CAN_CHANGE] || f[EDIT_FLAG_USER_INVITED];
  // For a new item, adding and applying are the same operation and share one answer.
  if (state->newItem != 0) {
    const bool allowed = f[EDIT_FLAG_COMPLETE] && !f[EDIT_FLAG_SAME_AS_STORED] && inviteOk &&
                         !late && !zeroLength;
    state->addAllowed = state->applyAllowed = allowed ? 1 : 0;
  } else {
    // A stored item may be added again as a separate one, which must be complete, or applied as a
    // change. Applying needs somebody able to change the item and one of the reasons below. It
    // accepts an incomplete item when the user removed himself.
    const bool base = stored != nullptr && !f[EDIT_FLAG_SAME_AS_STORED] && !late && !zeroLength;
    state->addAllowed = base && f[EDIT_FLAG_COMPLETE] && inviteOk ? 1 : 0;
    const bool reason = f[EDIT_FLAG_MAY_MODIFY] || f[EDIT_FLAG_ONLY_ALARMS] ||
                        f[EDIT_FLAG_ONLY_NOTES_ADDED] || f[EDIT_FLAG_SELF_REMOVED] ||
                        f[EDIT_FLAG_ONLY_REPLY];
    state->applyAllowed = base && (f[EDIT_FLAG_COMPLETE] || f[EDIT_FLAG_SELF_REMOVED]) &&
                                  !f[EDIT_FLAG_NOBODY_CAN_CHANGE] && reason
                              ? 1
                              : 0;
  }
  // Once a stored version exists, only the comparison with it counts. The as-created copy decides
  // only for items never stored.
  state->noChanges =
      (f[EDIT_FLAG_SAME_AS_CREATED] && stored == nullptr) || f[EDIT_FLAG_SAME_AS_STORED] ? 1 : 0;
}

// Not a pure test: the item is replaced by the result of dropUserlessCopies before comparing, so
// pointers taken into it earlier may no longer be valid.
bool itemUnchanged(ViewEditState* state) {
  if (!state->item) return true;
  state->item = dropUserlessCopies(std::move(state->item));
  const Event* item = state->item.get();
  if (state->stored) return !itemsDiffer(item, state->stored.get(), state->currentUser);
  // The baselines are tried in order: the stored version, then the as-created copy unless a
  // previous stored version exists, then plain emptiness for the mode.
  if (state->asCreated && !state->previousStored) {
    return !itemsDiffer(item, state->asCreated.get(), state->currentUser);
  }
  switch (state->mode) {
    case EDIT_REMINDER:
      return remisempty(item) != 0;
    case EDIT_EVENT:
      return evisempty(item) != 0;
    case EDIT_TODO:
      return todoisempty(item) != 0;
    default:
      return true;
  }
}

namespace {

// True when the note `name` of the copy counts as unseen for the user: the
// user is among its recipients (or, without recipients, may read it) and has
// not seen it yet. Only the main database's copy keeps seen marks.
bool noteIsForUser(Event* copy, const std::string& name, std::int32_t user) {
  if (copy == nullptr || curdbdom() != maindbdom()) return false;
  // Matches by name over the copy's full note list, because popupUnseenFor is given a position in
  // that list and not the index among shown notes.
  for (int i = 0; i < copy->popupCount(); ++i)
    if (copy->popups[i].name == name) return popupUnseenFor(copy, i, user, nullptr) != 0;
  return false;
}

// The copy of the chain that holds its index-th shown note, and the note's name.
struct ShownNote {
  // Borrowed from the chain being searched, so it is valid only as long as that chain is.
  Event* copy;
  std::string name;
};
// The index runs through the shown notes of all copies in chain order. If the first copy shows 2
// notes and the second 3, index 3 becomes 1 after the first copy and picks the second copy's
// second note. A negative index finds nothing.
std::optional<ShownNote> shownNote(Event* item, int index) {
  for (Event* copy = item; copy != nullptr && index >= 0; copy = copy->nextCopy.get()) {
    const int shown = popupcountshown(copy);
    if (index >= shown) {
      index -= shown;
      continue;
    }
    const char* found = popupnthshown(copy->popups, index, copy->popupCount());
    if (found == nullptr) return std::nullopt;
    return ShownNote{copy, found};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> shownItemPopupNote(ViewEditState* state, int index) {
  if (state == nullptr || state->item == nullptr) return std::nullopt;
  std::optional<ShownNote> note = shownNote(state->item.get(), index);
  if (!note) return std::nullopt;
  return std::move(note->name);
}

// An index of 0 or more takes the opening path, and a negative one the creating path. The state
// must not be null, unlike in shownItemPopupNote.
std::optional<std::string> openItemPopupNote(ViewEditState* state, int index,
                                             std::unique_ptr<Event>* storedCopy, SeenMark* mark) {
  // Set before the first return, so the caller finds a defined value on each path.
  if (mark != nullptr) *mark = SeenMark::kKept;
  Event* item = state->item.get();
  if (item == nullptr) return std::nullopt;
  const std::int32_t effective = GetEffectiveUser();
  if (index >= 0) {
    std::optional<ShownNote> note = shownNote(item, index);
    if (!note) return std::nullopt;
    Event* copy = note->copy;
    std::string name = std::move(note->name);
    // Opening a note stores the item: only for a reader the note is for, and
    // never by an agent that must not change the database.
    const int changed = !isReadOnlyMode() && noteIsForUser(copy, name, effective) &&
                        popupmarkseen(&copy->popups, name.c_str(), effective,
                                      copy->database.empty() ? nullptr : copy->database.c_str());
    // Read-only, the note opens without its seen mark being stored.
    if (changed != 0 && !isReadOnlyMode()) {
      // A duplicate is stored, serving as both new and old version. On success it is handed to the
      // caller, while the item under edit already carries the mark.
      std::unique_ptr<Event> stored = evdup(item);
      if (const int put = modifyItem(curdbdom(), stored.get(), stored.get(), state->currentUser);
          put != 0) {
        // The user may read the note all the same; only its mark is not
        // (known to be) kept, so the item under edit does not keep it either.
        for (PopupEntry& entry : copy->popups)
          if (entry.name == name) clearbit(&entry.seen, effective);
        if (mark != nullptr) {
          *mark = put == kChangeUnanswered ? SeenMark::kNotKnown : SeenMark::kNotStored;
        }
        return name;
      }
      state->redisplay |= redisplayBitOfType(*item);
      if (storedCopy != nullptr) *storedCopy = std::move(stored);
    }
    return name;
  }
  if (isReadOnlyMode()) return std::nullopt;
  std::optional<std::string> name = newPopupNoteName(curdbdom(), item);
  if (!name || name->empty()) return std::nullopt;
  // Added before the duplicate is taken, so that the copy to be stored contains the new note.
  popupadd(item, *name, effective);
  std::unique_ptr<Event> copy = evdup(item);
  // In a page mode, an item never stored or with edits pending is not stored here, since that
  // would also store the user's unfinished changes.
  if (state->mode != EDIT_EXISTING &&
      (!state->stored || evdiffer(item, state->stored.get()) != 0)) {
    // The note is stored with the item's own apply.
    if (storedCopy != nullptr) *storedCopy = std::move(copy);
    return name;
  }
  Event* old = state->stored ? state->stored.get() : copy.get();
  if (modifyItem(curdbdom(), copy.get(), old, state->currentUser) != 0) return std::nullopt;
  // The stored version receives the same note. Otherwise itemsDiffer would later report the note
  // just stored as a change by the user.
  if (state->mode != EDIT_EXISTING && state->stored) popupadd(state->stored.get(), *name, effective);
  if (storedCopy != nullptr) *storedCopy = std::move(copy);
  return name;
}

void loadPermissionRecord(ViewEditState* state) {
  dbdom* login = logindbdom();
  const std::int32_t effective = GetEffectiveUser();
  std::unique_ptr<Event> record;
  {
    // GetUserDatCopy takes no database, so the login database is made current for the lookup. The
    // scope ends before the main database's copy is made.
    CurrentDomainScope scope(login);
    record = GetUserDatCopy(effective);
  }
  // A user without a record starts from an empty one, which then receives the same owner and
  // database name.
  if (!record) record = evnew();
  record->owner = effective;
  if (record->database.empty() && login != nullptr && !login->name.empty()) {
    record->database = login->name;
  }
  // Done first, so that the chain has a main-database copy for frontCopyForDb to bring to the
  // front.
  evgetdbcopy(record.get(), maindbdom());
  // The records exchange contents: the first one is the main database's copy.
  Event* first = frontCopyForDb(maindbdom(), record.get());
  // The current user becomes reader and changer in the first copy, whatever the stored record
  // said. The guard keeps -1 from being used as a bit number.
  if (state->currentUser >= 0) {
    setbit(&first->readers, state->currentUser);
    setbit(&first->changers, state->currentUser);
    setbit(&first->accepted, state->currentUser);
  }
  state->permissionRecord = std::move(record);
}

std::uint32_t savePermissionRecord(ViewEditState* state, std::int32_t user) {
  dbdom* login = logindbdom();
  // The record under edit is the current user's: it never goes in as another's.
  if (state->currentUser != GetEffectiveUser() || login != maindbdom() ||
      user != state->currentUser) {
    return EDIT_NO_PERMISSION;
  }
  CurrentDomainScope scope(login);
  // The rights of the login database's users, judged there.
  if (MayWriteCalendar(state->currentUser) == 0) return EDIT_NO_PERMISSION;
  const Event* record = state->permissionRecord.get();
  // No record under edit means there is nothing to store, which counts as success. This is tested
  // before read-only mode, so that case answers 0 there too.
  if (record == nullptr) return 0;
  if (isReadOnlyMode()) return EDIT_STORE_FAILED;
  // A record of another database is not this one's to store.
  if (login != nullptr && !record->database.empty() && record->database != login->name) return 0;
  // Taken before SetDatPerm replaces the entry in the process's table. SaveDatPerms gets only the
  // database, so the new record has to be in the table before the save, and this copy allows
  // putting the old one back.
  std::unique_ptr<Event> before = GetUserDatCopy(user);
  SetDatPerm(user, record);
  if (const int saved = SaveDatPerms(login); saved != 0) {
    // The rights checks of this process go on with the record stored before,
    // until the server's records are read again; without one, the table is
    // read again from the server at its next use, so that it holds none.
    if (before) {
      SetDatPerm(user, before.get());
    } else {
      FreeDats(login);
    }
    return saved == kChangeUnanswered ? EDIT_STORE_FAILED | EDIT_UNANSWERED : EDIT_STORE_FAILED;
  }
  return 0;
}

// Works on the shifted clock. At 14:20:05 it gives 14:00:00; exactly at 15:00:00 it gives
// 16:00:00.
struct tm defaultStartClock() {
  const auto now = static_cast<std::time_t>(ShiftedClock(static_cast<std::int32_t>(clockNow())));
  struct tm clock = {};
  localtime_r(&now, &clock);
  if (clock.tm_min != 0 || clock.tm_sec != 0) {
    clock.tm_min = 0;
    clock.tm_sec = 0;
  } else if (++clock.tm_hour == 24) {
    clock.tm_hour = 0;
    ++clock.tm_mday;
    int year = clock.tm_year;
    int month = clock.tm_mon;
    int day = clock.tm_mday - 1;
    NormalizeDate(&year, &month, &day);
    clock.tm_year = year;
    clock.tm_mon = month;
    clock.tm_mday = day + 1;
  }
  return clock;
}

std::int32_t defaultStartTime() {
  struct tm clock = defaultStartClock();
  return EmitLacol(&clock);
}

// Combines the given date with the current clock only; the date inside the clock is not used. At
// 14:20 the range is 15:00 to 16:00.
void defaultItemTimes(TimeRange* range, int year, int month, int day) {
  UnsetTimeRange(range);
  const struct tm clock = defaultStartClock();
  MakeTimeValue(&range->start, year, month, day, clock.tm_hour, clock.tm_min, clock.tm_sec);
  MakeTimeValue(&range->end, year, month, day, clock.tm_hour, clock.tm_min, clock.tm_sec);
  // The hours are added in seconds rather than to the hour field, so a late clock simply runs into
  // the next day: at 23:10 the item starts at midnight and ends at 1:00.
  range->start.seconds += kHour;
  range->end.seconds = range->start.seconds + kHour;
  // An hour later may lie on the other side of a daylight-saving change.
  SetLocalZone(&range->start);
  SetLocalZone(&range->end);
}

namespace {

// An item whose start equals its end is treated like one without times, for both fields. The
// fallback then takes its date from the current state, or today's date when there is none.
void timeFields(const Event* item, bool end, int fields[6]) {
  const TimeValue& value = end ? item->end : item->start;
  const bool usable = value.seconds != TIME_UNSET && item->start.seconds != item->end.seconds;
  std::time_t t = 0;
  if (usable) {
    t = ZoneAdjustedTime(&value);
  } else {
    const ViewEditState* state = currentState();
    // At 14:20 the default start is 14:00 and the default end 15:00, both then moved to the shown
    // date.
    const std::time_t clock = defaultStartTime() + (end ? kHour : 0);
    struct tm time = {};
    localtime_r(&clock, &time);
    if (state != nullptr) {
      time.tm_year = state->shownYear;
      time.tm_mon = state->shownMonth;
      // The shown day is 0-based while tm_mday starts at 1. The reverse step is made when the
      // fields are filled below.
      time.tm_mday = state->shownDay + 1;
    }
    t = EmitLacol(&time);
  }
  struct tm broken = {};
  localtime_r(&t, &broken);
  fields[0] = broken.tm_year;
  fields[1] = broken.tm_mon;
  fields[2] = broken.tm_mday - 1;
  fields[3] = broken.tm_hour;
  fields[4] = broken.tm_min;
  fields[5] = broken.tm_sec;
}

}  // namespace

void itemStartFields(const Event* item, int fields[6]) { timeFields(item, false, fields); }
void itemEndFields(const Event* item, int fields[6]) { timeFields(item, true, fields); }

// Takes the layout that itemStartFields fills, including the 0-based month and day, so values read
// there can be passed back unchanged.
void setItemStartFields(Event* item, const int fields[6]) {
  MakeTimeValue(&item->start, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
}

void setItemEndFields(Event* item, const int fields[6]) {
  MakeTimeValue(&item->end, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
}

namespace {

// The version whose rights count: the stored one, whatever the form claims;
// the item itself only while it was never stored.
Event* rightsVersion(ViewEditState* state) {
  return state->stored ? state->stored.get() : state->item.get();
}

// Stores the item under edit; EDIT_STORED or EDIT_STORE_FAILED.
std::uint32_t storeItemUnderEdit(ViewEditState* state) {
  if (isReadOnlyMode()) return EDIT_STORE_FAILED;
  Event* item = state->item.get();
  Event* stored = state->stored ? state->stored.get() : item;
  int result = 0;
  // Only a repeating item with a stored version takes the series path: applySeriesEdit fills the
  // two lists and applyChanges carries them out, unless the first step failed. A first store goes
  // through modifyItem with the item as its own old version.
  if (itemRepeats(item) != 0 && state->stored) {
    ItemList add;
    ItemList remove;
    result = applySeriesEdit(&add, &remove, item, stored, 0, TIME_UNSET);
    if (result >= 0) result = applyChanges(curdbdom(), &add, &remove, CHANGE_PLAIN);
  } else {
    result = modifyItem(curdbdom(), item, stored, state->currentUser);
  }
  return result < 0 ? EDIT_STORE_FAILED : EDIT_STORED;
}

// Calling computeEditState also refreshes the state's add, apply and no-changes fields. The flags
// start as false, so a missing item answers false.
bool onlyPersonalChanges(ViewEditState* state) {
  EditStateFlags f{};
  computeEditState(state, &f);
  return f[EDIT_FLAG_ONLY_ALARMS] || f[EDIT_FLAG_ONLY_NOTES_ADDED] || f[EDIT_FLAG_ONLY_REPLY];
}

// Nothing but the user's own part differs from the stored version.
bool onlyOwnPartChanged(ViewEditState* state) {
  EditStateFlags f{};
  computeEditState(state, &f);
  return f[EDIT_FLAG_ONLY_ALARMS] || f[EDIT_FLAG_ONLY_NOTES_ADDED] || f[EDIT_FLAG_ONLY_REPLY] ||
         f[EDIT_FLAG_SAME_AS_STORED];
}

}  // namespace

void saveItemPersonalData(ViewEditState* state, bool force, std::uint32_t* flags) {
  if (!state->item) return;
  const bool mayModify = mayModifyEvent(rightsVersion(state)) != 0;
  // Whoever may not change the item stores only his own part of it, forced
  // or not, in any mode.
  if (!mayModify && !onlyOwnPartChanged(state)) {
    logmsg("item %d: user %d may not change it, only his own part was asked for\n",
           state->item->id, GetEffectiveUser());
    if (flags != nullptr) *flags |= EDIT_NO_PERMISSION;
    return;
  }
  // For a user who may change the item, content changes in a page mode are left alone unless
  // forced. This returns without setting any flag, so the caller sees neither success nor failure.
  if (!force && state->mode != EDIT_EXISTING && mayModify && !onlyPersonalChanges(state)) {
    return;
  }
  const std::uint32_t result = storeItemUnderEdit(state);
  if (flags != nullptr) *flags |= result;
  // Set whatever the store returned, so the personal views are rebuilt after a failure as well.
  state->redisplay |= REDISPLAY_PERSONAL;
}

void saveItemPersonalDataAndCopy(ViewEditState* state, bool force, std::uint32_t* flags) {
  // Collected separately, because the caller's *flags may already hold EDIT_STORED from an earlier
  // call and would hide a failure here.
  std::uint32_t result = 0;
  saveItemPersonalData(state, force, &result);
  if (flags != nullptr) *flags |= result;
  if ((result & EDIT_STORED) == 0) return;
  // The old version must be moved away before the next line replaces it.
  state->previousStored = std::move(state->stored);
  state->stored = evdup(state->item.get());
  state->redisplay |= redisplayBitOfType(*state->item);
}

// Returns -1 without trying when there is no login database, no user or no text, or in read-only
// mode. The login database is made current because putDbFileText names no database.
int saveUserAttributes(ViewEditState* state, bool /*force*/, int where) {
  dbdom* login = logindbdom();
  const std::int32_t user = GetEffectiveUser();
  if (login == nullptr || user < 0 || !state->attributesText || isReadOnlyMode()) return -1;
  CurrentDomainScope scope(login);
  const int stored = where == 0
                         ? putDbFileText("attributes", *state->attributesText, 0)
                         : PutPasswdEntry(login, user, "attributes", *state->attributesText, 1);
  if (stored == 0) return 0;
  // Sent and never answered is not a failure: the server may have stored it.
  return stored == kChangeUnanswered ? stored : -1;
}

// Owner and invitee can be different people: the owner is the login user, the invitee the
// effective one.
std::unique_ptr<Event> newPersonalItem() {
  std::unique_ptr<Event> item = evnew();
  item->owner = GetLoginUser();
  const std::int32_t effective = GetEffectiveUser();
  if (effective >= 0) setbit(&item->invitees, effective);
  if (const dbdom* login = logindbdom()) item->database = login->name;
  return item;
}

namespace {

// Acting for a user (20) needs his agent right; browsing his calendar (21)
// the right to read it (in the home database also one's own and those of
// the resources).
bool maySwitchTo(int command, dbdom* domain, std::int32_t user) {
  // Rights and user ids belong to a database, so the checks run with the target database current.
  // The previous one returns when the scope ends.
  const CurrentDomainScope scope(domain);
  if (command == 20) return IsAgentFor(user) != 0;
  if (domain == homedbdom() && IsResourceUser(user) != 0) return true;
  return MayReadCalendar(user) != 0;
}

}  // namespace

// An unknown command, a null database or a negative user falls through all branches: nothing
// changes and no flag is added.
void switchCalendar(ViewEditState* state, bool /*force*/, int command, dbdom* domain,
                    std::int32_t user, std::uint32_t* flags) {
  std::uint32_t result = 0;
  if (command == 3) {
    if (state->mode != EDIT_EXISTING && state->mode != EDIT_EXISTING_TOO) {
      // Without an item, or without the right to change it, command 3 leaves the result at 0.
      result = EDIT_WRONG_MODE;
    } else if (state->item && mayModifyEvent(rightsVersion(state)) != 0) {
      result = storeItemUnderEdit(state);
      if (result == EDIT_STORED) state->redisplay |= redisplayBitOfType(*state->item);
    }
  } else if ((command == 20 || command == 21) && domain != nullptr && user >= 0 &&
             !maySwitchTo(command, domain, user)) {
    logmsg("switchCalendar: user %d may not %s user %d\n", GetLoginUser(),
           command == 20 ? "act for" : "browse", user);
    result = EDIT_NO_PERMISSION;
  } else if ((command == 20 || command == 21) && domain != nullptr && user >= 0) {
    // Read before selectlogindbdom changes it. The comparisons and the cache clearing below need
    // the database being left.
    dbdom* login = logindbdom();
    const bool sameCalendar = domain == login && user == state->currentUser;
    if (command == 20) {
      selectlogindbdom(domain);
      SetProxyUser(user);
      // Ends any browsing, so that the new proxy user's own calendar is the one in effect.
      SetBrowsedUser(-1);
      // Refreshes only another database whose last refresh is older than the interval: with an
      // interval of 60, an age of 60 is still accepted and 61 is not.
      if (domain != login && clockNow() - domain->refreshed > getRemoteCheckInterval()) {
        refreshDb(domain);
      }
    } else {
      selectdbdom(domain);
      SetBrowsedUser(user);
    }
    if (!sameCalendar && login != nullptr) ClearWithCache(login);
    // Without the new database's stamp, setViewDate could take the difference for a new server
    // session and replace the user just chosen.
    if (domain != login) state->sessionStamp = domain->sessionStamp;
    state->currentUser = user;
    result = EDIT_CALENDAR_SWITCHED;
  }
  if (flags != nullptr) *flags |= result;
}

// The view cache is filled first, and a failure there skips the busy days. An older server without
// busy-day maps is no failure: the call succeeds and leaves *busyDays empty.
int fetchDayItems(ViewEditState* state, int year, int month, int day,
                  std::unique_ptr<BusyDayMap>* busyDays) {
  if (busyDays != nullptr) busyDays->reset();
  const std::int32_t user = state->currentUser;
  if (fillViewCache(user, year, month, day, VIEW_RANGE_DAYS, 1, kAllViewKinds, 0) != 0) return -1;
  if (busyDays != nullptr && hasProtocol12(curdbdom()) != 0) {
    TimeRange span;
    MakeTimeValue(&span.start, year, month, day, 0, 0, 0);
    MakeTimeValue(&span.end, year, month, day + 1, 0, 0, 0);
    FetchedBusyDays fetched;
    // fetchForUser decides which id to ask for, so the request uses `who`. The callback returns
    // the status and leaves the full result in `fetched` for the check below.
    fetchForUser(user, [&](std::int32_t who) {
      fetched = GetHotDays(who, span, ITEM_ANY, BUSY_DAY_WAITING);
      return fetched.status;
    });
    if (!fetched.fetched()) {
      logmsg("fetchDayItems: the busy days of user %d could not be fetched\n", user);
      return -1;
    }
    *busyDays = std::move(fetched.map);
  }
  // The alarm queue is not checked here: the library has no such check.
  return 0;
}

// The shown date is the fifth of the seven days: for the 10th (index 9) the fetch starts at index
// 5 and covers the 6th to the 12th. Early in a month the start index is negative, and
// fillViewCache has to carry it back.
int fetchWeekItems(ViewEditState* state) {
  // The alarm queue is not checked here: the library has no such check.
  const int filled = fillViewCache(state->currentUser, state->shownYear, state->shownMonth,
                                   state->shownDay - kWeekLeadDays, VIEW_RANGE_DAYS, 7,
                                   kAllViewKinds, 0);
  return filled == 0 ? 0 : -1;
}

// `item` must not be the state's own item, which the first assignment frees. Mode, title and the
// new-item mark are left as they were, unlike in setItemUnderEdit.
void setItemCopies(ViewEditState* state, const Event* item) {
  state->item = evdup(item);
  state->stored = evdup(item);
  state->asCreated.reset();
  state->previousStored.reset();
}

void fillNoteRecipients(Event* item) {
  for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    for (PopupEntry& entry : copy->popups) {
      // Existing recipients are never overwritten. An entry without a name has no note to read.
      if (entry.name.empty() || countbits(&entry.recipients) != 0) continue;
      std::string title;
      std::string text;
      std::int64_t length = 0;
      Event header;
      if (getPopupNote(entry.name, &title, &header, &text, &length, 0) != 0) {
        // The entry stays in the list with an empty name, so a later call skips it instead of
        // trying to read the note again.
        entry.name.clear();
        continue;
      }
      // Only the header's readers are used; the title and text are fetched along with it and
      // discarded.
      copybits(&entry.recipients, &header.readers);
    }
  }
}

}  // namespace tallro::webagent
