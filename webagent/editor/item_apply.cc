/*
 * Takes an edit held in a ViewEditState through two stages: a check that may stop it, then a store
 * that writes it. The check functions change the item as they go (title, owner, default users) and
 * leave flags, a message or a question for the caller; for a series they also fill lists of
 * instances, which the matching store function writes and empties. After a successful write the
 * store functions send notices for meetings and bring the state's stored version up to date, and
 * the delete functions put a fresh state in its place. Overbooked invitees found by a check wait
 * in a process-wide map, one entry per login database and effective user, until they are removed,
 * taken or forgotten.
 */
#include "webagent/editor/item_apply.h"

#include <map>
#include <utility>

#include "directory/alarm_queue.h"
#include "directory/busy_users.h"
#include "directory/domain_user_sets.h"
#include "directory/item_rights.h"
#include "directory/mail_notices.h"
#include "directory/meeting_attendees.h"
#include "directory/permissions.h"
#include "directory/resource_title_prefixes.h"
#include "directory/session_identity.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "store/automatic_notices.h"
#include "store/chain_invitees.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_compare.h"
#include "store/item_replies.h"
#include "store/item_series.h"
#include "store/item_setters.h"
#include "store/name_tables.h"
#include "store/popup_note_rights.h"
#include "store/series_conflicts.h"
#include "store/series_edit.h"
#include "store/todo_lists.h"
#include "store/todo_states.h"
#include "webagent/core/database_names.h"
#include "webagent/core/web_options.h"
#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {

// A to-do may start at most this long after its deadline (18 hours).
constexpr std::int32_t kLateAfterDeadline = 64800;

// As with the standard catgets, the fallback is the wording shown when the catalogue has no such
// message, so it must be fit to show as it stands.
std::string text(int set, int number, const char* fallback) {
  return catgets(processCatalogue(), set, number, fallback);
}

// A type other than event or to-do counts as a reminder here, so a new kind of item needs its own
// case to be redrawn in the right place.
std::uint32_t kindBit(const Event& item) {
  switch (item.type) {
    case ITEM_EVENT:
      return REDISPLAY_EVENTS;
    case ITEM_TODO:
      return REDISPLAY_TODOS;
    default:
      return REDISPLAY_REMINDERS;
  }
}

// Read-only, no store runs, wherever it was asked for.
bool readOnlyRefused(std::uint32_t* flags) {
  // Sets the same flag as a failed store, so callers need no separate handling; on true they must
  // leave before touching the database.
  if (!isReadOnlyMode()) return false;
  *flags |= APPLY_STORE_FAILED;
  return true;
}

// The type alone decides: an event with no other invitees is a meeting too. Null is allowed and
// gives false.
bool isMeeting(const Event* item) { return item != nullptr && item->type == ITEM_EVENT; }

// The database a copy belongs to: the main one for a copy that names none or
// an unknown one.
dbdom* copyDomain(const Event* copy) {
  if (!copy->database.empty()) {
    if (dbdom* d = findDatabaseByName(copy->database)) return d;
  }
  return maindbdom();
}

// The state is stale when the stamp it carries no longer matches the main database's. Without a
// main database there is nothing to compare and it counts as current.
bool stale(const ViewEditState* state) {
  const dbdom* main = maindbdom();
  return main != nullptr && state->sessionStamp != main->sessionStamp;
}

// The stored version decides the rights: the form may claim anything.
Event* rightsVersion(ViewEditState* state) {
  // A new item has no stored version, so its own fields have to answer.
  return state->stored ? state->stored.get() : state->item.get();
}

// Serves as the cut-off passed along with a set fromFlag; without the flag the callers pass 0.
std::int32_t midnightOfShownDay(const ViewEditState* state) {
  return state->shownDayRange.start.seconds;
}

// A state without a title leaves the titles on the item as they are.
void setTitleOnCopies(ViewEditState* state) {
  if (state->item && state->title) evsettitle(state->item.get(), state->title->c_str());
}

// The chain is moved out and handed back, and its head may be another copy afterwards. Pointers
// into state->item must therefore be fetched again after this call.
void dropUserless(ViewEditState* state) {
  state->item = dropUserlessCopies(std::move(state->item));
}

// The flags are required; the other outputs may be null. Clearing them first keeps the answers of
// an earlier check from showing through when this one returns early.
void clearOutputs(std::uint32_t* flags, std::string* message, EditStateFlags* editFlags,
                  std::int32_t* question) {
  *flags = 0;
  if (message != nullptr) message->clear();
  if (editFlags != nullptr) editFlags->fill(false);
  if (question != nullptr) *question = QUESTION_NONE;
}

// Runs after the database has taken the change, so a failure is logged and does not undo or fail
// the operation.
void sendNotices(Event* oldItem, Event* item, int kind) {
  if (sendMailNotices(oldItem, item, kind, GetEffectiveUser(), getServerSendsMail(),
                      notifySelfByMail()) != 0) {
    logmsg("mail notices of item %d could not all be sent", item->id);
  }
}

// Uses the login database and the proxy user, not the current database and effective user that the
// store calls work with.
void checkAlarms() { CheckAlarmlists(logindbdom(), GetProxyUser()); }

// Copies are matched by database name, not by their place in the chain. A copy of the first chain
// without a counterpart is a difference only if it invites somebody: an empty copy changes nothing
// for anyone.
bool inviteesDiffer(const Event* a, const Event* b) {
  for (const Event* x = a; x != nullptr; x = x->nextCopy.get()) {
    const Event* y = copyOfDatabase(b, x->database);
    if (y == nullptr) {
      if (countbits(&x->invitees) != 0) return true;
      continue;
    }
    if (diffbits(&x->invitees, &y->invitees) != 0) return true;
  }
  return false;
}

// Compares the two items given, not the further copies in their chains, and looks at nothing but
// start and end.
bool timesDiffer(const Event* a, const Event* b) {
  return TimeValuesDiffer(&a->start, &b->start) != 0 || TimeValuesDiffer(&a->end, &b->end) != 0;
}

// Empties the answer sets on every copy of the chain. The invitees stay, so everybody is still
// invited but has yet to answer.
void clearReplies(Event* chain) {
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    for (UserSet* set : {&copy->accepted, &copy->declined, &copy->seen, &copy->uninterested,
                         &copy->extraSet}) {
      freebits(set);
    }
  }
}

// The owner's answer when a session acting for him applies (hook, off here).
void ownerReplyByProxy(Event* item) {
  // Both conditions must hold: the hook returns 1 and the session is a proxy for the owner. A
  // declined answer is left alone.
  if (clearOwnerReplyByProxy() == 1 && IsProxyFor(item->owner) != 0) {
    clearbit(&item->accepted, item->owner);
    clearbit(&item->uninterested, item->owner);
  }
}

