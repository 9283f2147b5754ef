// Linked domains as a site runs them: a tallrod per domain on loopback, each
// with the router it starts. An invitation reaches every domain it invites
// (also with three), a delivery survives a crash of the server that took it,
// an answer and a move made in the same cycle end the same on both sides, a
// change is carried without waiting for the router's cycle, a domain that
// does not answer holds up no other, and a domain nothing is owed to is not
// contacted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/linked_site.h"
#include "tests/server_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_counts.h"

namespace tallro::systest {
namespace {

constexpr const char* kServerOptions = "debuglevel: 1\n";
// A router that starts a cycle every second, whatever its server tells it:
// the faults that do not depend on the wait show with it.
constexpr const char* kCyclingRouter = "debuglevel: 1\ncheckinterval: 1\n";
// The router as shipped (a cycle every 1200 seconds, immediate updates).
constexpr const char* kShippedRouter = "debuglevel: 1\n";

const std::vector<std::string> kNorthUsers = {"alice,alice,,Alice Adams", "bob,bob,,Bob Brown"};
const std::vector<std::string> kSouthUsers = {"dave,dave,,Dave Dunn", "erin,erin,,Erin Ellis"};
const std::vector<std::string> kWestUsers = {"gina,gina,,Gina Gray", "frank,frank,,Frank Fox"};

// Whether user `user` of domain i sees the item titled so.
bool sees(LinkedSite& site, int i, int user, std::int32_t day, const std::string& title) {
  std::unique_ptr<ItemList> items = site.itemsOf(i, user, day);
  return titledItem(items.get(), title) != nullptr;
}

bool invite(LinkedSite& site, const std::string& title, std::int32_t day,
            const std::vector<Invitee>& invitees) {
  ItemList added;
  added.append(invitation(title, day, site.name(0), invitees));
  return site.store(0, &added);
}

// Alice of north invites dave of south and frank of west. Alice also has an
// account in west, as its user 0: read through west's numbering, south's
// copy (dave, user 0 there) named alice, and the router found nothing to carry
// to west. It must read west's own copy.
TEST(LinkedDomains, AnInvitationReachesEveryDomainItInvites) {
  LinkedSite site({{"north", kNorthUsers},
                   {"south", kSouthUsers},
                   {"west", {"alice,alice,,Alice Adams", "frank,frank,,Frank Fox"}}},
                  kServerOptions, kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  ASSERT_TRUE(invite(site, "delta survey", day, {{"south", 0}, {"west", 1}})) << site.logs();

  EXPECT_TRUE(waitFor([&] { return sees(site, 1, 0, day, "delta survey"); })) << site.logs();
  EXPECT_TRUE(waitFor([&] { return sees(site, 2, 1, day, "delta survey"); })) << site.logs();
}

// A proof names the server it is made for: one sent to north and taken there
// is refused by south a moment later (and the other way round), though both
// prove one key; so nothing a server of the site is sent serves at another.
TEST(LinkedDomains, AProofMadeForOneServerIsRefusedByTheOther) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}}, kServerOptions, kShippedRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const wire::SiteKey& key = site.tree(0).siteKey();
  std::map<int, std::vector<std::uint8_t>> proofFor;
  for (int i = 0; i < site.size(); ++i)
    proofFor[i] = requestBytes([](dbdom* d) { wire::RemConnect(d); }, key, -1, site.name(i));
  struct Case {
    const char* name;
    int madeFor;
    int sentTo;
    bool served;
  };
  // In this order: the proof is replayed as one captured on its way.
  const Case cases[] = {
      {"north's proof at north", 0, 0, true},
      {"north's proof replayed at south", 0, 1, false},
      {"south's proof at south", 1, 1, true},
      {"south's proof replayed at north", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(servedWith(site.server(c.sentTo), key, proofFor[c.madeFor]), c.served) << site.logs();
  }
  // Each still serves a proof of its own, made by a client of the site.
  EXPECT_NE(site.client(0), nullptr) << site.logs();
  EXPECT_NE(site.client(1), nullptr) << site.logs();
}

// The sending router clears its marks once the receiver has answered the
// delivery: killed at once, the receiver must still have it when it comes
// back, whatever its write delay (here the shipped 900 seconds).
TEST(LinkedDomains, AReceiverKilledRightAfterADeliveryLosesNothing) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}}, kServerOptions, kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  ASSERT_TRUE(invite(site, "pier repair", day, {{"south", 0}})) << site.logs();

  const std::string answered = "changed remote (" + site.hostText(1) + ") successfully";
  ASSERT_TRUE(waitFor([&] { return site.routerLogCount(0, answered) >= 1; })) << site.logs();
  ASSERT_TRUE(site.server(1).signal(SIGKILL));
  ASSERT_TRUE(site.server(1).waitExit(kStopLimit).has_value());

  ASSERT_TRUE(site.restart(1)) << site.logs();
  EXPECT_TRUE(waitFor([&] { return sees(site, 1, 0, day, "pier repair"); })) << site.logs();
}

