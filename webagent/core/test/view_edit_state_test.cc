/*
 * Checks the state behind the item editor and the calendar views: the date shown, the user whose
 * calendar it is, the item under edit with its reference copies, and the flags that say what must
 * be drawn again. The tests put an item into the state, change the working copy, then ask what may
 * be saved or save it, and compare flags, copies and the requests the fixture recorded. Several
 * functions take no state and work on the current one, which is set by making a state or by
 * showing a date in it. Login, proxy and browsed user, permission records, clock and view cache
 * lie outside the state, so tests that change them must put them back.
 */
#include "webagent/core/view_edit_state.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/local_clock.h"
#include "store/busy_day_map.h"
#include "store/item_changes.h"
#include "store/popup_entries.h"
#include "store/todo_lists.h"
#include "testsupport/local_time_text.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"

namespace tallro::webagent {
namespace {

using tallro::testing::membersOf;
using tallro::testing::setOf;

// Every test begins with a state that is already current and belongs to ann.
class ViewEditStateTest : public tallro::testing::ViewItemsTest {
 protected:
  ViewEditStateTest() {
    resetTestClock();
    state_ = newViewEditState();
    state_->currentUser = ANN;
  }
  ~ViewEditStateTest() override {
    // A test may have freed the state itself, so this call can get an empty pointer.
    freeViewEditState(std::move(state_));
    // The fetches fill the agent's one view cache: the next test starts without it.
    freeViewCache();
    // Removes a clock set by setNow; otherwise its frozen time would reach the tests that follow.
    setClock({}, {});
  }

  // The second is captured by value, so time stands still until the next call and the expected
  // times can be exact.
  static void setNow(std::int64_t seconds) {
    setClock([seconds] { return seconds; }, {});
  }

  // In the local zone (UTC here).
  static std::string text(std::int32_t seconds) { return testing::localTimeText(seconds); }

