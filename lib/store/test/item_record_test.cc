/*
 * Checks one item record and its chain of copies: defaults, ids, duplication, the assignment
 * forms, freeing, and making records after a fork or without memory. A chain's first record owns
 * the later ones through nextCopy, and their head points back to it; the tests follow which of
 * contents, chain and place on the lists an operation touches. expectSameContents compares two
 * records, and scribble alters a source afterwards so that storage shared with its copy would
 * show. Child processes in the last two tests report to the parent through their exit status.
 */
#include "store/item_record.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <new>
#include <thread>
#include <vector>

#include "runtime/logging.h"
#include "runtime/random.h"
#include "store/item_lists.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/process_info.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::chainLength;
using testing::membersOf;
using testing::filledRecord;
using testing::setOf;

// Records on the heap means the address sanitizer's heap.
constexpr bool kAddressSanitizer = RECORDS_ON_HEAP;

// The fields that evassignone copies.
void expectSameContents(const Event& a, const Event& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.priority, b.priority);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.owner, b.owner);
  EXPECT_EQ(a.id, b.id);
  for (auto member : {&Event::invitees, &Event::accepted, &Event::declined, &Event::seen,
                      &Event::readers, &Event::changers, &Event::uninterested, &Event::extraSet}) {
    EXPECT_EQ((a.*member).count(), (b.*member).count());
    EXPECT_EQ(membersOf(a.*member), membersOf(b.*member));
  }
  EXPECT_EQ(a.start.seconds, b.start.seconds);
  EXPECT_EQ(a.start.zone, b.start.zone);
  EXPECT_EQ(a.start.dst, b.start.dst);
  EXPECT_EQ(a.end.seconds, b.end.seconds);
  EXPECT_EQ(a.end.zone, b.end.zone);
  EXPECT_EQ(a.end.dst, b.end.dst);
  // ASSERT leaves this function when the counts differ, so the loop does not index past the
  // shorter list. It does not stop the calling test.
  ASSERT_EQ(a.popupCount(), b.popupCount());
  for (int i = 0; i < a.popupCount(); ++i) {
    EXPECT_EQ(a.popups[i].name, b.popups[i].name);
    EXPECT_EQ(a.popups[i].shown, b.popups[i].shown);
    EXPECT_EQ(a.popups[i].stamp, b.popups[i].stamp);
    EXPECT_EQ(diffbits(&a.popups[i].seen, &b.popups[i].seen), 0);
    EXPECT_EQ(diffbits(&a.popups[i].recipients, &b.popups[i].recipients), 0);
  }
  ASSERT_EQ(a.alarmCount(), b.alarmCount());
  for (int i = 0; i < a.alarmCount(); ++i) {
    EXPECT_EQ(a.alarms[i].user, b.alarms[i].user);
    EXPECT_EQ(a.alarms[i].start, b.alarms[i].start);
    EXPECT_EQ(a.alarms[i].freq, b.alarms[i].freq);
    EXPECT_EQ(a.alarms[i].string, b.alarms[i].string);
  }
  EXPECT_EQ(a.repeat.type, b.repeat.type);
  EXPECT_EQ(a.repeat.flags, b.repeat.flags);
  EXPECT_EQ(a.repeat.weekMask, b.repeat.weekMask);
  EXPECT_EQ(a.repeat.dayMask, b.repeat.dayMask);
  ASSERT_EQ(a.completionCount(), b.completionCount());
  for (int i = 0; i < a.completionCount(); ++i) {
    EXPECT_EQ(a.completions[i].user, b.completions[i].user);
    EXPECT_EQ(a.completions[i].time.seconds, b.completions[i].time.seconds);
  }
  ASSERT_EQ(a.classCount(), b.classCount());
  for (int i = 0; i < a.classCount(); ++i) {
    EXPECT_EQ(a.classes[i].name, b.classes[i].name);
    EXPECT_EQ(diffbits(&a.classes[i].users, &b.classes[i].users), 0);
  }
  EXPECT_EQ(a.database, b.database);
  EXPECT_EQ(a.modified, b.modified);
  EXPECT_EQ(a.created, b.created);
  EXPECT_EQ(a.deadline, b.deadline);
  EXPECT_EQ(a.seriesStart, b.seriesStart);
  EXPECT_EQ(a.seriesEnd, b.seriesEnd);
  EXPECT_EQ(a.xdbState, b.xdbState);
  EXPECT_EQ(a.noteReadable, b.noteReadable);
  EXPECT_EQ(a.noteUnseen, b.noteUnseen);
}

