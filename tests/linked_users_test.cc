// Linked domains whose users change while both run: an item that crosses
// domains names each user of the other domain by his name. Domain "one"'s
// list changes (a line inserted, a user marked '-', a line deleted, the last
// user taken out) and, within a second, domain "two" invites, renames and
// answers: each user of "one" gets exactly his own, and a user taken out gets
// his once he is back. A domain started before the other learns the other's
// users once that one answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "directory/user_lists.h"
#include "protocol/item_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "tests/linked_site.h"
#include "tests/server_process.h"

namespace tallro::systest {
namespace {

constexpr const char* kServerOptions = "debuglevel: 1\n";
// A router that starts a cycle every second.
constexpr const char* kCyclingRouter = "debuglevel: 1\ncheckinterval: 1\n";

std::string line(const std::string& name) { return name + "," + name + ",,Person " + name; }

std::vector<std::string> lines(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    out.push_back(name[0] == '-' ? "-" + line(name.substr(1)) : line(name));
  return out;
}

const std::vector<std::string> kOneNames = {"d1u00", "d1u01", "d1u02", "d1u03", "d1u04", "d1u05"};
const std::vector<std::string> kTwoNames = {"d2u00", "d2u01"};

// A client of domain i that has asked its server for the other domains'
// users (whatever it holds of them now).
std::unique_ptr<ServerClient> clientOf(LinkedSite& site, int i) {
  auto c = std::make_unique<ServerClient>(site.server(i), site.tree(i), site.name(i));
  if (c->connect() != 0) return nullptr;
  (void)c->knowsDomain(site.name(1 - i), -1);
  return c;
}

// The row the client's record of `domain` gives the user; -1 when none.
std::int32_t rowOf(ServerClient& c, const std::string& domain, const std::string& user) {
  dbdom* d = domain == c.db()->name ? c.db() : finddbdom(domain);
  if (d == nullptr) return -1;
  CurrentDomainScope scope(d);
  return useridbyname(user.c_str());
}

// The titles the named user of domain i is shown around `day`; none when
// the server does not answer or does not know him.
std::optional<std::set<std::string>> titlesOf(LinkedSite& site, int i, const std::string& user,
                                              std::int32_t day) {
  std::unique_ptr<ServerClient> c = clientOf(site, i);
  if (c == nullptr) return std::nullopt;
  const std::int32_t row = rowOf(*c, site.name(i), user);
  if (row < 0) return std::nullopt;
  std::unique_ptr<ItemList> items = itemsOfUser(c->db(), row, day);
  if (items == nullptr) return std::nullopt;
  std::set<std::string> titles;
  for (const Event* e = items->first(); e != nullptr; e = items->next(e)) titles.insert(e->title);
  return titles;
}

// A one-hour meeting of domain `from`'s user `owner` on `day` inviting the
// named users of both domains: one record per domain, each naming its users
// by the rows the client `c` (of domain `from`) gives them.
std::unique_ptr<Event> meetingOf(ServerClient& c, const std::string& title, std::int32_t day,
                                 const std::string& from, const std::string& owner,
                                 const std::map<std::string, std::vector<std::string>>& invited) {
  auto record = [&](const std::string& database) { return meetingRecord(title, day, database); };
  std::unique_ptr<Event> first = record(from);
  first->owner = rowOf(c, from, owner);
  setbit(&first->invitees, first->owner);
  setbit(&first->accepted, first->owner);
  Event* last = first.get();
  for (const auto& [domain, users] : invited) {
    Event* copy = first.get();
    if (domain != from) {
      std::unique_ptr<Event> other = record(domain);
      other->id = first->id;
      other->head = first.get();
      last->nextCopy = std::move(other);
      last = last->nextCopy.get();
      copy = last;
    }
    for (const std::string& user : users) {
      const std::int32_t row = rowOf(c, domain, user);
      if (row >= 0) setbit(&copy->invitees, row);
    }
  }
  return first;
}

bool storeWith(ServerClient& c, ItemList* added, ItemList* removed = nullptr) {
  return wire::RemDbChange(c.db(), added, removed, 0) == 0;
}

// Replaces the version of the item titled so that the named user of domain i
// is shown by the one `change` makes of it.
bool changeStored(LinkedSite& site, int i, const std::string& user, std::int32_t day,
                  const std::string& title,
                  const std::function<void(ServerClient&, Event*)>& change) {
  std::unique_ptr<ServerClient> c = clientOf(site, i);
  if (c == nullptr) return false;
  std::unique_ptr<ItemList> items = itemsOfUser(c->db(), rowOf(*c, site.name(i), user), day);
  const Event* stored = titledItem(items.get(), title);
  if (stored == nullptr) return false;
  ItemList added;
  added.append(evdup(stored));
  change(*c, added.first());
  ItemList removed;
  removed.append(evdup(stored));
  return storeWith(*c, &added, &removed);
}

// A change of domain one's users file while both domains run.
struct UsersChange {
  const char* name;
  std::vector<std::string> users;  // the new file
  std::string out;                 // the user it takes out, "" for none
  bool restart;                    // one's server is started again (a line deleted)
};

// Named in a failure by its name alone.
void PrintTo(const UsersChange& change, std::ostream* os) { *os << change.name; }

// What each user of domain one is to be shown, by title.
using Shown = std::map<std::string, std::set<std::string>>;

bool showsAll(LinkedSite& site, const Shown& expected, std::int32_t day, std::string* seen) {
  bool all = true;
  seen->clear();
  for (const auto& [user, titles] : expected) {
    std::optional<std::set<std::string>> got = titlesOf(site, 0, user, day);
    *seen += user + ":";
    if (got)
      for (const std::string& t : *got) *seen += " [" + t + "]";
    else
      *seen += " (not known)";
    *seen += "\n";
    all = all && got && *got == titles;
  }
  return all;
}

// Whether d2u00's yes to the review is on two's record of it in domain one,
// as its owner is shown it.
bool answered(LinkedSite& site, const std::string& owner, std::int32_t day) {
  std::unique_ptr<ServerClient> one = clientOf(site, 0);
  if (one == nullptr) return false;
  const std::int32_t row = rowOf(*one, "one", owner);
  if (row < 0) return false;
  std::unique_ptr<ItemList> items = itemsOfUser(one->db(), row, day);
  const Event* review = titledItem(items.get(), "review");
  const Event* theirs = review != nullptr ? copyFor(review, "two") : nullptr;
  const std::int32_t answerer = rowOf(*one, "two", "d2u00");
  return theirs != nullptr && answerer >= 0 && testbit(&theirs->accepted, answerer) != 0;
}

// Gives domain one the users file and has its server take it: started again
// (as a deleted line needs) or told by a hang-up.
bool giveOneUsers(LinkedSite& site, const std::vector<std::string>& users, bool restart) {
  site.tree(0).writeUsers(users);
  if (!restart) return site.server(0).signal(SIGHUP);
  return site.server(0).stop() == 0 && site.restart(0);
}

class LinkedUsersChange : public ::testing::TestWithParam<UsersChange> {};

// The user of one whom the change takes out (d1u03 when it takes out none)
// owns "review" (d2u00 invited) and is invited to d2u00's "planning" with
// d1u01; then one's list changes, and at once two renames "planning", d2u00
// accepts "review", and two invites that user with d1u01 ("kickoff") and the
// user after him alone ("audit"). After a line inserted, a new user's
// meeting goes the other way.
TEST_P(LinkedUsersChange, EachUserOfTheOtherDomainGetsExactlyHisOwn) {
  const UsersChange& change = GetParam();
  LinkedSite site({{"one", lines(kOneNames)}, {"two", lines(kTwoNames)}}, kServerOptions,
                  kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  const std::string changed = change.out.empty() ? std::string("d1u03") : change.out;
  // The user whose row follows the changed one's, before the change.
  const auto at = std::find(kOneNames.begin(), kOneNames.end(), changed);
  const std::string after = at + 1 != kOneNames.end() ? *(at + 1) : std::string("d1u00");
  {
    std::unique_ptr<ServerClient> one = clientOf(site, 0);
    ASSERT_NE(one, nullptr) << site.logs();
    ItemList added;
    added.append(meetingOf(*one, "review", day, "one", changed, {{"two", {"d2u00"}}}));
    ASSERT_TRUE(storeWith(*one, &added)) << site.logs();
  }
  {
    std::unique_ptr<ServerClient> two = clientOf(site, 1);
    ASSERT_NE(two, nullptr) << site.logs();
    ItemList added;
    added.append(meetingOf(*two, "planning", day, "two", "d2u00", {{"one", {"d1u01", changed}}}));
    ASSERT_TRUE(storeWith(*two, &added)) << site.logs();
  }
  // Both delivered before the change.
  ASSERT_TRUE(waitFor([&] {
    std::optional<std::set<std::string>> there = titlesOf(site, 1, "d2u00", day);
    std::optional<std::set<std::string>> here = titlesOf(site, 0, changed, day);
    return there && here && there->count("review") == 1 && here->count("planning") == 1;
  })) << site.logs();

  ASSERT_TRUE(giveOneUsers(site, change.users, change.restart)) << site.logs();
  // Domain one has taken the new list.
  ASSERT_TRUE(waitFor([&] {
    std::unique_ptr<ServerClient> one = clientOf(site, 0);
    if (one == nullptr) return false;
    if (!change.out.empty()) return rowOf(*one, "one", change.out) < 0;
    return rowOf(*one, "one", "d1new") >= 0;
  })) << site.logs();

  // At once, domain two's three changes.
  {
    std::unique_ptr<ServerClient> two = clientOf(site, 1);
    ASSERT_NE(two, nullptr) << site.logs();
    ItemList added;
    added.append(meetingOf(*two, "kickoff", day, "two", "d2u00", {{"one", {"d1u01", changed}}}));
    added.append(meetingOf(*two, "audit", day, "two", "d2u00", {{"one", {after}}}));
    ASSERT_TRUE(storeWith(*two, &added)) << site.logs();
  }
  ASSERT_TRUE(changeStored(site, 1, "d2u00", day, "planning", [](ServerClient&, Event* e) {
    for (Event* r = e; r != nullptr; r = r->nextCopy.get()) r->title = "planning, renamed";
    for (Event* r = e; r != nullptr; r = r->nextCopy.get())
      r->modified = static_cast<std::int32_t>(std::time(nullptr));
  })) << site.logs();
  ASSERT_TRUE(changeStored(site, 1, "d2u00", day, "review", [](ServerClient& c, Event* e) {
    for (Event* r = e; r != nullptr; r = r->nextCopy.get())
      if (r->database == "two") setbit(&r->accepted, rowOf(c, "two", "d2u00"));
  })) << site.logs();

  // Each user of one is shown his own, and nobody another's.
  Shown expected;
  for (const std::string& user : kOneNames) expected[user];
  expected["d1u01"] = {"kickoff", "planning, renamed"};
  expected[after].insert("audit");
  if (change.out.empty()) {
    expected["d1new"];
    expected[changed] = {"review", "kickoff", "planning, renamed"};
  } else {
    expected.erase(changed);
    // An invitation of a user taken out is refused whole, and logged naming him.
    expected["d1u01"].erase("kickoff");
  }
  std::string seen;
  EXPECT_TRUE(waitFor([&] { return showsAll(site, expected, day, &seen); })) << seen << site.logs();
  if (!change.out.empty()) {
    EXPECT_TRUE(waitFor([&] {
      return site.tree(0).serverLog().find("for " + changed) != std::string::npos;
    })) << site.logs();
  }
  if (change.out.empty()) {
    EXPECT_TRUE(waitFor([&] { return answered(site, changed, day); })) << site.logs();
    // D1u00's meeting with the new user reaches d2u00, and his answer keeps
    // the new user in it: two learns him before it stores an item naming him
    // (it stored one without him, and sent it back so).
    {
      std::unique_ptr<ServerClient> one = clientOf(site, 0);
      ASSERT_NE(one, nullptr) << site.logs();
      ItemList added;
      added.append(meetingOf(*one, "welcome", day, "one", "d1u00",
                             {{"one", {"d1new"}}, {"two", {"d2u00"}}}));
      ASSERT_TRUE(storeWith(*one, &added)) << site.logs();
    }
    EXPECT_TRUE(waitFor(
        [&] {
          std::optional<std::set<std::string>> there = titlesOf(site, 1, "d2u00", day);
          return there && there->count("welcome") == 1;
        },
        std::chrono::seconds(150)))
        << site.logs();
    ASSERT_TRUE(changeStored(site, 1, "d2u00", day, "welcome", [](ServerClient& c, Event* e) {
      for (Event* r = e; r != nullptr; r = r->nextCopy.get())
        if (r->database == "two") setbit(&r->accepted, rowOf(c, "two", "d2u00"));
    })) << site.logs();
    expected["d1new"].insert("welcome");
    expected["d1u00"].insert("welcome");
    EXPECT_TRUE(waitFor([&] {
      if (!showsAll(site, expected, day, &seen)) return false;
      std::unique_ptr<ServerClient> one = clientOf(site, 0);
      std::unique_ptr<ItemList> items =
          one != nullptr ? itemsOfUser(one->db(), rowOf(*one, "one", "d1u00"), day) : nullptr;
      const Event* welcome = titledItem(items.get(), "welcome");
      const Event* theirs = welcome != nullptr ? copyFor(welcome, "two") : nullptr;
      return theirs != nullptr && testbit(&theirs->accepted, rowOf(*one, "two", "d2u00")) != 0;
    })) << seen
        << site.logs();
    return;
  }
  // He is back: he has his own, and the refused invitation reaches him and d1u01.
  ASSERT_TRUE(giveOneUsers(site, lines(kOneNames), change.restart)) << site.logs();
  expected[changed] = {"review", "kickoff", "planning, renamed"};
  expected["d1u01"].insert("kickoff");
  EXPECT_TRUE(
      waitFor([&] { return showsAll(site, expected, day, &seen); }, std::chrono::seconds(150)))
      << seen << site.logs();
  EXPECT_TRUE(waitFor([&] { return answered(site, changed, day); })) << site.logs();
}

INSTANTIATE_TEST_SUITE_P(
    UsersOfOne, LinkedUsersChange,
    ::testing::Values(
        UsersChange{"LineInserted",
                    {line("d1u00"), line("d1u01"), line("d1u02"), line("d1new"), line("d1u03"),
                     line("d1u04"), line("d1u05")},
                    "",
                    false},
        UsersChange{"MarkedOut", lines({"d1u00", "d1u01", "d1u02", "-d1u03", "d1u04", "d1u05"}),
                    "d1u03", false},
        UsersChange{"LineDeleted", lines({"d1u00", "d1u01", "d1u02", "d1u04", "d1u05"}), "d1u03",
                    true},
        UsersChange{"LastUserOut", lines({"d1u00", "d1u01", "d1u02", "d1u03", "d1u04", "-d1u05"}),
                    "d1u05", false}),
    [](const ::testing::TestParamInfo<UsersChange>& info) { return std::string(info.param.name); });

// A change of domain one's users file after which domain two, which has not
// read one's users since, invites every user of one it knows.
struct InvitedAllCase {
  const char* name;
  std::vector<std::string> users;  // one's new file
  std::string out;                 // the user it takes out, "" for none
  std::string added;               // the user it adds, "" for none
};

void PrintTo(const InvitedAllCase& c, std::ostream* os) { *os << c.name; }

class LinkedUsersInvitedAll : public ::testing::TestWithParam<InvitedAllCase> {};

// D2u00 invites the six users of one that two knows, each by his own bit.
// The invitation names those six: a user just added at one is not invited by
// it, and one taken out there is named in it (refused and logged naming him,
// stored once he is back), however the six make up all of two's copy of
// one's list.
TEST_P(LinkedUsersInvitedAll, TheInvitationNamesTheSixTwoKnows) {
  const InvitedAllCase& change = GetParam();
  LinkedSite site({{"one", lines(kOneNames)}, {"two", lines(kTwoNames)}}, kServerOptions,
                  kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);

  ASSERT_TRUE(giveOneUsers(site, change.users, false)) << site.logs();
  ASSERT_TRUE(waitFor([&] {
    std::unique_ptr<ServerClient> one = clientOf(site, 0);
    if (one == nullptr) return false;
    if (!change.out.empty()) return rowOf(*one, "one", change.out) < 0;
    return rowOf(*one, "one", change.added) >= 0;
  })) << site.logs();

  {
    std::unique_ptr<ServerClient> two = clientOf(site, 1);
    ASSERT_NE(two, nullptr) << site.logs();
    ItemList added;
    added.append(meetingOf(*two, "all hands", day, "two", "d2u00", {{"one", kOneNames}}));
    ASSERT_TRUE(storeWith(*two, &added)) << site.logs();
  }

  Shown expected;
  for (const std::string& user : kOneNames) expected[user] = {"all hands"};
  std::string seen;
  if (!change.added.empty()) {
    expected[change.added];
    EXPECT_TRUE(waitFor([&] { return showsAll(site, expected, day, &seen); }))
        << seen << site.logs();
    return;
  }
  // Refused whole while he is out, and logged naming him.
  EXPECT_TRUE(waitFor([&] {
    return site.tree(0).serverLog().find("'all hands' from two for " + change.out) !=
           std::string::npos;
  })) << site.logs();
  std::optional<std::set<std::string>> meanwhile = titlesOf(site, 0, "d1u01", day);
  ASSERT_TRUE(meanwhile.has_value()) << site.logs();
  EXPECT_EQ(meanwhile->count("all hands"), 0u) << site.logs();

  ASSERT_TRUE(giveOneUsers(site, lines(kOneNames), false)) << site.logs();
  EXPECT_TRUE(
      waitFor([&] { return showsAll(site, expected, day, &seen); }, std::chrono::seconds(150)))
      << seen << site.logs();
}

INSTANTIATE_TEST_SUITE_P(
    UsersOfOne, LinkedUsersInvitedAll,
    ::testing::Values(
        InvitedAllCase{"UserAppended",
                       lines({"d1u00", "d1u01", "d1u02", "d1u03", "d1u04", "d1u05", "d1new"}), "",
                       "d1new"},
        InvitedAllCase{"LineInserted",
                       lines({"d1u00", "d1u01", "d1new", "d1u02", "d1u03", "d1u04", "d1u05"}), "",
                       "d1new"},
        InvitedAllCase{"MarkedOut", lines({"d1u00", "d1u01", "d1u02", "-d1u03", "d1u04", "d1u05"}),
                       "d1u03", ""}),
    [](const ::testing::TestParamInfo<InvitedAllCase>& info) {
      return std::string(info.param.name);
    });

// A user of one taken out there, with two's copy of one's users read since
// (it lacks him): d1u01 renames his meeting with that user and d2u00. Two left
// the renamed meeting out as naming a user "whom this server does not know
// yet" at every offer, and read one's users again, which still lacked him.
// Now two stores it with him: d2u00 is shown the new title while he is out,
// and with his line back he has it too, with d2u00 in it.
class LinkedUserOutChange : public ::testing::TestWithParam<UsersChange> {};

TEST_P(LinkedUserOutChange, AChangeAtHisDomainOfAMeetingHeIsInReachesTheOther) {
  const UsersChange& change = GetParam();
  LinkedSite site({{"one", lines(kOneNames)}, {"two", lines(kTwoNames)}}, kServerOptions,
                  kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  {
    std::unique_ptr<ServerClient> one = clientOf(site, 0);
    ASSERT_NE(one, nullptr) << site.logs();
    ItemList added;
    added.append(meetingOf(*one, "review", day, "one", "d1u01",
                           {{"one", {change.out}}, {"two", {"d2u00"}}}));
    ASSERT_TRUE(storeWith(*one, &added)) << site.logs();
  }
  ASSERT_TRUE(waitFor([&] {
    std::optional<std::set<std::string>> there = titlesOf(site, 1, "d2u00", day);
    return there && there->count("review") == 1;
  })) << site.logs();

  ASSERT_TRUE(giveOneUsers(site, change.users, change.restart)) << site.logs();
  ASSERT_TRUE(waitFor([&] {
    std::unique_ptr<ServerClient> one = clientOf(site, 0);
    return one != nullptr && rowOf(*one, "one", change.out) < 0;
  })) << site.logs();
  // Two reads one's users again: its copy lacks him.
  ASSERT_TRUE(site.server(1).signal(SIGHUP));
  ASSERT_TRUE(waitFor([&] {
    std::unique_ptr<ServerClient> two = clientOf(site, 1);
    return two != nullptr && rowOf(*two, "one", "d1u00") >= 0 && rowOf(*two, "one", change.out) < 0;
  })) << site.logs();

  ASSERT_TRUE(changeStored(site, 0, "d1u01", day, "review", [](ServerClient&, Event* e) {
    for (Event* r = e; r != nullptr; r = r->nextCopy.get()) {
      r->title = "review, renamed";
      r->modified = static_cast<std::int32_t>(std::time(nullptr));
    }
  })) << site.logs();
  EXPECT_TRUE(waitFor(
      [&] {
        std::optional<std::set<std::string>> there = titlesOf(site, 1, "d2u00", day);
        return there && *there == std::set<std::string>{"review, renamed"};
      },
      std::chrono::seconds(150)))
      << site.logs();
  {
    // Two's record of one's users keeps him in it, by his name.
    std::unique_ptr<ServerClient> two = clientOf(site, 1);
    ASSERT_NE(two, nullptr) << site.logs();
    std::unique_ptr<ItemList> items = itemsOfUser(two->db(), rowOf(*two, "two", "d2u00"), day);
    const Event* review = titledItem(items.get(), "review, renamed");
    const Event* ones = review != nullptr ? copyFor(review, "one") : nullptr;
    ASSERT_NE(ones, nullptr) << site.logs();
    const std::int32_t row = rowOf(*two, "one", change.out);
    ASSERT_GE(row, 0);
    EXPECT_NE(testbit(&ones->invitees, row), 0);
  }

  // His line back: one shows him the renamed meeting with d2u00 in it.
  ASSERT_TRUE(giveOneUsers(site, lines(kOneNames), change.restart)) << site.logs();
  Shown expected;
  expected["d1u01"] = {"review, renamed"};
  expected[change.out] = {"review, renamed"};
  std::string seen;
  EXPECT_TRUE(waitFor([&] { return showsAll(site, expected, day, &seen); })) << seen << site.logs();
  std::unique_ptr<ServerClient> one = clientOf(site, 0);
  ASSERT_NE(one, nullptr) << site.logs();
  std::unique_ptr<ItemList> items = itemsOfUser(one->db(), rowOf(*one, "one", change.out), day);
  const Event* review = titledItem(items.get(), "review, renamed");
  const Event* theirs = review != nullptr ? copyFor(review, "two") : nullptr;
  ASSERT_NE(theirs, nullptr) << site.logs();
  EXPECT_NE(testbit(&theirs->invitees, rowOf(*one, "two", "d2u00")), 0);
}

INSTANTIATE_TEST_SUITE_P(
    UsersOfOne, LinkedUserOutChange,
    ::testing::Values(UsersChange{"MarkedOut",
                                  lines({"d1u00", "d1u01", "d1u02", "-d1u03", "d1u04", "d1u05"}),
                                  "d1u03", false},
                      UsersChange{"LineDeleted",
                                  lines({"d1u00", "d1u01", "d1u02", "d1u04", "d1u05"}), "d1u03",
                                  true}),
    [](const ::testing::TestParamInfo<UsersChange>& info) { return std::string(info.param.name); });

// Both servers contact each other every two seconds. Each waited for the
// other's answer while the other waited for its own: every contact failed
// after seconds, and a user added at one was never learnt by two. Two learns
// him, and one learns a user added at two.
TEST(LinkedUsersLearnt, ServersThatContactEachOtherOftenLearnEachOthersUsers) {
  LinkedSite site({{"one", lines(kOneNames)}, {"two", lines(kTwoNames)}},
                  "debuglevel: 1\ncheckinterval: 1\nremotedbupdateinterval: 2\n", kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  std::vector<std::string> one = kOneNames;
  one.push_back("d1new");
  std::vector<std::string> two = kTwoNames;
  two.push_back("d2new");
  site.tree(0).writeUsers(lines(one));
  site.tree(1).writeUsers(lines(two));
  ASSERT_TRUE(site.server(0).signal(SIGHUP));
  ASSERT_TRUE(site.server(1).signal(SIGHUP));
  const auto learnt = [&](int i, const std::string& user) {
    std::unique_ptr<ServerClient> c = clientOf(site, i);
    return c != nullptr && rowOf(*c, site.name(1 - i), user) >= 0;
  };
  EXPECT_TRUE(waitFor([&] { return learnt(1, "d1new"); }, std::chrono::seconds(120)))
      << site.logs();
  EXPECT_TRUE(waitFor([&] { return learnt(0, "d2new"); }, std::chrono::seconds(120)))
      << site.logs();
}

// Domain one starts alone, with no copy of two's users; two starts later and
// invites d1u01. One learns two's users once two answers, not at its next
// refresh hours later (it refused every item from two until a restart), and
// d1u01 gets the invitation.
TEST(LinkedUsersLearnt, ADomainStartedFirstLearnsTheOthersUsersOnceItAnswers) {
  LinkedSite site({{"one", lines(kOneNames)}, {"two", lines(kTwoNames)}}, kServerOptions,
                  kCyclingRouter);
  std::filesystem::remove(site.tree(0).path("db/remoteUsers/two"));
  ASSERT_TRUE(site.restart(0)) << site.logs();
  const std::string unreached = "connection to server " + site.hostText(1) + " failed";
  ASSERT_TRUE(waitFor([&] {
    return site.tree(0).serverLog().find(unreached) != std::string::npos;
  })) << site.logs();
  ASSERT_TRUE(site.restart(1)) << site.logs();

  const auto knowsTwo = [&] {
    std::unique_ptr<ServerClient> one = clientOf(site, 0);
    return one != nullptr && rowOf(*one, "two", "d2u00") >= 0 && rowOf(*one, "two", "d2u01") >= 0;
  };
  EXPECT_TRUE(waitFor(knowsTwo, std::chrono::seconds(60))) << site.logs();
  const std::int32_t day = daysAhead(2);
  {
    std::unique_ptr<ServerClient> two = clientOf(site, 1);
    ASSERT_NE(two, nullptr) << site.logs();
    ItemList added;
    added.append(meetingOf(*two, "kickoff", day, "two", "d2u00", {{"one", {"d1u01"}}}));
    ASSERT_TRUE(storeWith(*two, &added)) << site.logs();
  }
  EXPECT_TRUE(waitFor(
      [&] {
        std::optional<std::set<std::string>> titles = titlesOf(site, 0, "d1u01", day);
        return titles && titles->count("kickoff") == 1;
      },
      std::chrono::seconds(150)))
      << site.logs();
}

}  // namespace
}  // namespace tallro::systest