  // Holds ownership, while the library keeps only a plain pointer to the current state.
  std::unique_ptr<ViewEditState> state_;
};

// Making a state makes it current, and so does showing a date in an older one. The redisplay
// functions have no state argument, so this decides which state they change.
TEST_F(ViewEditStateTest, CurrentStateFollowsMakingSelectingAndFreeing) {
  EXPECT_EQ(currentViewEditState(), state_.get());
  EXPECT_EQ(currentMode(), EDIT_EXISTING);
  std::unique_ptr<ViewEditState> other = newViewEditState();
  EXPECT_EQ(currentViewEditState(), other.get());
  setViewDate(state_.get(), -1, kYear, kMarch, 3, nullptr);
  EXPECT_EQ(currentViewEditState(), state_.get());
  addRedisplay(REDISPLAY_TODOS | REDISPLAY_SERIES);
  EXPECT_EQ(needsTodoRedisplay(), 1);
  EXPECT_EQ(needsEventRedisplay(), 1);  // the month changed: everything
  clearRedisplay();
  addRedisplay(REDISPLAY_TODOS);
  removeRedisplay(REDISPLAY_TODOS);
  EXPECT_EQ(needsTodoRedisplay(), 0);
  // A freed state is never reached through the current pointer.
  freeViewEditState(std::move(state_));
  // The other state is still alive, yet it does not take over: once the current state is freed
  // there is none, and the functions below fall back to fixed answers.
  EXPECT_EQ(currentViewEditState(), nullptr);
  EXPECT_EQ(currentMode(), EDIT_EVENT);
  EXPECT_EQ(currentViewUser(), 0);
  addRedisplay(REDISPLAY_ALL);  // nothing to change: no crash
  EXPECT_EQ(needsPersonalRedisplay(), 0);
  other.reset();
  EXPECT_EQ(currentViewEditState(), nullptr);
}

// Every page view makes a state: it converts no date before one is shown, so
// the log gets no line of a conversion (the zero date lies before the 32-bit
// seconds).
TEST_F(ViewEditStateTest, ANewStateConvertsNoDateUntilOneIsShown) {
  testing::LogCapture log;
  std::unique_ptr<ViewEditState> state = newViewEditState();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(log.text(), "");
  // Until a date is shown the range is marked as unset, so a reader has to test for that before
  // using its seconds.
  EXPECT_TRUE(IsUnsetTimeRange(&state->shownDayRange));
  setViewDate(state.get(), -1, kYear, kMarch, 3, nullptr);
  EXPECT_EQ(text(state->shownDayRange.start.seconds).substr(0, 10), "2026-03-04");
  EXPECT_EQ(log.text(), "");
}

TEST_F(ViewEditStateTest, ShownDateChangeOfMonthAsksForEveryView) {
  struct Case {
    int fromMonth, fromDay, toMonth, toDay;
    int sameMonthAfter;
    std::uint32_t redisplay;
  };
  const Case cases[] = {
      {2, 2, 3, 2, 0, REDISPLAY_ALL},  // March to April
      {2, 2, 2, 19, 1, 0},             // the 3rd to the 20th
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toMonth * 100 + c.toDay);
    // The first call sets the starting month and the user. It may ask for a redisplay of its own,
    // so the flags are cleared before the call that is being checked.
    setViewDate(state_.get(), BOB, kYear, c.fromMonth, c.fromDay, nullptr);
    state_->redisplay = 0;
    int sameMonth = 1;
    // A user of -1 keeps the one already set, here bob.
    setViewDate(state_.get(), -1, kYear, c.toMonth, c.toDay, &sameMonth);
    EXPECT_EQ(sameMonth, c.sameMonthAfter);
    EXPECT_EQ(state_->redisplay, c.redisplay);
    EXPECT_EQ(state_->currentUser, BOB);
    EXPECT_EQ(state_->previousShownMonth, c.fromMonth);
    EXPECT_EQ(text(state_->shownDayRange.start.seconds).substr(0, 10),
              "2026-0" + std::to_string(c.toMonth + 1) + "-" +
                  (c.toDay + 1 < 10 ? "0" : "") + std::to_string(c.toDay + 1));
    EXPECT_EQ(state_->shownDayRange.end.seconds - state_->shownDayRange.start.seconds, 86400);
  }
}

// The stamp in the state, 5, is behind the database's 7, so an id from before may mean another
// person. The id passed in, bob's, is therefore ignored in favour of the browsed user, and the
// state takes over the new stamp.
TEST_F(ViewEditStateTest, ANewSessionOfTheServerLooksTheUserUpAgain) {
  main_->sessionStamp = 7;
  state_->sessionStamp = 5;
  SetBrowsedUser(CARL);
  setViewDate(state_.get(), BOB, kYear, kMarch, 1, nullptr);
  EXPECT_EQ(state_->currentUser, CARL);
  EXPECT_EQ(state_->sessionStamp, 7);
}

// defaultStartClock goes back to the full hour, but exactly on the hour it moves to the next one.
// defaultItemTimes then adds an hour and puts the result on the shown date: 10:20:15 gives 10:00
// and a start at 11:00, while 10:00:00 gives 11:00 and a start at 12:00.
TEST_F(ViewEditStateTest, DefaultTimesOfANewItem) {
  struct Case {
    int hour, minute, second;
    std::string clock;  // defaultStartClock
    std::string start, end;
  };
  // The shown date is 10 March 2026; the clock runs on 4 March.
  const Case cases[] = {
      {10, 20, 15, "10:00:00", "2026-03-10 11:00:00", "2026-03-10 12:00:00"},
      {10, 0, 0, "11:00:00", "2026-03-10 12:00:00", "2026-03-10 13:00:00"},
      {23, 0, 0, "00:00:00", "2026-03-10 01:00:00", "2026-03-10 02:00:00"},
      {23, 20, 0, "23:00:00", "2026-03-11 00:00:00", "2026-03-11 01:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    setNow(at(3, c.hour, c.minute) + c.second);
    const struct tm clock = defaultStartClock();
    char hms[16];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &clock);
    EXPECT_EQ(hms, c.clock);
    TimeRange range;
    defaultItemTimes(&range, kYear, kMarch, 9);
    EXPECT_EQ(text(range.start.seconds), c.start);
    EXPECT_EQ(text(range.end.seconds), c.end);
  }
  // At 23:00 the next hour is midnight of the next day.
  setNow(at(3, 23));
  const struct tm clock = defaultStartClock();
  EXPECT_EQ(clock.tm_mday, 5);
}

// Without an item to edit, setItemUnderEdit makes one whose type follows the mode. It belongs to
// ann, who is invited and has already accepted. There is no stored version yet, only the copy as
// created, against which later changes are measured.
TEST_F(ViewEditStateTest, NewItemsOfEachMode) {
  setNow(at(3, 10, 20));
  SetLoginUser(ANN);
  setViewDate(state_.get(), ANN, kYear, kMarch, 9, nullptr);
  TimeRange defaults;
  defaultItemTimes(&defaults, kYear, kMarch, 9);

  setItemUnderEdit(state_.get(), nullptr, EDIT_EVENT, &defaults);
  ASSERT_TRUE(state_->item);
  EXPECT_EQ(state_->item->type, ITEM_EVENT);
  EXPECT_EQ(text(state_->item->start.seconds), "2026-03-10 11:00:00");
  EXPECT_EQ(state_->item->owner, ANN);
  EXPECT_EQ(membersOf(state_->item->invitees), std::vector<int>{ANN});
  EXPECT_EQ(membersOf(state_->item->accepted), std::vector<int>{ANN});
  EXPECT_EQ(state_->newItem, 1);
  EXPECT_FALSE(state_->stored);
  ASSERT_TRUE(state_->asCreated);
  EXPECT_FALSE(itemsDiffer(state_->item.get(), state_->asCreated.get(), ANN));

  // A reminder lies at 11:00-12:00 of the shown date whatever the defaults say.
  setItemUnderEdit(state_.get(), nullptr, EDIT_REMINDER, &defaults);
  EXPECT_EQ(state_->previousMode, EDIT_EVENT);
  EXPECT_EQ(state_->item->type, ITEM_REMINDER);
  EXPECT_EQ(text(state_->item->start.seconds), "2026-03-10 11:00:00");
  EXPECT_EQ(text(state_->item->end.seconds), "2026-03-10 12:00:00");

  // A to-do starts where the next to-do of the day starts.
  resetNextTodoStartForTesting();
  TimeRange todo;
  nextTodoStart(ANN, &todo, kYear, kMarch, 9);
  resetNextTodoStartForTesting();
  // Set beforehand to show that making the to-do clears it.
  state_->todoFlag = 1;
  setItemUnderEdit(state_.get(), nullptr, EDIT_TODO, &defaults);
  EXPECT_EQ(state_->item->type, ITEM_TODO);
  EXPECT_EQ(state_->item->priority, 0);
  EXPECT_EQ(state_->todoFlag, 0);
  EXPECT_EQ(state_->item->start.seconds, todo.start.seconds);
}

// The working copy takes the edits, while the stored copy must stay as it was for the comparison.
// All three are separate from the caller's item, which may be freed or changed without harm to the
// state.
TEST_F(ViewEditStateTest, AnExistingItemIsCopiedThreeTimes) {
  std::unique_ptr<Event> stored = meeting("Plan", at(2, 9), at(2, 10), ANN, {ANN, BOB});
  setItemUnderEdit(state_.get(), stored.get(), EDIT_EVENT, nullptr);
  EXPECT_EQ(state_->newItem, 0);
  for (const Event* copy : {state_->item.get(), state_->asCreated.get(), state_->stored.get()}) {
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, stored.get());
    EXPECT_EQ(copy->title, "Plan");
  }
  EXPECT_TRUE(itemUnchanged(state_.get()));
  setEditTitle(state_.get(), "Plan B");
  EXPECT_EQ(state_->item->title, "Plan B");
  // The title is kept in two places, and setEditTitle has to change both.
  EXPECT_EQ(state_->title, "Plan B");
  EXPECT_FALSE(itemUnchanged(state_.get()));
  EXPECT_EQ(state_->stored->title, "Plan");
}