// What both domains show of the meeting: its start and the answers on each
// domain's copy ("" when a domain does not show it).
std::string stateIn(LinkedSite& site, int i, std::int32_t day, const std::string& title) {
  std::unique_ptr<ItemList> items = site.itemsOf(i, 0, day);
  const Event* item = titledItem(items.get(), title);
  if (item == nullptr) return "";
  std::string text = "start " + std::to_string(item->start.seconds);
  for (const char* domain : {"north", "south"}) {
    const Event* copy = copyFor(item, domain);
    if (copy == nullptr) return text + " no copy for " + domain;
    text += std::string(" ") + domain + ": accepted " +
            std::to_string(testbit(&copy->accepted, 0)) + " declined " +
            std::to_string(testbit(&copy->declined, 0));
  }
  return text;
}

// Replaces the stored version of domain i's item by `change`d copy.
bool changeStored(LinkedSite& site, int i, std::int32_t day, const std::string& title,
                  const std::function<void(Event*)>& change) {
  std::unique_ptr<ItemList> items = site.itemsOf(i, 0, day);
  const Event* stored = titledItem(items.get(), title);
  if (stored == nullptr) return false;
  ItemList added;
  added.append(evdup(stored));
  change(added.first());
  ItemList removed;
  removed.append(evdup(stored));
  return site.store(i, &added, &removed);
}

// Dave (south's user 0) accepts on south's copy.
void acceptInSouth(Event* item) {
  for (Event* r = item; r != nullptr; r = r->nextCopy.get())
    if (r->database == "south") setbit(&r->accepted, 0);
}

