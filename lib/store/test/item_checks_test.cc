/*
 * Tests yes-or-no checks on items and on text with tables of cases. In most tests a row holds a
 * function that alters a fresh record, sometimes hanging a further copy behind it, and the loop
 * compares several checks with the row's expected 0 or 1. Side by side, the columns show where
 * related rules part, as when a meeting is complete but not valid.
 */
#include "store/item_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "testsupport/item_fixtures.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::setOf;

// Null and empty text count as blank, as do spaces and tabs, but a newline does not, so this is
// narrower than general whitespace.
TEST(ItemChecksTest, IsBlank) {
  struct Case {
    const char* text;
    int blank;
  } cases[] = {{nullptr, 1}, {"", 1},   {" ", 1},  {"\t \t", 1},
               {"x", 0},     {" x", 0}, {"\n", 0}, {"  .\t", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(isblank(c.text), c.blank);
  }
}

// A complete, owned, single-record meeting.
std::unique_ptr<Event> meeting() {
  std::unique_ptr<Event> e = evnew();
  e->title = "Plan";
  e->owner = 1;
  e->invitees = setOf({1, 2});
  e->start.seconds = 1700000000;
  e->end.seconds = 1700003600;
  return e;
}

TEST(ItemChecksTest, CompleteValidAndEmptyCopies) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;
    int complete;
    // Validity adds to completeness that exactly one record in the chain has an owner. No owner
    // and two owners both give complete 1 and valid 0, while a lone owner on a later copy gives
    // valid 1.
    int valid;
    int emptyCopy;
  } cases[] = {
      {"complete meeting", [](Event*) {}, 1, 1, 0},
      {"blank title", [](Event* e) { e->title = " \t"; }, 0, 0, 0},
      {"no invitees", [](Event* e) { freebits(&e->invitees); }, 0, 0, 0},
      {"invitee capacity without members",
       [](Event* e) {
         // Growing the set to 40 adds room but no member, so a check that went by capacity would
         // take this meeting for complete.
         e->invitees = setOf({});
         resizebits(&e->invitees, 40);
       },
       0, 0, 0},
      {"end equals start", [](Event* e) { e->end = e->start; }, 0, 0, 0},
      {"end before start", [](Event* e) { e->end.seconds = e->start.seconds - 1; }, 0, 0, 0},
      {"start unset", [](Event* e) { UnsetTimeValue(&e->start); }, 0, 0, 0},
      {"no owner", [](Event* e) { e->owner = -1; }, 1, 0, 0},
      {"two owned records",
       [](Event* e) {
         // This copy holds nothing but its owner: it breaks validity as the second owner and still
         // counts as an empty copy.
         std::unique_ptr<Event> copy = evnew();
         copy->owner = 3;
         appendCopy(e, std::move(copy));
       },
       1, 0, 1},
      {"owner on a later copy only",
       [](Event* e) {
         e->owner = -1;
         std::unique_ptr<Event> copy = evnew();
         copy->owner = 3;
         copy->title = "x";
         appendCopy(e, std::move(copy));
       },
       1, 1, 0},
      {"completeness from a later copy",
       [](Event* e) {
         // The first record keeps its owner but loses its title; the later copy brings title,
         // invitees and both times, which completes the chain.
         std::unique_ptr<Event> copy = evnew();
         copy->title = "Plan";
         copy->invitees = setOf({4});
         copy->start.seconds = 10;
         copy->end.seconds = 20;
         e->title = "";
         appendCopy(e, std::move(copy));
       },
       1, 1, 0},
      {"empty later copy", [](Event* e) { appendCopy(e, evnew()); }, 1, 1, 1},
      {"later copy with only a blank title and one time",
       [](Event* e) {
         // A blank title and a start without an end are together enough to keep a copy from
         // counting as empty.
         std::unique_ptr<Event> copy = evnew();
         copy->title = "  ";
         copy->start.seconds = 5;
         appendCopy(e, std::move(copy));
       },
       1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e = meeting();
    c.change(e.get());
    EXPECT_EQ(evcomplete(e.get()), c.complete);
    EXPECT_EQ(evvalid(e.get()), c.valid);
    EXPECT_EQ(evhasemptycopy(e.get()), c.emptyCopy);
  }
}

