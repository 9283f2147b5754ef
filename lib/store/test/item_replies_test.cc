// Invitees' answers in the reply sets.
#include "store/item_replies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::membersOf;
using testing::setOf;

// Membership of one user in Y, N and X.
struct Answer {
  bool y;
  bool n;
  bool x;
};

// Bits are added and nothing is cleared, so an answer comes out exactly as given only on a user
// without earlier bits; the tests call it on new events.
void give(Event* e, int user, Answer a) {
  if (a.y) setbit(&e->accepted, user);
  if (a.n) setbit(&e->declined, user);
  if (a.x) setbit(&e->uninterested, user);
}

// The three sets are read directly, not through getResponseStatus, because that folds states
// together: kY and kYX both report 1 there.
Answer answerOf(const Event* e, int user) {
  return {testbit(&e->accepted, user) != 0, testbit(&e->declined, user) != 0,
          testbit(&e->uninterested, user) != 0};
}

// The fixed three-character form, such as "Y-X" for kYX, stands in for a comparison operator on
// Answer and makes a failed expectation readable.
std::string text(Answer a) {
  return std::string(a.y ? "Y" : "-") + (a.n ? "N" : "-") + (a.x ? "X" : "-");
}

constexpr Answer kNone{false, false, false};
constexpr Answer kY{true, false, false};
constexpr Answer kN{false, true, false};
constexpr Answer kYN{true, true, false};
constexpr Answer kX{false, false, true};
constexpr Answer kYX{true, false, true};
constexpr Answer kNX{false, true, true};
constexpr Answer kYNX{true, true, true};

TEST(ItemRepliesTest, SetResponseStatusFollowsTheCodeTable) {
  struct Case {
    Answer before;
    int code;
    Answer after;
  };
  // Codes 1, 2, 3 and 5 leave exactly Y, N, both or X, whatever was there before. The starting
  // states hold bits that must go: kYX with code 2 has to lose both Y and X and gain N.
  const Case cases[] = {
      {kNone, 1, kY},
      {kN, 1, kY},
      {kYN, 1, kY},
      {kX, 1, kY},
      {kY, 2, kN},
      {kYX, 2, kN},
      {kNone, 3, kYN},
      {kX, 3, kYN},
      {kY, 5, kX},
      {kYN, 5, kX},
      {kYNX, 6, kNone},
      {kX, 6, kNone},
      {kNone, 6, kNone},
      // Codes that set nothing.
      {kY, 0, kY},
      {kN, 4, kN},
      {kYN, 7, kYN},
      {kX, -1, kX},
  };
  const int user = 2;
  const int other = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.before) + " code " + std::to_string(c.code));
    std::unique_ptr<Event> e = evnew();
    give(e.get(), user, c.before);
    // The neighbouring user holds all three bits, so a change that spills over to the next user
    // shows up whichever set it hits.
    give(e.get(), other, kYNX);
    setResponseStatus(e.get(), user, c.code);
    EXPECT_EQ(text(answerOf(e.get(), user)), text(c.after));
    EXPECT_EQ(text(answerOf(e.get(), other)), text(kYNX));
  }
}

TEST(ItemRepliesTest, SetResponseStatusTouchesOnlyItsRecordAndRealUsers) {
  std::unique_ptr<Event> e = evnew();
  // The second record shows that an answer is written to the record passed in and does not follow
  // the nextCopy chain.
  testing::appendCopy(e.get(), evnew());
  setResponseStatus(e.get(), 1, REPLY_ACCEPTED);
  EXPECT_EQ(membersOf(e->accepted), std::vector<int>{1});
  EXPECT_EQ(countbits(&e->nextCopy->accepted), 0);
  setResponseStatus(e.get(), -1, REPLY_DECLINED);
  EXPECT_EQ(countbits(&e->declined), 0);
  setResponseStatus(nullptr, 1, REPLY_ACCEPTED);
  // Withdrawing an answer the user never gave leaves the sets as they were.
  setResponseStatus(e.get(), 40, REPLY_WITHDRAW);
  // A member count of 0 would not tell an untouched set from one changed without gaining a member,
  // so nbits is compared here.
  EXPECT_EQ(nbits(&e->declined), 0);
  EXPECT_EQ(nbits(&e->uninterested), 0);
}

TEST(ItemRepliesTest, GetResponseStatus) {
  struct Case {
    Answer answer;
    int expected;
  };
  // Y and N take precedence over X: kYX reads as 1 and kNX as 2, while 5 is reported for X alone.
  // Y and N together read as 3.
  const Case cases[] = {
      {kNone, 0}, {kY, 1}, {kN, 2}, {kYN, 3}, {kX, 5}, {kYX, 1}, {kNX, 2}, {kYNX, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.answer));
    std::unique_ptr<Event> e = evnew();
    give(e.get(), 4, c.answer);
    give(e.get(), 5, kX);
    EXPECT_EQ(getResponseStatus(e.get(), 4), c.expected);
  }
  EXPECT_EQ(getResponseStatus(nullptr, 4), 0);
  std::unique_ptr<Event> e = evnew();
  EXPECT_EQ(getResponseStatus(e.get(), -1), 0);
}

