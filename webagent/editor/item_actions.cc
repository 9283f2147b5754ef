// The editor's item actions (add, modify, delete, close) and the creation of
// popup notes: the choices an action leaves for its confirmation, the check
// and store loop over the checks and stores of item_apply.h, and the result
// the page follows.
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "directory/domain_user_sets.h"
#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_replies.h"
#include "store/popup_entries.h"
#include "store/popup_note_files.h"
#include "store/todo_lists.h"
#include "store/todo_states.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/shown_user.h"
#include "webagent/core/web_session.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/form_actions.h"
#include "webagent/editor/item_apply.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {
namespace {

// A to-do's deadline moved by at most this much is taken as unmoved (the
// form shows it to the hour).
constexpr std::int32_t kDeadlineSlack = 21600;

std::string text(int set, int number, const char* fallback) {
  return catgets(processCatalogue(), set, number, fallback);
}

std::unique_ptr<ActionResult> result(std::int32_t code, const std::string& message) {
  return actionResult(code, message);
}

// Operations of an item action.
enum Operation : int {
  OP_ADD = 1,
  OP_ADD_SERIES = 2,
  OP_MODIFY = 3,
  OP_MODIFY_SERIES = 4,
  OP_DELETE = 5,
  OP_DELETE_SERIES = 6,
};

// Item action modes (the form's mod).
[[maybe_unused]] constexpr std::int32_t kJustThisOnce = 0;
constexpr std::int32_t kAllRecurring = 1;
constexpr std::int32_t kFutureRecurring = 2;
constexpr std::int32_t kNotChosen = 3;
constexpr std::int32_t kNotGiven = -1;

// The deletion mode waiting for its confirmation: one per effective user,
// for one item.
struct RememberedDeletion {
  std::int32_t itemKey = 0;
  std::int32_t mode = kNotChosen;
};

std::map<std::string, RememberedDeletion>& rememberedDeletions() {
  static std::map<std::string, RememberedDeletion> modes;
  return modes;
}

bool browsing() { return shownUser() != GetEffectiveUser() || maindbdom() != logindbdom(); }

void showDate(ViewEditState* state, const WebSession& session) {
  int year = session.shownYear;
  int month = session.shownMonth;
  int day = session.shownDay;
  if (year < 0 || month < 0 || day < 0) TodayDate(&year, &month, &day);
  setViewDate(state, -1, year, month, day, nullptr);
}

// The main database's copy, where the effective user's own marks are.
Event* ownCopy(Event* chain) {
  Event* copy = evfinddbcopy(chain, maindbdom());
  return copy != nullptr ? copy : chain;
}

void addInviteesToReaders(Event* item) {
  for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (countbits(&copy->readers) != 0) orbits(&copy->readers, &copy->invitees);
  }
}

