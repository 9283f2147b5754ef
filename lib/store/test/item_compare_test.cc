/*
 * Tests the comparisons between two item chains, and the questions about users' replies. The
 * larger tables duplicate a filled chain, change one thing in the duplicate and run a whole family
 * of comparisons on the pair, so a row records which of them notice that change and which must
 * ignore it. The later tests build their records by hand for rules that depend on null chains, on
 * chain length or on particular users.
 */
#include "store/item_compare.h"

#include <gtest/gtest.h>

#include <functional>

#include "testsupport/item_fixtures.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::filledRecord;
using testing::setOf;

// Rows reach into nextCopy, popups[0] and completions[0] without checking, so the chain needs a
// second record and both records need a note and a completion.
std::unique_ptr<Event> twoRecordChain() {
  std::unique_ptr<Event> chain = filledRecord(1);
  appendCopy(chain.get(), filledRecord(2));
  return chain;
}

TEST(ItemCompareTest, RecordFieldComparisons) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;
    int differ;
    // Looks at the given record alone, whereas the column before it covers the chain: a change to
    // the later copy's invitees gives differ 1 but differone 0.
    int differone;
    // Covers what the item is and when it happens, not its invitees, readers or changers. It is
    // stricter than differ on created, where a zero on one side counts as a difference here but
    // not there, and it alone sees xdbState.
    int sched;
    int user;
    // Only type, created and id matter for identity.
    int id;
    // Accepted, declined and uninterested count on later copies too, and so does the number of
    // copies; seen is left out.
    int replies;
  } cases[] = {
      {"no change", [](Event*) {}, 0, 0, 0, 0, 0, 0},
      {"type", [](Event* e) { e->type = ITEM_EVENT; }, 1, 1, 1, 1, 1, 0},
      {"priority", [](Event* e) { e->priority = 5; }, 1, 1, 1, 0, 0, 0},
      {"owner", [](Event* e) { e->owner = 9; }, 1, 1, 1, 0, 0, 0},
      {"created zero on one side", [](Event* e) { e->created = 0; }, 0, 0, 1, 0, 1, 0},
      {"created both set", [](Event* e) { e->created += 1; }, 1, 1, 1, 0, 1, 0},
      {"id", [](Event* e) { e->id += 1; }, 0, 0, 0, 0, 1, 0},
      {"deadline", [](Event* e) { e->deadline += 1; }, 1, 1, 1, 0, 0, 0},
      {"xdbState", [](Event* e) { e->xdbState = XDB_PENDING; }, 0, 0, 1, 0, 0, 0},
      {"start seconds", [](Event* e) { e->start.seconds += 60; }, 1, 1, 1, 0, 0, 0},
      {"end seconds", [](Event* e) { e->end.seconds += 60; }, 1, 1, 1, 0, 0, 0},
      {"start zone only", [](Event* e) { e->start.zone = 0; }, 0, 0, 0, 0, 0, 0},
      {"title", [](Event* e) { e->title += " "; }, 1, 1, 1, 0, 0, 0},
      {"invitees", [](Event* e) { setbit(&e->invitees, 50); }, 1, 1, 0, 1, 0, 0},
      {"invitees' capacity only", [](Event* e) { resizebits(&e->invitees, 500); }, 0, 0, 0, 0, 0,
       0},
      {"readers", [](Event* e) { clearbit(&e->readers, 5); }, 1, 1, 0, 0, 0, 0},
      {"changers", [](Event* e) { setbit(&e->changers, 50); }, 1, 1, 0, 0, 0, 0},
      {"accepted", [](Event* e) { setbit(&e->accepted, 50); }, 0, 0, 0, 0, 0, 1},
      {"declined", [](Event* e) { freebits(&e->declined); }, 0, 0, 0, 0, 0, 1},
      {"uninterested", [](Event* e) { setbit(&e->uninterested, 50); }, 0, 0, 0, 0, 0, 1},
      {"seen is no reply", [](Event* e) { setbit(&e->seen, 50); }, 0, 0, 0, 0, 0, 0},
      {"modified", [](Event* e) { e->modified += 1; }, 0, 0, 0, 0, 0, 0},
      {"later copy's invitees", [](Event* e) { setbit(&e->nextCopy->invitees, 50); }, 1, 0, 0, 0, 0,
       0},
      {"later copy's replies", [](Event* e) { setbit(&e->nextCopy->declined, 50); }, 0, 0, 0, 0, 0,
       1},
      {"one more copy", [](Event* e) { appendCopy(e, filledRecord(3)); }, 1, 0, 0, 0, 0, 1},
      {"no later copy", [](Event* e) { e->nextCopy.reset(); }, 1, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> b = twoRecordChain();
    std::unique_ptr<Event> a = evdup(b.get());
    c.change(a.get());
    EXPECT_EQ(evdiffer(a.get(), b.get()), c.differ);
    // Asked both ways round because either chain may be the longer one: one row adds a third copy
    // to the changed side and another drops its second.
    EXPECT_EQ(evdiffer(b.get(), a.get()), c.differ);
    EXPECT_EQ(evdifferone(a.get(), b.get()), c.differone);
    EXPECT_EQ(evscheddiffer(a.get(), b.get()), c.sched);
    EXPECT_EQ(evuserdiffer(a.get(), b.get()), c.user);
    EXPECT_EQ(eviddiffer(a.get(), b.get()), c.id);
    EXPECT_EQ(evrepliesdiffer(a.get(), b.get()), c.replies);
    EXPECT_EQ(evrepliesdiffer(b.get(), a.get()), c.replies);
  }
}

