/*
 * Checks the log lines written when calendar items change: the text logItemChange builds for one
 * item, and when logListChange and logItemPairChange write anything. The fixture creates two
 * databases with two users each, so that the same owner number gives a different name in each.
 * Every test captures the log, strips the time stamps with logLines and compares what is left.
 * Options and log state outlive a test, so the fixture resets them before and after.
 */
#include "server/change_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/logging.h"
#include "server/server_options.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro::server {
namespace {

using tallro::testing::LogCapture;

constexpr std::int32_t kStart = 1700042400;  // 2023-11-15 10:00:00 UTC

// The log's lines without the time stamp logmsg puts after each.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line feed runs to the end of the text; at then becomes size + 1 and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Searching from the end cuts at the stamp even when a title contains " at " itself.
    if (const std::size_t stamp = line.rfind(" at "); stamp != std::string::npos)
      line.resize(stamp);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

void setDebugLevel(const char* level) {
  // Goes through the option's setter instead of writing its value. If no row has the name, nothing
  // changes and nothing fails.
  for (OptionEntry& row : serverOptions()) {
    if (std::string(row.name) == "debuglevel") row.setter(nullptr, level);
  }
}

// The served database "main" with ann (0) and bob (1), and a linked database
// "other" with xena (0) and yuri (1).
class ChangeLogTest : public ::testing::Test {
 protected:
  ChangeLogTest() {
    resetServerOptionsForTesting();
    resetLogState();
    main_ = newdbdom(domains_.path("db/database"));
    setdbdomname(main_, "main");
    other_ = newdbdom(domains_.path("db/other"));
    setdbdomname(other_, "other");
    initdbdoms(main_);
    // adduserentry takes no database: it adds to the current one, which is main_ after initdbdoms.
    for (const char* name : {"ann", "bob"}) adduserentry(name, name, "", "");
    // Makes other_ current for the rest of the constructor, so the next two users are added there.
    CurrentDomainScope scope(other_);
    for (const char* name : {"xena", "yuri"}) adduserentry(name, name, "", "");
  }
  ~ChangeLogTest() override {
    resetServerOptionsForTesting();
    resetLogState();
  }

  static std::unique_ptr<Event> item(const char* title, std::int32_t id, std::int32_t owner) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->id = id;
    e->owner = owner;
    e->start = {kStart, 0, 0};
    e->end = {kStart + 3600, 0, 0};
    return e;
  }

  // The expected lines contain 10:00:00, which is kStart's local time only in UTC. Members are
  // built before the constructor's body runs, so the zone and the paths are ready when the
  // databases are created.
  tallro::testing::ScopedTz tz_{"UTC"};
  tallro::testing::ScopedDomains domains_;
  dbdom* main_ = nullptr;
  dbdom* other_ = nullptr;
};

TEST_F(ChangeLogTest, ALineNamesTheKindTitleStartActingUserOwnerAndId) {
  struct Case {
    const char* name;
    std::int32_t owner;         // of the first copy
    const char* laterDatabase;  // a second copy's database (null: none)
    std::int32_t laterOwner;    // its owner
    std::int32_t user;          // acting
    const char* line;
  };
  // User 1 is bob in "main" but yuri in "other", so the third row passes only if the owner is
  // looked up in the database of the copy that names it. An owner who cannot be found leaves an
  // empty name before the dash, while a missing acting user drops the whole "for" part.
  const Case cases[] = {
      {"owner in the served database", 1, nullptr, -1, 0,
       "LOG: add 'standup: 11/15 10:00:00' for ann (bob - #7)"},
      {"no acting user", 1, nullptr, -1, -1, "LOG: add 'standup: 11/15 10:00:00' (bob - #7)"},
      {"owner found on a later copy, in its database", -1, "other", 1, 0,
       "LOG: add 'standup: 11/15 10:00:00' for ann (yuri - #7)"},
      {"owner in an unknown database", -1, "nowhere", 1, 1,
       "LOG: add 'standup: 11/15 10:00:00' for bob ( - #7)"},
      {"no copy has an owner", -1, "other", -1, 1,
       "LOG: add 'standup: 11/15 10:00:00' for bob ( - #7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLogState();
    std::unique_ptr<Event> e = item("standup", 7, c.owner);
    if (c.laterDatabase != nullptr) {
      e->nextCopy = item("standup", 7, c.laterOwner);
      e->nextCopy->database = c.laterDatabase;
    }
    LogCapture log;
    CurrentDomainScope scope(main_);
    logItemChange(e.get(), "add", c.user);
    EXPECT_EQ(logLines(log.text()), std::vector<std::string>{c.line});
    // Looking up an owner in another database must leave the current one as it was.
    EXPECT_EQ(curdbdom(), main_);
  }
}

TEST_F(ChangeLogTest, ListsAndPairsAreLoggedFromDebugLevelFour) {
  struct Case {
    const char* name;
    const char* level;
    std::vector<const char*> first;   // titles; ids count from 1
    std::vector<const char*> second;  // ids count from 11
    std::vector<std::string> lines;   // "<kind> <title>"
  };
  const Case cases[] = {
      {"level 3 writes nothing", "3", {"a"}, {}, {}},
      {"only added items", "4", {"a", "b"}, {}, {"add a", "add b"}},
      {"only removed items", "4", {}, {"c"}, {"del c"}},
      {"both: the first list as changed", "4", {"a"}, {"c"}, {"mod a"}},
      {"neither", "4", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDebugLevel(c.level);
    ItemList first;
    ItemList second;
    for (std::size_t i = 0; i < c.first.size(); ++i)
      first.append(item(c.first[i], static_cast<std::int32_t>(1 + i), 0));
    for (std::size_t i = 0; i < c.second.size(); ++i)
      second.append(item(c.second[i], static_cast<std::int32_t>(11 + i), 0));
    // The pair: the first item of each list, when there is one.
    const Event* firstItem = first.first();
    const Event* secondItem = second.first();
    std::vector<std::string> pairLines;
    // The pair call sees only the first item of each list, so "add a", "add b" shrinks to "add a";
    // a row without lines expects none from either call.
    if (!c.lines.empty()) pairLines.push_back(c.lines.front());

    for (bool pair : {false, true}) {
      SCOPED_TRACE(pair ? "pair" : "lists");
      resetLogState();
      LogCapture log;
      if (pair) {
        logItemPairChange(main_, firstItem, secondItem, 1);
      } else {
        logListChange(main_, &first, &second, 1);
      }
      std::vector<std::string> seen;
      for (const std::string& line : logLines(log.text())) {
        // "LOG: <kind> '<title>: ..."
        const std::size_t quote = line.find('\'');
        // Searched from the quote on, because "LOG:" has a colon of its own.
        const std::size_t colon = line.find(':', quote);
        // In "LOG: add 'a: 11/15 ..." the quote is at 9 and the colon at 11: five characters of
        // "LOG: " are skipped, "add " keeps its space and the title is "a", which gives "add a".
        seen.push_back(line.substr(5, quote - 5) + line.substr(quote + 1, colon - quote - 1));
      }
      EXPECT_EQ(seen, pair ? pairLines : c.lines) << log.text();
    }
  }
}

}  // namespace
}  // namespace tallro::server