bool hasNewInvitees(const Event* item, const Event* stored) {
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    const Event* old = copyOfDatabase(stored, copy->database);
    if (old == nullptr) {
      if (countbits(&copy->invitees) != 0) return true;
    } else if (containsbits(&old->invitees, &copy->invitees) == 0) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<ActionResult> storeFailure(std::uint32_t flags) {
  if ((flags & APPLY_STALE) != 0) {
    return result(RESULT_REFUSED,
                  "The calendar server started a new session since this item was loaded.\n"
                  "Nothing was stored: please open the item again.");
  }
  return result(RESULT_REFUSED,
                "The change could not be stored on the calendar server.\n"
                "Nothing was changed.");
}

// A change the calendar server was sent and never answered (it stopped, or
// the connection broke): it may be stored or not, and the form says what the
// user typed.
std::unique_ptr<ActionResult> unansweredChange() {
  return unansweredChangeResult(UnansweredChange::kItem, "editor: a change");
}

// After a refused or failed change the editor shows what is stored.
void showStoredVersion(ViewEditState* state) {
  if (state->stored) state->item = evdup(state->stored.get());
}

// The invitees of the fresh overbooked set that the user agreed to drop,
// database by database.
std::unique_ptr<Event> agreedNowOverbooked(std::unique_ptr<Event> fresh, const Event& agreed) {
  for (Event* copy = fresh.get(); copy != nullptr; copy = copy->nextCopy.get()) {
    if (const Event* shown = copyOfDatabase(&agreed, copy->database)) {
      andbits(&copy->invitees, &shown->invitees);
    } else {
      freebits(&copy->invitees);
    }
  }
  return fresh;
}

// Whether a form of the link was saved with the times the user gave `item`. A
// to-do's second within its day is the agent's, each form given the next one.
bool savedWithTimes(const SavedForm& other, const Event* item) {
  if (other.end != item->end.seconds) return false;
  if (item->type != ITEM_TODO) return other.start == item->start.seconds;
  int year[2] = {}, month[2] = {}, day[2] = {};
  TimeToDate(&other.start, &year[0], &month[0], &day[0]);
  TimeToDate(&item->start.seconds, &year[1], &month[1], &day[1]);
  return year[0] == year[1] && month[0] == month[1] && day[0] == day[1];
}

// A new form of a link a form was saved from: a page kept in a tab opened it
// anew, or Back fetched again the editor that form was saved from, which the
// browser fills in again as it was. Nothing tells the two apart, so a form
// sent with the times and title an item of the link was saved with asks
// before it adds, naming that item; its confirmation adds the values as a new
// item. So does any form of a link the memory may have lost saves of. Asked
// on an OK that answers no other question, as the other questions before the
// checks are. None when the form adds now.
std::unique_ptr<ActionResult> savedFromLinkQuestion(const WebRequest& request, const Event* item,
                                                    FormAction& action) {
  const EventForm& form = *request.eventForm;
  if (action.confirmed != 0 || form.linkToken.empty()) return nullptr;
  const LinkForms link = savedFormsOfLink(effectiveFormOwner(), form.linkToken);
  const std::string unknown = text(
      65, 15, "Whether an item was saved from the page this form was opened from is not known.");
  std::string saved = link.forgotten ? unknown : std::string();
  for (const SavedForm& other : link.forms) {
    if (!saved.empty()) break;
    if (other.form == form.formToken || !savedWithTimes(other, item)) continue;
    if (other.unsure) {
      saved = unknown;
      break;
    }
    std::unique_ptr<Event> found;
    if (findFormItem(other.id, item, TimeRange{{other.start, 0, 0}, {other.end, 0, 0}}, &found) <
        0) {
      return storeFailure(APPLY_STORE_FAILED);
    }
    if (!found) {
      saved = filledText(text(65, 14,
                              "An item starting %s was saved from the page this form was opened "
                              "from; it is not in your calendar now."),
                         {itemStartText(item)});
    } else if (found->title == item->title) {
      saved =
          filledText(text(65, 13, "“%s”, %s, was saved from the page this form was opened from."),
                     {found->title, itemStartText(found.get())});
    }
  }
  if (saved.empty()) return nullptr;
  logmsg("editor: a new form of a link an item was saved from, with its values; asked");
  action.question = QUESTION_SAVED_FROM_LINK;
  return result(RESULT_QUESTION,
                saved + "\n" +
                    text(65, 16,
                         "Your values were not added, as they may have been saved already: "
                         "from this form before it was reopened (by Back, say), or from "
                         "another form opened from the same page.\nTo add them as a new item, "
                         "use the button below."));
}

// A new item's form sent again (a reload, Back and OK) adds nothing: the item
// it added is shown as it is, and one removed since is not added again. A form
// the memory may have lost is refused. A form never saved may still have to
// ask (savedFromLinkQuestion). None when the form adds.
std::unique_ptr<ActionResult> repeatedAdd(WebRequest& request, ViewEditState* state, Event* item,
                                          FormAction& action) {
  const FormLookup lookup = lookUpSavedForm(effectiveFormOwner(), request.eventForm->formToken);
  if (lookup.state == FormMemory::kNew) return savedFromLinkQuestion(request, item, action);
  if (lookup.state == FormMemory::kForgotten || lookup.state == FormMemory::kUnsure) {
    logmsg(lookup.state == FormMemory::kUnsure
               ? "editor: a form whose save began and was never seen to end; not added"
               : "editor: a form older than its user's memory of saved forms; not added");
    return result(RESULT_REFUSED, text(65, 5,
                                       "This form can no longer be saved: whether it was saved "
                                       "before is not known.\nOpen a new one to add the item."));
  }
  const SavedForm& saved = lookup.saved;
  std::unique_ptr<Event> found;
  const int looked =
      findFormItem(saved.id, item, TimeRange{{saved.start, 0, 0}, {saved.end, 0, 0}}, &found);
  if (looked < 0) return storeFailure(APPLY_STORE_FAILED);
  if (!found) {
    logmsg("editor: item %d was added from this form and is gone since; not added again", saved.id);
    return result(RESULT_REFUSED, text(65, 3,
                                       "This item was saved from this form before and is no "
                                       "longer in the calendar,\nso it was not added again."));
  }
  // Its invitees went to its readers as it was stored: the same again is no
  // value of the user's.
  const std::unique_ptr<Event> asStored = evdup(item);
  addInviteesToReaders(asStored.get());
  const std::string values = differingValues(asStored.get(), found.get());
  if (values.empty()) {
    // The very save again: the calendar shows the item it made.
    state->redisplay |= REDISPLAY_ALL;
    return newActionResult();
  }
  logmsg("editor: item %d was added from this form already; not added again", saved.id);
  std::string message = text(65, 4,
                             "This item was saved from this form already, so it was not added "
                             "again.\nIt is shown as it is now.");
  message += "\n";
  message += text(65, 2, "Your values were:");
  message += "\n" + values;
  showStoredItem(request, found.get());
  return result(RESULT_NOTICE, message);
}

// A new item's form whose save begins: recorded before its item is stored.
// The refusal when it cannot be (the item is then not stored); else none.
std::unique_ptr<ActionResult> beginFormSave(const WebRequest& request, const Event* item,
                                            bool* begun) {
  *begun = false;
  if (!request.eventForm || request.eventForm->formToken.empty()) return nullptr;
  const int put =
      rememberFormSaveBegun(effectiveFormOwner(), request.eventForm->formToken,
                            request.eventForm->linkToken, item->start.seconds, item->end.seconds);
  if (put > 0) {
    logmsg("editor: a new item's form whose save another agent began; not added");
    return result(RESULT_REFUSED, text(65, 5,
                                       "This form can no longer be saved: whether it was saved "
                                       "before is not known.\nOpen a new one to add the item."));
  }
  if (put != 0) {
    logmsg("editor: the save of a new item's form cannot be recorded; not added");
    return result(RESULT_REFUSED,
                  "The item could not be added: the web agent cannot record its form.\n"
                  "Nothing was changed.");
  }
  *begun = true;
  return nullptr;
}

// Where a new item's form put its item, for that form sent again. Not
// written, the form stays unsure: sent again, it is refused.
void rememberSavedItem(const WebRequest& request, const Event* item) {
  if (item == nullptr || !request.eventForm || request.eventForm->formToken.empty()) return;
  SavedForm saved;
  saved.form = request.eventForm->formToken;
  saved.link = request.eventForm->linkToken;
  saved.id = item->id;
  saved.start = item->start.seconds;
  saved.end = item->end.seconds;
  if (rememberSavedForm(effectiveFormOwner(), saved) != 0) {
    logmsg("editor: item %d was added, but its form could not be remembered", item->id);
  }
}

struct Lists {
  ItemList instances;
  ItemList added;
  ItemList removed;
  void clear() {
    evfreelist(&instances);
    evfreelist(&added);
    evfreelist(&removed);
  }
};

}  // namespace

