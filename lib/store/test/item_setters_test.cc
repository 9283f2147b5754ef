#include "store/item_setters.h"

#include <gtest/gtest.h>

#include <climits>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::appendCopy;

TEST(ItemSettersTest, NumericSetters) {
  struct Field {
    const char* name;
    int (*setter)(Event*, const char*);
    std::int64_t (*get)(const Event&);
    std::int64_t initial;  // what evnew leaves
    std::int64_t min;
    std::int64_t max;
  } fields[] = {
      {"priority", evsetpriority, [](const Event& e) -> std::int64_t { return e.priority; }, 0,
       INT16_MIN, INT16_MAX},
      {"state", evsetstate, [](const Event& e) -> std::int64_t { return e.xdbState; }, 0, 0,
       UINT8_MAX},
      {"id", evsetid, [](const Event& e) -> std::int64_t { return e.id; }, -1, INT32_MIN,
       INT32_MAX},
      {"modified", evsetmodified, [](const Event& e) -> std::int64_t { return e.modified; }, 0,
       INT32_MIN, INT32_MAX},
      {"deadline", evsetdeadline, [](const Event& e) -> std::int64_t { return e.deadline; },
       TIME_UNSET, INT32_MIN, INT32_MAX},
      {"created", evsetcreated, [](const Event& e) -> std::int64_t { return e.created; }, 0,
       INT32_MIN, INT32_MAX},
      {"series start", evsetseriesstart,
       [](const Event& e) -> std::int64_t { return e.seriesStart; }, TIME_UNSET, INT32_MIN,
       INT32_MAX},
      {"series end", evsetseriesend, [](const Event& e) -> std::int64_t { return e.seriesEnd; },
       TIME_UNSET, INT32_MIN, INT32_MAX},
  };
  struct Text {
    const char* text;
    bool parses;
    std::int64_t value;
  } texts[] = {
      {"2", true, 2},      {"  17", true, 17},
      {"-1", true, -1},    {"+9", true, 9},
      {"12abc", true, 12}, {"", false, 0},
      {"abc", false, 0},   {"-", false, 0},
      {nullptr, false, 0}, {"99999999999999999999", false, 0},
  };
  for (const Field& f : fields) {
    for (const Text& t : texts) {
      SCOPED_TRACE(std::string(f.name) + " <- " + (t.text ? t.text : "(null)"));
      std::unique_ptr<Event> e = evnew();
      std::int64_t before = f.get(*e);
      if (f.initial != -1) {  // a fresh id is random
        EXPECT_EQ(before, f.initial);
      }
      bool fits = t.parses && t.value >= f.min && t.value <= f.max;
      EXPECT_EQ(f.setter(e.get(), t.text), fits ? 0 : -1);
      EXPECT_EQ(f.get(*e), fits ? t.value : before);
    }
    // The edges of the field's range.
    for (std::int64_t edge : {f.min, f.max, f.min - 1, f.max + 1}) {
      SCOPED_TRACE(std::string(f.name) + " <- " + std::to_string(edge));
      std::unique_ptr<Event> e = evnew();
      std::int64_t before = f.get(*e);
      bool fits = edge >= f.min && edge <= f.max;
      EXPECT_EQ(f.setter(e.get(), std::to_string(edge).c_str()), fits ? 0 : -1);
      EXPECT_EQ(f.get(*e), fits ? edge : before);
    }
  }
}

TEST(ItemSettersTest, UnsetTimesRoundTripThroughTheirDecimalForm) {
  std::unique_ptr<Event> e = evnew();
  e->deadline = 5;
  EXPECT_EQ(evsetdeadline(e.get(), "-2147483648"), 0);
  EXPECT_EQ(e->deadline, TIME_UNSET);
}

TEST(ItemSettersTest, ScanInt) {
  int out = 42;
  EXPECT_EQ(scanint(" -12", &out), 0);
  EXPECT_EQ(out, -12);
  EXPECT_EQ(scanint("x", &out), -1);
  EXPECT_EQ(out, -12);
  EXPECT_EQ(scanint("4294967296", &out), -1);
  EXPECT_EQ(out, -12);
}