// Dave accepts in south while alice changes the meeting in north, within one
// cycle, whichever change is carried first. A move resets the answers given to
// the old times where it is made (as the web agent does), and the merge of the
// other side follows it: both sides end with the moved meeting and no answer
// from dave. Any other change keeps dave's answer on both sides: an answer
// changes no modified time, and the newer version in north had dropped it
// while south kept it, for good. Before, the answer carried first was
// dropped in north and kept in south.
TEST(LinkedDomains, AnAnswerAndAChangeInOneCycleEndTheSameOnBothSides) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}}, kServerOptions, kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  const std::int32_t moved = day + 14 * 3600;
  const auto move = [moved](Event* e) {
    for (Event* r = e; r != nullptr; r = r->nextCopy.get()) {
      r->end.seconds = moved + (r->end.seconds - r->start.seconds);
      r->start.seconds = moved;
      freebits(&r->accepted);
      freebits(&r->declined);
      freebits(&r->uninterested);
    }
    setbit(&e->accepted, 0);
  };
  // Alice invites bob too.
  const auto inviteBob = [](Event* e) {
    for (Event* r = e; r != nullptr; r = r->nextCopy.get())
      if (r->database == "north") setbit(&r->invitees, 1);
  };
  const std::string answerGone = "start " + std::to_string(moved) +
                                 " north: accepted 1 declined 0 south: accepted 0 declined 0";
  const std::string answerKept = "start " + std::to_string(day + 9 * 3600) +
                                 " north: accepted 1 declined 0 south: accepted 1 declined 0";
  struct Case {
    const char* title;
    bool answerFirst;
    std::function<void(Event*)> change;  // alice's, in north
    const std::string& expected;
  };
  const Case cases[] = {{"the answer carried before a move", true, move, answerGone},
                        {"the move carried before the answer", false, move, answerGone},
                        {"the answer carried before an invitation", true, inviteBob, answerKept},
                        {"an invitation carried before the answer", false, inviteBob, answerKept}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(invite(site, c.title, day, {{"south", 0}})) << site.logs();
    // Delivered, and north's mark for south cleared: nothing is on its way.
    ASSERT_TRUE(waitFor([&] {
      std::unique_ptr<ItemList> theirs = site.itemsOf(1, 0, day);
      std::unique_ptr<ItemList> ours = site.itemsOf(0, 0, day);
      const Event* item = titledItem(ours.get(), c.title);
      return titledItem(theirs.get(), c.title) != nullptr && item != nullptr &&
             copyFor(item, "south") != nullptr && copyFor(item, "south")->changedElsewhere == 0;
    })) << site.logs();

    ASSERT_TRUE(site.pauseRouter(0));
    ASSERT_TRUE(site.pauseRouter(1));
    ASSERT_TRUE(changeStored(site, 0, day, c.title, c.change)) << site.logs();
    ASSERT_TRUE(changeStored(site, 1, day, c.title, acceptInSouth)) << site.logs();

    const int first = c.answerFirst ? 1 : 0;
    const int second = 1 - first;
    const std::string delivered = "changed remote (" + site.hostText(second) + ") successfully";
    const int before = site.routerLogCount(first, delivered);
    ASSERT_TRUE(site.resumeRouter(first));
    EXPECT_TRUE(waitFor([&] { return site.routerLogCount(first, delivered) > before; }))
        << site.logs();
    ASSERT_TRUE(site.resumeRouter(second));

    std::string north;
    std::string south;
    EXPECT_TRUE(waitFor([&] {
      north = stateIn(site, 0, day, c.title);
      south = stateIn(site, 1, day, c.title);
      return north == c.expected && south == c.expected;
    })) << "north: "
        << north << "\nsouth: " << south << "\n"
        << site.logs();
  }
}

// Dave of south stores a meeting of his own; north then sends an invitation
// with its id, kind and creation time. The merge took the meeting's place: it
// was no longer served, and after a restart neither was. South refuses the
// invitation and logs it once, north's router logs the refusal once and goes on
// (invitations sent after it arrive, and the refused one is not offered with
// each of them), and the meeting stays through a restart.
TEST(LinkedDomains, AnInvitationWithTheIdentityOfALocalMeetingIsRefused) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}}, kServerOptions, kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  constexpr std::int32_t kId = 770001;
  std::unique_ptr<Event> own = meeting("dock inspection", day + 14 * 3600);
  own->id = kId;
  ItemList local;
  local.append(std::move(own));
  ASSERT_TRUE(site.store(1, &local)) << site.logs();

  std::unique_ptr<Event> twin = invitation("quay works", day, "north", {{"south", 0}});
  for (Event* r = twin.get(); r != nullptr; r = r->nextCopy.get()) {
    r->id = kId;
    r->created = local.first()->created;
  }
  ItemList added;
  added.append(std::move(twin));
  ASSERT_TRUE(site.store(0, &added)) << site.logs();

  const std::string refused = "remote (" + site.hostText(1) + ") refused";
  EXPECT_TRUE(waitFor([&] { return site.routerLogCount(0, refused) >= 1; })) << site.logs();
  const auto refusalsInSouth = [&] {
    return tallro::testing::countOf(site.tree(1).serverLog(), "has the identity of another item");
  };
  EXPECT_GE(refusalsInSouth(), 1) << site.logs();
  // Each of these goes in an exchange of its own; the refused invitation
  // waits meanwhile, and is not offered with each of them.
  for (const char* title : {"slipway survey", "dredging survey", "buoy survey"}) {
    ASSERT_TRUE(invite(site, title, day, {{"south", 0}})) << site.logs();
    EXPECT_TRUE(waitFor([&] { return sees(site, 1, 0, day, title); })) << site.logs();
  }
  EXPECT_EQ(site.routerLogCount(0, refused), 1) << site.logs();
  // Once, however often it was offered: its version did not change.
  EXPECT_EQ(refusalsInSouth(), 1) << site.logs();
  EXPECT_TRUE(sees(site, 1, 0, day, "dock inspection")) << site.logs();
  EXPECT_FALSE(sees(site, 1, 0, day, "quay works")) << site.logs();

  ASSERT_EQ(site.server(1).stop(), 0);
  ASSERT_TRUE(site.restart(1)) << site.logs();
  EXPECT_TRUE(sees(site, 1, 0, day, "dock inspection")) << site.logs();
  EXPECT_TRUE(sees(site, 1, 0, day, "slipway survey")) << site.logs();
}