// Does nothing for to-dos and reminders or when no default users are set, so callers need not test
// for that, but the item's type must be set beforehand.
void addDefaultUsers(ViewEditState* state, Event* item) {
  if (state->defaultUsers && isMeeting(item)) AddUsersToMeeting(item, state->defaultUsers.get());
}

void addDefaultUsersToList(ViewEditState* state, ItemList* list) {
  for (Event* e = list->first(); e != nullptr; e = list->next(e)) addDefaultUsers(state, e);
}

// With both hooks on, the 1 is set after the 5, so the order of these two lines matters.
void applyResponseHooks(ItemList* list, std::int32_t user, const Event* item) {
  if (isMeeting(item) && ownerNotAttending() != 0) setResponseList(list, user, 5);
  if (ownerAcceptsOnApply() != 0) setResponseList(list, user, 1);
}

// A fresh empty item of the state's mode, without privacy label or times.
void resetToEmptyItem(ViewEditState* state) {
  // With no stored version left, later checks and stores treat the state as a new item.
  state->stored.reset();
  state->previousStored.reset();
  state->newItem = 1;
  // This mode does not say which kind of item to create, so the state is left with a null item.
  // The check functions return 0 on that.
  if (state->mode == EDIT_EXISTING) {
    state->item.reset();
    state->asCreated.reset();
    return;
  }
  std::unique_ptr<Event> item = evnew();
  item->owner = GetEffectiveUser();
  // A negative user has no bit in the sets, so he is neither invited nor marked as accepted.
  if (item->owner >= 0) {
    setbit(&item->invitees, item->owner);
    setbit(&item->accepted, item->owner);
  }
  item->type = state->mode == EDIT_TODO       ? ITEM_TODO
               : state->mode == EDIT_REMINDER ? ITEM_REMINDER
                                              : ITEM_EVENT;
  // Has to follow the assignment of the type, because default users are added to events alone.
  addDefaultUsers(state, item.get());
  state->item = std::move(item);
  // A duplicate, so that editing the item does not change what it looked like when created.
  state->asCreated = evdup(state->item.get());
}

// Wording of the messages by the item's kind.
struct KindTexts {
  // Catalogue set for all lines of this kind except the one about missing changes, which has a set
  // of its own.
  int set;
  int header;
  const char* headerText;
  int permission;
  const char* permissionText;
  int title;
  const char* titleText;
  int noUsers;
  const char* noUsersText;
  int nobody;
  const char* nobodyText;
  // A kind without deadlines has 0 and a null text here, and incompleteItemText tests for the null
  // before it adds the line.
  int deadline;
  const char* deadlineText;
  // Needed because the sets can differ: reminders take their other texts from set 11 but this one
  // from set 7.
  int noChangesSet;
  int noChanges;
  const char* noChangesText;
};

// The values are matched to the members of KindTexts by position, so a new member has to be added
// at the same place in all four tables.
constexpr KindTexts kEventTexts = {
    7,  9,  "You may not add or modify the event at this time:",
    10, "  You do not have permission to change the event.",
    11, "  There is no title for the event.",
    12, "  There are no users invited to the event.",
    14, "  No one invited to the event can change it.",
    0,  nullptr,
    7,  50, "  You have made no changes to the event."};
constexpr KindTexts kReminderTexts = {
    11, 1, "You may not add or modify the reminder at this time:",
    2,  "  You do not have permission to change the reminder.",
    3,  "  There is no title for the reminder.",
    4,  "  There are no users for this reminder.",
    5,  "  No one to whom this reminder is sent can change it.",
    0,  nullptr,
    7,  51, "  You have made no changes to the reminder."};
// Message 36 stands before 35 because the order follows the members, not the numbers; the to-do
// table has 5 before 4 for the same reason.
constexpr KindTexts kTaskTexts = {
    15, 32, "You may not add or modify the task at this time:",
    33, "  You do not have permission to change the task.",
    34, "  There is no title for the task.",
    36, "  There are no users for this task.",
    35, "  No one to whom the task is assigned can change it.",
    37, "  The deadline is before the starting date for this task.",
    15, 38, "  You have made no changes to the task."};
constexpr KindTexts kTodoTexts = {
    15, 1, "You may not add or modify the to-do at this time:",
    2,  "  You do not have permission to change the to-do.",
    3,  "  There is no title for the to-do.",
    5,  "  There are no users for this to-do.",
    4,  "  No one to whom the to-do is assigned can change it.",
    31, "  The deadline is before the starting date for this to-do.",
    7,  52, "  You have made no changes to the to-do."};

// Each call makes the text longer, even if the message is empty. incompleteItemText relies on that
// when it compares lengths to see whether a reason was added.
void addLine(std::string* out, int set, int number, const char* fallback) {
  out->append(text(set, number, fallback)).append("\n");
}

// The user names of the set in the current database, joined by commas.
std::string userNames(const UserSet& set) {
  // User numbers are looked up in whichever database is current, so the caller must have switched
  // to the one the set belongs to.
  std::string names;
  for (int u = 0; u < nbits(&set); ++u) {
    if (testbit(&set, u) == 0) continue;
    if (!names.empty()) names.append(", ");
    const char* name = usernamebyid(u);
    // A user without a name is listed by his number, so nobody in the set goes missing from the
    // message.
    names.append(name != nullptr ? name : std::to_string(u));
  }
  return names;
}

// The invitees the change adds (per copy, against the stored version's copy
// of the same database) whose calendars the effective user may not schedule
// into; he himself and the owner always count as schedulable.
std::string unschedulableInvitees(const Event* item, const Event* stored) {
  const std::int32_t effective = GetEffectiveUser();
  std::string names;
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    // A working copy, since users are struck from it step by step. With invitees 2, 5 and 7, of
    // whom 2 was stored before, 5 and 7 are left; if 5 is the effective user and 7 is not among
    // the schedulable calendars, 7 alone is reported.
    UserSet added;
    copybits(&added, &copy->invitees);
    // Without a stored version or a matching copy nothing is subtracted, and all invitees count as
    // added.
    if (const Event* old = copyOfDatabase(stored, copy->database)) {
      andnotbits(&added, &old->invitees);
    }
    dbdom* d = copyDomain(copy);
    const bool main = d == maindbdom();
    if (main && effective >= 0) clearbit(&added, effective);
    // The effective user and the owner are numbers of the main database; the same bit in a copy
    // for another database may be someone else. OWNER_ALL does not stand for one user and has no
    // bit to clear.
    if (main && copy->owner >= 0 && copy->owner != OWNER_ALL) clearbit(&added, copy->owner);
    if (countbits(&added) == 0) continue;
    const UserSet allowed = GetSchedulableCalendars(d, effective);
    andnotbits(&added, &allowed);
    if (countbits(&added) == 0) continue;
    // Must be in force before userNames, which resolves the numbers in the current database.
    const CurrentDomainScope inDatabase(d);
    if (!names.empty()) names.append(", ");
    names.append(userNames(added));
  }
  return names;
}

