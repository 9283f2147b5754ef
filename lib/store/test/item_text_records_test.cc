#include "store/item_text_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "directory/alarms.h"
#include "store/completions.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_compare.h"
#include "store/name_tables.h"
#include "store/repeat_rule.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::LogCapture;
using testing::membersOf;
using testing::ScopedDomains;
using testing::setOf;

const std::filesystem::path kGolden = std::filesystem::path(STORE_GOLDEN_DIR);

std::string goldenText(const std::string& name) {
  std::ifstream in(kGolden / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text written by `write` to a stream.
template <typename Write>
std::string writtenText(Write write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  write(stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// A stream that reads `text` (a temporary file, so an empty text works too).
class TextStream {
 public:
  explicit TextStream(const std::string& text) : stream_(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::rewind(stream_);
  }
  ~TextStream() { std::fclose(stream_); }
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;
  std::FILE* get() const { return stream_; }

 private:
  std::FILE* stream_;
};

std::string recordText(const Event* item, const TimeValue* base = nullptr) {
  return writtenText([&](std::FILE* s) { ASSERT_EQ(writeEvText(s, item, base, filePrinter), 0); });
}

// Every field the text form carries.
void expectSameRecord(const Event& a, const Event& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.title, b.title);
  for (auto [x, y] : {std::pair{a.start, b.start}, std::pair{a.end, b.end}}) {
    EXPECT_EQ(x.seconds, y.seconds);
    EXPECT_EQ(x.zone, y.zone);
    EXPECT_EQ(x.dst, y.dst);
  }
  EXPECT_EQ(a.database, b.database);
  EXPECT_EQ(a.changedElsewhere, b.changedElsewhere);
  EXPECT_EQ(a.owner, b.owner);
  EXPECT_EQ(a.priority, b.priority);
  const UserSet Event::*sets[] = {&Event::invitees,     &Event::accepted, &Event::declined,
                                  &Event::uninterested, &Event::readers,  &Event::changers};
  for (auto set : sets) EXPECT_EQ(diffbits(&(a.*set), &(b.*set)), 0);
  ASSERT_EQ(a.popups.size(), b.popups.size());
  for (std::size_t i = 0; i < a.popups.size(); ++i) {
    EXPECT_EQ(a.popups[i].name, b.popups[i].name);
    EXPECT_EQ(a.popups[i].stamp, b.popups[i].stamp);
    EXPECT_EQ(diffbits(&a.popups[i].seen, &b.popups[i].seen), 0);
    EXPECT_EQ(diffbits(&a.popups[i].recipients, &b.popups[i].recipients), 0);
  }
  ASSERT_EQ(a.completions.size(), b.completions.size());
  for (std::size_t i = 0; i < a.completions.size(); ++i) {
    EXPECT_EQ(a.completions[i].user, b.completions[i].user);
    EXPECT_EQ(a.completions[i].time.seconds, b.completions[i].time.seconds);
    EXPECT_EQ(a.completions[i].time.zone, b.completions[i].time.zone);
    EXPECT_EQ(a.completions[i].time.dst, b.completions[i].time.dst);
  }
  EXPECT_EQ(cmpClasslist(&a, &b), 0);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.modified, b.modified);
  EXPECT_EQ(a.deadline, b.deadline);
  EXPECT_EQ(a.created, b.created);
  EXPECT_EQ(a.seriesStart, b.seriesStart);
  EXPECT_EQ(a.seriesEnd, b.seriesEnd);
  EXPECT_EQ(a.xdbState, b.xdbState);
}

// Users ann(0) bob(1) carl(2) dora(3) room1(4) eve(5) in the main domain "home";
// a second domain "far" knows only zed(0) and bob(1).
class ItemTextRecordsTest : public ::testing::Test {
 protected:
  ItemTextRecordsTest() {
    home_ = newdbdom("db/database");
    setdbdomname(home_, "home");
    far_ = newdbdom("");
    setdbdomname(far_, "far");
    initdbdoms(far_);
    addUsers({"zed", "bob"});
    initdbdoms(home_);
    addUsers({"ann", "bob", "carl", "dora", "room1", "eve"});
  }

  static void addUsers(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      int id = adduserentry(name, name, "", "");
      setbit(curdbdom()->allUsers.get(), id);
    }
  }

  // The home database's table as the fixture made it: names a week read
  // entered are gone.
  void resetNames() {
    CurrentDomainScope scope(home_);
    freenametabs(home_);
    freebits(home_->allUsers.get());
    addUsers({"ann", "bob", "carl", "dora", "room1", "eve"});
  }

  std::unique_ptr<Event> readBack(const std::string& text, int* count = nullptr) {
    TextStream stream(text);
    return readEvText(stream.get(), count);
  }

  ScopedDomains domains_;
  dbdom* home_ = nullptr;
  dbdom* far_ = nullptr;
};

// Every field of the format set, for each kind of item.
std::unique_ptr<Event> fullRecord(std::uint16_t type) {
  std::unique_ptr<Event> e = evnew();
  e->type = type;
  e->title = "Budget review";
  e->start = {1700000000, 480, 0};
  e->end = {1700003600, -60, -60};
  e->invitees = setOf({0, 1, 2});
  e->accepted = setOf({0, 2});
  e->declined = setOf({1});
  e->uninterested = setOf({3});
  e->owner = 0;
  e->readers = setOf({5});
  e->changers = setOf({2, 3});
  e->priority = -1;
  e->popups.push_back({"popupnotes/3/1.a000001", 0, 1700000100, setOf({0}), setOf({1, 2})});
  e->popups.push_back({"popupnotes/3/2.a000002", 0, 1700000200, {}, setOf({3})});
  e->completions.push_back({2, {1700001000, 480, 0}});
  e->completions.push_back({0, {1700002000, -60, -60}});
  e->classes.push_back({"Finance", setOf({0, 2})});
  e->classes.push_back({"Travel", setOf({5})});
  e->id = 123456;
  e->modified = 1700000300;
  e->deadline = 1700086400;
  e->created = 1690000000;
  e->seriesStart = 1699920000;
  e->seriesEnd = 1700179199;
  e->xdbState = XDB_PENDING;
  return e;
}

TEST_F(ItemTextRecordsTest, EveryKindOfItemReadsBackEqual) {
  const TimeValue base = {1699747200, 480, 0};
  struct Case {
    const char* name;
    std::unique_ptr<Event> item;
    const TimeValue* base;
  };
  std::vector<Case> cases;
  cases.push_back({"event", fullRecord(ITEM_EVENT), nullptr});
  cases.push_back({"to-do", fullRecord(ITEM_TODO), &base});
  cases.push_back({"reminder", fullRecord(ITEM_REMINDER), &base});
  {
    std::unique_ptr<Event> bare = evnew();
    bare->title = "x";
    cases.push_back({"bare record", std::move(bare), nullptr});
  }
  {
    std::unique_ptr<Event> everyone = fullRecord(ITEM_EVENT);
    everyone->owner = OWNER_ALL;
    everyone->readers = *curdbdom()->allUsers;
    cases.push_back({"owned by all", std::move(everyone), &base});
  }
  {
    std::unique_ptr<Event> elsewhere = fullRecord(ITEM_EVENT);
    elsewhere->database = "home";
    elsewhere->changedElsewhere = 1;
    cases.push_back({"changed elsewhere", std::move(elsewhere), nullptr});
  }
  {
    std::unique_ptr<Event> unset = fullRecord(ITEM_TODO);
    unset->start = {TIME_UNSET, 480, 0};
    unset->end = {TIME_UNSET, 480, 0};
    unset->deadline = TIME_UNSET;
    unset->modified = 0;
    cases.push_back({"unset times", std::move(unset), &base});
  }
  {
    // Note times unset or zero, under a database name.
    std::unique_ptr<Event> inner = fullRecord(ITEM_TODO);
    inner->database = "home";
    inner->popups[0].stamp = 0;
    inner->popups[1].stamp = TIME_UNSET;
    cases.push_back({"unset note times", std::move(inner), &base});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = recordText(c.item.get(), c.base);
    int count = 0;
    std::unique_ptr<Event> back = readBack(text, &count);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(count, 1);
    expectSameRecord(*c.item, *back);
    EXPECT_EQ(recordText(back.get(), c.base), text);
  }
}

// The rule goes on a G line after the notes and before the completions; a
// rule that does not repeat writes none.
TEST_F(ItemTextRecordsTest, RepeatRulesGoOnTheGLine) {
  struct Case {
    const char* name;
    RepeatRule rule;
    const char* line;  // null: no G line
  };
  const Case cases[] = {
      {"weekly", {3, 0, 0, 10}, "#G\tW 0 10\n"},
      {"last Friday, next working day", {5, 2 | 64, 1, 32}, "#G\tMNL 1 32\n"},
      {"15th and last day", {5, 128, 0, -2147467264}, "#G\tMD 0 -2147467264\n"},
      {"every flag", {9, 1 | 2 | 64 | 128, -1, -1}, "#G\tAPNLD -1 -1\n"},
      {"not repeating", {0, 2, 1, 32}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = fullRecord(ITEM_TODO);
    item->repeat = c.rule;
    const std::string text = recordText(item.get());
    const std::size_t g = text.find("#G\t");
    if (c.line == nullptr) {
      EXPECT_EQ(g, std::string::npos) << text;
    } else {
      ASSERT_NE(g, std::string::npos) << text;
      EXPECT_EQ(text.compare(g, std::strlen(c.line), c.line), 0) << text;
      EXPECT_LT(text.find("#r\tdora\n"), g);
      EXPECT_GT(text.find("#Z\t"), g);
    }
    std::unique_ptr<Event> back = readBack(text);
    ASSERT_NE(back, nullptr);
    const RepeatRule expected = c.line != nullptr ? c.rule : RepeatRule{};
    EXPECT_EQ(sameRepeat(&back->repeat, &expected), 1);
    EXPECT_EQ(recordText(back.get()), text);
  }
  // A G line alone is a record; one with an unknown letter reads as no rule.
  for (const char* value : {"", "Z 1 2"}) {
    SCOPED_TRACE(value);
    std::unique_ptr<Event> back = readBack(std::string("#G\t") + value + "\n\n");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->repeat.type, 0);
  }
}

TEST_F(ItemTextRecordsTest, WeekFileFramingIsByteExact) {
  const TimeRange week = {{1699747200, 480, 0}, {1700351999, 480, 0}};
  std::unique_ptr<Event> first = fullRecord(ITEM_EVENT);
  std::unique_ptr<Event> second = evnew();
  second->type = ITEM_REMINDER;
  second->title = "Call\r\nthe bank\\";  // cut at the CR
  second->start = {1699800000, -60, -60};
  second->end = {1699803600, 300, 0};
  second->invitees = setOf({0});  // "zed" in far
  second->owner = 0;
  second->id = 77;
  second->modified = TIME_UNSET;
  second->created = TIME_UNSET;
  second->database = "far";
  second->accepted = setOf({1});  // "bob" in far
  const std::string text = writtenText([&](std::FILE* s) {
    ASSERT_EQ(writeWeekHeader(s, &week, filePrinter), 0);
    ASSERT_EQ(writeEvText(s, first.get(), &week.start, filePrinter), 0);
    ASSERT_EQ(writeEvText(s, second.get(), &week.start, filePrinter), 0);
    ASSERT_EQ(writeCountLine(s, 2, filePrinter), 0);
  });
  EXPECT_EQ(text, goldenText("week_file.txt"));
  EXPECT_EQ(curdbdom(), home_);

  TextStream stream(text);
  TimeRange expected = {{1699747200, 0, 0}, {1700351999, 0, 0}};
  ASSERT_EQ(readWeekHeader(stream.get(), &expected), 0);
  EXPECT_EQ(expected.start.zone, 480);
  int count = -1;
  std::unique_ptr<Event> one = readEvText(stream.get(), &count);
  ASSERT_NE(one, nullptr);
  expectSameRecord(*first, *one);
  std::unique_ptr<Event> two = readEvText(stream.get(), &count);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->title, "Call");
  EXPECT_EQ(two->database, "far");
  EXPECT_TRUE(testbit(&two->accepted, 1));
  EXPECT_EQ(readEvText(stream.get(), &count), nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(curdbdom(), home_);
}

// 40 long names break the set line after a comma, going on with a tab.
TEST_F(ItemTextRecordsTest, LongSetsAreWrappedAndReadBack) {
  std::unique_ptr<Event> item = evnew();
  item->title = "All hands";
  item->start = {1700000000, 480, 0};
  item->end = {1700003600, 480, 0};
  item->id = 5;
  item->created = 1690000000;
  item->modified = 1690000001;
  for (int i = 0; i < 40; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "participant-with-long-name-%02d", i);
    setbit(&item->invitees, adduserentry(name, name, "", ""));
  }
  const std::string text = recordText(item.get());
  EXPECT_EQ(text, goldenText("wrapped_set.txt"));
  std::unique_ptr<Event> back = readBack(text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(diffbits(&back->invitees, &item->invitees), 0);
  EXPECT_EQ(countbits(&back->invitees), 40);
}

TEST_F(ItemTextRecordsTest, TimeValueForms) {
  const TimeValue base480 = {0, 480, 0};
  const TimeValue baseDst = {0, 480, -60};
  struct Case {
    const char* name;
    TimeValue value;
    const TimeValue* base;
    const char* text;
    int parts;
  };
  const Case cases[] = {
      {"no base: all parts", {1700000000, 480, 0}, nullptr, "0x6553f100 @0x1e0 %0x0\n", 3},
      {"base zone: seconds only", {1700000000, 480, 0}, &base480, "0x6553f100\n", 1},
      {"east of UTC", {1700000000, -60, 0}, &base480, "0x6553f100 @0xffffffc4\n", 2},
      {"east, daylight",
       {1700000000, -60, -60},
       nullptr,
       "0x6553f100 @0xffffffc4 %0xffffffc4\n",
       3},
      {"unset stays 32-bit", {TIME_UNSET, 480, 0}, nullptr, "0x80000000 @0x1e0 %0x0\n", 3},
      {"daylight in the base zone",
       {1700000000, 480, -60},
       &base480,
       "0x6553f100 @0x1e0 %0xffffffc4\n",
       3},
      {"daylight like the base",
       {1700000000, 480, -60},
       &baseDst,
       "0x6553f100 @0x1e0 %0xffffffc4\n",
       3},
      {"no daylight, base has it", {1700000000, 480, 0}, &baseDst, "0x6553f100\n", 1},
      {"negative seconds", {-1, 0, 0}, nullptr, "0xffffffff @0x0 %0x0\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = writtenText(
        [&](std::FILE* s) { ASSERT_EQ(writeTimeValue(s, &c.value, c.base, filePrinter), 0); });
    EXPECT_EQ(text, c.text);
    TimeValue back;
    EXPECT_EQ(readTimeValue(text.c_str(), &back), c.parts);
    EXPECT_EQ(back.seconds, c.value.seconds);
    EXPECT_EQ(back.zone, c.value.zone);
    EXPECT_EQ(back.dst, c.value.dst);
  }
}

TEST_F(ItemTextRecordsTest, TimeValueReader) {
  struct Case {
    const char* text;
    int parts;
    TimeValue want;
  };
  const Case cases[] = {
      {" \t0x10", 1, {16, 480, 0}},
      {"0x10 @0x0", 2, {16, 0, 0}},
      {"0x10 @0x3c %0xffffffc4", 3, {16, 60, -60}},
      {"0x10 %0x3c", 1, {16, 480, 0}},  // daylight without a zone is not looked at
      {"16 @-60", 2, {16, -60, 0}},
      {"", 1, {0, 480, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TimeValue v;
    EXPECT_EQ(readTimeValue(c.text, &v), c.parts);
    EXPECT_EQ(v.seconds, c.want.seconds);
    EXPECT_EQ(v.zone, c.want.zone);
    EXPECT_EQ(v.dst, c.want.dst);
  }
}

TEST_F(ItemTextRecordsTest, UserSetLines) {
  UserSet all = *curdbdom()->allUsers;
  UserSet sixOthers = setOf({0, 1, 2, 3, 4, 9});  // as many members as users, not the same
  UserSet allAndMore = all;
  setbit(&allAndMore, 9);
  UserSet unknown = setOf({1, 30});
  UserSet none;
  UserSet three = setOf({5, 0, 2});
  struct Case {
    const char* name;
    const UserSet* set;
    const char* text;
  };
  const Case cases[] = {
      {"empty", nullptr, ""},
      {"no member", &none, ""},
      {"names in index order", &three, "#W\tann,carl,eve\n"},
      {"all users", &all, "#W\t__ALL__\n"},
      {"as many as all users", &sixOthers, "#W\tann,bob,carl,dora,room1,(null)\n"},
      {"all users and one more", &allAndMore, "#W\tann,bob,carl,dora,room1,eve,(null)\n"},
      {"no row", &unknown, "#W\tbob,(null)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writtenText(
                  [&](std::FILE* s) { ASSERT_EQ(writeUserSet(s, "#W\t", c.set, filePrinter), 0); }),
              c.text);
  }
}

TEST_F(ItemTextRecordsTest, AllUsersReadsBackAsTheDomainsSet) {
  const std::string text = "#T\tx\n#W\t__ALL__\n#R\tbob, __ALL__\n\n";
  std::unique_ptr<Event> item = readBack(text);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(diffbits(&item->invitees, curdbdom()->allUsers.get()), 0);
  EXPECT_EQ(diffbits(&item->readers, curdbdom()->allUsers.get()), 0);
}

TEST_F(ItemTextRecordsTest, ReaderLines) {
  struct Case {
    const char* name;
    std::string text;
    bool returned;
    std::string check;  // the record written back, or empty
  };
  const Case cases[] = {
      {"blank lines before the record", "\n\n#T\tx\n\n", true, ""},
      {"no separator after the letter", "#Tx\n#I7\n\n", true, ""},
      {"blank as separator", "#T x\n\n", true, ""},
      {"comment lines and unknown letters are skipped",
       "#T\tx\n# junk\n#\n#g\tq\n#q\tz\n#W\tbob\n\n", true, ""},
      {"only unknown letters", "#g\tx\n#t\ty\n\n", false, ""},
      {"only empty values", "#T\t\n#I\t\n#J\t\n#W\t\n#U\t\n\n", false, ""},
      {"last line without a line feed", "#T\tx\n#I\t12", false, ""},
      {"end of file ends the record", "#T\tx\n#I\t12\n", true, ""},
      {"break at the end of the file", "#T\tx\n#W\tbob,\\\n", false, ""},
      {"names not in the table add nothing", "#T\tx\n#W\tnobody,bob,\n\n", true, ""},
      {"S before any P", "#T\tx\n#S\tbob\n#P\tnote 0x10\n#r\tann\n\n", true, ""},
      {"old P form with digits", "#P12 popupnotes/a 0x20\n\n", true, ""},
      {"P without a file name", "#P\t\n\n", false, ""},
      {"K without members", "#T\tx\n#K\tWork:\n#K\t:bob\n\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = readBack(c.text);
    EXPECT_EQ(item != nullptr, c.returned);
  }
  std::unique_ptr<Event> item = readBack("#Tx\n#I7\n\n");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->title, "x");
  EXPECT_EQ(item->id, 7);
  item = readBack("#T\tx\n#S\tbob\n#P\tnote 0x10\n#r\tann\n\n");
  ASSERT_EQ(item->popups.size(), 1u);
  EXPECT_EQ(item->popups[0].name, "note");
  EXPECT_EQ(item->popups[0].stamp, 16);
  EXPECT_EQ(countbits(&item->popups[0].seen), 0);
  EXPECT_TRUE(testbit(&item->popups[0].recipients, 0));
  item = readBack("#P12 popupnotes/a 0x20\n\n");
  EXPECT_EQ(item->popups[0].name, "popupnotes/a");
  item = readBack("#T\tx\n#K\tWork:\n#K\t:bob\n\n");
  EXPECT_TRUE(item->classes.empty());
  item = readBack("#D\t\n#T\tx\n\n");
  EXPECT_EQ(item->type, ITEM_TODO);
  item = readBack("#M\ty\n\n");
  EXPECT_EQ(item->type, ITEM_REMINDER);
}

TEST_F(ItemTextRecordsTest, CountLine) {
  int count = 0;
  EXPECT_EQ(readBack("#n\t5\n\n", &count), nullptr);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(readBack("#n\t5\n\n", nullptr), nullptr);
  // A count line after lines of a record drops them.
  EXPECT_EQ(readBack("#T\tx\n#n\t3\n", &count), nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(readBack("", &count), nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(writtenText([](std::FILE* s) { writeCountLine(s, 5, filePrinter); }), "#n\t5\n\n");
}

// A long value is never dropped: there is no line limit.
TEST_F(ItemTextRecordsTest, VeryLongLinesAreRead) {
  std::unique_ptr<Event> item = evnew();
  item->title = std::string(100000, 'x');
  item->start = {1, 480, 0};
  item->end = {2, 480, 0};
  std::unique_ptr<Event> back = readBack(recordText(item.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->title, item->title);
  // A joined title well past 32768 bytes.
  back = readBack("#T\t" + std::string(20000, 'a') + "\\\n\t" + std::string(20000, 'b') + "\n\n");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->title, std::string(20000, 'a') + std::string(20000, 'b'));
}

// No text value can make or join record lines, and the caller's record keeps its values.
TEST_F(ItemTextRecordsTest, ValuesCannotForgeLines) {
  std::unique_ptr<Event> item = evnew();
  item->title = "Lunch\n#O\t__ALL__";
  item->start = {1, 480, 0};
  item->end = {2, 480, 0};
  item->database = "home\r\n#R\t__ALL__";
  item->popups.push_back({"note\n#C\t__ALL__", 0, 5, {}, {}});
  item->classes.push_back({"Work\\", setOf({1})});
  item->owner = 1;
  struct Case {
    const char* name;
    std::string title;
  };
  const Case titles[] = {{"line feed", "Lunch\n#O\t__ALL__"},
                         {"carriage return", "Lunch\r#O\t__ALL__"},
                         {"trailing backslash", "Lunch\\"},
                         {"two trailing backslashes", "Lunch\\\\"}};
  for (const Case& c : titles) {
    SCOPED_TRACE(c.name);
    item->title = c.title;
    const std::string text = recordText(item.get());
    EXPECT_EQ(item->title, c.title);
    std::unique_ptr<Event> back = readBack(text + "#W\tann\n\n");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->title, "Lunch");
    EXPECT_EQ(back->owner, 1);
    EXPECT_EQ(back->database, "home");
    EXPECT_EQ(countbits(&back->readers), 0);
    EXPECT_EQ(countbits(&back->changers), 0);
    EXPECT_EQ(countbits(&back->invitees), 0);
    ASSERT_EQ(back->popups.size(), 1u);
    EXPECT_EQ(back->popups[0].name, "note");
    ASSERT_EQ(back->classes.size(), 1u);
    EXPECT_EQ(back->classes[0].name, "Work");
  }
}

// A reader stops an alarm text at a NUL, so the E line ends there too: what
// is written reads back the same.
TEST_F(ItemTextRecordsTest, AlarmTextsEndAtANul) {
  struct Case {
    const char* name;
    std::string text;
    const char* lines;
  };
  const Case cases[] = {
      {"inside", std::string("go\0#V\tbob", 9), "#A\t5,5\n#E\tgo\n#V\tann\n"},
      {"first", std::string("\0go", 3), "#A\t5,5\n#V\tann\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lines;
    ASSERT_EQ(writeAlarmText(nullptr, {0, 5, 5, c.text}, stringPrinter(&lines)), 0);
    EXPECT_EQ(lines, c.lines);
    std::unique_ptr<Event> back = readBack("#T\tx\n" + lines + "\n");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->alarms.size(), 1u);
    EXPECT_EQ(back->alarms[0].string, std::string(c.text.c_str()));
  }
}

// Names are resolved in the domain a J line names, and in the caller's domain
// when the name is unknown; the caller's domain is current again afterwards.
TEST_F(ItemTextRecordsTest, DatabaseLineSwitchesTheDomain) {
  struct Case {
    const char* name;
    std::string text;
    std::string database;
    int bob;
    int zedInvited;
  };
  const Case cases[] = {
      {"known domain", "#T\tx\n#J\tfar\n#W\tbob,zed\n\n", "far", 1, 1},
      {"unknown domain", "#T\tx\n#J\tnowhere\n#W\tbob,zed\n\n", "nowhere", 1, 0},
      {"changed elsewhere", "#T\tx\n#j\tfar\n#W\tzed\n\n", "far", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = readBack(c.text);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->database, c.database);
    if (c.bob >= 0) {
      EXPECT_TRUE(testbit(&item->invitees, c.bob));
    }
    EXPECT_EQ(testbit(&item->invitees, 0), c.zedInvited);
    EXPECT_EQ(curdbdom(), home_);
  }
  // The writer names far's users after the J line.
  std::unique_ptr<Event> item = evnew();
  item->title = "x";
  item->database = "far";
  item->invitees = setOf({0, 1});
  item->owner = 0;
  const std::string text = recordText(item.get());
  EXPECT_NE(text.find("#J\tfar\n#W\t__ALL__\n#O\tzed\n"), std::string::npos) << text;
  EXPECT_EQ(curdbdom(), home_);
}

TEST_F(ItemTextRecordsTest, OwnerAndCompletionNames) {
  std::unique_ptr<Event> item = readBack("#T\tx\n#O\t__ALL__\n\n");
  EXPECT_EQ(item->owner, OWNER_ALL);
  item = readBack("#T\tx\n#O\tnobody\n\n");
  EXPECT_EQ(item->owner, -1);
  item = readBack("#T\tx\n#B\t0x10\n#Z\tcarl\n#Q\t0x20\n#Z\tnobody\n#Q\t0x30\n\n");
  ASSERT_EQ(item->completions.size(), 2u);
  EXPECT_EQ(item->completions[0].user, 2);
  EXPECT_EQ(item->completions[0].time.seconds, 0x20);
  EXPECT_EQ(item->completions[1].user, -1);  // recorded for no user
  // Only completions of a user are written.
  const std::string text = recordText(item.get());
  EXPECT_NE(text.find("#Z\tcarl\n#Q\t0x20 @0x1e0 %0x0\n#I"), std::string::npos) << text;
}

// A week record's names that their database's table lacks (a user the list
// marks '-' or no longer has; in another database's copy, one added since) are
// entered past the users and written back as they were read; none becomes a
// user. The writer's "(null)" and "__ALL__" are no names to enter, and a part
// of a database the site does not know is read as it stands.
TEST_F(ItemTextRecordsTest, AWeekRecordKeepsNamesTheTableLacks) {
  struct Case {
    const char* name;
    std::string lines;     // besides the title and id
    std::string written;   // the lines the record is written back with
    const char* entered;   // the name entered in home's table, or null for none
  };
  const Case cases[] = {
      {"the owner", "#W\tann\n#O\tdave\n", "#W\tann\n#O\tdave\n", "dave"},
      {"an invitee", "#W\tann,dave\n", "#W\tann,dave\n", "dave"},
      {"a reader and a changer", "#W\tann\n#R\tdave\n#C\tdave\n", "#R\tdave\n#C\tdave\n", "dave"},
      {"an alarm's user", "#W\tann\n#A\t5,5\n#V\tdave\n", "#A\t5,5\n#V\tdave\n", "dave"},
      {"a completion's user", "#W\tann\n#B\t0x10\n#Z\tdave\n#Q\t0x20\n",
       "#Y\tdave\n#Z\tdave\n#Q\t0x20 @0x1e0 %0x0\n", "dave"},
      {"a class's user", "#W\tann\n#K\tprivate:dave\n", "#K\tprivate:dave\n", "dave"},
      {"a note's reader and recipient", "#W\tann\n#P\tnote7 5\n#S\tdave\n#r\tdave\n",
       "#P\tnote7 0x5\n#S\tdave\n#r\tdave\n", "dave"},
      {"all users and one more", "#W\t__ALL__,dave\n", "#W\tann,bob,carl,dora,room1,eve,dave\n",
       "dave"},
      {"the writer's no name", "#W\tann\n#O\t(null)\n#Z\t(null)\n#Q\t0x20\n", "#W\tann\n", nullptr},
      {"far's part", "#J\tfar\n#W\tzed,dave\n", "#J\tfar\n#W\tzed,dave\n", nullptr},
      {"a part of an unknown database", "#J\tnowhere\n#W\tann,dave\n", "#J\tnowhere\n#W\tann\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetNames();
    takeUnkeptUserName();  // what an earlier read noted
    std::string text = "#T\tx\n" + c.lines + "#I\t5\n\n";
    WeekText week(text.data(), text.data() + text.size());
    std::unique_ptr<Event> item = week.readRecord(nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(curdbdom(), home_);
    const std::string written = recordText(item.get());
    EXPECT_NE(written.find(c.written), std::string::npos) << written;
    EXPECT_EQ(written.find("(null)"), std::string::npos) << written;
    EXPECT_EQ(countbits(home_->allUsers.get()), 6);
    EXPECT_EQ(useridbyname("(null)"), -1);
    // Every name was given a row or is no name of the main database: none
    // makes the week refused for a table without room.
    EXPECT_EQ(takeUnkeptUserName(), std::nullopt);
    if (c.entered != nullptr) {
      EXPECT_EQ(useridbyname(c.entered), 6);
    } else {
      EXPECT_EQ(useridbyname("dave"), -1);
    }
    // Read from a stream (the other files of item records), the name is left out.
    resetNames();
    std::unique_ptr<Event> streamed = readBack(text);
    ASSERT_NE(streamed, nullptr);
    EXPECT_EQ(recordText(streamed.get()).find("dave"), std::string::npos);
    EXPECT_EQ(useridbyname("dave"), -1);
  }
}

TEST_F(ItemTextRecordsTest, WriteFailuresAreReported) {
  std::unique_ptr<Event> item = fullRecord(ITEM_EVENT);
  struct Case {
    const char* name;
    int failAt;  // the print call that fails (from 0)
    int wantCalls;
  };
  // Title, B and F are one group: a failure in it skips the rest of the group only.
  const Case cases[] = {{"title", 0, 28}, {"start", 1, 29}, {"invitees", 3, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    TextPrinter failing = [&](std::FILE*, std::string_view) {
      return calls++ == c.failAt ? -1 : 1;
    };
    EXPECT_EQ(writeEvText(nullptr, item.get(), nullptr, failing), -1);
    EXPECT_EQ(calls, c.wantCalls);
  }
  TextPrinter failing = [](std::FILE*, std::string_view) { return -1; };
  const TimeRange week = {{1, 480, 0}, {2, 480, 0}};
  EXPECT_EQ(writeWeekHeader(nullptr, &week, failing), -1);
  EXPECT_EQ(writeCountLine(nullptr, 1, failing), -1);
  EXPECT_EQ(writeTimeValue(nullptr, &week.start, nullptr, failing), -1);
  UserSet one = setOf({1});
  EXPECT_EQ(writeUserSet(nullptr, "#W\t", &one, failing), -1);
  EXPECT_EQ(writeUserSet(nullptr, "#W\t", nullptr, failing), 0);
}

TEST_F(ItemTextRecordsTest, TheFilePrinterReportsAStreamThatLostAWrite) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::unique_ptr<Event> big = fullRecord(ITEM_EVENT);
  big->title = std::string(3 * BUFSIZ, 'x');
  EXPECT_EQ(writeEvText(full, big.get(), nullptr, filePrinter), -1);
  // glibc dropped the text it could not write, so what follows fits into the
  // buffer again; the file has lost a record all the same.
  std::unique_ptr<Event> small = fullRecord(ITEM_EVENT);
  EXPECT_EQ(writeEvText(full, small.get(), nullptr, filePrinter), -1);
  EXPECT_EQ(writeCountLine(full, 2, filePrinter), -1);
  std::fclose(full);
}

TEST_F(ItemTextRecordsTest, CountingPrinterSizesWhatTheFileGets) {
  std::unique_ptr<Event> item = fullRecord(ITEM_TODO);
  std::int64_t count = 0;
  ASSERT_EQ(writeEvText(nullptr, item.get(), nullptr, countingPrinter(&count)), 0);
  EXPECT_EQ(count, static_cast<std::int64_t>(recordText(item.get()).size()));
}

TEST_F(ItemTextRecordsTest, LogPrinterWritesTheRecordToTheLog) {
  LogCapture log;
  std::unique_ptr<Event> item = fullRecord(ITEM_EVENT);
  ASSERT_EQ(writeEvText(nullptr, item.get(), nullptr, logPrinter), 0);
  EXPECT_NE(log.text().find(recordText(item.get())), std::string::npos);
}

TEST_F(ItemTextRecordsTest, WeekHeaderReader) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  const std::string good = "#B\t0x10 @0x1e0 %0x0\n#F\t0x20 @0xffffffc4 %0xffffffc4\n\n";
  const Case cases[] = {
      {"valid", good, 0},
      {"blank lines and comments first", "\n# x\n" + good, 0},
      {"start differs", "#B\t0x11 @0x1e0 %0x0\n#F\t0x20 @0x1e0 %0x0\n\n", -1},
      {"end differs", "#B\t0x10 @0x1e0 %0x0\n#F\t0x21 @0x1e0 %0x0\n\n", -1},
      {"start without zone", "#B\t0x10\n#F\t0x20 @0x1e0 %0x0\n\n", -1},
      {"second start", "#B\t0x10 @0x1e0 %0x0\n" + good, -1},
      {"other letter", "#B\t0x10 @0x1e0 %0x0\n#T\tx\n#F\t0x20 @0x1e0 %0x0\n\n", -1},
      {"no end", "#B\t0x10 @0x1e0 %0x0\n\n#F\t0x20 @0x1e0 %0x0\n\n", -1},
      {"no line feed at the end", "#B\t0x10 @0x1e0 %0x0\n#F\t0x20 @0x1e0 %0x0", -1},
      {"empty file", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextStream stream(c.text);
    TimeRange week = {{0x10, 0, 0}, {0x20, 0, 0}};
    EXPECT_EQ(readWeekHeader(stream.get(), &week), c.want);
    if (c.want == 0) {
      EXPECT_EQ(week.start.zone, 480);
      EXPECT_EQ(week.end.zone, -60);
      EXPECT_EQ(week.end.dst, -60);
    }
  }
  // The reader stops after the header's empty line.
  TextStream stream(good + "#T\tfirst\n\n");
  TimeRange week = {{0x10, 0, 0}, {0x20, 0, 0}};
  ASSERT_EQ(readWeekHeader(stream.get(), &week), 0);
  std::unique_ptr<Event> item = readEvText(stream.get(), nullptr);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->title, "first");
}

TEST_F(ItemTextRecordsTest, DiagnosticsKeepTheRawRecord) {
  const std::string text = "\n#T\tx\n#W\tbob,\\\n\tann\n\n#T\ty\n\n";
  TextStream stream(text);
  ASSERT_NE(readEvText(stream.get(), nullptr), nullptr);
  EXPECT_EQ(lastEvTextRecord(), "\n#T\tx\n#W\tbob,\\\n\tann\n\n");
  ASSERT_NE(readEvText(stream.get(), nullptr), nullptr);
  EXPECT_EQ(lastEvTextRecord(), "#T\ty\n\n");
  EXPECT_EQ(readEvText(stream.get(), nullptr), nullptr);
  EXPECT_EQ(lastEvTextRecord(), std::nullopt);
  // A huge record keeps only its first 40960 bytes.
  TextStream big("#T\t" + std::string(50000, 'x') + "\n\n");
  ASSERT_NE(readEvText(big.get(), nullptr), nullptr);
  EXPECT_EQ(lastEvTextRecord()->size(), 40960u);
}

TEST_F(ItemTextRecordsTest, DatRecordLength) {
  std::unique_ptr<Event> chain = evnew();
  chain->owner = 1;
  chain->start = {1700000000, 480, 0};
  chain->end = {1700030000, 480, 0};
  chain->readers = setOf({0, 2});
  chain->changers = *curdbdom()->allUsers;
  chain->nextCopy = evnew();
  chain->nextCopy->owner = -1;
  chain->nextCopy->database = "far";
  chain->nextCopy->readers = setOf({0});
  chain->nextCopy->accepted = setOf({1});
  const std::string expected =
      "\n#O\tbob\n#B\t0x6553f100 @0x1e0 %0x0\n#F\t0x65546630 @0x1e0 %0x0\n"
      "#R\tann,carl\n#C\t__ALL__\n"
      "\n#J\tfar\n#R\tzed\n#Y\tbob\n";
  {
    CurrentDomainScope elsewhere(far_);
    selectdbdom(home_);
  }
  EXPECT_EQ(writeDatRecord(chain.get()), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(curdbdom(), maindbdom());
  {
    CurrentDomainScope caller(far_);
    writeDatRecord(chain.get());
    EXPECT_EQ(curdbdom(), far_) << "the caller's domain stays current";
  }
  chain->owner = -1;
  EXPECT_EQ(writeDatRecord(chain.get()), 0);
  chain->owner = OWNER_ALL;
  chain->nextCopy.reset();
  chain->start.seconds = TIME_UNSET;
  EXPECT_EQ(
      writeDatRecord(chain.get()),
      static_cast<std::int64_t>(std::string("\n#O\t__ALL__\n#R\tann,carl\n#C\t__ALL__\n").size()));
}

TEST_F(ItemTextRecordsTest, OpenMakesTheDirectoryOnlyForWriting) {
  std::filesystem::create_directory(domains_.path("events"));
  const std::string path = domains_.path("events/0A/1B");
  EXPECT_EQ(openEvFile(path, "r"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(domains_.path("events/0A")));
  std::FILE* stream = openEvFile(path, "w");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(closeEvFile(stream), 0);
  struct stat st;
  ASSERT_EQ(::stat(domains_.path("events/0A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the last level is made.
  EXPECT_EQ(openEvFile(domains_.path("missing/deeper/file"), "w"), nullptr);
}

TEST_F(ItemTextRecordsTest, DisplayText) {
  dbdom* d = curdbdom();
  (void)d;
  adduserentry("fay", "fay", "", "Fay Fullname");  // 6
  UserSet set = setOf({0, 6, 40});
  EXPECT_EQ(userSetText("To: ", &set, 0), "To: ann, Fay Fullname");
  EXPECT_EQ(userSetNames("To: ", &set), "To: ann, fay");
  EXPECT_EQ(userSetText("To: ", nullptr, 1), "");
  UserSet many;
  for (int i = 0; i < 7; ++i) setbit(&many, i);
  for (int i = 0; i < 3; ++i) {
    std::string name = "someone-with-a-rather-long-name-" + std::to_string(i);
    setbit(&many, adduserentry(name.c_str(), "", "", ""));
  }
  const std::string text = userSetText("Invited: ", &many, 1);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 78u) << line;
    ++count;
  }
  EXPECT_GT(count, 1);
  EXPECT_EQ(text.substr(0, 14), "Invited: ann, ");
  EXPECT_EQ(userSetText("Invited: ", &many, 0).find('\n'), std::string::npos);
}

// The alarm lines (A, E, V) of a week file's items are read and written back
// as they stand: several entries per item, with and without a text.
TEST_F(ItemTextRecordsTest, AWeekFileWithAlarmsReadsAndWritesBackByteForByte) {
  dbdom* trio = newdbdom("");
  setdbdomname(trio, "trio");
  CurrentDomainScope scope(trio);
  addUsers({"alice", "bob", "carol"});
  const std::string golden = goldenText("week_file_alarms.txt");
  TextStream stream(golden);
  TimeRange week = {{1710057600, 0, 0}, {1710662400, 0, 0}};
  ASSERT_EQ(readWeekHeader(stream.get(), &week), 0);
  std::vector<std::unique_ptr<Event>> items;
  int count = 0;
  while (std::unique_ptr<Event> item = readEvText(stream.get(), &count)) {
    items.push_back(std::move(item));
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(count, 3);

  const std::int32_t alice = useridbyname("alice");
  const std::int32_t bob = useridbyname("bob");
  const std::int32_t carol = useridbyname("carol");
  const AlarmList& standup = items[0]->alarms;
  ASSERT_EQ(standup.size(), 3u);
  const AlarmEntry expected[] = {
      {alice, 15, 5, "Bring the notes"}, {bob, 10, 0, ""}, {carol, 30, 10, "Room 4, second floor"}};
  for (std::size_t i = 0; i < standup.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(standup[i].user, expected[i].user);
    EXPECT_EQ(standup[i].start, expected[i].start);
    EXPECT_EQ(standup[i].freq, expected[i].freq);
    EXPECT_EQ(standup[i].string, expected[i].string);
  }
  EXPECT_TRUE(items[1]->alarms.empty());
  ASSERT_EQ(items[2]->alarms.size(), 2u);
  EXPECT_EQ(items[2]->alarms[0].user, bob);
  EXPECT_EQ(items[2]->alarms[1].user, alice);

  const std::string text = writtenText([&](std::FILE* s) {
    ASSERT_EQ(writeWeekHeader(s, &week, filePrinter), 0);
    for (const auto& item : items)
      ASSERT_EQ(writeEvText(s, item.get(), &week.start, filePrinter), 0);
    ASSERT_EQ(writeCountLine(s, static_cast<int>(items.size()), filePrinter), 0);
  });
  EXPECT_EQ(text, golden);
}

TEST_F(ItemTextRecordsTest, AlarmLinesReader) {
  struct Case {
    const char* name;
    std::string text;
    bool returned;
    AlarmList alarms;  // users: ann 0, bob 1
  };
  const Case cases[] = {
      {"one A serves two V lines, its text only the first",
       "#T\tx\n#A\t15,5\n#E\tgo\n#V\tann\n#V\tbob\n\n",
       true,
       {{0, 15, 5, "go"}, {1, 15, 5, ""}}},
      {"a V line before any A line sets nothing", "#T\tx\n#V\tann\n\n", true, {}},
      {"a V line of an unknown user sets nothing and uses up the text",
       "#T\tx\n#A\t5,5\n#E\tgo\n#V\tnobody\n#V\tbob\n\n",
       true,
       {{1, 5, 5, ""}}},
      {"__ALL__ names no user", "#T\tx\n#A\t5,5\n#V\t__ALL__\n\n", true, {}},
      {"an A line with one number", "#T\tx\n#A\t20\n#V\tann\n\n", true, {{0, 20, 0, ""}}},
      {"an A line without a number is not taken", "#A\tsoon\n#V\tann\n\n", false, {}},
      {"a lead after the start", "#T\tx\n#A\t-5,10\n#V\tann\n\n", true, {{0, -5, 10, ""}}},
      {"a later V line of the same user sets his entry again",
       "#T\tx\n#A\t5,5\n#V\tann\n#A\t9,1\n#E\tagain\n#V\tann\n\n",
       true,
       {{0, 9, 1, "again"}}},
      {"a later E line replaces the text",
       "#T\tx\n#A\t1,1\n#E\ta\n#E\tb\n#V\tann\n\n",
       true,
       {{0, 1, 1, "b"}}},
      {"empty E and V lines set nothing",
       "#T\tx\n#A\t1,1\n#E\t\n#V\t\n#V\tbob\n\n",
       true,
       {{1, 1, 1, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = readBack(c.text);
    ASSERT_EQ(item != nullptr, c.returned);
    if (item == nullptr) continue;
    ASSERT_EQ(item->alarms.size(), c.alarms.size());
    for (std::size_t i = 0; i < c.alarms.size(); ++i) {
      EXPECT_EQ(item->alarms[i].user, c.alarms[i].user);
      EXPECT_EQ(item->alarms[i].start, c.alarms[i].start);
      EXPECT_EQ(item->alarms[i].freq, c.alarms[i].freq);
      EXPECT_EQ(item->alarms[i].string, c.alarms[i].string);
    }
  }
}

// An alarm's text cannot make record lines: it is cut at its first CR or LF
// as the other text values are, and an entry without a user writes nothing
// that the next entry would take up.
TEST_F(ItemTextRecordsTest, AlarmLinesCannotForgeLines) {
  struct Case {
    const char* name;
    AlarmList alarms;
    std::string lines;  // the alarm lines written
  };
  const Case cases[] = {
      {"line feed in the text", {{0, 15, 5, "wake\n#V\tbob"}}, "#A\t15,5\n#E\twake\n#V\tann\n"},
      {"carriage return in the text",
       {{0, 15, 5, "wake\r\n#A\t1,1\n#V\tbob"}},
       "#A\t15,5\n#E\twake\n#V\tann\n"},
      {"a text that is only a line end", {{0, 15, 5, "\n#E\tforged"}}, "#A\t15,5\n#V\tann\n"},
      {"a trailing backslash", {{0, 15, 5, "wake\\"}}, "#A\t15,5\n#E\twake\n#V\tann\n"},
      {"no user", {{-1, 5, 5, "lost"}, {1, 10, 5, ""}}, "#A\t10,5\n#V\tbob\n"},
      {"a user without a row", {{99, 5, 5, "lost"}, {1, 10, 5, ""}}, "#A\t10,5\n#V\tbob\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = evnew();
    item->title = "x";
    item->start = {1, 480, 0};
    item->end = {2, 480, 0};
    item->id = 3;
    item->alarms = c.alarms;
    const std::string text = recordText(item.get());
    EXPECT_NE(text.find("#F\t0x2 @0x1e0 %0x0\n" + c.lines + "#I\t3\n"), std::string::npos) << text;
    std::unique_ptr<Event> back = readBack(text);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->alarms.size(), 1u);
    EXPECT_EQ(hasUserAlarmEntry(back.get(), 1), c.alarms.back().user == 1 ? 1 : 0);
    EXPECT_EQ(back->alarms[0].string.find('\n'), std::string::npos);
    EXPECT_EQ(back->alarms[0].string.find("lost"), std::string::npos);
    EXPECT_EQ(item->alarms[0].string, c.alarms[0].string);  // the record is not changed
  }
}

// Each field the week file would not give back whole is named; a record that
// is not refused reads back equal.
TEST_F(ItemTextRecordsTest, WhatTheWeekFileWouldNotKeepIsNamed) {
  // Rows of the name table that are no user: a name a stored item holds (a
  // user the list marks '-' or lacks), which the reader enters again, and a
  // group's, which no item may name.
  const int ghost = useridbynameadd("ghost");
  ASSERT_EQ(ghost, 6);
  UserSet allAndMore = *curdbdom()->allUsers;
  setbit(&allAndMore, ghost);
  const int group = useridbynameadd("staff");
  setbit(curdbdom()->groupNames.get(), group);
  UserSet allAndGroup = *curdbdom()->allUsers;
  setbit(&allAndGroup, group);
  struct Case {
    const char* name;
    std::function<void(Event*)> change;
    const char* unkept;  // null: kept
    bool readsBack;      // kept and written: read back, it equals the record
  };
  // The users of far (zed, bob) for a record of that database.
  auto ofFar = [](Event* e) {
    e->database = "far";
    e->invitees = setOf({0, 1});
    e->accepted = setOf({1});
    for (UserSet* set : {&e->declined, &e->uninterested, &e->readers, &e->changers})
      *set = UserSet();
    e->popups.clear();
    e->completions.clear();
    e->classes = {{"Finance", setOf({0})}};
    e->alarms = {{1, 10, 5, "far"}};
  };
  const Case cases[] = {
      {"every field", [](Event*) {}, nullptr, true},
      {"owned by all, read by all",
       [](Event* e) {
         e->owner = OWNER_ALL;
         e->readers = *curdbdom()->allUsers;
       },
       nullptr, true},
      {"no owner", [](Event* e) { e->owner = -1; }, nullptr, true},
      {"blanks, tabs and marks in texts",
       [](Event* e) {
         e->title = " #T\tx, a:b \\ y ";
         e->alarms[0].string = "\tgo: now ";
         e->classes[0].name = " Fin ance\t";
       },
       nullptr, true},
      {"unknown database: the main users", [](Event* e) { e->database = "elsewhere"; }, nullptr,
       true},
      {"far's users after its J line", ofFar, nullptr, true},
      {"a user of the main database in far's record",
       [&](Event* e) {
         ofFar(e);
         setbit(&e->invitees, 3);
       },
       "invitees", false},
      {"a cleared note with users",
       [](Event* e) {
         e->popups.push_back({"", 0, 5, setOf({40}), {}});
       },
       nullptr, false},
      {"a class without members",
       [](Event* e) {
         e->classes.push_back({"a:b\n", {}});
       },
       nullptr, false},
      {"a free completion slot",
       [](Event* e) {
         e->completions.push_back({-1, {5, 480, 0}});
       },
       nullptr, false},
      {"line feed in the title", [](Event* e) { e->title = "a\nb"; }, "title", false},
      {"title ending in a backslash", [](Event* e) { e->title = "a\\"; }, "title", false},
      {"NUL in the title", [](Event* e) { e->title = std::string("a\0b", 3); }, "title", false},
      {"carriage return in the database", [](Event* e) { e->database = "far\r"; }, "database name",
       false},
      {"owner of no row", [](Event* e) { e->owner = 99; }, "owner", false},
      {"owner of a row entered from a stored item", [=](Event* e) { e->owner = ghost; }, nullptr,
       true},
      {"owner of a group's row", [=](Event* e) { e->owner = group; }, "owner", false},
      {"owner below -1", [](Event* e) { e->owner = -2; }, "owner", false},
      {"invitee of no row", [](Event* e) { setbit(&e->invitees, 50); }, "invitees", false},
      {"every user and one entered from a stored item invited",
       [&](Event* e) { e->invitees = allAndMore; }, nullptr, true},
      {"every user and a group invited", [&](Event* e) { e->invitees = allAndGroup; }, "invitees",
       false},
      {"a note seen by a user entered from a stored item",
       [=](Event* e) { setbit(&e->popups[0].seen, ghost); }, nullptr, true},
      {"an alarm and a completion of a user entered from a stored item",
       [=](Event* e) {
         e->alarms[0].user = ghost;
         e->completions[0].user = ghost;
         setbit(&e->accepted, ghost);  // as a completion makes its user
       },
       nullptr, true},
      {"a class of a group", [=](Event* e) { setbit(&e->classes[1].users, group); }, "class users",
       false},
      {"accepted", [](Event* e) { setbit(&e->accepted, 50); }, "accepted users", false},
      {"declined", [](Event* e) { setbit(&e->declined, 50); }, "declined users", false},
      {"uninterested", [](Event* e) { setbit(&e->uninterested, 50); }, "uninterested users", false},
      {"readers", [](Event* e) { setbit(&e->readers, 50); }, "readers", false},
      {"changers", [](Event* e) { setbit(&e->changers, 50); }, "changers", false},
      {"blank in a note name", [](Event* e) { e->popups[0].name = "notes/a b"; }, "note name",
       false},
      {"tab in a note name", [](Event* e) { e->popups[0].name = "notes/a\tb"; }, "note name",
       false},
      {"note name ending in a backslash", [](Event* e) { e->popups[0].name = "notes/a\\"; },
       "note name", false},
      {"note seen by no user", [](Event* e) { setbit(&e->popups[0].seen, 50); }, "note users",
       false},
      {"note for no user", [](Event* e) { setbit(&e->popups[1].recipients, 50); }, "note users",
       false},
      {"alarm of no user", [](Event* e) { e->alarms[0].user = 50; }, "alarm user", false},
      {"alarm of user -1", [](Event* e) { e->alarms[0].user = -1; }, "alarm user", false},
      {"line feed in an alarm text", [](Event* e) { e->alarms[0].string = "soon\nlater"; },
       "alarm text", false},
      {"carriage return in an alarm text", [](Event* e) { e->alarms[0].string = "soon\r"; },
       "alarm text", false},
      {"alarm text ending in a backslash", [](Event* e) { e->alarms[0].string = "soon\\"; },
       "alarm text", false},
      {"NUL in an alarm text", [](Event* e) { e->alarms[0].string = std::string("a\0b", 3); },
       "alarm text", false},
      {"completion of no user", [](Event* e) { e->completions[0].user = 50; }, "completion user",
       false},
      {"line feed in a class name", [](Event* e) { e->classes[0].name = "Fin\nance"; },
       "class name", false},
      {"colon in a class name", [](Event* e) { e->classes[0].name = "Fin:ance"; }, "class name",
       false},
      {"empty class name", [](Event* e) { e->classes[0].name.clear(); }, "class name", false},
      {"class of no user", [](Event* e) { setbit(&e->classes[1].users, 50); }, "class users",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = fullRecord(ITEM_EVENT);
    item->alarms = {{2, 15, 5, "Leave now"}};
    c.change(item.get());
    const char* unkept = unkeptField(item.get());
    EXPECT_STREQ(unkept, c.unkept);
    EXPECT_EQ(curdbdom(), home_);
    if (!c.readsBack) continue;
    std::unique_ptr<Event> back = readBack(recordText(item.get()));
    ASSERT_NE(back, nullptr);
    expectSameRecord(*item, *back);
    ASSERT_EQ(back->alarms.size(), item->alarms.size());
    for (std::size_t i = 0; i < item->alarms.size(); ++i) {
      EXPECT_EQ(back->alarms[i].user, item->alarms[i].user);
      EXPECT_EQ(back->alarms[i].string, item->alarms[i].string);
    }
  }
}

// A cleared note entry (no name) writes nothing: its seen and recipient
// lines would be read as those of the entry before it.
TEST_F(ItemTextRecordsTest, AClearedNoteEntryLendsItsUsersToNoOther) {
  std::unique_ptr<Event> item = fullRecord(ITEM_EVENT);
  item->popups = {{"notes/kept", 0, 5, setOf({0}), setOf({1})}, {"", 0, 6, setOf({3}), setOf({4})}};
  const std::string text = recordText(item.get());
  std::unique_ptr<Event> back = readBack(text);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->popups.size(), 1u) << text;
  EXPECT_EQ(membersOf(back->popups[0].seen), std::vector<int>{0}) << text;
  EXPECT_EQ(membersOf(back->popups[0].recipients), std::vector<int>{1}) << text;
}

// In a domain with a single user, that user's alarm names him: "__ALL__"
// would not read back as his.
TEST_F(ItemTextRecordsTest, TheOnlyUsersAlarmNamesHim) {
  dbdom* solo = newdbdom("");
  setdbdomname(solo, "solo");
  CurrentDomainScope scope(solo);
  addUsers({"hermit"});
  std::unique_ptr<Event> item = evnew();
  item->title = "x";
  item->invitees = setOf({0});
  item->alarms.push_back({0, 10, 5, "tea"});
  const std::string text = recordText(item.get());
  EXPECT_NE(text.find("#W\t__ALL__\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#A\t10,5\n#E\ttea\n#V\thermit\n"), std::string::npos) << text;
  std::unique_ptr<Event> back = readBack(text);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->alarms.size(), 1u);
  EXPECT_EQ(back->alarms[0].user, 0);
  EXPECT_EQ(back->alarms[0].string, "tea");
}

// Every call of the reader over a text, until it gives nothing at the end of
// the stream: each record as the writer puts it back (or "null" with the
// count), and the raw text it kept for the reports. With `calls`, the whole
// text is read from memory (WeekText) for that many calls instead.
std::string readerTrace(const std::string& text, int calls = 0) {
  TextStream stream(text);
  std::string copy = text;
  WeekText week(copy.data(), copy.data() + copy.size());
  std::string trace;
  for (int call = 0; call < (calls > 0 ? calls : 8); ++call) {
    int count = -7;
    std::unique_ptr<Event> item =
        calls > 0 ? week.readRecord(&count) : readEvText(stream.get(), &count);
    std::optional<std::string> raw = lastEvTextRecord();
    if (item != nullptr) {
      trace += "record:\n" + recordText(item.get());
    } else {
      trace += "null " + std::to_string(count) + "\n";
    }
    trace += "raw[" + raw.value_or("-") + "]\n";
    if (calls == 0 && item == nullptr && std::feof(stream.get())) break;
  }
  return trace;
}

// What the reader makes of damaged and unusual text, pinned whole: records,
// counts and the raw text kept, call by call, from a stream and from memory.
TEST_F(ItemTextRecordsTest, ReaderTraceOfDamagedText) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    std::string trace;
    std::string weekTrace = {};  // from memory, when not the same: names the table lacks entered
  };
  const Case cases[] = {
      {"CR LF line ends", "#T\tx\r\n#W\tbob\r\n#I\t5\r\n\r\n#T\ty\r\n#I\t6\r\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tbob\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\tbob\n#I\t5\n\n]\nrecord:\n#T\ty\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t6\n#H\t0\n#f\t0\n\nraw[#T\ty\n#I\t6\n]\nnull 1\nraw[-]\n"s},
      {"a CR inside a value", "#T\tx\ry\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\ry\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"NUL inside values", "#T\tab\0cd\n#W\tbob\0,ann\n#I\t5\n\n"s,
       "record:\n#T\tab\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tbob\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tab\0cd\n#W\tbob\0,ann\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"a NUL line", "\0\n#T\tx\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[\0\n#T\tx\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"cut short in a line", "#T\tx\n#I\t5\n\n#T\ty\n#W\tbo"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#I\t5\n\n]\nnull 1\nraw[#T\ty\n#W\tbo]\n"s},
      {"joined lines, CR LF", "#T\tx\n#W\tbob,\\\r\n\tann\r\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tann,bob\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\tbob,\\\n\tann\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"joined lines without the tab", "#T\tx\n#W\tbob,\\\nann\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tann,bob\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\tbob,\\\nann\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"joined lines, twice", "#T\ta\\\n\tb\\\n\tc\n#I\t5\n\n"s,
       "record:\n#T\tabc\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\ta\\\n\tb\\\n\tc\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"a break at the end", "#T\tx\n#I\t5\\\n"s, "null 1\nraw[#T\tx\n#I\t5\\\n]\n"s},
      {"a break, then a tab at the end", "#T\tx\n#I\t5\\\n\t"s,
       "null 1\nraw[#T\tx\n#I\t5\\\n\t]\n"s},
      {"a break, then an empty line", "#T\tx\\\n\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\\\n\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"unknown and blank letters", "#T\tx\n#~\ty\n#t\tz\n# a\n#\t\n#\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#~\ty\n#t\tz\n# a\n#\t\n#\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"bad numbers",
       "#T\tx\n#I\t12abc\n#B\tzz @q %0x10\n#F\t0x7fffffffff\n#U\t99999999999\n#H\t-\n#d\t+8\n\n"s,
       "record:\n#T\tx\n#B\t0x0 @0x0 %0x10\n#F\t0xffffffff @0x1e0 %0x0\n#I\t12\n#H\t0\n#d\t8\n#f\t0\n\nraw[#T\tx\n#I\t12abc\n#B\tzz @q %0x10\n#F\t0x7fffffffff\n#U\t99999999999\n#H\t-\n#d\t+8\n\n]\nnull 1\nraw[-]\n"s},
      {"bad count", "#T\tx\n#I\t5\n\n#n\t4x\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#I\t5\n\n]\nnull 4\nraw[#n\t4x\n]\nnull 1\nraw[-]\n"s},
      // "bob " keeps its blank: a name the table lacks.
      {"blanks around names", "#T\tx\n#W\t bob ,\tann,,\n#Y\t,dora,nobody\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tann\n#Y\tdora\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\t bob ,\tann,,\n#Y\t,dora,nobody\n#I\t5\n\n]\nnull 1\nraw[-]\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tann,bob \n#Y\tdora,nobody\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\t bob ,\tann,,\n#Y\t,dora,nobody\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      // All users and one more are no longer all users.
      {"all users among names", "#T\tx\n#W\tbob,__ALL__,zed\n#R\tcarl\n#R\t__ALL__\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\t__ALL__\n#R\t__ALL__\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\tbob,__ALL__,zed\n#R\tcarl\n#R\t__ALL__\n#I\t5\n\n]\nnull 1\nraw[-]\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tann,bob,carl,dora,room1,eve,zed\n#R\t__ALL__\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\tbob,__ALL__,zed\n#R\tcarl\n#R\t__ALL__\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      // Names before the J line (a text the writer never makes) are the main
      // database's: zed, entered there from memory, has no name in far; bob
      // and ann, whom far's list lacks, are entered in far's table.
      {"a database line between names",
       "#T\tx\n#W\tzed,bob\n#J\tfar\n#Y\tzed,bob,ann\n#O\tzed\n#I\t5\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#J\tfar\n#W\tbob\n#Y\t__ALL__\n#O\tzed\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\tzed,bob\n#J\tfar\n#Y\tzed,bob,ann\n#O\tzed\n#I\t5\n\n]\nnull 1\nraw[-]\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#J\tfar\n#W\tbob,(null)\n#Y\tzed,bob,ann\n#O\tzed\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\tx\n#W\tzed,bob\n#J\tfar\n#Y\tzed,bob,ann\n#O\tzed\n#I\t5\n\n]\nnull 1\nraw[-]\n"s},
      {"text before and between records", "junk\n\n#T\tx\n#I\t5\nmore\n#T\ty\n#I\t6\n\n"s,
       "record:\n#T\tx\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[junk\n\n#T\tx\n#I\t5\nmore\n]\nrecord:\n#T\ty\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t6\n#H\t0\n#f\t0\n\nraw[#T\ty\n#I\t6\n\n]\nnull 1\nraw[-]\n"s},
      {"a record of lines that set nothing", "#T\t\n#J\t\n\n#T\tz\n#I\t7\n\n#W\tnobody\n#I\t8\n\n"s,
       "record:\n#T\tz\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t7\n#H\t0\n#f\t0\n\nraw[#T\t\n#J\t\n\n#T\tz\n#I\t7\n\n]\nrecord:\n#T\t\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t8\n#H\t0\n#f\t0\n\nraw[#W\tnobody\n#I\t8\n\n]\nnull 1\nraw[-]\n"s,
       "record:\n#T\tz\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t7\n#H\t0\n#f\t0\n\nraw[#T\t\n#J\t\n\n#T\tz\n#I\t7\n\n]\nrecord:\n#T\t\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#W\tnobody\n#I\t8\n#H\t0\n#f\t0\n\nraw[#W\tnobody\n#I\t8\n\n]\nnull 1\nraw[-]\n"s},
      {"a long value", "#T\t"s + std::string(41000, 'q') + "\n#I\t5\n\n",
       "record:\n#T\t"s + std::string(41000, 'q') +
           "\n#B\t0x80000000 @0x0 %0x0\n#F\t0x80000000 @0x0 %0x0\n#I\t5\n#H\t0\n#f\t0\n\nraw[#T\t" +
           std::string(40957, 'q') + "]\nnull 1\nraw[-]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetNames();
    EXPECT_EQ(readerTrace(c.text), c.trace);
    // A week file's text read from memory gives the same, call by call, but
    // for names the table lacks.
    int calls = 0;
    for (std::size_t at = c.trace.find("raw["); at != std::string::npos;
         at = c.trace.find("raw[", at + 1))
      ++calls;
    resetNames();
    EXPECT_EQ(readerTrace(c.text, calls), c.weekTrace.empty() ? c.trace : c.weekTrace);
  }
}

}  // namespace
}  // namespace tallro