// Changes every owned part of `e` in place, so a copy sharing storage shows it.
void scribble(Event* e) {
  e->title += "!";
  setbit(&e->invitees, 300);
  setbit(&e->accepted, 301);
  setbit(&e->extraSet, 302);
  // Index 0 is used unchecked: the record needs at least one popup, alarm, class and completion.
  e->popups[0].name += "x";
  setbit(&e->popups[0].seen, 303);
  e->alarms[0].string += "x";
  e->classes[0].name += "x";
  setbit(&e->classes[0].users, 304);
  e->completions[0].user = 77;
  e->database = e->database.str() + "x";
}

// The record is held once per stored item: its fields are laid out without
// padding and its lists and database name cost one pointer each.
static_assert(sizeof(void*) != 8 || sizeof(Event) == 256, "the item record grew");
static_assert(sizeof(DatabaseName) == sizeof(void*) && sizeof(PopupList) == sizeof(void*));

TEST(ItemRecordTest, NewRecordDefaults) {
  std::unique_ptr<Event> e = evnew();
  EXPECT_EQ(e->type, ITEM_EVENT);
  EXPECT_EQ(e->priority, 0);
  EXPECT_EQ(e->title, "");
  EXPECT_EQ(e->owner, -1);
  EXPECT_GE(e->id, 0);
  EXPECT_TRUE(itemIdValid(e->id));
  EXPECT_EQ(e->start.seconds, TIME_UNSET);
  EXPECT_EQ(e->end.seconds, TIME_UNSET);
  EXPECT_TRUE(IsUnsetTimeValue(&e->start));
  EXPECT_TRUE(IsUnsetTimeValue(&e->end));
  for (auto member : {&Event::invitees, &Event::accepted, &Event::declined, &Event::seen,
                      &Event::readers, &Event::changers, &Event::uninterested, &Event::extraSet}) {
    EXPECT_EQ(nbits(&(e.get()->*member)), 0);
  }
  EXPECT_EQ(e->popupCount(), 0);
  EXPECT_EQ(e->alarmCount(), 0);
  EXPECT_EQ(e->completionCount(), 0);
  EXPECT_EQ(e->classCount(), 0);
  EXPECT_EQ(e->repeat.type, 0);
  EXPECT_EQ(e->repeat.dayMask, 0);
  EXPECT_EQ(e->database, "");
  EXPECT_EQ(e->head, nullptr);
  EXPECT_EQ(e->nextCopy, nullptr);
  EXPECT_EQ(e->weekFile, nullptr);
  EXPECT_TRUE(e->links.lone());
  EXPECT_TRUE(e->weekLinks.lone());
  // A record hangs on two lists through two separate link members, so each has its own function
  // for getting from the link back to the record.
  EXPECT_EQ(Event::onList(&e->links), e.get());
  EXPECT_EQ(Event::onWeek(&e->weekLinks), e.get());
  EXPECT_EQ(e->modified, 0);
  // Zero means the creation time is not known; evfindequal then leaves it out of the comparison.
  EXPECT_EQ(e->created, 0);
  EXPECT_EQ(e->deadline, TIME_UNSET);
  EXPECT_EQ(e->seriesStart, TIME_UNSET);
  EXPECT_EQ(e->seriesEnd, TIME_UNSET);
  EXPECT_EQ(e->changedElsewhere, 0);
  EXPECT_EQ(e->workMark, 0);
  EXPECT_EQ(e->xdbState, 0);
  EXPECT_EQ(e->noteReadable, 255);
  EXPECT_EQ(e->noteUnseen, 255);
  EXPECT_EQ(evnewreminder()->type, ITEM_REMINDER);
  EXPECT_EQ(evnewtodo()->type, ITEM_TODO);
}

TEST(ItemRecordTest, NewRecordsDrawTheirIdsFromTheGenerator) {
  // Seeding again with the same number replays the sequence, so the two ids repeat only if making
  // a record draws the same amount from the generator both times.
  RSrand48(4242);
  std::int32_t first = evnew()->id;
  std::int32_t second = evnew()->id;
  RSrand48(4242);
  EXPECT_EQ(evnew()->id, first);
  EXPECT_EQ(evnew()->id, second);
  EXPECT_NE(first, second);
}