TEST(ItemCompareTest, NotesCompletionsAndFlags) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;
    int popups;
    // Narrower than the column before it: only seen, recipients and the number of notes count, so
    // a changed stamp, name or shown mark gives popups 1 and popupSets 0.
    int popupSets;
    // A completion is compared by user and seconds; its zone is ignored, as it is for an item's
    // start.
    int completions;
    int noteFlags;
  } cases[] = {
      {"no change", [](Event*) {}, 0, 0, 0, 0},
      {"note shown", [](Event* e) { e->popups[0].shown = 0; }, 1, 0, 0, 0},
      {"note stamp", [](Event* e) { e->popups[0].stamp += 1; }, 1, 0, 0, 0},
      {"note name", [](Event* e) { e->popups[0].name = "other"; }, 1, 0, 0, 0},
      {"note seen", [](Event* e) { setbit(&e->popups[0].seen, 60); }, 1, 1, 0, 0},
      {"note recipients", [](Event* e) { freebits(&e->popups[0].recipients); }, 1, 1, 0, 0},
      {"one more note", [](Event* e) { e->popups.emplace_back(); }, 1, 1, 0, 0},
      {"later copy's note seen", [](Event* e) { setbit(&e->nextCopy->popups[0].seen, 60); }, 1, 1,
       0, 0},
      {"completion user", [](Event* e) { e->completions[0].user = 40; }, 0, 0, 1, 0},
      {"completion seconds", [](Event* e) { e->completions[0].time.seconds += 1; }, 0, 0, 1, 0},
      {"completion zone only", [](Event* e) { e->completions[0].time.zone = 0; }, 0, 0, 0, 0},
      {"one completion less", [](Event* e) { e->completions.clear(); }, 0, 0, 1, 0},
      {"later copy's completion", [](Event* e) { e->nextCopy->completions[0].user = 3; }, 0, 0, 1,
       0},
      {"one more copy", [](Event* e) { appendCopy(e, filledRecord(3)); }, 1, 1, 1, 0},
      {"note readable", [](Event* e) { e->noteReadable = NOTE_NOT_COMPUTED; }, 0, 0, 0, 1},
      {"note unseen", [](Event* e) { e->noteUnseen = 1; }, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> b = twoRecordChain();
    std::unique_ptr<Event> a = evdup(b.get());
    c.change(a.get());
    EXPECT_EQ(evpopupsdiffer(a.get(), b.get()), c.popups);
    EXPECT_EQ(evpopupsetsdiffer(a.get(), b.get()), c.popupSets);
    EXPECT_EQ(evcompldiffer(a.get(), b.get()), c.completions);
    EXPECT_EQ(evcompldiffer(b.get(), a.get()), c.completions);
    EXPECT_EQ(evnoteflagsdiffer(a.get(), b.get()), c.noteFlags);
  }
}