// How many of user `user`'s items of domain i carry the title.
int countTitled(LinkedSite& site, int i, int user, std::int32_t day, const std::string& title) {
  std::unique_ptr<ItemList> items = site.itemsOf(i, user, day);
  if (items == nullptr) return -1;
  int count = 0;
  for (const Event* e = items->first(); e != nullptr; e = items->next(e))
    if (e->title == title) ++count;
  return count;
}

// North's router, with every exchange it runs, is killed at a different
// moment after each of a few invitations: before its fetch, amid the
// delivery, before or while its marks are cleared. The router its server
// starts again carries what was not delivered: each invitation reaches south
// once, and north's marks for south end cleared.
TEST(LinkedDomains, ARouterKilledMidExchangeLosesNothingAndSendsNothingTwice) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}},
                  "debuglevel: 1\ncheckinterval: 1\n", kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  const int delaysMs[] = {0, 20, 60, 150, 300, 600};
  std::vector<std::string> titles;
  for (const int delay : delaysMs) {
    const std::string title = "harbour survey " + std::to_string(delay);
    titles.push_back(title);
    const pid_t router = site.routerOf(0);
    ASSERT_GT(router, 0) << site.logs();
    ASSERT_TRUE(invite(site, title, day, {{"south", 0}})) << site.logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The group holds the exchanges; a router killed before it made its
    // group is killed alone.
    if (::kill(-router, SIGKILL) != 0) ::kill(router, SIGKILL);
    ASSERT_TRUE(waitFor([&] {
      const pid_t next = site.routerOf(0);
      return next > 0 && next != router;
    })) << site.logs();
  }
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    EXPECT_TRUE(waitFor([&] {
      std::unique_ptr<ItemList> ours = site.itemsOf(0, 0, day);
      const Event* item = titledItem(ours.get(), title);
      return countTitled(site, 1, 0, day, title) >= 1 && item != nullptr &&
             copyFor(item, "south") != nullptr && copyFor(item, "south")->changedElsewhere == 0;
    })) << site.logs();
    EXPECT_EQ(countTitled(site, 1, 0, day, title), 1) << site.logs();
    EXPECT_EQ(countTitled(site, 0, 0, day, title), 1) << site.logs();
  }
}

// Many invitations stored in one change, to two other domains: every one
// reaches each of them once, and the organiser's marks all end cleared.
TEST(LinkedDomains, ManyInvitationsAtOnceAllArriveOnce) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}, {"west", kWestUsers}},
                  kServerOptions, kShippedRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  constexpr int kCount = 150;
  ItemList added;
  for (int k = 0; k < kCount; ++k)
    added.append(invitation("tide survey " + std::to_string(k), day, site.name(0),
                            {{"south", 0}, {"west", 1}}));
  ASSERT_TRUE(site.store(0, &added)) << site.logs();

  // Each title once in south (dave's) and west (frank's), none marked in north.
  const auto tally = [&](int i, int user) {
    std::unique_ptr<ItemList> items = site.itemsOf(i, user, day);
    std::map<std::string, int> seen;
    for (const Event* e = items != nullptr ? items->first() : nullptr; e != nullptr;
         e = items->next(e))
      ++seen[e->title];
    return seen;
  };
  const auto allOnce = [&](const std::map<std::string, int>& seen) {
    if (static_cast<int>(seen.size()) != kCount) return false;
    return std::all_of(seen.begin(), seen.end(), [](const auto& t) { return t.second == 1; });
  };
  const auto nothingOwed = [&] {
    std::unique_ptr<ItemList> ours = site.itemsOf(0, 0, day);
    if (ours == nullptr) return false;
    for (const Event* e = ours->first(); e != nullptr; e = ours->next(e))
      for (const Event* c = e; c != nullptr; c = c->nextCopy.get())
        if (c->changedElsewhere != 0) return false;
    return true;
  };
  EXPECT_TRUE(waitFor([&] { return allOnce(tally(1, 0)) && allOnce(tally(2, 1)); }))
      << tally(1, 0).size() << " in south, " << tally(2, 1).size() << " in west\n"
      << site.logs();
  EXPECT_TRUE(waitFor(nothingOwed)) << site.logs();
  EXPECT_TRUE(allOnce(tally(1, 0)));
  EXPECT_TRUE(allOnce(tally(2, 1)));
}