// Alarms are the one part that itemsDiffer ignores and itemsOrAlarmsDiffer counts. A caller that
// must not lose an alarm change needs the second function.
TEST_F(ViewEditStateTest, ItemsDifferInEachPartTheEditorChanges) {
  struct Case {
    std::string what;
    std::function<void(Event*)> change;
    bool differs, orAlarms;
  };
  const Case cases[] = {
      {"nothing", [](Event*) {}, false, false},
      {"title", [](Event* e) { e->title = "x"; }, true, true},
      {"reply", [](Event* e) { setbit(&e->declined, ANN); }, true, true},
      {"series end", [](Event* e) { e->seriesEnd = at(20); }, true, true},
      {"repeat", [](Event* e) { e->repeat.type = REPEAT_DAILY; }, true, true},
      {"note", [](Event* e) { popupadd(e, "n", ANN); }, true, true},
      {"alarm", [](Event* e) { e->alarms.emplace_back(); }, false, true},
  };
  std::unique_ptr<Event> a = meeting("Plan", at(2, 9), at(2, 10), ANN, {ANN, BOB});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh duplicate for each case, so that one change does not show in the next.
    std::unique_ptr<Event> b = evdup(a.get());
    c.change(b.get());
    EXPECT_EQ(itemsDiffer(a.get(), b.get(), ANN), c.differs);
    EXPECT_EQ(itemsOrAlarmsDiffer(a.get(), b.get(), ANN), c.orAlarms);
  }
}

// Lateness is measured from the deadline to the start of the to-do. The limit is 18 x 3600 = 64800
// seconds and is still allowed itself.
TEST_F(ViewEditStateTest, EditStateFlagsOfAStoredTodoNearItsDeadline) {
  SetLoginUser(ANN);
  struct Case {
    std::int32_t afterDeadline;
    std::uint8_t allowed;
  };
  // 18 hours after the deadline is not late; a second more is.
  const Case cases[] = {{64800, 1}, {64801, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterDeadline);
    std::unique_ptr<Event> todo = record(ITEM_TODO, "Report", at(4, 6), at(4, 12), ANN, {ANN});
    todo->changers = setOf({ANN});
    setItemUnderEdit(state_.get(), todo.get(), EDIT_TODO, nullptr);
    // The changed title makes the item differ from its stored version; the case is about lateness,
    // not about an edit without changes.
    state_->item->title = "Report 2";
    state_->item->deadline = state_->item->start.seconds - c.afterDeadline;
    EditStateFlags flags{};
    computeEditState(state_.get(), &flags);
    EXPECT_TRUE(flags[EDIT_FLAG_MAY_MODIFY]);
    EXPECT_FALSE(flags[EDIT_FLAG_SAME_AS_STORED]);
    EXPECT_TRUE(flags[EDIT_FLAG_USER_INVITED]);
    EXPECT_EQ(state_->applyAllowed, c.allowed);
    EXPECT_EQ(state_->addAllowed, c.allowed);
    EXPECT_EQ(state_->noChanges, 0);
  }
}