void settlePendingChoices(const FormAction& action) {
  const bool answer = action.confirmed != 0 &&
                      (action.code == AK_Aev || action.code == AK_Mev || action.code == AK_Dev);
  if (answer) return;
  rememberedDeletions().erase(pendingUserKey());
  forgetPendingOverbooked();
}

void forgetEveryPendingChoice() {
  rememberedDeletions().clear();
  forgetEveryPendingOverbooked();
}

void applyTodoCompletion(ViewEditState* state, Event* item, std::int32_t user) {
  if (item == nullptr || item->type != ITEM_TODO) return;
  const TimeRange& day = state->shownDayRange;
  const bool done = todoDoneByDay(day, item, user) != 0;
  int refused = 0;
  if (done && item->statusMark == 1) refused = markTodoIncomplete(item, day, user, 0);
  if (!done && item->statusMark == 2) refused = markTodoComplete(item, day, user, 0);
  if (refused != 0) logmsg("to-do %d: the completion of user %d was not taken", item->id, user);
}

bool completionChanged(ViewEditState* state) {
  const Event* item = state->item.get();
  if (item == nullptr) return true;
  const Event* stored = state->stored.get();
  if (stored == nullptr || item->type != ITEM_TODO) return false;
  const std::int32_t user = GetEffectiveUser();
  return isTodoComplete(item, user, nullptr, item) != isTodoComplete(stored, user, nullptr, stored);
}

std::unique_ptr<ActionResult> acknowledgeItem(const WebSession& session, ViewEditState* state) {
  Event* item = state->item.get();
  Event* stored = state->stored.get();
  if (item == nullptr || stored == nullptr) return newActionResult();
  if (item->type != ITEM_TODO && item->type != ITEM_REMINDER && session.mrc != PAGE_IN_BOX) {
    return newActionResult();
  }
  const std::int32_t user = state->currentUser;
  if (user < 0 || user != GetEffectiveUser()) return newActionResult();
  Event* own = ownCopy(stored);
  // Only an invitee answers an item.
  if (testbit(&own->invitees, user) == 0 || evnoreply(own, user) == 0) return newActionResult();
  setbit(&ownCopy(item)->accepted, user);
  setbit(&own->accepted, user);
  const int changed = modifyItem(curdbdom(), stored, stored, user);
  if (changed == kChangeUnanswered) return unansweredChange();
  // As before, a refused acceptance leaves the item unanswered in the views.
  if (changed != 0) logmsg("item %d: the acceptance of user %d was not stored", stored->id, user);
  return newActionResult();
}

void keepDeadline(ViewEditState* state) {
  Event* item = state->item.get();
  const Event* stored = state->stored.get();
  if (item == nullptr || stored == nullptr) return;
  if (item->deadline == TIME_UNSET || stored->deadline == TIME_UNSET) return;
  const std::int64_t moved =
      static_cast<std::int64_t>(item->deadline) - static_cast<std::int64_t>(stored->deadline);
  if (moved < -kDeadlineSlack || moved > kDeadlineSlack) return;
  for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    copy->deadline = stored->deadline;
  }
}