// Two invitations alike in every value but their number (two forms saved in
// one second) are two meetings: both arrive, each under its own number, and
// both stay in the organiser's domain.
TEST(LinkedDomains, InvitationsAlikeButTheirNumberBothArrive) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}}, kServerOptions, kShippedRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  const struct Case {
    const char* title;
    bool oneChange;
  } cases[] = {
      {"pier survey", true},
      {"slip survey", false},
  };
  const auto idsTitled = [&](int i, const std::string& title) {
    std::vector<std::int32_t> ids;
    std::unique_ptr<ItemList> items = site.itemsOf(i, 0, day);
    for (const Event* e = items != nullptr ? items->first() : nullptr; e != nullptr;
         e = items->next(e))
      if (e->title == title) ids.push_back(e->id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::int32_t> sent;
    ItemList added;
    for (int k = 0; k < 2; ++k) {
      added.append(invitation(c.title, day, site.name(0), {{"south", 0}}));
      sent.push_back(added.last()->id);
      if (!c.oneChange) {
        ASSERT_TRUE(site.store(0, &added)) << site.logs();
        evfreelist(&added);
      }
    }
    if (c.oneChange) {
      ASSERT_TRUE(site.store(0, &added)) << site.logs();
    }
    std::sort(sent.begin(), sent.end());
    ASSERT_NE(sent[0], sent[1]);
    EXPECT_TRUE(waitFor([&] { return idsTitled(1, c.title) == sent; }))
        << ::testing::PrintToString(idsTitled(1, c.title)) << "\n"
        << site.logs();
    EXPECT_EQ(idsTitled(0, c.title), sent) << site.logs();
  }
}

// With the router as shipped, a cycle lasts 1200 seconds: every change after
// its first cycle is carried because the server tells its router of it.
TEST(LinkedDomains, AChangeEndsTheRoutersWaitAtOnce) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}}, kServerOptions, kShippedRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  ASSERT_TRUE(invite(site, "quay survey", day, {{"south", 0}})) << site.logs();
  ASSERT_TRUE(waitFor([&] { return sees(site, 1, 0, day, "quay survey"); })) << site.logs();

  // Dave's answer goes back to north.
  ASSERT_TRUE(changeStored(site, 1, day, "quay survey", acceptInSouth)) << site.logs();
  EXPECT_TRUE(waitFor([&] {
    std::unique_ptr<ItemList> ours = site.itemsOf(0, 0, day);
    const Event* item = titledItem(ours.get(), "quay survey");
    const Event* theirs = item != nullptr ? copyFor(item, "south") : nullptr;
    return theirs != nullptr && testbit(&theirs->accepted, 0);
  })) << site.logs();

  // And a second invitation goes to south.
  ASSERT_TRUE(invite(site, "dock survey", day, {{"south", 0}})) << site.logs();
  EXPECT_TRUE(waitFor([&] { return sees(site, 1, 0, day, "dock survey"); })) << site.logs();
}

