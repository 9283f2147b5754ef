#include "webagent/core/user_picker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/groups.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {
namespace {

// The members of a list's first node.
std::vector<int> membersOf(const DomainUserSet* list) {
  std::vector<int> out;
  if (list == nullptr) return out;
  for (int user = 0; user < nbits(&list->set); ++user)
    if (testbit(&list->set, user)) out.push_back(user);
  return out;
}

// The main database "main" with ann (0), bob (1) and carl (2), and the
// groups All and "team" (bob and carl).
class UserPickerTest : public tallro::testing::ViewItemsTest {
 protected:
  UserPickerTest() {
    GrowGroupArray(&main_->groups);
    AddGroupTableCount(main_->groups.get(), 2);
    GroupEntry& all = main_->groups->entries[0];
    all.name = "All";
    all.members = GetAllUsersDomainSet();
    GroupEntry& team = main_->groups->entries[1];
    team.name = "team";
    team.members = NewDomainUserSet();
    setbit(&team.members->set, BOB);
    setbit(&team.members->set, CARL);
  }
};

// A new picker shows the group "All" with all users of the main database
// and no rows; every row access out of range gives the default.
TEST_F(UserPickerTest, NewPicker) {
  std::unique_ptr<UserPicker> picker = newUserPicker(nullptr, nullptr, nullptr);
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->groupName, "All");
  EXPECT_EQ(picker->filterLabel, "All");
  EXPECT_EQ(membersOf(picker->groupMembers.get()), (std::vector<int>{ANN, BOB, CARL}));
  EXPECT_EQ(picker->database, main_);
  EXPECT_EQ(picker->rowCount, 0);
  EXPECT_EQ(picker->currentUser, -1);
  EXPECT_EQ(picker->typedLength, -1);
  for (std::int32_t index : {-1, 0, 5}) {
    EXPECT_EQ(rowLabel(*picker, index), "");
    EXPECT_EQ(rowStatusLetter(*picker, index), ' ');
    EXPECT_EQ(rowFlags(*picker, index), 0u);
    EXPECT_EQ(rowUser(*picker, index), -1);
    EXPECT_EQ(rowDatabase(*picker, index), main_);
  }
  freeUserPicker(std::move(picker));
}

// Every session gets one, freed with it.
TEST_F(UserPickerTest, SessionOwnsOne) {
  std::unique_ptr<WebSession> session = newWebSession();
  ASSERT_NE(session->picker, nullptr);
  EXPECT_EQ(session->picker->owner, session.get());
  freeWebSession(std::move(session));
}

// A known group is copied; an unknown one falls back to "All". Either way
// the owner hears of the change.
TEST_F(UserPickerTest, ChooseGroup) {
  int changes = 0;
  std::unique_ptr<UserPicker> picker =
      newUserPicker(nullptr, [&](void*, Event*, std::int32_t, std::int32_t, int, int, int) {
        ++changes;
      }, nullptr);
  chooseGroup(*picker, "team");
  EXPECT_EQ(picker->groupName, "team");
  EXPECT_EQ(membersOf(picker->groupMembers.get()), (std::vector<int>{BOB, CARL}));
  EXPECT_EQ(membersOf(picker->shownUsers.get()), (std::vector<int>{BOB, CARL}));
  chooseGroup(*picker, "nosuchgroup");
  EXPECT_EQ(picker->groupName, "All");
  EXPECT_EQ(membersOf(picker->groupMembers.get()), (std::vector<int>{ANN, BOB, CARL}));
  EXPECT_EQ(changes, 2);
}

// In a single-choice kind choosing a second user unchooses the first; a
// fixed user stays as he is; a user the status filter handed in cannot be
// toggled at all.
TEST_F(UserPickerTest, SingleChoiceToggling) {
  std::unique_ptr<Event> item = meeting("pick one", at(9, 9), at(9, 10), ANN, {});
  std::unique_ptr<UserPicker> picker = newUserPicker(nullptr, nullptr, nullptr);
  picker->item = item.get();
  picker->itemKind = PICKER_SINGLE_FIRST;
  std::uint32_t flags = 0;
  toggleUser(*picker, BOB, nullptr, &flags);
  EXPECT_EQ(flags, static_cast<std::uint32_t>(PICKER_TOGGLED));
  EXPECT_TRUE(testbit(&item->invitees, BOB));
  // The rows as a rebuild shows them: bob chosen.
  picker->rows.resize(PICKER_ROW_STEP);
  picker->rowCount = 3;
  for (int user : {ANN, BOB, CARL}) picker->rows[user].user = user;
  picker->rows[BOB].flags = ROW_CHOSEN;
  toggleUser(*picker, CARL, nullptr, &flags);
  EXPECT_FALSE(testbit(&item->invitees, BOB));
  EXPECT_TRUE(testbit(&item->invitees, CARL));
  EXPECT_EQ(picker->rows[BOB].flags & ROW_CHOSEN, 0u);

  std::unique_ptr<DomainUserSet> fixedUsers = NewDomainUserSet();
  setbit(&fixedUsers->set, CARL);
  setFixedUsers(*picker, fixedUsers.get());
  picker->itemKind = PICKER_EVENT;
  toggleUser(*picker, CARL, nullptr, nullptr);
  EXPECT_TRUE(testbit(&item->invitees, CARL));

  UserSet unschedulable;
  setbit(&unschedulable, ANN);
  setFilterSet(main_, *picker, unschedulable);
  flags = 0;
  toggleUser(*picker, ANN, nullptr, &flags);
  EXPECT_FALSE(testbit(&item->invitees, ANN));
  EXPECT_EQ(flags, 0u);
}