// Returns true when the change has to stop, with the names in the message and APPLY_REFUSED set.
// Needs a non-null item; a missing stored version is fine.
bool refuseUnschedulable(ViewEditState* state, std::uint32_t* flags, std::string* message) {
  const std::string names = unschedulableInvitees(state->item.get(), state->stored.get());
  if (names.empty()) return false;
  logmsg("item %d: user %d may not schedule into the calendars of %s", state->item->id,
         GetEffectiveUser(), names.c_str());
  *message = "You may not invite these users: their calendars do not let you\n"
             "schedule into them:\n  " + names + "\n";
  *flags |= APPLY_REFUSED;
  return true;
}

// A user who may not change the stored item may change only his own part of
// it: his answer, alarms, notes and classes, his completion of a to-do, or
// leaving it.
bool onlyOwnPartChanged(ViewEditState* state) {
  // Needs both versions. modifyPrechecks makes sure of the stored one by testing for it before it
  // calls this.
  const Event* item = state->item.get();
  const Event* stored = state->stored.get();
  if (evselfremoved(item, stored) != 0) return true;
  // The comparison is made on a duplicate, so that the times can be adjusted below without
  // altering what will be stored.
  std::unique_ptr<Event> probe = evdup(item);
  const std::int32_t user = GetEffectiveUser();
  // Marking a to-do done or not done may shift its start and end. When the user's completion
  // differs between the versions, the probe takes the stored times, so the shift is not held
  // against him.
  if (item->type == ITEM_TODO &&
      isTodoComplete(item, user, nullptr, item) != isTodoComplete(stored, user, nullptr, stored)) {
    // A completion moves the to-do's times.
    for (Event* copy = probe.get(); copy != nullptr; copy = copy->nextCopy.get()) {
      copy->start = stored->start;
      copy->end = stored->end;
    }
  }
  // The repeat rule and the series bounds are compared separately, so a user without rights cannot
  // stretch a series while only answering. Whatever evdiffer does not report passes as his own
  // part.
  return evdiffer(probe.get(), stored) == 0 && sameRepeat(&item->repeat, &stored->repeat) != 0 &&
         item->seriesStart == stored->seriesStart && item->seriesEnd == stored->seriesEnd;
}

// Steps shared by the modify checks: the title on every copy, user-less
// copies dropped, the stale check, the edit state, completeness and rights.
int modifyPrechecks(ViewEditState* state, std::uint32_t* flags, std::string* message,
                    EditStateFlags* editFlags) {
  // These two steps change the item itself, so they come before everything that reads it.
  setTitleOnCopies(state);
  dropUserless(state);
  if (stale(state)) {
    *flags |= APPLY_STALE;
    return 0;
  }
  // Comes before computeEditState, so that the edit state is worked out with the withdrawn answer.
  ownerReplyByProxy(state->item.get());
  computeEditState(state, editFlags);
  // An item without a stored version passes. The order of the tests matters: onlyOwnPartChanged
  // reads the stored version and must not run without one.
  const bool rightsOk = !state->stored || mayModifyEvent(state->stored.get()) != 0 ||
                        onlyOwnPartChanged(state);
  if (state->applyAllowed == 0 || !rightsOk) {
    if (!rightsOk) {
      // Logged for missing rights alone; an incomplete form is an ordinary user mistake and is
      // told in the message.
      logmsg("item %d: user %d may not change it", state->item->id, GetEffectiveUser());
    }
    *message = incompleteItemText(state);
    *flags |= APPLY_INCOMPLETE;
    return 0;
  }
  // The refusal has filled in its own flag and message, so nothing is added here.
  if (refuseUnschedulable(state, flags, message)) return 0;
  if (state->noChanges != 0) {
    *flags |= APPLY_NOTHING;
    return 0;
  }
  return 1;
}

// The questions after the overbooking check: no resources (hook), then the
// confirmation of acting on another calendar.
int finalQuestions(ViewEditState* state, std::string* message, std::int32_t* question,
                   bool requireMain, const char* otherText, int otherNumber) {
  // Comes first, so a caller who gets this question has not yet been asked about the other
  // calendar.
  if (askNoResources() != 0 && isMeeting(state->item.get()) &&
      evchainnousers(state->item.get()) != 0) {
    *message = text(30, 38, "There are no resources invited to this\nmeeting. Apply the meeting anyway?");
    *question = QUESTION_NO_RESOURCES;
    return 0;
  }
  const bool sameUser = state->currentUser == GetEffectiveUser();
  // Modifying, and adding a series, also require the main database to be current; adding a single
  // item passes requireMain as false and asks only when the users differ.
  if (sameUser && (!requireMain || curdbdom() == maindbdom())) return 1;
  *message = text(6, otherNumber, otherText);
  *question = QUESTION_OTHER_CALENDAR;
  return 0;
}

constexpr const char* kAddingOther =
    "You are adding a calendar item while opening another\nuser's schedule. Continue?";
constexpr const char* kAddingMeetingOther =
    "You are adding a meeting while opening another\nuser's schedule. Continue?";
constexpr const char* kModifyingOther =
    "You are modifying a calendar item while opening another\nuser's schedule. Continue?";

// The first steps of both add checks; 0 when they stopped.
int addPrechecks(ViewEditState* state, std::uint32_t* flags, std::string* message,
                 EditStateFlags* editFlags, std::int32_t* question, bool series) {
  // Adding is possible only while the main database is the login database. This is tested before
  // the item is changed in any way.
  if (maindbdom() != logindbdom()) {
    *message = text(6, 76, "You are may not add a calendar item\nwhile opening another user's schedule.");
    *question = QUESTION_ADD_REFUSED;
    return 0;
  }
  setTitleOnCopies(state);
  dropUserless(state);
  // A series is tested for staleness before completeness, a single item after it. A single item
  // that is both incomplete and stale is therefore reported as incomplete, a series as stale.
  if (series && state->mode != EDIT_EXISTING && stale(state)) {
    *flags |= APPLY_STALE;
    return 0;
  }
  computeEditState(state, editFlags);
  // addAllowed is what computeEditState has just worked out, so the call above must not be moved
  // below this test.
  if (state->addAllowed == 0) {
    *message = incompleteItemText(state);
    *flags |= APPLY_INCOMPLETE;
    return 0;
  }
  if (state->noChanges != 0) {
    *flags |= APPLY_NOTHING;
    return 0;
  }
  if (!series && state->mode != EDIT_EXISTING && stale(state)) {
    *flags |= APPLY_STALE;
    return 0;
  }
  Event* item = state->item.get();
  const std::int32_t effective = GetEffectiveUser();
  // The stored version is what the form was opened on. The copy is made new for the shown day, and
  // the default users are added again.
  if (state->stored) {
    // An existing item added as a new one.
    evmakenew(item, state->shownYear, state->shownMonth, state->shownDay);
    // The user's bit is cleared in the other two sets first, so that he ends up with one answer
    // and not several.
    if (ownerNotAttending() != 0 && isMeeting(item) && state->currentUser >= 0) {
      clearbit(&item->accepted, state->currentUser);
      clearbit(&item->declined, state->currentUser);
      setbit(&item->uninterested, state->currentUser);
    }
    addDefaultUsers(state, item);
  }
  // The owner has to be set before the next call, which withdraws the answer of whoever
  // item->owner names.
  item->owner = effective;
  ownerReplyByProxy(item);
  // Last, so that default users added above are checked like invitees from the form.
  return refuseUnschedulable(state, flags, message) ? 0 : 1;
}