void extendNoteRecipients(Event* item, const Event* stored) {
  if (item == nullptr || stored == nullptr) return;
  for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    const Event* old = copyOfDatabase(stored, copy->database);
    if (old == nullptr) old = stored;
    UserSet known;
    copybits(&known, &old->readers);
    orbits(&known, &old->invitees);
    for (PopupEntry& entry : copy->popups) {
      if (subsetbits(&entry.recipients, &known) != 0) continue;
      orbits(&entry.recipients, &copy->readers);
      orbits(&entry.recipients, &copy->invitees);
    }
  }
}

void restoreReaders(ViewEditState* state) {
  if (!state->item || !state->stored) return;
  bool namelessDone = false;
  Event* copy = state->item.get();
  const Event* old = state->stored.get();
  for (; copy != nullptr && old != nullptr;
       copy = copy->nextCopy.get(), old = old->nextCopy.get()) {
    if (copy->database.empty() && old->database.empty()) {
      if (namelessDone) continue;
      namelessDone = true;
    } else if (copy->database != old->database) {
      continue;
    }
    copybits(&copy->readers, &old->readers);
  }
}

bool readersUnchanged(const Event* a, const Event* b) {
  for (; a != nullptr && b != nullptr; a = a->nextCopy.get(), b = b->nextCopy.get()) {
    if (a->database.empty() && b->database.empty()) {
      return diffbits(&a->readers, &b->readers) == 0 || diffbits(&a->readers, &a->invitees) == 0;
    }
    if (a->database == b->database && diffbits(&a->readers, &b->readers) != 0 &&
        diffbits(&a->readers, &a->invitees) != 0) {
      return false;
    }
  }
  return true;
}