TEST(ItemSettersTest, TitleGoesToEveryRecordOfTheChain) {
  std::unique_ptr<Event> chain = evnew();
  appendCopy(chain.get(), evnew());
  appendCopy(chain.get(), evnew());
  evsettitle(chain.get(), "Budget");
  for (const Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
    EXPECT_EQ(e->title, "Budget");
  }
  evsettitle(chain.get(), nullptr);
  for (const Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
    EXPECT_EQ(e->title, "");
  }
}

TEST(ItemSettersTest, OtherSetters) {
  std::unique_ptr<Event> e = evnew();
  evsetdbname(e.get(), "east");
  EXPECT_EQ(e->database, "east");
  evsetdbname(e.get(), nullptr);
  EXPECT_EQ(e->database, "");
  TimeValue start{1700000000, 480, -60};
  TimeValue end{1700003600, 300, 0};
  evsetstart(e.get(), &start);
  evsetend(e.get(), &end);
  EXPECT_EQ(e->start.seconds, 1700000000);
  EXPECT_EQ(e->start.zone, 480);
  EXPECT_EQ(e->start.dst, -60);
  EXPECT_EQ(e->end.seconds, 1700003600);
  EXPECT_EQ(e->end.zone, 300);
  EXPECT_EQ(e->end.dst, 0);
  evsetreminder(e.get(), "1");
  EXPECT_EQ(e->type, ITEM_REMINDER);
  evsettodo(e.get(), "");
  EXPECT_EQ(e->type, ITEM_TODO);
}

}  // namespace
}  // namespace tallro

namespace tallro {
namespace {

// Users ann(0) bob(1) carl(2) in the current domain.
class NameSettersTest : public ::testing::Test {
 protected:
  NameSettersTest() {
    dbdom* d = newdbdom("db/database");
    initdbdoms(d);
    for (const char* name : {"ann", "bob", "carl"})
      setbit(d->allUsers.get(), adduserentry(name, name, "", ""));
  }
  testing::ScopedDomains domains_;
};

TEST_F(NameSettersTest, AddNamedUsers) {
  struct Setter {
    const char* name;
    void (*add)(Event*, const char*);
    UserSet Event::*set;
  } setters[] = {
      {"W", evaddinvitee, &Event::invitees},  {"Y", evaddaccepted, &Event::accepted},
      {"N", evadddeclined, &Event::declined}, {"X", evadduninterested, &Event::uninterested},
      {"R", evaddreader, &Event::readers},    {"C", evaddchanger, &Event::changers}};
  for (const Setter& s : setters) {
    SCOPED_TRACE(s.name);
    std::unique_ptr<Event> e = evnew();
    s.add(e.get(), "bob");
    s.add(e.get(), "nobody");  // not in the table: nothing
    s.add(e.get(), nullptr);
    EXPECT_EQ(countbits(&((*e).*s.set)), 1);
    EXPECT_TRUE(testbit(&((*e).*s.set), 1));
    s.add(e.get(), "__ALL__");
    EXPECT_EQ(diffbits(&((*e).*s.set), curdbdom()->allUsers.get()), 0);
    EXPECT_EQ(countbits(&e->seen), 0);
  }
}

TEST_F(NameSettersTest, OwnerAndIdByName) {
  struct Case {
    const char* name;
    std::int32_t owner;
  } cases[] = {{"carl", 2}, {"__ALL__", OWNER_ALL}, {"nobody", -1}, {nullptr, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    std::unique_ptr<Event> e = evnew();
    e->owner = 5;
    evsetownername(e.get(), c.name);
    EXPECT_EQ(e->owner, c.owner);
  }
  int id = 7;
  EXPECT_EQ(useridinto("bob", &id), 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(useridinto("nobody", &id), -1);
  EXPECT_EQ(id, -1);
}

}  // namespace
}  // namespace tallro