// Overbooked users found by a check, kept until the user answers whether to drop them.
struct PendingOverbooked {
  // Made by pendingItemKey: the stored item's id, or the negated mode for a new item.
  std::int32_t itemKey = 0;
  // Empty until bindPendingOverbooked names the form that carries the question.
  std::string form;
  // An event chain used as a container: each copy's invitees are the overbooked users of its
  // database.
  std::unique_ptr<Event> set;
};

// Created on first use and kept for the life of the process. There is one entry per key, so a
// newer question replaces an older one of the same user.
std::map<std::string, PendingOverbooked>& pendingSets() {
  static std::map<std::string, PendingOverbooked> sets;
  return sets;
}

}  // namespace

// Expects a non-zero result. An unanswered change carries both flags, so callers that test only
// for failure still see one.
std::uint32_t failedStore(int result) {
  return result == kChangeUnanswered ? APPLY_STORE_FAILED | APPLY_UNANSWERED : APPLY_STORE_FAILED;
}

// Names must be equal; an empty name matches only an empty name and is not taken for the main
// database as in copyDomain. A null chain gives null.
const Event* copyOfDatabase(const Event* chain, const std::string& database) {
  while (chain != nullptr && chain->database != database) chain = chain->nextCopy.get();
  return chain;
}

// Builds a header and one line per reason. The wording follows the state's mode, not the item's
// type, and a mode without its own texts, like a missing item, gives an empty string.
std::string incompleteItemText(ViewEditState* state) {
  const Event* item = state->item.get();
  if (item == nullptr) return {};
  const KindTexts* k = nullptr;
  switch (state->mode) {
    case EDIT_EVENT:
      k = &kEventTexts;
      break;
    case EDIT_REMINDER:
      k = &kReminderTexts;
      break;
    case EDIT_TODO:
      // The same kind of item is called a task when the home database is a webagent one, and a
      // to-do otherwise.
      k = iswebagentdb(homedbdom()) != 0 ? &kTaskTexts : &kTodoTexts;
      break;
    default:
      return {};
  }
  std::string out;
  addLine(&out, k->set, k->header, k->headerText);
  // Remembered so that the end of the function can tell whether any reason followed the header.
  const std::size_t headerEnd = out.size();
  if (mayModifyEvent(rightsVersion(state)) == 0) {
    addLine(&out, k->set, k->permission, k->permissionText);
  }
  if (isblank(item->title.c_str()) != 0) addLine(&out, k->set, k->title, k->titleText);
  // At most one line comes out of this chain: without users it is pointless to say that none of
  // them can change the item.
  if (evnousers(item) != 0) {
    addLine(&out, k->set, k->noUsers, k->noUsersText);
  } else if (nobodyCanChange(item)) {
    addLine(&out, k->set, k->nobody, k->nobodyText);
  } else if (item->type == ITEM_TODO && item->deadline != TIME_UNSET &&
             item->start.seconds != TIME_UNSET &&
             static_cast<std::int64_t>(item->start.seconds) >
                 static_cast<std::int64_t>(item->deadline) + kLateAfterDeadline &&
             k->deadlineText != nullptr) {
    // Both times must be set for this line. With a deadline of 100000, a start of 164800 still
    // passes and 164801 is reported. The sum is made in 64 bits, so a deadline near the 32-bit
    // limit does not overflow.
    addLine(&out, k->set, k->deadline, k->deadlineText);
  }
  if (state->mode == EDIT_EVENT) {
    // An unset time is ruled out first, since the comparisons below would otherwise treat
    // TIME_UNSET as a real time.
    if (item->start.seconds == TIME_UNSET || item->end.seconds == TIME_UNSET) {
      addLine(&out, 7, 13, "  You have not selected a start/end time.");
    } else if (item->start.seconds == item->end.seconds) {
      addLine(&out, 7, 48, "  The start/end times are the same.");
    } else if (item->end.seconds < item->start.seconds) {
      addLine(&out, 7, 49, "  The end time is before the start time.");
    }
  }
  // Named only when nothing else was found, as any other reason tells the user more.
  if (out.size() == headerEnd && state->noChanges != 0) {
    addLine(&out, k->noChangesSet, k->noChanges, k->noChangesText);
  }
  return out;
}

// User numbers are looked up per database, so the login name is part of the key: user 12 logged in
// to "main" gives "main/12". Without a login database the key starts with the slash.
std::string pendingUserKey() {
  const dbdom* login = logindbdom();
  return (login != nullptr ? login->name : std::string()) + "/" +
         std::to_string(GetEffectiveUser());
}

// A new item has no stored id yet, so the negated mode stands in for it. Two new items of the same
// mode share a key; the form tells them apart.
std::int32_t pendingItemKey(const ViewEditState* state) {
  return state->stored ? state->stored->id : -state->mode;
}

// Takes ownership of the set and overwrites what the user had pending. The form is cleared, so an
// answer bound to the earlier question no longer fits the new set.
void keepPendingOverbooked(std::int32_t itemKey, std::unique_ptr<Event> set) {
  PendingOverbooked& pending = pendingSets()[pendingUserKey()];
  pending.itemKey = itemKey;
  pending.form.clear();
  pending.set = std::move(set);
}

// Called after keepPendingOverbooked, which clears the form. Without a pending entry it does
// nothing.
void bindPendingOverbooked(const std::string& form) {
  const auto found = pendingSets().find(pendingUserKey());
  if (found != pendingSets().end()) found->second.form = form;
}