// An item may last a year of 366 days, not a second more; an unset time is
// no span.
TEST(ItemChecksTest, SpanOfAtMostAYear) {
  constexpr std::int32_t kStart = 1700000000;
  struct Case {
    const char* name;
    // The 1901 to 2038 row spans 4294963647 seconds, more than a signed 32-bit value holds.
    // Wrapped to 32 bits the difference would be -3649 and look like an end before the start,
    // which fits.
    std::int32_t start;
    std::int32_t end;
    int fits;
  } cases[] = {
      {"an hour", kStart, kStart + 3600, 1},
      {"366 days", kStart, kStart + 366 * 86400, 1},
      {"366 days and a second", kStart, kStart + 366 * 86400 + 1, 0},
      {"1901 to 2038", -2147483647, 2147480000, 0},
      {"start unset", TIME_UNSET, 2147480000, 1},
      {"end unset", -2147483647, TIME_UNSET, 1},
      {"end before start", kStart, kStart - 400 * 86400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e = evnew();
    e->start.seconds = c.start;
    e->end.seconds = c.end;
    EXPECT_EQ(evspanfits(e.get()), c.fits);
  }
}

TEST(ItemChecksTest, FewUsersAndEmptyItems) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;
    // This is not a plain total over the chain: one non-owner on each of two records still gives
    // 1, while two invitees on one ownerless record give 0.
    int fewUsers;
    // The emptiness checks weigh different fields: a start, even at second 0, fills only an event,
    // a priority fills an event and a to-do, and a title, even a blank one, fills all three.
    int eventEmpty;
    int todoEmpty;
    int reminderEmpty;
  } cases[] = {
      {"new record", [](Event*) {}, 1, 1, 1, 1},
      {"only invitee is the owner",
       [](Event* e) {
         e->owner = 4;
         e->invitees = setOf({4});
       },
       1, 1, 1, 1},
      {"only invitee is someone else counts none", [](Event* e) { e->invitees = setOf({5}); }, 1, 1,
       1, 1},
      {"one non-owner invitee on each of two records",
       [](Event* e) {
         e->owner = 1;
         e->invitees = setOf({5});
         std::unique_ptr<Event> copy = evnew();
         copy->invitees = setOf({6});
         appendCopy(e, std::move(copy));
       },
       1, 1, 1, 1},
      {"two invitees",
       [](Event* e) {
         e->invitees = setOf({4, 5});
       },
       0, 0, 0, 0},
      {"owner on two records",
       [](Event* e) {
         e->owner = 4;
         e->invitees = setOf({4});
         std::unique_ptr<Event> copy = evnew();
         copy->owner = 1;
         copy->invitees = setOf({1});
         appendCopy(e, std::move(copy));
       },
       0, 0, 0, 0},
      {"title", [](Event* e) { e->title = "x"; }, 1, 0, 0, 0},
      {"blank title is not empty", [](Event* e) { e->title = " "; }, 1, 0, 0, 0},
      {"start set", [](Event* e) { e->start.seconds = 0; }, 1, 0, 1, 1},
      {"priority high", [](Event* e) { e->priority = -1; }, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e = evnew();
    c.change(e.get());
    EXPECT_EQ(evfewusers(e.get()), c.fewUsers);
    EXPECT_EQ(evisempty(e.get()), c.eventEmpty);
    EXPECT_EQ(todoisempty(e.get()), c.todoEmpty);
    EXPECT_EQ(remisempty(e.get()), c.reminderEmpty);
  }
}

TEST(ItemChecksTest, TimesSetAndReminderOrTodoComplete) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;
    int timesSet;
    // One column serves reminders and to-dos alike: both need a title that is not blank and an
    // invitee somewhere in the chain, but no times.
    int complete;
  } cases[] = {
      {"new record", [](Event*) {}, 0, 0},
      {"title and invitee",
       [](Event* e) {
         e->title = "Call";
         e->invitees = setOf({2});
       },
       0, 1},
      {"blank title",
       [](Event* e) {
         e->title = "\t";
         e->invitees = setOf({2});
       },
       0, 0},
      {"invitee only on a later copy",
       [](Event* e) {
         e->title = "Call";
         std::unique_ptr<Event> copy = evnew();
         copy->invitees = setOf({2});
         appendCopy(e, std::move(copy));
       },
       0, 1},
      {"both times",
       [](Event* e) {
         // Zero is a set time, so both ends at 0 count as set; an end alone does not.
         e->start.seconds = 0;
         e->end.seconds = 0;
       },
       1, 0},
      {"only the end", [](Event* e) { e->end.seconds = 0; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e = evnew();
    c.change(e.get());
    EXPECT_EQ(evtimesset(e.get()), c.timesSet);
    EXPECT_EQ(remcomplete(e.get()), c.complete);
    EXPECT_EQ(todocomplete(e.get()), c.complete);
  }
}

}  // namespace
}  // namespace tallro