// An environment variable set for the life of a scope: the servers started
// meanwhile inherit it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// How many items of dave (south's user 0) carry each title, read an hour at a
// time so that no reply passes the cap; empty on a failure.
std::map<std::string, int> southTitles(LinkedSite& site, std::int32_t from, int hours) {
  std::unique_ptr<ServerClient> c = site.client(1);
  std::map<std::string, int> seen;
  if (c == nullptr) return {};
  UserSet users;
  setbit(&users, 0);
  for (int h = 0; h < hours; ++h) {
    const TimeRange span{{from + h * 3600, 0, 0}, {from + (h + 1) * 3600, 0, 0}};
    wire::ListAnswer answer =
        wire::RemGetEventsWith(c->db(), users, span, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
    if (!answer.answered()) return {};
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      if (e->start.seconds >= span.start.seconds) ++seen[e->title];
  }
  return seen;
}

// South is down while more invitations pile up for it than one message holds
// (a cap of 128 KiB for every program of the site, so that a few hundred
// pass it): once it is back, every one arrives, none twice, and one sent
// after it is back arrives too. Before, the router asked for all that was
// owed in one reply, which north's server could not send: south got nothing,
// ever.
TEST(LinkedDomains, ABacklogOverTheMessageCapReachesADomainThatWasDown) {
  ScopedEnvironment cap("TALLROMSGCAP", "131072");
  // The routers' exchanges hand over as many stretches as this file says,
  // then wait; without the file they do not.
  tallro::testing::TempDir holdDir;
  const std::string steps = holdDir / "router-steps";
  const auto allowSteps = [&steps](int count) {
    std::ofstream(steps + ".new") << count << "\n";
    ASSERT_EQ(std::rename((steps + ".new").c_str(), steps.c_str()), 0);
  };
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}, {"west", kWestUsers}},
                  kServerOptions, kCyclingRouter);
  site.useTestBuild();
  site.passToServers({"-routerSteps", steps});
  ASSERT_TRUE(site.start()) << site.logs();
  ASSERT_GE(site.server(1).stop(), 0);
  ASSERT_FALSE(site.server(1).running());
  const std::int32_t day = daysAhead(2);
  // Two records of some 330 bytes each: above 7 caps, so that the backlog
  // goes in enough steps for one sent once it has begun to meet it midway.
  constexpr int kCount = 1440;
  constexpr int kHours = 24;
  const auto titleOf = [](int k) {
    std::string title = "backlog " + std::to_string(k) + " ";
    return title + std::string(240 - title.size(), 'q');
  };
  for (int batch = 0; batch < kCount; batch += 60) {
    ItemList added;
    for (int k = batch; k < batch + 60; ++k) {
      std::unique_ptr<Event> item =
          invitation(titleOf(k), day, site.name(0), {{"south", 0}, {"west", 1}});
      for (Event* r = item.get(); r != nullptr; r = r->nextCopy.get()) {
        r->start.seconds = day + k * 60;
        r->end.seconds = day + k * 60 + 1800;
        r->created = day - 30 * 86400 + k;  // no two taken for one item
      }
      added.append(std::move(item));
    }
    ASSERT_TRUE(site.store(0, &added)) << site.logs();
  }

  // South's exchange hands over the backlog's first stretch and waits.
  allowSteps(1);
  ASSERT_TRUE(site.restart(1)) << site.logs();
  // Once the backlog has begun to arrive, an invitation dated at its start is
  // not held behind the rest of it: south has it before the last of the
  // backlog. Before, the exchange under way never looked back, and the new
  // one went only with the next exchange, once the whole backlog was in.
  const auto holds = [&](int hour, const std::string& title) {
    return southTitles(site, day + hour * 3600, 1)[title] != 0;
  };
  ASSERT_TRUE(waitFor([&] { return holds(0, titleOf(0)); }, std::chrono::minutes(2)))
      << site.logs();
  {
    std::unique_ptr<Event> item =
        invitation("while the backlog drains", day, site.name(0), {{"south", 0}});
    for (Event* r = item.get(); r != nullptr; r = r->nextCopy.get()) {
      r->start.seconds = day;
      r->end.seconds = day + 1800;
    }
    ItemList added;
    added.append(std::move(item));
    ASSERT_TRUE(site.store(0, &added)) << site.logs();
  }
  // One more stretch: the look back after it finds the new invitation, and
  // the rest of the backlog waits.
  allowSteps(2);
  bool lastWasIn = false;
  ASSERT_TRUE(waitFor(
      [&] {
        if (!holds(0, "while the backlog drains")) return false;
        lastWasIn = holds(kHours - 1, titleOf(kCount - 1));
        return true;
      },
      std::chrono::minutes(2)))
      << site.logs();
  EXPECT_FALSE(lastWasIn) << "the new invitation came behind the whole backlog";
  ASSERT_EQ(std::remove(steps.c_str()), 0);
  std::map<std::string, int> seen;
  const auto allOnce = [&] {
    seen = southTitles(site, day, kHours);
    if (static_cast<int>(seen.size()) < kCount) return false;
    for (int k = 0; k < kCount; ++k)
      if (seen[titleOf(k)] != 1) return false;
    return true;
  };
  EXPECT_TRUE(waitFor(allOnce, std::chrono::minutes(4))) << seen.size() << " titles in south\n"
                                                         << site.logs();
  for (const auto& [title, count] : seen) EXPECT_EQ(count, 1) << title;
  // Read as the backlog is: dave's whole day is more than a reply holds.
  ASSERT_TRUE(invite(site, "after the backlog", day, {{"south", 0}})) << site.logs();
  EXPECT_TRUE(waitFor([&] { return southTitles(site, day, kHours)["after the backlog"] == 1; },
                      std::chrono::minutes(2)))
      << site.logs();
}