namespace {

// The editor's Close: asks when the form holds changes the user may store;
// else the user accepts the item he had not answered (acknowledgeItem).
std::unique_ptr<ActionResult> closeItem(const WebSession& session, ViewEditState* state,
                                        bool confirmed, std::int32_t effective) {
  if (confirmed) return newActionResult();
  Event* item = state->item.get();
  if (itemRepeats(item) != 0 && item->seriesStart == TIME_UNSET && item->seriesEnd == TIME_UNSET &&
      state->stored) {
    item->seriesStart = state->stored->seriesStart;
    item->seriesEnd = state->stored->seriesEnd;
  }
  applyTodoCompletion(state, item, effective);
  if (!itemUnchanged(state) && mayModifyEvent(state->stored ? state->stored.get() : item) != 0) {
    return result(RESULT_QUESTION, text(5, 8,
                                        "This window contains changes\nthat have not been "
                                        "applied.\nClose anyway?"));
  }
  return acknowledgeItem(session, state);
}

// The user's remembered deletion choice answers only its own question: a
// confirmed delete of its item, with the recurring choice it was asked for
// when the form names one. True when it does (*mode is then that choice);
// either way it is forgotten.
bool takeRememberedDeletion(const FormAction& action, bool confirmed, const std::string& userKey,
                            std::int32_t itemKey, std::int32_t* mode) {
  const auto found = rememberedDeletions().find(userKey);
  if (found == rememberedDeletions().end()) return false;
  bool taken = false;
  if (confirmed && action.code == AK_Dev && found->second.itemKey == itemKey &&
      (*mode == kNotGiven || *mode == found->second.mode)) {
    *mode = found->second.mode;
    taken = true;
  }
  rememberedDeletions().erase(found);
  return taken;
}

// A change while browsing is refused when it would be stored: when the check
// lets it through, asks a question (whose answer would store it) or the
// change is only the user's answer. None when the change goes on; the item
// under edit is left as it came.
std::unique_ptr<ActionResult> browsingModifyRefusal(ViewEditState* state) {
  std::uint32_t flags = 0;
  std::string message;
  EditStateFlags editFlags{};
  std::int32_t question = 0;
  const std::unique_ptr<Event> keep = evdup(state->item.get());
  const int passes = checkModify(state, &flags, &message, &editFlags, &question);
  state->item = evdup(keep.get());
  if (passes == 0 && question == QUESTION_NONE && !editFlags[EDIT_FLAG_ONLY_REPLY]) return nullptr;
  return result(RESULT_REFUSED,
                state->item->type == ITEM_TODO
                    ? text(63, 17,
                           "You may not modify this task while\nbrowsing another person's "
                           "schedule.")
                    : text(63, 16,
                           "You cannot modify/respond to a calendar item\nwhile browsing "
                           "another person's schedule."));
}

// An add while browsing: refused in another database, else asked first. The
// answer that adds a form's values as a new item, asked before this one,
// answers that question only. None when the add goes on.
std::unique_ptr<ActionResult> browsingAddRefusal(FormAction& action, bool confirmed) {
  if (maindbdom() != logindbdom()) {
    return result(RESULT_REFUSED, text(63, 20,
                                       "You may not add calendar items while browsing a\n"
                                       "user's schedule in another database."));
  }
  if ((!confirmed || action.question == QUESTION_SAVED_FROM_LINK) && browsing()) {
    action.question = QUESTION_OTHER_CALENDAR;
    return result(RESULT_QUESTION, text(63, 21,
                                        "You are adding a calendar item while browsing another\n"
                                        "user's schedule. Continue?"));
  }
  return nullptr;
}

// The state takes copies of the edited item and of its stored version (none
// for an add) with the shown date, for the effective user.
void takeItemUnderEdit(ViewEditState* state, const WebSession& session, const FormAction& action,
                       const Event* edited, const Event* stored) {
  state->item = evdup(edited);
  state->stored = stored != nullptr ? evdup(stored) : nullptr;
  {
    const CurrentDomainScope atMain(maindbdom());
    state->busyUsers = NewDomainUserSet();
  }
  showDate(state, session);
  state->currentUser = GetEffectiveUser();
  state->title = state->item->title;
  // What is added is a new item, whatever it was copied from.
  if (action.code == AK_Aev) state->newItem = 1;
}

// What a repeating item's action needs before it is checked: its recurring
// start after its end is refused; a change or delete of a series without the
// recurring choice asks for it, unless the change is an unchanged save (the
// user then accepts the item). None when the action goes on.
std::unique_ptr<ActionResult> seriesAnswerNeeded(const WebSession& session, ViewEditState* state,
                                                 const FormAction& action, std::int32_t mode,
                                                 bool confirmed, bool rememberedChoice) {
  const Event* item = state->item.get();
  if (itemRepeats(item) == 0) return nullptr;
  const bool unchosen = mode == kNotChosen || mode == kNotGiven;
  // What an add or a change would store is checked whatever the answers; a
  // delete stores nothing of the form.
  const bool stores = action.code == AK_Aev || action.code == AK_Mev;
  if ((stores || (unchosen && !confirmed)) && item->seriesStart != TIME_UNSET &&
      item->seriesEnd != TIME_UNSET && item->seriesStart > item->seriesEnd) {
    return result(RESULT_NOTICE, text(63, 7, "The recurring start date is after the end date."));
  }
  // A confirmed delete whose choice was forgotten asks for it again.
  const bool asksMode = !confirmed || (action.code == AK_Dev && !rememberedChoice);
  if (unchosen && asksMode && (action.code == AK_Dev || action.code == AK_Mev) &&
      (!state->stored || itemRepeats(state->stored.get()) != 0)) {
    if (action.code == AK_Mev && state->stored && itemUnchanged(state) &&
        !completionChanged(state)) {
      return acknowledgeItem(session, state);
    }
    return result(RESULT_RECURRING, text(63, 8, "Effect this change"));
  }
  return nullptr;
}

// The operation of an add, change or delete: a series one when the mode
// chooses the series, or when a change makes a single item repeat without
// a mode given. 0 for any other action.
int operationOf(std::int32_t code, std::int32_t mode, bool repeats, bool storedRepeats) {
  const bool seriesMode = mode == kAllRecurring || mode == kFutureRecurring;
  switch (code) {
    case AK_Aev:
      return repeats ? OP_ADD_SERIES : OP_ADD;
    case AK_Mev:
      return seriesMode || (mode == kNotGiven && repeats && !storedRepeats) ? OP_MODIFY_SERIES
                                                                            : OP_MODIFY;
    case AK_Dev:
      return seriesMode ? OP_DELETE_SERIES : OP_DELETE;
    default:
      return 0;
  }
}

// The check and store of one operation: what they work with and leave.
struct ItemRun {
  ViewEditState* state = nullptr;
  int operation = 0;
  // Switching a repetition off (one item from a series) or on (a series from
  // one item): the stored instances are replaced.
  bool repeatChange = false;
  int future = 0;
  std::uint32_t flags = 0;
  std::string message;
  EditStateFlags editFlags{};
  Lists lists;
};

// The check of the operation: passed (1) or not; *question is what it asks.
int checkOperation(ItemRun& run, std::int32_t* question) {
  ViewEditState* state = run.state;
  switch (run.operation) {
    case OP_ADD:
      return checkAdd(state, &run.flags, &run.message, &run.editFlags, question);
    case OP_ADD_SERIES:
      return checkAddSeries(state, &run.flags, &run.message, &run.editFlags, question,
                            &run.lists.instances);
    case OP_MODIFY:
    case OP_MODIFY_SERIES:
      if (run.operation == OP_MODIFY_SERIES && !run.repeatChange) {
        return checkModifySeries(state, &run.flags, &run.message, &run.editFlags, question,
                                 &run.lists.added, &run.lists.removed, run.future);
      }
      return checkModify(state, &run.flags, &run.message, &run.editFlags, question);
    default:
      return deleteCheck(state, &run.flags, &run.message);
  }
}

// A save that changed nothing, of an item other than a meeting shown on the
// user's own calendar and not yet answered by him: he accepts it.
void acceptUnchanged(ItemRun& run) {
  ViewEditState* state = run.state;
  Event* item = state->item.get();
  const std::int32_t user = state->currentUser;
  if (state->noChanges == 0 || item->type == ITEM_EVENT || shownUser() != user || !state->stored ||
      testbit(&ownCopy(item)->invitees, user) == 0 || evnoreply(ownCopy(item), user) == 0) {
    return;
  }
  setbit(&ownCopy(item)->accepted, user);
  if (const int changed = modifyItem(curdbdom(), item, item, user); changed != 0) {
    run.flags |= failedStore(changed);
  }
}

void storeRepetitionSwitch(ItemRun& run) {
  ViewEditState* state = run.state;
  const std::int32_t savedMode = state->mode;
  state->mode = EDIT_EXISTING;
  prepareRepeatChange(state, 1, &run.flags, run.future, &run.message, &run.lists.removed,
                      &run.lists.added);
  if ((run.flags & APPLY_STORED) != 0) {
    storeRepeatChange(state, &run.flags, &run.lists.removed, &run.lists.added);
  }
  state->mode = savedMode;
  if ((run.flags & APPLY_NO_PERMISSION) != 0) run.message = incompleteItemText(state);
}

// A change of a series that is only the user's answer (to a meeting or a
// reminder) is stored for every instance, or for those from the shown day.
void storeSeriesAnswer(ItemRun& run) {
  ViewEditState* state = run.state;
  Event* item = state->item.get();
  const std::int32_t user = state->currentUser;
  const int answered =
      setSeriesResponse(curdbdom(), item, user, getResponseStatus(ownCopy(item), user),
                        run.future != 0 ? state->shownDayRange.start.seconds : 0, run.future);
  run.flags = answered == 0 ? APPLY_STORED : failedStore(answered);
  state->redisplay |= REDISPLAY_SERIES;
}

// A delete asks before it stores, remembering the recurring choice (`pending`)
// the user is asked about; confirmed, it deletes. The question, or none.
std::unique_ptr<ActionResult> storeDelete(ItemRun& run, bool confirmed, const std::string& userKey,
                                          const RememberedDeletion& pending) {
  if (confirmed) {
    if (run.operation == OP_DELETE) {
      deleteItemUnderEdit(run.state, &run.flags);
    } else {
      deleteSeries(run.state, &run.flags, run.future);
    }
    return nullptr;
  }
  rememberedDeletions()[userKey] = pending;
  if (run.operation == OP_DELETE) {
    return result(RESULT_QUESTION, text(6, 8,
                                        "This will remove the current item\nfrom the "
                                        "database.  Continue?"));
  }
  return result(RESULT_QUESTION,
                run.future != 0 ? text(6, 9,
                                       "This will remove all current\nand future copies of this\n"
                                       "item from the database.  Continue?")
                                : text(63, 18,
                                       "This will remove all copies of\nthis item from the "
                                       "database.  Continue?"));
}

// Stores the checked operation. A delete's question, or none.
std::unique_ptr<ActionResult> storeOperation(ItemRun& run, bool confirmed,
                                             const std::string& userKey,
                                             const RememberedDeletion& pending) {
  ViewEditState* state = run.state;
  switch (run.operation) {
    case OP_ADD:
      storeAdd(state, &run.flags, &run.editFlags);
      break;
    case OP_ADD_SERIES:
      storeAddSeries(state, &run.flags, &run.editFlags, &run.lists.instances);
      break;
    case OP_MODIFY:
      storeModify(state, &run.flags, &run.editFlags);
      break;
    case OP_MODIFY_SERIES:
      if (!run.editFlags[EDIT_FLAG_ONLY_REPLY] || state->item->type == ITEM_TODO) {
        storeModifySeries(state, &run.flags, &run.editFlags, &run.lists.added, &run.lists.removed);
      } else {
        storeSeriesAnswer(run);
      }
      break;
    case OP_DELETE:
    case OP_DELETE_SERIES:
      return storeDelete(run, confirmed, userKey, pending);
    default:
      break;
  }
  return nullptr;
}

// A new item's form whose save began is remembered with the item it stored;
// one that stored nothing is forgotten; one never answered stays unsure.
void settleFormSave(const WebRequest& request, ViewEditState* state, std::uint32_t flags) {
  if ((flags & APPLY_STORED) != 0) {
    rememberSavedItem(request, state->item.get());
  } else if ((flags & APPLY_UNANSWERED) != 0) {
    // Its item may be stored: sent again, it adds nothing.
    logmsg("editor: a new item's save was not answered; its form stays unsure");
  } else if (forgetFormSaveBegun(effectiveFormOwner(), request.eventForm->formToken) != 0) {
    logmsg("editor: a new item's form stored nothing, and stays unsure");
  }
}

// What the user is told of the stores: a refusal, a change never answered, a
// failed store (the stored version shown), or a notice the checks left.
std::unique_ptr<ActionResult> storeOutcome(const ItemRun& run) {
  ViewEditState* state = run.state;
  const std::uint32_t flags = run.flags;
  if ((flags & APPLY_REFUSED) != 0) {
    showStoredVersion(state);
    return result(RESULT_REFUSED, run.message);
  }
  if ((flags & APPLY_UNANSWERED) != 0) return unansweredChange();
  if ((flags & (APPLY_STALE | APPLY_STORE_FAILED)) != 0) {
    showStoredVersion(state);
    return storeFailure(flags);
  }
  if ((flags & APPLY_NO_PERMISSION) != 0) return result(RESULT_REFUSED, run.message);
  if ((flags & APPLY_INCOMPLETE) != 0 && !run.message.empty() && state->noChanges == 0) {
    return result(RESULT_NOTICE, run.message);
  }
  return newActionResult();
}

}  // namespace