// Gives the set out once. The entry is erased even when the item or form does not match, so a
// wrong answer gets null and also ends the pending question.
std::unique_ptr<Event> takePendingOverbooked(std::int32_t itemKey, const std::string& form) {
  const auto found = pendingSets().find(pendingUserKey());
  if (found == pendingSets().end()) return nullptr;
  std::unique_ptr<Event> set;
  if (found->second.itemKey == itemKey && found->second.form == form) {
    set = std::move(found->second.set);
  }
  pendingSets().erase(found);
  return set;
}

// Drops the entry of the present login and effective user; the entries of other users stay.
void forgetPendingOverbooked() { pendingSets().erase(pendingUserKey()); }

void forgetEveryPendingOverbooked() { pendingSets().clear(); }

// A single item has its invitees looked up copy by copy and may yield a set of users to drop. A
// series, or a single item with nobody to check, goes through seriesConflicts instead. The message
// is cleared first and filled in only together with a question.
std::int32_t checkOverbooking(ViewEditState* state, int /*removedFlag*/, ItemList* instances,
                              int mode, int series, std::string* message) {
  Event* item = state->item.get();
  // Mode 2 is passed by the modify checks, which have an older version to compare with; the add
  // checks pass 1.
  Event* compared = mode == 2 ? state->stored.get() : nullptr;
  const std::int32_t effective = GetEffectiveUser();
  dbdom* main = maindbdom();
  message->clear();
  std::int32_t result = QUESTION_NONE;
  bool anyChecked = false;
  if (series == 0) {
    // One set per copy, in chain order. The second loop finds them by index, so the chain must not
    // change between the two.
    std::vector<UserSet> checked;
    for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
      dbdom* d = copyDomain(copy);
      // Switched anew for each copy, as GetAllUsers takes no database and so depends on the
      // current one.
      const CurrentDomainScope inDatabase(d);
      const UserSet all = GetAllUsers();
      checked.push_back(conflictCheckedInvitees(effective, copy, d, &all));
      if (countbits(&checked.back()) != 0) anyChecked = true;
    }
    if (anyChecked) {
      {
        // The set is created with the main database current; the inner block ends the switch
        // before the busy users are fetched.
        const CurrentDomainScope atMain(main);
        state->busyUsers = NewDomainUserSet();
      }
      if (busyUsersByDomain(item, compared, state->busyUsers.get()) != 0) {
        logmsg("overbooking check of item %d: the busy users could not all be fetched", item->id);
      }
      // Carries just the item's id and, per database, the users to drop; it is never stored as an
      // item.
      std::unique_ptr<Event> pending = evnew();
      pending->id = item->id;
      std::string lines;
      std::size_t index = 0;
      for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get(), ++index) {
        dbdom* d = copyDomain(copy);
        const UserSet* busy = DomainUserSetForCtx(state->busyUsers.get(), d);
        UserSet over;
        // Those checked and busy are overbooked: checked 3, 4 and 9 with busy 4, 9 and 12 leaves 4
        // and 9. Without a busy set for the database nobody is left.
        copybits(&over, &checked[index]);
        if (busy != nullptr) {
          andbits(&over, busy);
        } else {
          freebits(&over);
        }
        if (countbits(&over) == 0) continue;
        Event* target = evgetdbcopy(pending.get(), d);
        // Leaves the users out of the message as well, so the text names nobody whom the pending
        // set would not remove.
        if (target == nullptr) continue;
        // Added rather than assigned, because two copies can resolve to the same database.
        orbits(&target->invitees, &over);
        // Users of the main database are listed without a heading; others get the database's
        // alias, or its name if it has none.
        if (d != main) {
          lines.append(text(1, 68, "For database")).append(" ");
          lines.append(d->alias.empty() ? d->name : d->alias).append(":\n");
        }
        const CurrentDomainScope inDatabase(d);
        lines.append(userNames(over)).append("\n");
      }
      if (!lines.empty()) {
        *message = "The following users are overbooked, and cannot be:\n" + lines +
                   "OK to remove them from the list of invitees?\n";
        // Kept so that a yes removes exactly the users named in this message.
        keepPendingOverbooked(pendingItemKey(state), std::move(pending));
        result = QUESTION_OVERBOOKED;
      }
    }
  }
  // Skipped for a single item whose invitees were checked above, and whenever a question is
  // already waiting.
  if (result == QUESTION_NONE && (!anyChecked || series != 0)) {
    std::string report;
    // A result of 0 means that conflicts were found and described in the report.
    if (seriesConflicts(item, instances, mode, &report) == 0) {
      std::string question = text(22, 18,
                                  "There are overbooking conflicts for the following\nusers on "
                                  "the following dates:\n%s\nOK to schedule all but the "
                                  "conflicting events?");
      // Replaced as plain text, not through a format call, so percent signs in the report do no
      // harm. A catalogue wording without the mark is shown without the report.
      const std::size_t at = question.find("%s");
      if (at != std::string::npos) question.replace(at, 2, report);
      *message = question;
      result = QUESTION_CONFLICTS;
    }
  }
  return result;
}

// Carries out the yes to the overbooking question. Without a pending set or an item it returns and
// leaves the entry as it is.
void removeOverbookedInvitees(ViewEditState* state) {
  const auto found = pendingSets().find(pendingUserKey());
  if (found == pendingSets().end() || !found->second.set || !state->item) return;
  for (const Event* pending = found->second.set.get(); pending != nullptr;
       pending = pending->nextCopy.get()) {
    for (Event* copy = state->item.get(); copy != nullptr; copy = copy->nextCopy.get()) {
      // Names normally decide. The head of the pending chain also matches a copy when both resolve
      // to the main database, since one may name it and the other leave the name empty.
      const bool sameDatabase =
          copy->database == pending->database ||
          (pending == found->second.set.get() && copyDomain(copy) == maindbdom() &&
           copyDomain(pending) == maindbdom());
      if (sameDatabase) andnotbits(&copy->invitees, &pending->invitees);
    }
  }
  if (askNoResources() != 0 && isMeeting(state->item.get())) {
    PrefixTitleWithUsers(state->item.get(), -1);
    if (state->stored) PrefixTitleWithUsers(state->stored.get(), -1);
  }
  // Erased after use: the loops above read the set through this entry.
  pendingSets().erase(found);
}

// Returns 1 when the item may be stored at once. On 0 either a flag gives the reason or the
// question says what the user has to confirm.
int checkAdd(ViewEditState* state, std::uint32_t* flags, std::string* message,
             EditStateFlags* editFlags, std::int32_t* question) {
  clearOutputs(flags, message, editFlags, question);
  if (!state->item) return 0;
  if (addPrechecks(state, flags, message, editFlags, question, false) == 0) return 0;
  // Only events are checked for overbooking; to-dos and reminders go straight to the last
  // questions.
  if (state->mode == EDIT_EVENT) {
    *question = checkOverbooking(state, 0, nullptr, 1, 0, message);
    if (*question != QUESTION_NONE) return 0;
  }
  return finalQuestions(state, message, question, false, kAddingOther, 74);
}

