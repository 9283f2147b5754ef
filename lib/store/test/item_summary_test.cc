// The plain-text forms of an item: type and role words, originator, listing
// date, multi-day test and the whole summary, its dates in each language of
// the catalogues.
#include "store/item_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/date_catalogues.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/notice_site.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::setOf;

// Rows of the three databases' users; resources have no login.
enum WestUser : int { kSmith, kBob, kRoom1 };
enum EastUser : int { kIvy, kJay };
enum NorthUser : int { kNed, kEve };

TEST(ItemSummaryWordsTest, TypeAndRoleWords) {
  struct Case {
    std::uint16_t type;
    const char* typeWord;
    const char* roleWord;
  };
  const Case cases[] = {
      {ITEM_EVENT, "Event", "Invited"},
      {ITEM_TODO, "To-do", "Delegated"},
      {ITEM_REMINDER, "Reminder", "Notified"},
      {0, "", ""},
      {ITEM_ANY, "", ""},
      {7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<Event> item = evnew();
    item->type = c.type;
    EXPECT_STREQ(itemTypeWord(item.get()), c.typeWord);
    EXPECT_STREQ(itemRoleWord(item.get()), c.roleWord);
  }
  EXPECT_STREQ(itemTypeWord(nullptr), "");
  EXPECT_STREQ(itemRoleWord(nullptr), "");
}

TEST(ItemSummaryWordsTest, MultiDay) {
  struct Case {
    std::int32_t start, end;
    int want;
  };
  const Case cases[] = {
      {1000, 1000 + 3600, 0},  {1000, 1000 + 86400, 0},   {1000, 1000 + 86401, 1},
      {1000, 1000 - 90000, 0}, {INT32_MIN, INT32_MAX, 1}, {INT32_MAX, INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    std::unique_ptr<Event> item = evnew();
    item->start.seconds = c.start;
    item->end.seconds = c.end;
    EXPECT_EQ(isMultiDay(item.get()), c.want);
  }
  EXPECT_EQ(isMultiDay(nullptr), 0);
}

// "west" is the main database (alice's site), "east" a linked database shown
// as "East Side", "north" one without an alias; the catalogues of the five
// translated languages lie below the installation root. Los Angeles time.
class ItemSummaryTest : public ::testing::Test {
 protected:
  ItemSummaryTest() {
    west_ = newdbdom(domains_.path("db/database"));
    setdbdomname(west_, "west");
    initdbdoms(west_);
    east_ = newdbdom("");
    setdbdomname(east_, "east");
    setdbdomalias(east_, "East Side");
    setdbdomhost(east_, "easthost");
    north_ = newdbdom("");
    setdbdomname(north_, "north");
    setdbdomhost(north_, "northhost");
    testing::installSiteUsers(west_, "smith,smith,,Ann Smith\nbob,bob,,Bob Jones\nroom1\n");
    testing::installSiteUsers(east_, "ivy,ivy,,Ivy East\njay,jay\n");
    testing::installSiteUsers(north_, "ned,ned,,Ned North\n");
    {
      // A name as a peer might hand it over, with a carriage return and an escape.
      CurrentDomainScope scope(north_);
      adduserentry("eve", "eve", "", "Eve\rOriginator:\x1b[2J");
    }
    catalogues_ = std::make_unique<testing::CatalogueRoot>();
    for (const testing::DateTranslation& t : testing::kDateTranslations)
      catalogues_->write(t.language, testing::dateCatalogueText(t));
    catopen("tallro");
    setCatLanguage("En_US");
  }

  // An item of `type` in the main database from 13:30 on 4 March 1998 to
  // 15:00 `days` later, created at 09:00 that day.
  static std::unique_ptr<Event> itemOf(std::uint16_t type, const std::string& title, int days = 0) {
    std::unique_ptr<Event> e = evnew();
    e->type = type;
    e->title = title;
    MakeTimeValue(&e->start, 98, 2, 3, 13, 30, 0);
    MakeTimeValue(&e->end, 98, 2, 3 + days, 15, 0, 0);
    TimeValue created;
    MakeTimeValue(&created, 98, 2, 3, 9, 0, 0);
    e->created = created.seconds;
    return e;
  }

  static Event* copyIn(Event* chain, const char* database, std::vector<int> invitees,
                       std::int32_t owner = -1) {
    std::unique_ptr<Event> copy = evnew();
    copy->type = chain->type;
    copy->title = chain->title;
    copy->start = chain->start;
    copy->end = chain->end;
    copy->database = database;
    copy->invitees = setOf(invitees);
    copy->owner = owner;
    return appendCopy(chain, std::move(copy));
  }

  testing::ScopedTz tz_{testing::kLosAngeles};
  testing::ScopedDomains domains_;
  dbdom* west_ = nullptr;
  dbdom* east_ = nullptr;
  dbdom* north_ = nullptr;
  std::unique_ptr<testing::CatalogueRoot> catalogues_;
};

TEST_F(ItemSummaryTest, Originator) {
  struct Case {
    const char* name;
    std::function<void(Event*)> shape;  // the item starts as a lone record without owner
    bool standalone;
    const char* want;
  };
  const Case cases[] = {
      {"nobody owns any copy", [](Event*) {}, false, ""},
      {"the item's own owner", [](Event* e) { e->owner = kSmith; }, false, "Ann Smith"},
      {"a user without a full name", [](Event* e) { e->owner = kRoom1; }, false, "room1"},
      {"owned by all", [](Event* e) { e->owner = OWNER_ALL; }, false, "__ALL__"},
      // A name the items hold whom the users list marks '-' or lacks.
      {"a row the table lacks", [](Event* e) { e->owner = 40; }, false, "(not a user now)"},
      {"the item names the main database",
       [](Event* e) {
         e->database = "west";
         e->owner = kBob;
       },
       false, "Bob Jones"},
      {"an unknown database reads as the main one",
       [](Event* e) {
         e->database = "gone";
         e->owner = kBob;
       },
       false, "Bob Jones"},
      {"the first copy with an owner, in its database",
       [](Event* e) {
         copyIn(e, "east", {kIvy}, kIvy);
         copyIn(e, "north", {kNed}, kNed);
       },
       false, "Ivy East@East Side"},
      {"a database without an alias by its name",
       [](Event* e) {
         copyIn(e, "east", {kIvy});
         copyIn(e, "north", {kNed}, kNed);
       },
       false, "Ned North@north"},
      {"the item's owner before its copies'",
       [](Event* e) {
         e->owner = kSmith;
         copyIn(e, "east", {kIvy}, kIvy);
       },
       false, "Ann Smith"},
      {"a standalone copy looks at the item alone",
       [](Event* e) { copyIn(e, "east", {kIvy}, kIvy); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = itemOf(ITEM_EVENT, "x");
    c.shape(item.get());
    west_->standalone = c.standalone ? 1 : 0;
    EXPECT_EQ(originatorText(item.get()), c.want);
    west_->standalone = 0;
    EXPECT_EQ(curdbdom(), west_);
  }
  EXPECT_EQ(originatorText(nullptr), "");
}

TEST_F(ItemSummaryTest, DisplayDate) {
  TimeValue done;
  MakeTimeValue(&done, 98, 2, 9, 18, 0, 0);  // 10 March
  struct Case {
    const char* name;
    std::uint16_t type;
    int days;
    int completedBy;  // -1: nobody
    std::int32_t user;
    int year, month, day;
  };
  const Case cases[] = {
      {"an event by its start", ITEM_EVENT, 2, -1, kBob, 98, 2, 3},
      {"a reminder by its start", ITEM_REMINDER, 2, -1, kBob, 98, 2, 3},
      {"an open to-do by its end", ITEM_TODO, 2, -1, kBob, 98, 2, 5},
      {"a to-do the user completed, by the completion", ITEM_TODO, 2, kBob, kBob, 98, 2, 9},
      {"a to-do another user completed, by its end", ITEM_TODO, 2, kSmith, kBob, 98, 2, 5},
      {"an unknown type leaves the date alone", 7, 0, -1, kBob, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = itemOf(c.type, "x", c.days);
    item->invitees = setOf({kSmith, kBob});
    if (c.completedBy >= 0)
      item->completions.push_back({static_cast<std::int16_t>(c.completedBy), done});
    int year = -1, month = -1, day = -1;
    itemDisplayDate(item.get(), &year, &month, &day, c.user);
    EXPECT_EQ(year, c.year);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
  }
  int year = -1, month = -1, day = -1;
  itemDisplayDate(nullptr, &year, &month, &day, kBob);
  EXPECT_EQ(year, -1);
}

TEST_F(ItemSummaryTest, SummaryOfEachKindOfItem) {
  const std::string created = "Created: Wed Mar  4 09:00:00 1998\n\n";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Event>()> make;
    bool standalone;
    std::string want;
  };
  const Case cases[] = {
      {"a meeting with invitees in two databases",
       [] {
         auto e = itemOf(ITEM_EVENT, "Budget review");
         e->owner = kSmith;
         e->invitees = setOf({kSmith, kBob, kRoom1});
         copyIn(e.get(), "east", {kIvy, kJay});
         return e;
       },
       false,
       "Event title: Budget review\n" + created +
           "Start time: 01:30pm  March 4, 1998\n"
           "End time: 03:00pm  March 4, 1998\n"
           "Originator: Ann Smith\n"
           "\nInvited:\nAnn Smith, Bob Jones, room1\n"
           "\nInvited for East Side:\nIvy East, jay\n"},
      {"a repeating meeting over two days, not yet created",
       [] {
         auto e = itemOf(ITEM_EVENT, "Retreat", 2);
         e->created = 0;
         e->repeat = {1, 1, 0, 0};
         e->owner = kBob;
         return e;
       },
       false,
       "Event title: Retreat\n"
       "Start time: 01:30pm  March 4, 1998\n"
       "End time: 03:00pm  March 6, 1998\n"
       "Originator: Bob Jones\n"},
      {"a to-do shows its start date only",
       [] {
         auto e = itemOf(ITEM_TODO, "Report", 1);
         e->owner = kSmith;
         e->invitees = setOf({kBob});
         return e;
       },
       false,
       "To-do title: Report\n" + created +
           "Start date: March 4, 1998\n"
           "Originator: Ann Smith\n"
           "\nDelegated:\nBob Jones\n"},
      {"a reminder shows its date",
       [] {
         auto e = itemOf(ITEM_REMINDER, "Call");
         e->owner = kSmith;
         e->invitees = setOf({kSmith});
         return e;
       },
       false,
       "Reminder title: Call\n" + created +
           "Date: March 4, 1998\n"
           "Originator: Ann Smith\n"
           "\nNotified:\nAnn Smith\n"},
      {"an unknown type has no words",
       [] {
         auto e = itemOf(7, "Odd");
         e->invitees = setOf({kBob});
         return e;
       },
       false,
       " title: Odd\n" + created +
           "Date: March 4, 1998\n"
           "Originator: \n"
           "\n:\nBob Jones\n"},
      {"copies without invitees or of unknown databases are left out",
       [] {
         auto e = itemOf(ITEM_EVENT, "Sync");
         copyIn(e.get(), "gone", {kBob}, kBob);
         copyIn(e.get(), "east", {});
         copyIn(e.get(), "north", {kNed}, kNed);
         return e;
       },
       false,
       "Event title: Sync\n" + created +
           "Start time: 01:30pm  March 4, 1998\n"
           "End time: 03:00pm  March 4, 1998\n"
           "Originator: Bob Jones\n"
           "\nInvited for north:\nNed North\n"},
      {"a standalone copy lists the item alone",
       [] {
         auto e = itemOf(ITEM_EVENT, "Sync");
         e->invitees = setOf({kBob});
         copyIn(e.get(), "east", {kIvy}, kIvy);
         return e;
       },
       true,
       "Event title: Sync\n" + created +
           "Start time: 01:30pm  March 4, 1998\n"
           "End time: 03:00pm  March 4, 1998\n"
           "Originator: \n"
           "\nInvited:\nBob Jones\n"},
      {"names cannot start lines of their own either",
       [] {
         auto e = itemOf(ITEM_REMINDER, "Call");
         copyIn(e.get(), "north", {kNed, kEve}, kEve);
         return e;
       },
       false,
       "Reminder title: Call\n" + created +
           "Date: March 4, 1998\n"
           "Originator: Eve Originator: [2J@north\n"
           "\nNotified for north:\nNed North, Eve Originator: [2J\n"},
      {"a title cannot start lines of its own",
       [] {
         auto e = itemOf(ITEM_REMINDER, "Call\nOriginator: Mallory\r\nInvited:\x0b\x7f");
         e->owner = kSmith;
         return e;
       },
       false,
       "Reminder title: Call Originator: Mallory  Invited:  \n" + created +
           "Date: March 4, 1998\n"
           "Originator: Ann Smith\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = c.make();
    west_->standalone = c.standalone ? 1 : 0;
    EXPECT_EQ(itemSummaryText(item.get()), c.want);
    west_->standalone = 0;
    EXPECT_EQ(curdbdom(), west_);
  }
  EXPECT_EQ(itemSummaryText(nullptr), "");
}

// The dates come from the catalogue of the process's language, in the order
// the day-before-month hook asks for; the rest of the text is fixed.
TEST_F(ItemSummaryTest, DatesInEachLanguage) {
  struct Case {
    const char* language;
    int dayFirst;
    const char* march4;
    const char* march6;
  };
  const Case cases[] = {
      {"En_US", 0, "March 4, 1998", "March 6, 1998"},
      {"En_US", 1, "4 March, 1998", "6 March, 1998"},
      {"De", 0, "März 4, 1998", "März 6, 1998"},
      {"De", 1, "4. März 1998", "6. März 1998"},
      {"Es", 0, "marzo 4 de 1998", "marzo 6 de 1998"},
      {"Es", 1, "4 de marzo de 1998", "6 de marzo de 1998"},
      {"Fr", 1, "4 mars 1998", "6 mars 1998"},
      {"No", 1, "4. mars 1998", "6. mars 1998"},
      {"It", 0, "marzo 4, 1998", "marzo 6, 1998"},
      {"It", 1, "4 marzo 1998", "6 marzo 1998"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.dayFirst ? " day first" : " month first"));
    ProgramHooks hooks;
    hooks.dayBeforeMonth = [day = c.dayFirst] { return day; };
    testing::ScopedHooks scoped(std::move(hooks));
    setCatLanguage(c.language);

    std::unique_ptr<Event> meeting = itemOf(ITEM_EVENT, "Plan", 2);
    meeting->owner = kBob;
    EXPECT_EQ(itemSummaryText(meeting.get()),
              std::string("Event title: Plan\nCreated: Wed Mar  4 09:00:00 1998\n\n") +
                  "Start time: 01:30pm  " + c.march4 + "\nEnd time: 03:00pm  " + c.march6 +
                  "\nOriginator: Bob Jones\n");
    std::unique_ptr<Event> todo = itemOf(ITEM_TODO, "Plan", 2);
    todo->created = 0;
    EXPECT_EQ(itemSummaryText(todo.get()),
              std::string("To-do title: Plan\nStart date: ") + c.march4 + "\nOriginator: \n");
    std::unique_ptr<Event> reminder = itemOf(ITEM_REMINDER, "Plan");
    reminder->created = 0;
    EXPECT_EQ(itemSummaryText(reminder.get()),
              std::string("Reminder title: Plan\nDate: ") + c.march4 + "\nOriginator: \n");
  }
}

}  // namespace
}  // namespace tallro