std::unique_ptr<ActionResult> applyItemAction(WebRequest& request, ViewEditState* state,
                                              FormAction& action, const Event* edited,
                                              const Event* stored, std::int32_t mode) {
  if (state == nullptr || edited == nullptr) {
    return result(RESULT_REFUSED, text(63, 6, "No event to apply"));
  }
  const WebSession& session = *request.session;
  const std::int32_t effective = GetEffectiveUser();
  takeItemUnderEdit(state, session, action, edited, stored);
  bool confirmed = action.confirmed != 0;

  if (action.code == AK_Cev) return closeItem(session, state, confirmed, effective);

  // A new item's form sent again is known by its token.
  if (action.code == AK_Aev && request.eventForm && !request.eventForm->formToken.empty()) {
    if (std::unique_ptr<ActionResult> repeated =
            repeatedAdd(request, state, state->item.get(), action)) {
      return repeated;
    }
  }

  const std::string userKey = pendingUserKey();
  const std::int32_t itemKey = pendingItemKey(state);
  const bool rememberedChoice = takeRememberedDeletion(action, confirmed, userKey, itemKey, &mode);
  // Which members of a series a delete takes is what its question said: a
  // confirmation no question of this agent asked is asked again.
  if (confirmed && action.code == AK_Dev && !rememberedChoice && state->stored &&
      itemRepeats(state->stored.get()) != 0) {
    confirmed = false;
  }

  // A confirmation answers only the question it was asked: every refusal
  // below applies to a confirmed action as to any other.
  if (action.code == AK_Mev) {
    if (browsing()) {
      if (std::unique_ptr<ActionResult> refused = browsingModifyRefusal(state)) return refused;
    }
    applyTodoCompletion(state, state->item.get(), effective);
  }
  if (action.code == AK_Aev) {
    if (std::unique_ptr<ActionResult> refused = browsingAddRefusal(action, confirmed)) {
      return refused;
    }
  }
  if (std::unique_ptr<ActionResult> asked =
          seriesAnswerNeeded(session, state, action, mode, confirmed, rememberedChoice)) {
    return asked;
  }
  Event* item = state->item.get();
  const bool repeats = itemRepeats(item) != 0;

  const bool storedRepeats = state->stored && itemRepeats(state->stored.get()) != 0;
  ItemRun run;
  run.state = state;
  run.future = mode == kFutureRecurring ? 1 : 0;
  run.operation = operationOf(action.code, mode, repeats, storedRepeats);
  if (run.operation == 0) return result(RESULT_REFUSED, text(63, 9, "Unsupported change ID"));
  const bool modifies = run.operation == OP_MODIFY || run.operation == OP_MODIFY_SERIES;
  const bool adds = run.operation == OP_ADD || run.operation == OP_ADD_SERIES;
  if (modifies && !state->stored) {
    return result(RESULT_REFUSED, text(63, 14,
                                       "Cannot find the original calendar to modify in the "
                                       "database."));
  }
  if (!modifies && !adds && state->newItem != 0) {
    return result(RESULT_REFUSED, text(63, 15, "There is no calendar item to delete."));
  }
  if (item->type == ITEM_TODO && state->stored &&
      (action.code == AK_Mev || action.code == AK_Dev)) {
    keepDeadline(state);
  }
  run.repeatChange =
      (run.operation == OP_MODIFY && !repeats && storedRepeats) ||
      (run.operation == OP_MODIFY_SERIES && mode == kNotGiven && repeats && !storedRepeats);

  // The question the user answered, if any: only that one counts as answered.
  const std::int32_t answered = confirmed ? action.question : QUESTION_NONE;
  // Two new items' forms (two tabs) are told apart by their tokens.
  const std::string formKey = request.eventForm ? request.eventForm->formToken : std::string();
  // The overbooked invitees the user was shown; the checks below keep a set
  // of their own, which no answer has seen yet.
  std::unique_ptr<Event> agreedOverbooked =
      answered == QUESTION_OVERBOOKED ? takePendingOverbooked(itemKey, formKey) : nullptr;
  if (!agreedOverbooked) forgetPendingOverbooked();
  std::unique_ptr<ActionResult> outcome;
  bool saveBegun = false;
  for (;;) {
    run.lists.clear();
    std::int32_t question = QUESTION_NONE;
    int passed = checkOperation(run, &question);
    action.question = question;
    if (passed == 0 && question != QUESTION_NONE && question == answered) {
      if (question == QUESTION_OVERBOOKED) {
        if (agreedOverbooked) {
          // The user agreed to drop the overbooked invitees he was shown:
          // only those of them the check finds busy now go, then it checks
          // again (and asks about anyone else).
          bindPendingOverbooked(formKey);
          keepPendingOverbooked(
              itemKey,
              agreedNowOverbooked(takePendingOverbooked(itemKey, formKey), *agreedOverbooked));
          agreedOverbooked.reset();
          removeOverbookedInvitees(state);
          state->title = state->item->title;
          computeEditState(state, &run.editFlags);
          continue;
        }
      } else if (question != QUESTION_ADD_REFUSED) {
        // Answered; a series check has left its lists (conflicts taken off).
        passed = 1;
        if (run.operation == OP_MODIFY_SERIES && !run.repeatChange && run.lists.added.empty() &&
            run.lists.removed.empty()) {
          passed = 0;
        }
      }
    }
    if (passed == 0) {
      if (question != QUESTION_NONE && state->noChanges == 0) {
        if (question == QUESTION_OVERBOOKED) bindPendingOverbooked(formKey);
        outcome = result(question == QUESTION_ADD_REFUSED ? RESULT_REFUSED : RESULT_QUESTION,
                         run.message);
      } else {
        acceptUnchanged(run);
      }
      break;
    }
    if (run.repeatChange) {
      storeRepetitionSwitch(run);
      break;
    }
    item = state->item.get();
    if (adds) {
      if ((outcome = beginFormSave(request, item, &saveBegun))) break;
      addInviteesToReaders(item);
    }
    if (modifies && state->stored && hasNewInvitees(item, state->stored.get())) {
      extendNoteRecipients(item, state->stored.get());
    }
    outcome = storeOperation(run, confirmed, userKey, RememberedDeletion{itemKey, mode});
    break;
  }
  run.lists.clear();
  if (saveBegun) settleFormSave(request, state, run.flags);
  if (outcome) return outcome;
  return storeOutcome(run);
}