TEST_F(ViewEditStateTest, AnEventOfNoLengthIsNeverAddAllowed) {
  SetLoginUser(ANN);
  TimeRange times{{at(2, 9), 0, 0}, {at(2, 10), 0, 0}};
  setItemUnderEdit(state_.get(), nullptr, EDIT_EVENT, &times);
  state_->item->title = "Plan";
  EditStateFlags flags{};
  computeEditState(state_.get(), &flags);
  EXPECT_TRUE(flags[EDIT_FLAG_COMPLETE]);
  EXPECT_EQ(state_->addAllowed, 1);
  // Only the length changes here, so the refusal that follows comes from the missing duration and
  // not from an incomplete item.
  state_->item->end = state_->item->start;
  computeEditState(state_.get(), &flags);
  EXPECT_EQ(state_->addAllowed, 0);
  EXPECT_EQ(state_->applyAllowed, 0);
}

// Carl may change the meeting but is not invited, and bob is invited but may not change it, so no
// one invited can. Ann is neither, and both ways of saving are closed to her.
TEST_F(ViewEditStateTest, NobodyInvitedCanChangeNeedsTheUserInvited) {
  SetLoginUser(ANN);
  std::unique_ptr<Event> item = meeting("Talk", at(2, 9), at(2, 10), CARL, {BOB});
  item->changers = setOf({CARL});
  setItemUnderEdit(state_.get(), item.get(), EDIT_EVENT, nullptr);
  state_->item->title = "Talk 2";
  EditStateFlags flags{};
  computeEditState(state_.get(), &flags);
  EXPECT_TRUE(flags[EDIT_FLAG_NOBODY_CAN_CHANGE]);
  EXPECT_FALSE(flags[EDIT_FLAG_USER_INVITED]);
  EXPECT_EQ(state_->addAllowed, 0);
  EXPECT_EQ(state_->applyAllowed, 0);
}

// The index counts the shown notes from 0, so with one shown note 1 is already out of range and
// yields no name. Opening a note for the first time sends the whole item to the server to record
// the seen mark; the stored result comes back through the last argument.
TEST_F(ViewEditStateTest, OpeningANoteMarksItSeenAndStoresTheItem) {
  SetLoginUser(ANN);
  std::unique_ptr<Event> item = meeting("Plan", at(2, 9), at(2, 10), ANN, {ANN, BOB});
  popupadd(item.get(), "/db/popupnotes/1/2.a00001", BOB);
  item->popups[0].recipients = setOf({ANN, BOB});
  item->popups[0].shown = 1;
  setItemUnderEdit(state_.get(), item.get(), EDIT_EVENT, nullptr);

  std::unique_ptr<Event> stored;
  EXPECT_FALSE(openItemPopupNote(state_.get(), 1, &stored));  // beyond the shown notes
  const std::optional<std::string> name = openItemPopupNote(state_.get(), 0, &stored);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "/db/popupnotes/1/2.a00001");
  ASSERT_EQ(modified_.size(), 1U);
  EXPECT_EQ(modified_[0].user, ANN);
  ASSERT_TRUE(stored);
  EXPECT_EQ(testbit(&stored->popups[0].seen, ANN), 1);
  EXPECT_EQ(needsEventRedisplay(), 1);

  // Seen already: nothing more to store.
  stored.reset();
  // The name still comes back, but stored stays empty, so a caller must not take an empty result
  // for a failure.
  EXPECT_TRUE(openItemPopupNote(state_.get(), 0, &stored));
  EXPECT_EQ(modified_.size(), 1U);
  EXPECT_FALSE(stored);
}

// Read-only: a note still opens, but nothing is stored, and none is made.
TEST_F(ViewEditStateTest, ReadOnlyModeStoresNoSeenMarkAndMakesNoNote) {
  SetLoginUser(ANN);
  std::unique_ptr<Event> item = meeting("Plan", at(2, 9), at(2, 10), ANN, {ANN, BOB});
  popupadd(item.get(), "/db/popupnotes/1/2.a00001", BOB);
  item->popups[0].recipients = setOf({ANN, BOB});
  item->popups[0].shown = 1;
  setItemUnderEdit(state_.get(), item.get(), EDIT_EVENT, nullptr);
  // The options are writable arrays because parseWebOptions takes a char**, which string literals
  // cannot fill.
  char program[] = "webtalyd";
  char readOnly[] = "-ro";
  char* argv[] = {program, readOnly};
  parseWebOptions(2, argv);
  std::unique_ptr<Event> stored;
  const std::optional<std::string> opened = openItemPopupNote(state_.get(), 0, &stored);
  // An index of -1 asks for a new note, which read-only mode refuses.
  const std::optional<std::string> made = openItemPopupNote(state_.get(), -1, &stored);
  // The options apply to the whole process, so they are reset before the checks and do not reach
  // later tests.
  resetWebOptions();
  EXPECT_EQ(opened, "/db/popupnotes/1/2.a00001");
  EXPECT_FALSE(made);
  EXPECT_TRUE(modified_.empty());
  EXPECT_FALSE(stored);
  EXPECT_EQ(state_->item->popupCount(), 1);
  EXPECT_EQ(needsEventRedisplay(), 0);
}