TEST(ItemRepliesTest, SetResponseListSkipsItemsTheOwnerAnswered) {
  struct Case {
    const char* title;
    std::int32_t owner;
    Answer ownerAnswer;
    bool set;
  };
  const Case cases[] = {
      {"owner silent", 0, kNone, true}, {"owner accepted", 0, kY, false},
      {"owner declined", 0, kN, false}, {"owner dropped out", 0, kX, false},
      {"no owner", -1, kNone, true},
  };
  ItemList list;
  for (const Case& c : cases) {
    std::unique_ptr<Event> e = evnew();
    e->title = c.title;
    e->owner = c.owner;
    // A negative owner is no user and has no bit to set, while owner 0 is an ordinary user.
    if (c.owner >= 0) give(e.get(), c.owner, c.ownerAnswer);
    EXPECT_EQ(ownerHasNotReplied(e.get()), c.set ? 1 : 0);
    // The list takes over the event, so the later checks walk the list in step with the cases,
    // which works because both keep the same order.
    list.append(std::move(e));
  }
  setResponseList(&list, 6, REPLY_UNINTERESTED);
  const Event* e = list.first();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(getResponseStatus(e, 6), c.set ? REPLY_UNINTERESTED : REPLY_NONE);
    e = list.next(e);
  }
  setResponseList(nullptr, 6, REPLY_ACCEPTED);
  EXPECT_EQ(ownerHasNotReplied(nullptr), 0);
}

// Records of "main", "far" and one without a database name; user 2 answered
// on each, users 1 and 3 too.
class ResetRepliesTest : public ::testing::Test {
 protected:
  ResetRepliesTest() {
    main_ = newdbdom("db/database");
    setdbdomname(main_, "main");
    far_ = newdbdom("");
    setdbdomname(far_, "far");
    // No setdbdomname call follows, so this domain has no name to match a record by.
    nameless_ = newdbdom("");
    initdbdoms(main_);
  }

  // The caller owns the first record, and the others hang off it through nextCopy in the order
  // main, far, unnamed. Row::kept relies on that order.
  static std::unique_ptr<Event> chain() {
    std::unique_ptr<Event> first;
    for (const char* name : {"main", "far", ""}) {
      std::unique_ptr<Event> e = evnew();
      e->database = name;
      give(e.get(), 1, kY);
      // Two bits for user 2 show that a kept answer survives in both sets, not just in one.
      give(e.get(), 2, kYX);
      give(e.get(), 3, kN);
      e->invitees = setOf({1, 2, 3});
      if (first == nullptr) {
        first = std::move(e);
      } else {
        testing::appendCopy(first.get(), std::move(e));
      }
    }
    return first;
  }

  testing::ScopedDomains domains_;
  dbdom* main_ = nullptr;
  dbdom* far_ = nullptr;
  dbdom* nameless_ = nullptr;
};

TEST_F(ResetRepliesTest, KeepsOnlyTheUsersOwnAnswer) {
  struct Row {
    const char* name;
    std::int32_t user;
    int domain;              // 0 none, 1 main, 2 far, 3 nameless
    std::vector<bool> kept;  // per record: main, far, unnamed
  };
  // With user -1 no answer survives. Otherwise user 2 keeps the answer on records whose name
  // matches the domain and on the unnamed record; a null or nameless domain matches every record.
  const Row rows[] = {
      {"nobody's answer", -1, 0, {false, false, false}},
      {"no domain: every record", 2, 0, {true, true, true}},
      {"a nameless domain: every record", 2, 3, {true, true, true}},
      {"main: its record and the unnamed one", 2, 1, {true, false, true}},
      {"far: its record and the unnamed one", 2, 2, {false, true, true}},
  };
  // The order must agree with the numbers in Row::domain, which indexes this array.
  dbdom* const domains[] = {nullptr, main_, far_, nameless_};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<Event> c = chain();
    // resetReplies changes the records in place, so each row needs a chain of its own.
    resetReplies(c.get(), r.user, domains[r.domain]);
    const Event* record = c.get();
    for (bool kept : r.kept) {
      SCOPED_TRACE(record->database);
      EXPECT_EQ(text(answerOf(record, 2)), text(kept ? kYX : kNone));
      // Users 1 and 3 lose their answers even on records where user 2 keeps one, but all three
      // remain invitees.
      EXPECT_EQ(text(answerOf(record, 1)), text(kNone));
      EXPECT_EQ(text(answerOf(record, 3)), text(kNone));
      EXPECT_EQ(membersOf(record->invitees), (std::vector<int>{1, 2, 3}));
      record = record->nextCopy.get();
    }
  }
  resetReplies(nullptr, 2, nullptr);
}

}  // namespace
}  // namespace tallro