// Readers count as different only if the two sets differ and neither side's invitees equal the
// other side's readers. With readers {1} and {4}, invitees {4} on the first side are enough to
// give 0.
TEST(ItemCompareTest, ReaderDiffer) {
  struct Case {
    const char* name;
    UserSet aReaders, aInvitees, bReaders, bInvitees;
    int differ;
  } cases[] = {
      {"same readers", setOf({1}), setOf({2}), setOf({1}), setOf({3}), 0},
      {"readers differ, each side's invitees differ too", setOf({1}), setOf({2}), setOf({4}),
       setOf({3}), 1},
      {"a's invitees are b's readers", setOf({1}), setOf({4}), setOf({4}), setOf({3}), 0},
      {"b's invitees are a's readers", setOf({1}), setOf({2}), setOf({4}), setOf({1}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> a = evnew();
    std::unique_ptr<Event> b = evnew();
    a->readers = c.aReaders;
    a->invitees = c.aInvitees;
    b->readers = c.bReaders;
    b->invitees = c.bInvitees;
    EXPECT_EQ(evreaderdiffer(a.get(), b.get()), c.differ);
  }
}

TEST(ItemCompareTest, InstancesAndChains) {
  std::unique_ptr<Event> single = filledRecord(1);
  std::unique_ptr<Event> sameSingle = evdup(single.get());
  std::unique_ptr<Event> moved = evdup(single.get());
  moved->end.seconds += 60;
  std::unique_ptr<Event> chained = evdup(single.get());
  appendCopy(chained.get(), filledRecord(2));
  std::unique_ptr<Event> otherChained = evdup(chained.get());
  setbit(&otherChained->invitees, 77);  // users do not matter here

  struct Case {
    const char* name;
    const Event* a;
    const Event* b;
    // The order of arguments matters with null: a missing first item gives 0, a missing second one
    // gives 1. Two single records differ here when their times do.
    int instances;
    // Moved times do not count here, only chain length. Against null, a single record gives 0 and
    // a chained one gives 1.
    int chains;
  } cases[] = {
      {"a null", nullptr, single.get(), 0, 0},
      {"b null", single.get(), nullptr, 1, 0},
      {"b null, a chained", chained.get(), nullptr, 1, 1},
      {"same times, single", single.get(), sameSingle.get(), 0, 0},
      {"times differ, single", single.get(), moved.get(), 1, 0},
      {"chain lengths differ", single.get(), chained.get(), 1, 1},
      {"chain lengths differ other way", chained.get(), single.get(), 1, 1},
      {"equal chain lengths", chained.get(), otherChained.get(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evinstancesdiffer(c.a, c.b), c.instances);
    EXPECT_EQ(evchainsdiffer(c.a, c.b), c.chains);
  }
}

TEST(ItemCompareTest, ReplyTests) {
  std::unique_ptr<Event> e = evnew();
  e->invitees = setOf({1, 2, 3, 4, 5});
  e->accepted = setOf({1, 4});
  e->declined = setOf({2, 4});
  e->uninterested = setOf({3});
  struct Case {
    int user;
    // A user in none of the three reply sets has no reply, invited or not, which also covers -1
    // and 9000. User 4, in two sets at once, has replied.
    int noReply;
  } users[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 1}, {-1, 1}, {9000, 1}};
  for (const Case& c : users) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(evnoreply(e.get(), c.user), c.noReply);
  }

  struct AnyCase {
    const char* name;
    // Here only invitees count: {1, 5} gives 1 because of user 5, while {6, 7} gives 0 although
    // neither has replied.
    UserSet asked;
    int any;
  } anyCases[] = {
      {"all replied", setOf({1, 2, 3, 4}), 0},
      {"one invitee without reply", setOf({1, 5}), 1},
      {"not invited, no reply", setOf({6, 7}), 0},
      {"empty set", UserSet{}, 0},
  };
  for (const AnyCase& c : anyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evanynoreply(e.get(), &c.asked), c.any);
  }
}

TEST(ItemCompareTest, SameReply) {
  std::unique_ptr<Event> a = evnew();
  a->accepted = setOf({1});
  a->declined = setOf({2});
  a->uninterested = setOf({3});
  std::unique_ptr<Event> b = evdup(a.get());
  // After these two changes users 2 and 7 answer differently in the two records while 1 and 3
  // agree. User -1 stands for comparing the whole sets, so it must report a difference.
  setbit(&b->accepted, 7);
  clearbit(&b->declined, 2);
  struct Case {
    int user;
    int same;
  } cases[] = {{1, 1}, {3, 1}, {2, 0}, {7, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(evsamereply(a.get(), b.get(), c.user), c.same);
  }
  std::unique_ptr<Event> c = evdup(a.get());
  // Extra capacity without new members must not make whole sets unequal.
  resizebits(&c->accepted, 300);
  EXPECT_EQ(evsamereply(a.get(), c.get(), -1), 1);
  // To-dos always answer the same.
  a->type = ITEM_TODO;
  b->type = ITEM_TODO;
  EXPECT_EQ(evsamereply(a.get(), b.get(), 2), 1);
  EXPECT_EQ(evsamereply(a.get(), b.get(), -1), 1);
  // Both sides must be to-dos for the shortcut; with one event, user 2's differing reply shows
  // again.
  b->type = ITEM_EVENT;
  EXPECT_EQ(evsamereply(a.get(), b.get(), 2), 0);
}

}  // namespace
}  // namespace tallro