// Valid ids run from 0 to INT32_MAX - 5000, that is 2147478647; the next number, 2147478648, is
// already refused.
TEST(ItemRecordTest, IdValidity) {
  struct Case {
    std::int32_t id;
    int valid;
  } cases[] = {
      {0, 1},         {1, 1},  {INT32_MAX - 5000, 1}, {INT32_MAX - 4999, 0},
      {INT32_MAX, 0}, {-1, 0}, {INT32_MIN, 0},        {123456789, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(itemIdValid(c.id), c.valid);
    std::int32_t id = c.id;
    revalidateItemId(&id);
    EXPECT_TRUE(itemIdValid(id));
    if (c.valid) {
      EXPECT_EQ(id, c.id) << "a valid id is kept";
    }
  }
}

TEST(ItemRecordTest, DupCopiesTheWholeChainDeeply) {
  std::unique_ptr<Event> chain = filledRecord(1);
  appendCopy(chain.get(), filledRecord(2));
  appendCopy(chain.get(), filledRecord(3));
  chain->weekFile = reinterpret_cast<dbf*>(chain.get());  // any non-null value
  ItemList list;
  Event* original = chain.get();
  // Being on a list gives the original links that are not lone, so the check on the copy's links
  // below means something.
  list.append(std::move(chain));

  std::unique_ptr<Event> copy = evdup(original);
  ASSERT_EQ(chainLength(copy.get()), 3);
  const Event* from = original;
  for (const Event* to = copy.get(); to != nullptr;
       to = to->nextCopy.get(), from = from->nextCopy.get()) {
    SCOPED_TRACE(to->title);
    expectSameContents(*to, *from);
    // In a duplicate changedElsewhere comes from the source and workMark is zero; evassign instead
    // leaves both as the target had them.
    EXPECT_EQ(to->changedElsewhere, from->changedElsewhere);
    EXPECT_EQ(to->workMark, 0);
    EXPECT_EQ(to->weekFile, nullptr);
    EXPECT_TRUE(to->links.lone());
    EXPECT_TRUE(to->weekLinks.lone());
    // The later copies must point to the first record of the new chain, not of the original's,
    // which may be freed first.
    EXPECT_EQ(to->head, to == copy.get() ? nullptr : copy.get());
  }
  // Nothing is shared: changing the original leaves the copy as it was.
  std::unique_ptr<Event> before = evdup(copy.get());
  for (Event* e = original; e != nullptr; e = e->nextCopy.get()) scribble(e);
  for (const Event *a = copy.get(), *b = before.get(); a != nullptr;
       a = a->nextCopy.get(), b = b->nextCopy.get()) {
    expectSameContents(*a, *b);
  }
  EXPECT_EQ(evdup(nullptr), nullptr);
}

TEST(ItemRecordTest, AssignReplacesContentsAndChainButKeepsThePlace) {
  struct Case {
    const char* name;
    int aCopies;  // records after the first
    int bCopies;
  } cases[] = {{"chain replaces chain", 2, 1},
               {"no chain removes a's chain", 2, 0},
               {"chain onto a single record", 0, 2},
               {"single onto single", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemList list;
    std::unique_ptr<Event> owned = filledRecord(1);
    Event* a = owned.get();
    for (int i = 0; i < c.aCopies; ++i) appendCopy(a, filledRecord(10 + i));
    list.append(std::move(owned));
    // Any recognisable non-null value will do, as the pointer is only compared here; it must
    // survive the assignment along with workMark and the place on the list.
    a->weekFile = reinterpret_cast<dbf*>(a);
    a->workMark = 1;
    a->changedElsewhere = 0;
    std::unique_ptr<Event> b = filledRecord(5);
    for (int i = 0; i < c.bCopies; ++i) appendCopy(b.get(), filledRecord(20 + i));

    evassign(a, b.get());
    expectSameContents(*a, *b);
    EXPECT_EQ(list.first(), a);
    EXPECT_EQ(a->weekFile, reinterpret_cast<dbf*>(a));
    EXPECT_EQ(a->workMark, 1);
    EXPECT_EQ(a->changedElsewhere, 0);
    EXPECT_EQ(a->head, nullptr);
    // The old chain's length does not matter: with 2 and 1 copies three records become two, with 0
    // and 2 one becomes three.
    ASSERT_EQ(chainLength(a), 1 + c.bCopies);
    const Event* from = b->nextCopy.get();
    for (const Event* to = a->nextCopy.get(); to != nullptr;
         to = to->nextCopy.get(), from = from->nextCopy.get()) {
      expectSameContents(*to, *from);
      EXPECT_EQ(to->head, a);
    }
    // Deep: b's later change does not reach a.
    scribble(b.get());
    EXPECT_NE(a->title, b->title);
  }
}

TEST(ItemRecordTest, AssignFromARecordOfItsOwnChain) {
  std::unique_ptr<Event> a = filledRecord(1);
  Event* second = appendCopy(a.get(), filledRecord(2));
  appendCopy(a.get(), filledRecord(3));
  // The expected contents are copied beforehand because the assignment destroys its own source.
  // second has one record after it, so a ends up with records 2 and 3 and a chain length of 2.
  std::unique_ptr<Event> expected = evdup(second);
  evassign(a.get(), second);  // second dies with a's old chain
  expectSameContents(*a, *expected);
  ASSERT_EQ(chainLength(a.get()), 2);
  expectSameContents(*a->nextCopy, *expected->nextCopy);
  evassign(a.get(), a.get());
  expectSameContents(*a, *expected);
}

TEST(ItemRecordTest, AssignToALaterRecordPointsTheNewCopiesToTheFirst) {
  std::unique_ptr<Event> chain = filledRecord(1);
  Event* second = appendCopy(chain.get(), filledRecord(2));
  std::unique_ptr<Event> b = filledRecord(5);
  appendCopy(b.get(), filledRecord(6));
  // The target is not the first of its chain, so b's second record is copied in with second's
  // head, the chain's first, rather than second itself.
  evassign(second, b.get());
  EXPECT_EQ(second->head, chain.get());
  ASSERT_NE(second->nextCopy, nullptr);
  EXPECT_EQ(second->nextCopy->head, chain.get());
}

TEST(ItemRecordTest, AssignOneLeavesTheChainAlone) {
  std::unique_ptr<Event> a = filledRecord(1);
  Event* second = appendCopy(a.get(), filledRecord(2));
  std::unique_ptr<Event> b = filledRecord(5);
  appendCopy(b.get(), filledRecord(6));
  evassignone(a.get(), b.get());
  expectSameContents(*a, *b);
  // Compared by address: the later record must be the same one, not an equal replacement.
  EXPECT_EQ(a->nextCopy.get(), second);
  EXPECT_EQ(second->title, "title 2");
}

TEST(ItemRecordTest, AssignSchedCopiesOnlyTheSchedule) {
  std::unique_ptr<Event> a = filledRecord(1);
  std::unique_ptr<Event> b = filledRecord(5);
  b->type = ITEM_REMINDER;
  // filledRecord works its number into the fields, so a 5 below came from b and a 1 stayed a's:
  // "title 5", but owner 1 and "db1".
  evassignsched(a.get(), b.get());
  EXPECT_EQ(a->type, ITEM_REMINDER);
  EXPECT_EQ(a->title, "title 5");
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->start.seconds, b->start.seconds);
  EXPECT_EQ(a->end.seconds, b->end.seconds);
  EXPECT_EQ(a->modified, b->modified);
  EXPECT_EQ(a->created, b->created);
  EXPECT_EQ(a->deadline, b->deadline);
  // Users, owner, arrays and database stay a's.
  EXPECT_EQ(a->owner, 1);
  EXPECT_TRUE(testbit(&a->invitees, 1));
  EXPECT_FALSE(testbit(&a->invitees, 5));
  EXPECT_TRUE(testbit(&a->accepted, 2));
  EXPECT_EQ(a->popups[0].name, "popupnotes/1/2.a00001");
  EXPECT_EQ(a->alarms[0].string, "wake 1");
  EXPECT_EQ(a->database, "db1");
}

TEST(ItemRecordTest, FreeTakesTheRecordOffBothLists) {
  ItemList list;
  ItemLink weekHead;
  std::unique_ptr<Event> a = evnew();
  std::unique_ptr<Event> b = evnew();
  Event* pa = a.get();
  Event* pb = b.get();
  a->weekLinks.insertBefore(&weekHead);
  b->weekLinks.insertBefore(&weekHead);
  list.append(std::move(a));
  list.append(std::move(b));
  evfree(pa);
  EXPECT_EQ(list.first(), pb);
  EXPECT_EQ(list.next(pb), nullptr);
  EXPECT_EQ(weekHead.next, &pb->weekLinks);
  EXPECT_EQ(weekHead.previous, &pb->weekLinks);
  evfree(nullptr);
  // weekHead is destroyed before list, which still owns pb, so pb has to leave the week list here.
  pb->weekLinks.unlink();
}

TEST(ItemRecordTest, FreeOneHandsBackTheRestOfTheChain) {
  std::unique_ptr<Event> a = filledRecord(1);
  Event* second = appendCopy(a.get(), filledRecord(2));
  // evfreeone frees the record passed to it, so the unique_ptr gives it up first; the rest of the
  // chain comes back under a new owner.
  std::unique_ptr<Event> rest = evfreeone(a.release());
  EXPECT_EQ(rest.get(), second);
  EXPECT_EQ(rest->title, "title 2");
  EXPECT_EQ(evfreeone(nullptr), nullptr);
}

// Records come from a pool with a lock of its own: a child forked while
// another thread held it must still be able to make records.
TEST(ItemRecordTest, AChildForkedWhileOtherThreadsMakeRecordsCanMakeRecords) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer's own allocator is not safe to use after such a fork";
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&stop] {
      // Making 64 records and dropping them together keeps the threads going in and out of the
      // pool. The flag guards no data, so relaxed loads are enough.
      while (!stop.load(std::memory_order_relaxed)) {
        std::vector<std::unique_ptr<Event>> held;
        for (int k = 0; k < 64; ++k) held.push_back(evnew());
      }
    });
  }
  int hung = 0;
  int failed = 0;
  // Whether a fork falls while a thread holds the lock is chance, hence many rounds. Only the
  // forking thread lives on in the child, so nobody there would release a lock held by another.
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int k = 0; k < 100; ++k) evfree(evnew().release());
      // _exit skips exit handlers and the flushing of output buffers inherited from the parent.
      _exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // WNOHANG returns 0 while the child is still running; a blocking wait would hang along with
    // the child and the deadline would not be seen.
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ++hung;
        kill(child, SIGKILL);
        // The killed child still has to be reaped. One ended by the signal does not pass
        // WIFEXITED, so a hung round counts as failed too.
        waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (std::thread& thread : churn) thread.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