// On success the instances stay in the list for storeAddSeries. The list is emptied first, so
// members from an earlier check cannot be stored twice.
int checkAddSeries(ViewEditState* state, std::uint32_t* flags, std::string* message,
                   EditStateFlags* editFlags, std::int32_t* question, ItemList* instances) {
  clearOutputs(flags, message, editFlags, question);
  evfreelist(instances);
  if (!state->item) return 0;
  if (addPrechecks(state, flags, message, editFlags, question, true) == 0) return 0;
  Event* item = state->item.get();
  expandSeries(instances, item, nullptr, 0, 0);
  // The members start with no answers; the adder's own answer on the form
  // holds for each of them, as it does for a single item.
  if (const int own = getResponseStatus(item, GetEffectiveUser()); own != REPLY_NONE) {
    for (Event* e = instances->first(); e != nullptr; e = instances->next(e)) {
      setResponseStatus(e, GetEffectiveUser(), own);
    }
  }
  // Runs after the adder's own answer has been copied, so the hooks have the last word.
  applyResponseHooks(instances, GetEffectiveUser(), item);
  // The series check below gets this list, so the default users must be in it by then.
  if (isMeeting(item)) addDefaultUsersToList(state, instances);
  if (state->mode == EDIT_EVENT) {
    *question = checkOverbooking(state, 0, instances, 1, 1, message);
    if (*question != QUESTION_NONE) return 0;
  }
  return finalQuestions(state, message, question, true, kAddingMeetingOther, 74);
}

// Returns 1 when the change may be stored. The overbooking question comes before the general
// confirmation, as its answer may change the invitees.
int checkModify(ViewEditState* state, std::uint32_t* flags, std::string* message,
                EditStateFlags* editFlags, std::int32_t* question) {
  clearOutputs(flags, message, editFlags, question);
  if (!state->item) return 0;
  if (modifyPrechecks(state, flags, message, editFlags) == 0) return 0;
  if (state->mode == EDIT_EVENT) {
    *question = checkOverbooking(state, 0, nullptr, 2, 0, message);
    if (*question != QUESTION_NONE) return 0;
  }
  if (confirmModify() != 0) {
    *message = text(7, 38, "This will modify the current item\nin the database.  Continue?");
    *question = QUESTION_CONFLICTS;
    return 0;
  }
  return finalQuestions(state, message, question, true, kModifyingOther, 74);
}

// Unlike checkModify, this puts the questions about the calendar and the confirmation first. The
// lists are filled only after them, so on either question both come back empty.
int checkModifySeries(ViewEditState* state, std::uint32_t* flags, std::string* message,
                      EditStateFlags* editFlags, std::int32_t* question, ItemList* added,
                      ItemList* removed, int fromFlag) {
  clearOutputs(flags, message, editFlags, question);
  evfreelist(added);
  evfreelist(removed);
  if (!state->item) return 0;
  if (modifyPrechecks(state, flags, message, editFlags) == 0) return 0;
  Event* item = state->item.get();
  // Without both bounds there is no series to work on, which is reported as nothing to apply.
  if (item->seriesStart == TIME_UNSET || item->seriesEnd == TIME_UNSET) {
    *flags |= APPLY_NOTHING;
    return 0;
  }
  if (state->currentUser != GetEffectiveUser()) {
    *message = text(6, 74, kModifyingOther);
    *question = QUESTION_OTHER_CALENDAR;
    return 0;
  }
  if (confirmModify() != 0) {
    *message = text(7, 38, "This will modify the all copies of\nthis item in the database.  Continue?");
    *question = QUESTION_CONFLICTS;
    return 0;
  }
  // Fills both lists from the difference between the edited and the stored version. With fromFlag
  // the start of the shown day goes along as the cut-off. A negative result is a failure.
  if (applySeriesEdit(added, removed, item, state->stored.get(), fromFlag,
                      fromFlag != 0 ? midnightOfShownDay(state) : 0) < 0) {
    *flags |= APPLY_STORE_FAILED;
    return 0;
  }
  // Only the instances to be added get the answers and default users; those in the removed list
  // are about to go.
  applyResponseHooks(added, GetEffectiveUser(), item);
  if (isMeeting(item)) addDefaultUsersToList(state, added);
  if (state->mode == EDIT_EVENT) {
    *question = checkOverbooking(state, 0, added, 2, 1, message);
    if (*question != QUESTION_NONE) return 0;
  }
  return 1;
}

// Prepares turning a single item into a series, or the reverse, and reports through the flags
// alone. APPLY_STORED here means that the lists are ready; storeRepeatChange clears the flags and
// does the writing.
void prepareRepeatChange(ViewEditState* state, int flag, std::uint32_t* flags, int fromFlag,
                         std::string* message, ItemList* removed, ItemList* added) {
  *flags = 0;
  message->clear();
  evfreelist(removed);
  evfreelist(added);
  Event* item = state->item.get();
  Event* stored = state->stored.get();
  if (stored == nullptr || item == nullptr || flag == 0) {
    *flags |= APPLY_NOTHING;
    return;
  }
  if (mayModifyEvent(stored) == 0) {
    // The edit is thrown away: the item takes the stored values again, so the form does not go on
    // showing a change that was refused.
    evassign(item, stored);
    *flags |= APPLY_NO_PERMISSION;
    return;
  }
  // A single item becomes a series, so it is made new for the shown day. The stored version then
  // takes over the new series bounds before both are passed to applySeriesEdit.
  if (itemRepeats(item) != 0 && itemRepeats(stored) == 0) {
    evmakenew(item, state->shownYear, state->shownMonth, state->shownDay);
    ownerReplyByProxy(item);
    addDefaultUsers(state, item);
    stored->seriesStart = item->seriesStart;
    stored->seriesEnd = item->seriesEnd;
  }
  if (applySeriesEdit(added, removed, item, stored, fromFlag,
                      fromFlag != 0 ? midnightOfShownDay(state) : 0) < 0) {
    *flags |= APPLY_STORE_FAILED;
    return;
  }
  if (itemRepeats(item) != 0) applyResponseHooks(added, GetEffectiveUser(), item);
  if (isMeeting(item)) {
    // The question code is not passed on; the caller learns of conflicts from the message.
    checkOverbooking(state, 0, added, 2, itemRepeats(item) != 0 ? 1 : 0, message);
  }
  *flags |= APPLY_STORED;
}