std::unique_ptr<ActionResult> createPopupNote(EventForm& form, FormAction& /*action*/, Event* item,
                                              const DomainUserSet* recipients,
                                              const std::string& title, const std::string& body,
                                              std::int32_t user) {
  if (item == nullptr) return result(RESULT_REFUSED, text(63, 6, "No event to apply"));
  // Only a user who may see the item writes a note on it.
  if (user < 0 || mayViewEvent(item) == 0) {
    logmsg("popup note on item %d refused to user %d: he may not see the item", item->id, user);
    return result(RESULT_REFUSED, "You may not add a popup note to this item.");
  }
  const CurrentDomainScope atMain(maindbdom());
  std::unique_ptr<Event> header = evdup(item);
  for (const DomainUserSet* node = recipients; node != nullptr; node = node->next.get()) {
    if (!node->domain.empty()) evgetcopyname(header.get(), node->domain.c_str());
  }
  std::unique_ptr<DomainUserSet> nodes = DupDomainUserSet(recipients);
  if (!nodes) nodes = NewDomainUserSet();
  for (Event* copy = header.get(); copy != nullptr; copy = copy->nextCopy.get()) {
    copy->owner = -1;
    DomainUserSet* node = copy->database.empty()
                              ? nodes.get()
                              : FindDomainUserSetNode(nodes.get(), copy->database.c_str());
    // A database the recipients do not name gets an empty node: no readers.
    if (node == nullptr) node = GetDomainUserSetNode(nodes.get(), copy->database.c_str());
    if (node != nullptr) {
      copybits(&copy->readers, &node->set);
    } else {
      freebits(&copy->readers);
    }
    freebits(&copy->changers);
  }
  header->owner = user;
  setbit(&header->changers, user);
  const std::optional<std::string> name = newPopupNoteName(curdbdom(), item);
  if (!name || name->empty()) {
    return result(RESULT_REFUSED, text(63, 10, "Could not create popup note."));
  }
  bool present = false;
  for (const Event* copy = item; copy != nullptr && !present; copy = copy->nextCopy.get()) {
    for (const PopupEntry& entry : copy->popups) present = present || entry.name == *name;
  }
  if (present) return newActionResult();
  popupadd(item, *name, user);
  const std::string shownTitle = title.empty() ? text(63, 12, "(No title)") : title;
  std::string textBody = body;
  std::erase(textBody, '\r');
  if (const int put = putPopupNote(*name, shownTitle.c_str(), header.get(), textBody.c_str(), 0);
      put != 0) {
    if (put == kChangeUnanswered) {
      return unansweredChangeResult(UnansweredChange::kNoteSaved, "new popup note");
    }
    return result(RESULT_REFUSED, text(63, 11, "Could not write popup note to db."));
  }
  const std::string list = form.createdNotes.value_or("");
  form.createdNotes = appendNoteName(list, &*name);
  return newActionResult();
}

}  // namespace tallro::webagent