// The seen mark's store refused, or never answered: the note opens all the
// same, the caller learns which, and the item under edit keeps it unseen.
TEST_F(ViewEditStateTest, ANoteWhoseSeenMarkWasNotStoredStillOpens) {
  struct Case {
    const char* name;
    int answer;
    SeenMark mark;
  } const cases[] = {
      {"stored", 0, SeenMark::kKept},
      {"refused", -1, SeenMark::kNotStored},
      {"never answered", kChangeUnanswered, SeenMark::kNotKnown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLoginUser(ANN);
    std::unique_ptr<Event> item = meeting("Plan", at(2, 9), at(2, 10), ANN, {ANN, BOB});
    popupadd(item.get(), "/db/popupnotes/1/2.a00001", BOB);
    item->popups[0].recipients = setOf({ANN, BOB});
    item->popups[0].shown = 1;
    setItemUnderEdit(state_.get(), item.get(), EDIT_EVENT, nullptr);
    // The store is attempted in all three cases; only the answer to it differs. The seen bit, the
    // returned item and the redisplay request follow together, and just when the answer is 0.
    modifyResult_ = c.answer;
    modified_.clear();
    // The stored case asks for a redisplay, which would otherwise still be set in the next one.
    state_->redisplay = 0;
    std::unique_ptr<Event> stored;
    SeenMark mark = SeenMark::kNotKnown;
    EXPECT_EQ(openItemPopupNote(state_.get(), 0, &stored, &mark), "/db/popupnotes/1/2.a00001");
    EXPECT_EQ(mark, c.mark);
    EXPECT_EQ(modified_.size(), 1U);
    const bool kept = c.mark == SeenMark::kKept;
    EXPECT_EQ(stored != nullptr, kept);
    EXPECT_EQ(testbit(&state_->item->popups[0].seen, ANN) != 0, kept);
    EXPECT_EQ(needsEventRedisplay() != 0, kept);
  }
}

// Bob's calendar is the one being shown, but ann is logged in. Showing a calendar does not give
// the right to store its owner's permissions.
TEST_F(ViewEditStateTest, PermissionsAreStoredOnlyForTheUserHimself) {
  SetLoginUser(ANN);
  state_->currentUser = BOB;
  state_->permissionRecord = evnew();
  EXPECT_EQ(savePermissionRecord(state_.get(), BOB), EDIT_NO_PERMISSION);
}

// The record under edit goes in only as the current user's own, and a store
// the server refused is reported, with the table keeping what is stored.
TEST_F(ViewEditStateTest, APermissionRecordIsStoredOnlyAsHisOwnAndOnlyWhenTheServerTookIt) {
  struct Case {
    const char* name;
    std::int32_t user;  // whose record it is stored as
    int serverAnswer;
    std::uint32_t result;
    std::size_t writes;
    bool bobReadsAfter;  // what ann's record in the table says
  };
  const Case cases[] = {
      {"her own record", ANN, 0, 0, 1, true},
      {"the server refuses it", ANN, -1, EDIT_STORE_FAILED, 1, false},
      {"as bob's record", BOB, 0, EDIT_NO_PERMISSION, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLoginUser(ANN);
    state_->currentUser = ANN;
    // The table is emptied and given ann's record without readers, so a reader found there
    // afterwards can only come from the save under test.
    FreeDats(main_);
    std::unique_ptr<Event> stored = evnew();
    stored->owner = ANN;
    stored->database = "main";
    AddToDat(main_, stored.get());
    loadPermissionRecord(state_.get());
    // Changes the copy under edit, not the table. Bob becomes a reader there only if the server
    // takes the record.
    setbit(&state_->permissionRecord->readers, BOB);
    // Cleared after the preparation, so that just the writes of the save are counted. A refused
    // save counts as one write; a save under bob's name is stopped before it is sent.
    datWrites_.clear();
    datWriteResult_ = c.serverAnswer;
    EXPECT_EQ(savePermissionRecord(state_.get(), c.user), c.result);
    EXPECT_EQ(datWrites_.size(), c.writes);
    const std::unique_ptr<Event> ann = GetUserDatCopy(ANN);
    ASSERT_TRUE(ann);
    EXPECT_EQ(testbit(&ann->readers, BOB) != 0, c.bobReadsAfter);
    EXPECT_FALSE(GetUserDatCopy(BOB));
  }
  FreeDats(main_);
}

// The attributes go to the server as its attributes file or as the user's
// userinfo entry; one it was sent and never answered is told apart from a
// refusal: whether it was stored is not known.
TEST_F(ViewEditStateTest, UserAttributesSentAndNeverAnsweredAreNotKnown) {
  struct Case {
    const char* name;
    int where;
    int serverAnswer;
    int result;
  };
  // A where of 0 writes the attributes file, 1 the userinfo entry. The server's answer is passed
  // on unchanged either way, so the caller can tell -1 from kChangeUnanswered.
  const Case cases[] = {
      {"file, stored", 0, 0, 0},
      {"file, refused", 0, -1, -1},
      {"file, never answered", 0, kChangeUnanswered, kChangeUnanswered},
      {"entry, stored", 1, 0, 0},
      {"entry, refused", 1, -1, -1},
      {"entry, never answered", 1, kChangeUnanswered, kChangeUnanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filesWritten_.clear();
    passwdKeys_.clear();
    // Both routes get the same answer. Which one was used shows in the recorded names, where the
    // other list has to stay empty.
    fileWriteResult_ = c.serverAnswer;
    passwdResult_ = c.serverAnswer;
    state_->attributesText = "fire warden";
    EXPECT_EQ(saveUserAttributes(state_.get(), false, c.where), c.result);
    EXPECT_EQ(filesWritten_,
              c.where == 0 ? std::vector<std::string>{"attributes"} : std::vector<std::string>{});
    EXPECT_EQ(passwdKeys_,
              c.where == 0 ? std::vector<std::string>{} : std::vector<std::string>{"attributes"});
  }
}

// The six fields are year, month, day, hour, minute and second, with month and day counted from 0:
// day 20 is written back as 21 March.
TEST_F(ViewEditStateTest, TimeFieldsOfAnItem) {
  setNow(at(3, 10, 20));
  setViewDate(state_.get(), ANN, kYear, kMarch, 9, nullptr);
  std::unique_ptr<Event> item = meeting("Plan", at(2, 9, 30), at(2, 10, 45));
  int fields[6];
  itemStartFields(item.get(), fields);
  EXPECT_EQ((std::vector<int>(fields, fields + 6)), (std::vector<int>{kYear, kMarch, 2, 9, 30, 0}));
  itemEndFields(item.get(), fields);
  EXPECT_EQ((std::vector<int>(fields, fields + 6)), (std::vector<int>{kYear, kMarch, 2, 10, 45, 0}));
  // An item of no length shows the shown date at the default times.
  item->end = item->start;
  itemStartFields(item.get(), fields);
  EXPECT_EQ((std::vector<int>(fields, fields + 6)), (std::vector<int>{kYear, kMarch, 9, 10, 0, 0}));
  itemEndFields(item.get(), fields);
  EXPECT_EQ(fields[3], 11);
  const int set[6] = {kYear, kMarch, 20, 14, 5, 0};
  setItemEndFields(item.get(), set);
  EXPECT_EQ(text(item->end.seconds), "2026-03-21 14:05:00");
  setItemStartFields(item.get(), set);
  EXPECT_EQ(item->start.seconds, item->end.seconds);
}

// A user without the right to change a meeting may still store her own reply. After the store the
// new version becomes the stored one and the version before it is kept in previousStored, so the
// declined bit is set in the first and clear in the second.
TEST_F(ViewEditStateTest, PersonalDataIsStoredOnlyWhenNothingElseChanged) {
  SetLoginUser(ANN);
  std::unique_ptr<Event> item = meeting("Plan", at(2, 9), at(2, 10), BOB, {ANN, BOB});
  item->changers = setOf({BOB});
  setItemCopies(state_.get(), item.get());
  // setItemCopies leaves out the copy as created, which setItemUnderEdit would have made.
  EXPECT_FALSE(state_->asCreated);
  state_->mode = EDIT_EVENT;
  std::uint32_t flags = 0;
  // ann may not change bob's meeting: her reply is stored without the checks.
  setbit(&state_->item->declined, ANN);
  saveItemPersonalDataAndCopy(state_.get(), false, &flags);
  EXPECT_EQ(flags, EDIT_STORED);
  ASSERT_EQ(modified_.size(), 1U);
  EXPECT_EQ(testbit(&state_->stored->declined, ANN), 1);
  EXPECT_EQ(state_->redisplay, REDISPLAY_PERSONAL | REDISPLAY_EVENTS);
  ASSERT_TRUE(state_->previousStored);
  EXPECT_EQ(testbit(&state_->previousStored->declined, ANN), 0);
  // A failed store says so and keeps the stored version.
  modifyResult_ = -1;
  flags = 0;
  saveItemPersonalDataAndCopy(state_.get(), true, &flags);
  EXPECT_EQ(flags, EDIT_STORE_FAILED);
  EXPECT_EQ(testbit(&state_->stored->declined, ANN), 1);
}

// A user who may not change an item stores nothing but his own part of it,
// even forced or in the existing-item mode.
TEST_F(ViewEditStateTest, PersonalDataOfAnItemTheUserMayNotChangeHoldsNothingElse) {
  struct Case {
    const char* name;
    std::int32_t mode;
    bool force;
    bool titleChanged;
    bool namesHerWriter;  // the form, not the stored item, makes her a changer
    std::uint32_t flags;
  };
  // The right to change is judged by the stored item. Adding herself to the changers of the
  // working copy therefore gains ann nothing, and neither force nor the mode gets round it. A
  // refused save sends nothing, not even the reply made along with the new title.
  const Case cases[] = {
      {"her reply", EDIT_EVENT, false, false, false, EDIT_STORED},
      {"a new title, forced", EDIT_EVENT, true, true, false, EDIT_NO_PERMISSION},
      {"a new title, existing-item mode", EDIT_EXISTING, false, true, false, EDIT_NO_PERMISSION},
      {"a new title as a writer she named", EDIT_EXISTING, false, true, true, EDIT_NO_PERMISSION},
      {"a new title as a writer she named, forced", EDIT_EVENT, true, true, true,
       EDIT_NO_PERMISSION},
  };
  SetLoginUser(ANN);
  std::unique_ptr<Event> item = meeting("Plan", at(2, 9), at(2, 10), BOB, {ANN, BOB});
  item->changers = setOf({BOB});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modified_.clear();
    // Taken afresh from the same meeting in each case, so an earlier title or writer does not
    // carry over.
    setItemCopies(state_.get(), item.get());
    state_->mode = c.mode;
    setbit(&state_->item->declined, ANN);
    if (c.titleChanged) state_->item->title = "Ann's plan";
    if (c.namesHerWriter) setbit(&state_->item->changers, ANN);
    std::uint32_t flags = 0;
    saveItemPersonalData(state_.get(), c.force, &flags);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(modified_.size(), c.flags == EDIT_STORED ? 1U : 0U);
  }
}

TEST_F(ViewEditStateTest, SwitchCalendarStoresOnlyInAnExistingItemMode) {
  SetLoginUser(ANN);
  std::unique_ptr<Event> item = meeting("Plan", at(2, 9), at(2, 10));
  setItemCopies(state_.get(), item.get());
  std::uint32_t flags = 0;
  state_->mode = EDIT_EVENT;
  // Command 3 stores the item under edit, which EDIT_EVENT does not permit. The flags say so and
  // nothing is sent.
  switchCalendar(state_.get(), false, 3, nullptr, -1, &flags);
  EXPECT_EQ(flags, EDIT_WRONG_MODE);
  EXPECT_TRUE(modified_.empty());
  flags = 0;
  state_->mode = EDIT_EXISTING_TOO;
  switchCalendar(state_.get(), false, 3, nullptr, -1, &flags);
  EXPECT_EQ(flags, EDIT_STORED);
  EXPECT_EQ(modified_.size(), 1U);
  // Bob's meeting stays his, whoever the form names as its writers.
  std::unique_ptr<Event> bobsMeeting = meeting("Review", at(2, 9), at(2, 10), BOB, {ANN, BOB});
  bobsMeeting->changers = setOf({BOB});
  setItemCopies(state_.get(), bobsMeeting.get());
  state_->mode = EDIT_EXISTING_TOO;
  state_->item->title = "Ann's review";
  setbit(&state_->item->changers, ANN);
  flags = 0;
  switchCalendar(state_.get(), false, 3, nullptr, -1, &flags);
  // The refusal is silent here: no flag is set, and the count of 1 is still the store from before.
  EXPECT_EQ(flags, 0U);
  EXPECT_EQ(modified_.size(), 1U);
  // A negative user changes nothing.
  flags = 0;
  switchCalendar(state_.get(), false, 21, main_, -1, &flags);
  EXPECT_EQ(flags, 0U);
  // Without this record the switch would be refused, since command 21 needs ann among bob's
  // readers.
  std::unique_ptr<Event> bobs = evnew();  // ann may read bob's calendar
  bobs->owner = BOB;
  bobs->readers = setOf({ANN});
  AddToDat(main_, bobs.get());
  switchCalendar(state_.get(), false, 21, main_, BOB, &flags);
  EXPECT_EQ(flags, EDIT_CALENDAR_SWITCHED);
  EXPECT_EQ(state_->currentUser, BOB);
  EXPECT_EQ(GetBrowsedUser(), BOB);
}

// Switching to another user's calendar needs the right the session would
// need for it: agent to act for him, reader to browse it.
TEST_F(ViewEditStateTest, SwitchingCalendarsNeedsTheRightToActForOrReadTheUser) {
  struct Case {
    const char* name;
    int command;
    bool granted;
  };
  const Case cases[] = {
      {"act for bob as his agent", 20, true},
      {"act for bob, no agent", 20, false},
      {"browse bob as his reader", 21, true},
      {"browse bob, no reader", 21, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A granted switch changes the identity of the session, so each case has to begin as ann
    // alone.
    ResetSessionIdentityForTesting();
    SetLoginUser(ANN);
    state_->currentUser = ANN;
    FreeDats(main_);
    std::unique_ptr<Event> bobs = evnew();
    bobs->owner = BOB;
    // The conditional picks one of two sets of the same type and the assignment goes into that set
    // itself, so just one right is granted.
    if (c.granted) (c.command == 20 ? bobs->accepted : bobs->readers) = setOf({ANN});
    AddToDat(main_, bobs.get());
    std::uint32_t flags = 0;
    switchCalendar(state_.get(), false, c.command, main_, BOB, &flags);
    EXPECT_EQ(flags, c.granted ? EDIT_CALENDAR_SWITCHED : EDIT_NO_PERMISSION);
    EXPECT_EQ(state_->currentUser, c.granted ? BOB : ANN);
    // Acting for bob changes the effective user and leaves the browsed one at -1, which means
    // none. Browsing him does the opposite. A refusal leaves both as they were.
    EXPECT_EQ(GetEffectiveUser(), c.granted && c.command == 20 ? BOB : ANN);
    EXPECT_EQ(GetBrowsedUser(), c.granted && c.command == 21 ? BOB : -1);
  }
  FreeDats(main_);
}

// The two users part ways only under a proxy: ann, who logged in, owns the item, while the user
// she acts for is the one invited.
TEST_F(ViewEditStateTest, APersonalItemIsTheLoginUsersWithTheEffectiveUserInvited) {
  SetLoginUser(ANN);
  SetProxyUser(BOB);
  std::unique_ptr<Event> item = newPersonalItem();
  EXPECT_EQ(item->owner, ANN);
  EXPECT_EQ(membersOf(item->invitees), std::vector<int>{GetEffectiveUser()});
  EXPECT_EQ(item->database, "main");
}

TEST_F(ViewEditStateTest, DayAndWeekFetchesAskForTheirRanges) {
  struct Case {
    const char* name;
    int shownDay;  // 0-based day of March
    bool week;
    const char* from;
    const char* to;
  };
  // The week starts four days before the shown date and lasts seven days, with the end exclusive.
  // For 2 March that is 26 February to 5 March, so the start has to be carried back over the
  // month's end.
  const Case cases[] = {
      {"a day", 9, false, "2026-03-10 00:00:00", "2026-03-11 00:00:00"},
      {"a week four days back", 9, true, "2026-03-06 00:00:00", "2026-03-13 00:00:00"},
      {"a week reaching into February", 1, true, "2026-02-26 00:00:00", "2026-03-05 00:00:00"},
      {"a week reaching into April", 30, true, "2026-03-27 00:00:00", "2026-04-03 00:00:00"},
  };
  serve(meeting("standup", at(9, 10), at(9, 11)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetches_.clear();
    setViewDate(state_.get(), ANN, kYear, kMarch, c.shownDay, nullptr);
    const int got = c.week ? fetchWeekItems(state_.get())
                           : fetchDayItems(state_.get(), kYear, kMarch, c.shownDay, nullptr);
    ASSERT_EQ(got, 0);
    ASSERT_EQ(fetches_.size(), 1u);
    EXPECT_EQ(fetches_[0].users, std::vector<int>{ANN});
    EXPECT_EQ(text(fetches_[0].span.start.seconds), c.from);
    EXPECT_EQ(text(fetches_[0].span.end.seconds), c.to);
    ASSERT_NE(currentViewCache(), nullptr);
    // The meeting is on 10 March, outside two of the weeks asked for, and is still counted. The
    // count shows that the reply reached the cache, not that the range was applied to it.
    EXPECT_EQ(currentViewCache()->meetings.count, 1);
  }
}

TEST_F(ViewEditStateTest, AFailedFetchIsReportedNotAnEmptyView) {
  setViewDate(state_.get(), ANN, kYear, kMarch, 9, nullptr);
  // Two failures are needed, because the fill asks once more after the first.
  script({RemoteStatus::kFailed, RemoteStatus::kFailed});
  EXPECT_EQ(fetchWeekItems(state_.get()), -1);
  EXPECT_EQ(currentViewCache(), nullptr);
  script({RemoteStatus::kFailed, RemoteStatus::kFailed});
  EXPECT_EQ(fetchDayItems(state_.get(), kYear, kMarch, 9, nullptr), -1);
  EXPECT_EQ(currentViewCache(), nullptr);
}

TEST_F(ViewEditStateTest, TheBusyDaysOfADayComeOnlyFromAServerThatHasThem) {
  struct Case {
    const char* name;
    int minor;      // peer protocol 1.minor
    bool answered;  // the server answers the busy-day request
    int result;
    bool map;
  };
  // Protocol 1.1 does not have the request, so leaving it out is a success with result 0 and no
  // map. On 1.2 a missing answer is an error. A caller therefore has to look at the map as well as
  // at the result.
  const Case cases[] = {
      {"protocol 1.2", 2, true, 0, true},
      {"protocol 1.2, no answer", 2, false, -1, false},
      {"protocol 1.1: never asked", 1, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_->peerMajor = 1;
    main_->peerMinor = static_cast<std::uint8_t>(c.minor);
    busyDays_.reset();
    if (c.answered) busyDays_ = BusyDayMap{static_cast<std::uint32_t>(at(9)), {BUSY_DAY_WAITING}};
    // Passing in a filled pointer shows that it is cleared even where the request is not made, so
    // old busy days cannot pass for new ones.
    auto map = std::make_unique<BusyDayMap>();  // a stale map never survives
    EXPECT_EQ(fetchDayItems(state_.get(), kYear, kMarch, 9, &map), c.result);
    ASSERT_EQ(map != nullptr, c.map);
    if (c.map) {
      ASSERT_EQ(map->days.size(), 1u);
      EXPECT_EQ(map->days[0], BUSY_DAY_WAITING);
    }
  }
}

}  // namespace
}  // namespace tallro::webagent