// Returns 1 when the item may be deleted. It must be stored, unchanged and open to the user; the
// first of these that fails is the one reported.
int deleteCheck(ViewEditState* state, std::uint32_t* flags, std::string* message) {
  *flags = 0;
  message->clear();
  const Event* item = state->item.get();
  if (item == nullptr) return 0;
  // Index into the three tables below and offset of the message number: a changed task has kind 1
  // and so message 57. The tables must keep the order event, task, reminder.
  const int kind = item->type == ITEM_EVENT ? 0 : item->type == ITEM_TODO ? 1 : 2;
  static constexpr const char* kNew[] = {"  This is a new event.", "  This is a new task.",
                                         "  This is a new reminder."};
  static constexpr const char* kChanged[] = {"  You have made changes to the event.",
                                             "  You have made changes to the task.",
                                             "  You have made changes to the reminder."};
  static constexpr const char* kDenied[] = {
      "  You do not have permission to delete the event.",
      "  You do not have permission to delete the task.",
      "  You do not have permission to delete the reminder."};
  int number = 0;
  const char* reason = nullptr;
  if (!state->stored) {
    number = 53 + kind;
    reason = kNew[kind];
  } else if (evdiffer(item, state->stored.get()) != 0) {
    number = 56 + kind;
    reason = kChanged[kind];
  } else if (mayModifyEvent(state->stored.get()) == 0) {
    number = 59 + kind;
    reason = kDenied[kind];
  }
  if (reason != nullptr) {
    addLine(message, 7, number, reason);
    *flags |= APPLY_INCOMPLETE;
    // Takes back the permission to apply as well, so the state agrees with the refusal.
    state->applyAllowed = 0;
    return 0;
  }
  if (state->mode == EDIT_EXISTING || !stale(state)) return 1;
  *flags |= APPLY_STALE;
  return 0;
}

// Returns 0 or -1. The stored version and the new-item mark change only after the database has
// taken the item, so a failed add can be tried again from the same state.
int storeAdd(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags) {
  *flags = 0;
  if (readOnlyRefused(flags)) return -1;
  Event* item = state->item.get();
  if (item == nullptr) {
    *flags |= APPLY_STORE_FAILED;
    return -1;
  }
  if (state->mode != EDIT_EXISTING && stale(state)) {
    *flags |= APPLY_STALE;
    return -1;
  }
  // Done before the add, so that the recipients are settled when the item is written.
  updatePopupRecipients(item, state->stored.get());
  if (const int added = addItem(curdbdom(), item); added != 0) {
    *flags |= failedStore(added);
    return -1;
  }
  *flags |= APPLY_STORED;
  // Bits are added, never cleared here, so the redraws wanted by earlier changes are kept.
  state->redisplay |= kindBit(*item);
  // Has to precede the next line, which replaces the old version that the notices are given.
  if (isMeeting(item)) sendNotices(state->stored.get(), item, MAIL_NEW);
  state->stored = evdup(item);
  state->newItem = 0;
  // After the stored version is replaced, so that the edit state is measured against what has just
  // been saved.
  computeEditState(state, editFlags);
  if (isMeeting(item)) checkAlarms();
  return 0;
}

// Writes the list prepared by checkAddSeries. All paths run down to the end, where the list is
// emptied, so do not add an early return.
int storeAddSeries(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags,
                   ItemList* instances) {
  *flags = 0;
  Event* item = state->item.get();
  int result = 0;
  if (item == nullptr || instances == nullptr || readOnlyRefused(flags)) {
    *flags |= APPLY_STORE_FAILED;
    result = -1;
  } else if (state->mode != EDIT_EXISTING && stale(state)) {
    *flags |= APPLY_STALE;
    result = -1;
  } else {
    updatePopupRecipients(item, state->stored.get());
    if (const int added = addItems(curdbdom(), instances); added != 0) {
      *flags |= failedStore(added);
      result = -1;
    } else {
      *flags |= APPLY_STORED;
      state->redisplay |= kindBit(*item) | REDISPLAY_SERIES;
      if (isMeeting(item) && !instances->empty()) {
        // One notice for the whole series, sent for its first instance.
        sendNotices(state->stored.get(), instances->first(), MAIL_NEW);
      }
      // A copy, because the limit may move the end; the item keeps its own bound, and the notice
      // gets the limited one.
      std::int32_t end = item->seriesEnd;
      if (applyRecurringLimit(item->repeat.type, item->seriesStart, &end, nullptr) != nullptr) {
        rescheduleNotice(curdbdom(), item->owner, end, item->title);
      }
      state->stored = evdup(item);
      state->newItem = 0;
      computeEditState(state, editFlags);
      if (isMeeting(item)) checkAlarms();
    }
  }
  evfreelist(instances);
  return result;
}

namespace {

// On a time change every answer is void; the modifier has accepted. The user
// the store keeps answers for: -1 then, else the effective user.
std::int32_t resetRepliesOnTimeChange(ViewEditState* state) {
  const std::int32_t effective = GetEffectiveUser();
  Event* item = state->item.get();
  // A new title or place leaves the answers valid; only a moved start or end voids them.
  if (!state->stored || !timesDiffer(item, state->stored.get())) return effective;
  clearReplies(item);
  if (effective >= 0) setbit(&item->accepted, effective);
  return -1;
}

// Shared ending of both modify stores. It must run after the write succeeded and while the stored
// version is still the old one.
void afterModify(ViewEditState* state, EditStateFlags* editFlags, std::uint32_t series) {
  Event* item = state->item.get();
  state->redisplay |= kindBit(*item) | series;
  // Mail goes out only for a changed time or changed invitees; a new title alone sends none.
  if (isMeeting(item) && (timesDiffer(item, state->stored.get()) ||
                          inviteesDiffer(item, state->stored.get()))) {
    sendNotices(state->stored.get(), item, MAIL_NEW_OR_CHANGED);
  }
  // Moved, not copied: the version before the change stays available, and the one before that is
  // dropped.
  state->previousStored = std::move(state->stored);
  state->stored = evdup(item);
  computeEditState(state, editFlags);
  if (isMeeting(item)) checkAlarms();
}

}  // namespace

// Returns 0 or -1. Unlike the add, it needs a stored version, as the database call gets both the
// old and the new item.
int storeModify(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags) {
  *flags = 0;
  if (readOnlyRefused(flags)) return -1;
  Event* item = state->item.get();
  if (stale(state)) {
    *flags |= APPLY_STALE;
    return -1;
  }
  if (item == nullptr || !state->stored) {
    *flags |= APPLY_STORE_FAILED;
    return -1;
  }
  // Must precede the write, so that the cleared answers are what gets stored. The user it returns
  // tells modifyItem whose answers to treat as kept.
  const std::int32_t user = resetRepliesOnTimeChange(state);
  updatePopupRecipients(item, state->stored.get());
  if (const int changed = modifyItem(curdbdom(), item, state->stored.get(), user); changed != 0) {
    *flags |= failedStore(changed);
    return -1;
  }
  *flags |= APPLY_STORED;
  afterModify(state, editFlags, 0);
  return 0;
}