// A type-ahead text that only grows searches again; deleting a character
// does not; the first list is searched before the second, the alternative
// name in place of the name where one is given.
TEST_F(UserPickerTest, TypeAhead) {
  std::unique_ptr<UserPicker> picker = newUserPicker(nullptr, nullptr, nullptr);
  const std::vector<std::string> names = {"Ann Archer", "Bob Baker", "Carl Cole"};
  const std::vector<std::string> alt = {"", "Robert", ""};
  const std::vector<std::string> rooms = {"Board room", "Cellar"};
  std::int32_t index = -1;
  std::uint32_t flags = 0;
  typeAheadFind(*picker, "c", names, alt, rooms, {}, &index, &flags);
  EXPECT_EQ(index, 0);  // "Ann Archer"
  EXPECT_EQ(flags, static_cast<std::uint32_t>(PICKER_FOUND_IN_FIRST));
  typeAheadFind(*picker, "CO", names, alt, rooms, {}, &index, &flags);
  EXPECT_EQ(index, 2);
  index = -1;
  typeAheadFind(*picker, "C", names, alt, rooms, {}, &index, &flags);
  EXPECT_EQ(index, -1) << "a shorter text does not search";
  flags = 0;
  typeAheadFind(*picker, "cel", names, alt, rooms, {}, &index, &flags);
  EXPECT_EQ(index, 1) << "found in the second list";
  EXPECT_EQ(flags, 0u);
  typeAheadFind(*picker, "bake", names, alt, rooms, {}, &index, &flags);
  EXPECT_EQ(index, 1) << "still the second list's: the alternative name hides Bob Baker";
  EXPECT_EQ(flags, 0u);
}

// Members are dealt into two columns alternately.
TEST_F(UserPickerTest, SplitIntoColumns) {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  for (int user : {1, 4, 5, 9, 12}) setbit(&list->set, user);
  std::vector<std::int32_t> left, right;
  splitIntoColumns(list.get(), &left, &right);
  EXPECT_EQ(left, (std::vector<std::int32_t>{1, 5, 12}));
  EXPECT_EQ(right, (std::vector<std::int32_t>{4, 9}));
}

// The rows of the shown users: one per member, with the chosen, owner and
// current-user flags.
TEST_F(UserPickerTest, RowsOfTheShownUsers) {
  std::unique_ptr<Event> item = meeting("rows", at(9, 9), at(9, 10), ANN, {BOB});
  std::unique_ptr<UserPicker> picker = newUserPicker(nullptr, nullptr, nullptr);
  picker->item = item.get();
  picker->shownUsers = GetAllUsersDomainSet();
  std::int32_t total = 3;
  std::vector<std::string> seen;
  const std::int32_t rows = forEachShownUser(
      *picker, 0, picker->shownUsers.get(),
      [&](void*, std::int32_t, std::int32_t n, std::int32_t user, dbdom* database, bool owns,
          bool current, bool chosen, bool, bool, bool) {
        EXPECT_EQ(database, main_);
        seen.push_back(std::to_string(n) + ":" + std::to_string(user) + (owns ? "o" : "") +
                       (current ? "c" : "") + (chosen ? "w" : ""));
      },
      -1, CARL, &total);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:0o", "1:1w", "2:2c"}));
  EXPECT_EQ(rowStatus(main_, item.get(), BOB), ' ');
  setbit(&item->accepted, BOB);
  EXPECT_EQ(rowStatus(main_, item.get(), BOB), 'Y');
  setbit(&item->declined, BOB);
  EXPECT_EQ(rowStatus(main_, item.get(), BOB), 'M');
  EXPECT_EQ(rowStatus(main_, item.get(), CARL), ' ');
}

}  // namespace
}  // namespace tallro::webagent