// South holds meetings of its own under the identities of some invitations of
// a backlog that north piles up while south is down. Once south is back, the
// router finds what south refused by offering those invitations again in the
// parts of its search: south logs each refusal once, where it logged each
// about seven times, and everything else arrives. North's router tries south
// again every second: a router as shipped, whose tries all fell while south
// was down, would wait its whole cycle for the next.
TEST(LinkedDomains, InvitationsRefusedInABacklogAreEachLoggedOnceWhereTheyAreRefused) {
  LinkedSite site({{"north", kNorthUsers}, {"south", kSouthUsers}}, kServerOptions, kCyclingRouter);
  ASSERT_TRUE(site.start()) << site.logs();
  const std::int32_t day = daysAhead(2);
  constexpr int kCount = 1200;
  constexpr int kRefused = 20;
  constexpr int kHours = kCount * 6 / 3600 + 1;
  // South's own meetings, each under the identity of one invitation, by its number.
  std::map<int, std::pair<std::int32_t, std::int32_t>> twins;
  for (int t = 0; t < kRefused; ++t) {
    const int k = (2 * t + 1) * kCount / (2 * kRefused);
    ItemList own;
    own.append(meeting("own meeting " + std::to_string(t), day + k * 6));
    own.first()->id = 880000 + t;
    ASSERT_TRUE(site.store(1, &own)) << site.logs();
    twins[k] = {own.first()->id, own.first()->created};
  }
  ASSERT_GE(site.server(1).stop(), 0);
  const auto titleOf = [](int k) {
    std::string title = "backlog " + std::to_string(k) + " ";
    return title + std::string(240 - title.size(), 'q');
  };
  for (int batch = 0; batch < kCount; batch += 400) {
    ItemList added;
    for (int k = batch; k < batch + 400; ++k) {
      std::unique_ptr<Event> item = invitation(titleOf(k), day, site.name(0), {{"south", 0}});
      for (Event* r = item.get(); r != nullptr; r = r->nextCopy.get()) {
        r->start.seconds = day + k * 6;
        r->end.seconds = day + k * 6 + 1800;
        r->created = day - 30 * 86400 + k;  // no two taken for one item
        r->modified = r->created;
        if (const auto twin = twins.find(k); twin != twins.end()) {
          r->id = twin->second.first;
          r->created = twin->second.second;
        }
      }
      added.append(std::move(item));
    }
    ASSERT_TRUE(site.store(0, &added)) << site.logs();
  }
  ASSERT_TRUE(site.restart(1)) << site.logs();

  std::map<std::string, int> seen;
  const auto allButTheRefused = [&] {
    seen = southTitles(site, day, kHours);
    for (int k = 0; k < kCount; ++k)
      if (twins.count(k) == 0 && seen[titleOf(k)] != 1) return false;
    return true;
  };
  EXPECT_TRUE(waitFor(allButTheRefused, std::chrono::minutes(2))) << site.logs();
  const std::string refused = "remote (" + site.hostText(1) + ") refused item";
  EXPECT_TRUE(waitFor([&] { return site.routerLogCount(0, refused) >= kRefused; })) << site.logs();
  const std::string southLog = site.tree(1).serverLog();
  EXPECT_EQ(tallro::testing::countOf(southLog, "has the identity of another item here, refused"),
            static_cast<std::size_t>(kRefused))
      << southLog;
  for (int t = 0; t < kRefused; ++t)
    EXPECT_EQ(tallro::testing::countOf(southLog, "item " + std::to_string(880000 + t) + " '"), 1u)
        << t;
}