// Out of memory a record is refused in the form asked for: null from the
// nothrow form, bad_alloc from the plain one, and evnew ends the process
// through the fatal report instead of handing back null or crashing.
TEST(ItemRecordTest, RecordsRefusedForWantOfMemoryAreReportedNotCrashedOn) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's heap aborts instead of refusing";
  // The memory limit holds for a whole process and the last step is meant to end it, so both
  // happen in a child. Statuses 11 to 17 tell which step went wrong.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::unique_ptr<Event>> held;
    // Room for 1048576 pointers is taken before the limit is set, so emplace_back below does not
    // have to allocate when memory is gone.
    held.reserve(1 << 20);
    if (!testing::limitAddressSpace(std::size_t{16} << 20)) _exit(11);
    for (;;) {
      Event* e = new (std::nothrow) Event;
      if (e == nullptr) break;
      // At 256 bytes a record 16 MiB hold 65536 of them, far fewer than the capacity, so filling
      // the vector means memory was not limited.
      if (held.size() == held.capacity()) _exit(12);  // the limit did not hold
      // The index is stored in the record and checked again later; two records given the same
      // memory would not both keep theirs.
      e->id = static_cast<std::int32_t>(held.size());
      held.emplace_back(e);
    }
    try {
      Event* e = new Event;
      delete e;
      _exit(13);
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t i = 0; i < held.size(); ++i)
      if (held[i]->id != static_cast<std::int32_t>(i) || !held[i]->links.lone()) _exit(14);
    // A record given back is made again; then evnew finds none.
    held.pop_back();
    std::unique_ptr<Event> again = evnew();
    if (again == nullptr) _exit(15);
    // No record is left to give, so evnew is expected to end the process with FATAL_EXIT_STATUS
    // here. Reaching _exit means it returned: 16 for null, 17 for a record.
    std::unique_ptr<Event> one = evnew();
    _exit(one == nullptr ? 16 : 17);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), FATAL_EXIT_STATUS);
}

}  // namespace
}  // namespace tallro