// Writes the lists filled by checkModifySeries and empties them on failure too. The result starts
// as -1 and becomes 0 only after a successful write.
int storeModifySeries(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags,
                      ItemList* added, ItemList* removed) {
  *flags = 0;
  int result = -1;
  Event* item = state->item.get();
  if (added == nullptr || removed == nullptr || item == nullptr || !state->stored ||
      readOnlyRefused(flags)) {
    *flags |= APPLY_STORE_FAILED;
  } else if (stale(state)) {
    *flags |= APPLY_STALE;
  } else {
    resetRepliesOnTimeChange(state);
    updatePopupRecipients(item, state->stored.get());
    const int changed = applyChanges(curdbdom(), added, removed, GetEffectiveUser());
    if (changed == 0) {
      *flags |= APPLY_STORED;
      // The series bit makes the other instances redraw as well.
      afterModify(state, editFlags, REDISPLAY_SERIES);
      result = 0;
    } else {
      *flags |= failedStore(changed);
    }
  }
  evfreelist(added);
  evfreelist(removed);
  return result;
}

// Writes what prepareRepeatChange worked out. Both take the removed list before the added one, the
// reverse of storeModifySeries; the types are the same, so the compiler will not notice a swap.
void storeRepeatChange(ViewEditState* state, std::uint32_t* flags, ItemList* removed,
                       ItemList* added) {
  *flags = 0;
  Event* item = state->item.get();
  Event* stored = state->stored.get();
  if (removed == nullptr || added == nullptr || item == nullptr || stored == nullptr ||
      readOnlyRefused(flags)) {
    *flags |= APPLY_STORE_FAILED;
    evfreelist(added);
    evfreelist(removed);
    return;
  }
  const bool repeats = itemRepeats(item) != 0;
  const bool storedRepeats = itemRepeats(stored) != 0;
  // When a to-do starts to repeat, the single stored one joins the removed list; otherwise it
  // would stay beside its series.
  if (item->type == ITEM_TODO && repeats && !storedRepeats) removed->append(evdup(stored));
  // A repeating item with no instances to add would only lose its old ones, so nothing is written.
  if (added->empty() && repeats) {
    *flags |= APPLY_NOTHING;
    evfreelist(added);
    evfreelist(removed);
    return;
  }
  const int changed = applyChanges(maindbdom(), added, removed, state->currentUser);
  const bool failed = changed != 0;
  *flags |= failed ? failedStore(changed) : APPLY_STORED;
  state->redisplay |= kindBit(*item) | REDISPLAY_SERIES;
  evfreelist(added);
  evfreelist(removed);
  // The lists are emptied by now, so leaving here needs no further cleaning up.
  if (failed) return;
  if (!repeats && storedRepeats) {
    // The series became one item of its own.
    freebits(&item->accepted);
    freebits(&item->declined);
    freebits(&item->uninterested);
    if (state->currentUser >= 0) {
      // Answers given to the series do not carry over. The current user starts as accepted, or as
      // uninterested for a meeting when the hook says that the owner does not attend.
      setbit(isMeeting(item) && ownerNotAttending() != 0 ? &item->uninterested : &item->accepted,
             state->currentUser);
    }
    addDefaultUsers(state, item);
    // The single item keeps the times of the stored version, not those the form may hold.
    item->start = stored->start;
    item->end = stored->end;
    // A failure here replaces the success flag set for the series change, so the caller does not
    // report the whole as done.
    if (const int added = addItem(curdbdom(), item); added != 0) {
      *flags = (*flags & ~APPLY_STORED) | failedStore(added);
      return;
    }
  }
  if (isMeeting(item)) {
    sendNotices(stored, item, MAIL_NEW);
    checkAlarms();
  }
  // Last, as the notices above still need the old values. The stored object is overwritten in
  // place, not replaced.
  evassign(stored, item);
}

// Returns 0 or -1. On success the state holds a fresh item or none, so pointers to the old one are
// no longer valid.
int deleteItemUnderEdit(ViewEditState* state, std::uint32_t* flags) {
  *flags = 0;
  if (readOnlyRefused(flags)) return -1;
  Event* item = state->item.get();
  if (item == nullptr) {
    *flags |= APPLY_STORE_FAILED;
    return -1;
  }
  if (state->mode != EDIT_EXISTING) setTitleOnCopies(state);
  if (const int deleted = deleteItem(curdbdom(), item); deleted != 0) {
    *flags |= failedStore(deleted);
    return -1;
  }
  *flags |= APPLY_STORED;
  state->redisplay |= kindBit(*item);
  if (isMeeting(item)) {
    // There is no old version to compare with in a deletion, hence the null.
    sendNotices(nullptr, item, MAIL_DELETED);
    deletedEventNotice(curdbdom(), item);
    checkAlarms();
  }
  // After the notices, because it frees the item they are about.
  resetToEmptyItem(state);
  return 0;
}

// Deletes all instances, or with fromFlag those from the shown day on. Finding none counts as a
// failure.
int deleteSeries(ViewEditState* state, std::uint32_t* flags, int fromFlag) {
  *flags = 0;
  if (readOnlyRefused(flags)) return -1;
  Event* item = state->item.get();
  if (item == nullptr) {
    *flags |= APPLY_STORE_FAILED;
    return -1;
  }
  ItemList instances;
  // The form may hold an altered repeat rule or bounds; the stored version describes the instances
  // that are really in the database.
  const Event* source = state->stored ? state->stored.get() : item;
  const int found = collectSeriesInstances(&instances, source, fromFlag,
                                           fromFlag != 0 ? midnightOfShownDay(state) : 0);
  // Nothing found is nothing deleted: not shown as done.
  const int deleted = found > 0 ? deleteItems(curdbdom(), &instances) : -1;
  if (deleted != 0) {
    // The two cases that never reached the deletion are told apart in the log only; the caller
    // gets the same failure flag for all three.
    logmsg("series of item %d: %s", item->id,
           found < 0 ? "the instances could not be fetched"
                     : found == 0 ? "no instance found" : "the deletion failed");
    *flags |= failedStore(deleted);
    evfreelist(&instances);
    return -1;
  }
  *flags |= APPLY_STORED;
  state->redisplay |= kindBit(*item) | REDISPLAY_SERIES;
  if (isMeeting(item)) {
    // One notice for the whole series, about the item under edit and not about each instance.
    sendNotices(nullptr, item, MAIL_DELETED);
    deletedEventNotice(curdbdom(), item);
    checkAlarms();
  }
  evfreelist(&instances);
  resetToEmptyItem(state);
  return 0;
}

}  // namespace tallro::webagent