// North, west and south, in this order in the domains file; west is stood in
// for by a peer that answers only the session request, once every server
// has started.
class SilentWest : public ::testing::Test {
 protected:
  SilentWest()
      : site_({{"north", kNorthUsers},
               {"west", kWestUsers, false, west_.offset()},
               {"south", kSouthUsers}},
              kServerOptions, kCyclingRouter) {}

  void SetUp() override {
    ASSERT_GE(west_.offset(), 0);
    ASSERT_TRUE(site_.start()) << site_.logs();
    west_.answering();
  }

  SilentPeer west_;
  LinkedSite site_;
  const std::int32_t day_ = daysAhead(2);
};

// Whether a connection to the peer asked for more than a server's contact
// of another domain does (a session, its users, its notice set): what a
// router hands over. Each server contacts west again soon after its first
// contact found it closed, whatever its routers owe it.
bool handedAnything(const SilentPeer& peer) {
  for (const std::vector<int>& asked : peer.requestsAsked()) {
    for (int code : asked) {
      if (code != wire::GETCONN_REQ && code != wire::GETUSERS_REQ && code != wire::GETMAIL_REQ)
        return true;
    }
  }
  return false;
}

// West stops answering once a session is open: the router's exchange with
// west waits for its push, up to its limit, and south must get its
// invitation meanwhile.
TEST_F(SilentWest, ADomainThatDoesNotAnswerHoldsUpNoOther) {
  ASSERT_TRUE(invite(site_, "lock survey", day_, {{"south", 0}, {"west", 1}})) << site_.logs();

  EXPECT_TRUE(waitFor([&] { return handedAnything(west_); })) << site_.logs();
  EXPECT_TRUE(waitFor([&] { return sees(site_, 2, 0, day_, "lock survey"); })) << site_.logs();
}

// Nothing is owed to west: no router opens a session with it (each logs its
// sessions at its debug level, those west closed at once too) nor hands it
// anything, whatever its cycle, while north's router carries an invitation to
// south. Looked at once both servers have contacted west again (1 to 5 s
// after their start), the routers some cycles on.
TEST_F(SilentWest, ADomainNothingIsOwedToIsNotContacted) {
  ASSERT_TRUE(invite(site_, "weir survey", day_, {{"south", 0}})) << site_.logs();
  ASSERT_TRUE(waitFor([&] { return sees(site_, 2, 0, day_, "weir survey"); })) << site_.logs();
  ASSERT_TRUE(waitFor([&] { return site_.routerLogCount(0, "changed local (") >= 1; }))
      << site_.logs();
  ASSERT_TRUE(waitFor([&] {
    int usersAsked = 0;
    for (const std::vector<int>& asked : west_.requestsAsked())
      usersAsked += std::count(asked.begin(), asked.end(), wire::GETUSERS_REQ) > 0 ? 1 : 0;
    return usersAsked >= 2;
  })) << site_.logs();

  for (const int i : {0, 2})
    EXPECT_EQ(site_.routerLogCount(i, "Connecting to domain " + site_.hostText(1)), 0)
        << site_.name(i) << "\n"
        << site_.logs();
  EXPECT_FALSE(handedAnything(west_)) << site_.logs();
}

}  // namespace
}  // namespace tallro::systest
