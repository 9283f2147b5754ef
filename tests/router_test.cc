// Two servers with linked domains and the routers they start: an item invited
// across the domains arrives in the other database and its answer comes back;
// a router that ended is started again, and a router ends with its server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/user_lists.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "server/server_main.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/linked_site.h"
#include "tests/server_process.h"
#include "testsupport/process_info.h"
#include "testsupport/temp_dir.h"

namespace tallro::systest {
namespace {

// Both routers run a cycle every two seconds, and each server checks its
// router as often.
constexpr const char* kRouterOptions =
    "debuglevel: 1\ncheckinterval: 2\nbackwardrange: 1\nforwardrange: 3\n";
constexpr const char* kServerOptions = "checkinterval: 2\ndebuglevel: 1\n";
// North contacts south again every two seconds, so it learns south's users
// once south is up; south, started second, finds north at its start. Two
// servers contacting each other at the same moment would each wait for the
// other until their time-out.
constexpr const char* kNorthOptions =
    "checkinterval: 2\nremotedbupdateinterval: 2\ndebuglevel: 1\n";

// The live children of `parent` whose program name is the router's. Any
// process of the machine may end while the list is read.
std::vector<pid_t> routersOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::optional<testing::ProcessInfo> info = testing::readProcess(pid);
    if (info && info->parent == parent && info->state != 'Z' && info->name == "taly.forward")
      found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

// How many users the server serves now, as a client asks it; -1 when it
// cannot be asked.
int servedUserCount(const ServerProcess& server, const InstallationTree& tree) {
  ServerClient client(server, tree, "counter");
  if (client.connect() != 0) return -1;
  wire::RemGetUsers(client.db(), nullptr);
  const UserList* list = client.db()->newUsers.get();
  return list != nullptr ? UserListCount(list) : -1;
}

// Two trees of one site, "north" and "south", each listing both, each served
// by its own tallrod on its own offset.
class LinkedServers : public ::testing::Test {
 protected:
  LinkedServers()
      : north_({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown"}),
        south_({"dave,dave,,Dave Dunn", "erin,erin,,Erin Ellis"}) {
    south_.shareSiteKeyOf(north_);
  }

  // Starts both servers, each listing both. A port taken between its draw and
  // the bind (the server exits EXIT_LISTENER_BIND) is drawn again with the
  // other; any other failure is the test's.
  void startBoth() {
    north_.writeOptions(kNorthOptions);
    south_.writeOptions(kServerOptions);
    for (InstallationTree* tree : {&north_, &south_}) {
      tree->writeFile("db/database/server/router.opts", kRouterOptions);
    }
    auto lostItsPort = [](const ServerProcess& server) {
      const std::optional<int> status = server.exitStatus();
      return status && WIFEXITED(*status) && WEXITSTATUS(*status) == server::EXIT_LISTENER_BIND;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int northOffset = pickFreeOffset();
      const int southOffset = pickFreeOffset();
      const std::vector<DomainEntry> rows = {{"north", northOffset}, {"south", southOffset}};
      north_.writeDomains(rows, "north");
      south_.writeDomains(rows, "south");
      if (northServer_.start(north_, northOffset) && southServer_.start(south_, southOffset)) {
        // Each knows the other's users before anything crosses: two servers
        // whose first contacts met each other's learn them at a later try.
        const auto knows = [](const ServerProcess& server, const InstallationTree& tree,
                              const char* self, const char* other) {
          ServerClient client(server, tree, self);
          return client.connect() == 0 && client.knowsDomain(other, 2);
        };
        ASSERT_TRUE(waitFor([&] { return knows(northServer_, north_, "north", "south"); },
                            std::chrono::seconds(60)))
            << logs();
        ASSERT_TRUE(waitFor([&] { return knows(southServer_, south_, "south", "north"); },
                            std::chrono::seconds(60)))
            << logs();
        return;
      }
      if (!lostItsPort(northServer_) && !lostItsPort(southServer_)) break;
      northServer_.stop();
    }
    FAIL() << "the servers did not start\n"
           << north_.earlyOutput() << south_.earlyOutput() << logs();
  }

  std::string logs() const {
    return "north server:\n" + north_.serverLog() + "north router:\n" +
           north_.readFile("db/database/server/router.log") + "south server:\n" +
           south_.serverLog() + "south router:\n" +
           south_.readFile("db/database/server/router.log");
  }

  InstallationTree north_;
  InstallationTree south_;
  ServerProcess northServer_;
  ServerProcess southServer_;
};

// Alice of north invites dave of south; the routers carry the invitation to
// south and dave's acceptance back to north.
TEST_F(LinkedServers, AnInvitationCrossesToTheOtherDomainAndItsAnswerComesBack) {
  startBoth();
  if (HasFatalFailure()) return;
  const std::int32_t day = daysAhead(2);
  {
    ServerClient north(northServer_, north_, "north");
    ASSERT_EQ(north.connect(), 0);
    // The client learns of south and its users through its own server, as a
    // calendar client does on its refresh.
    ASSERT_TRUE(waitFor([&] { return north.knowsDomain("south", 2); })) << logs();
    ItemList added;
    added.append(invitation("harbour survey", day, "north", {{"south", 0}}));
    ASSERT_EQ(wire::RemDbChange(north.db(), &added, nullptr, 0), 0);
  }

  // The router of north hands south its copy: dave finds it in south's database.
  std::unique_ptr<ItemList> southItems;
  const bool arrived = waitFor([&] {
    ServerClient south(southServer_, south_, "south");
    if (south.connect() != 0 || !south.knowsDomain("north", 2)) return false;
    southItems = itemsOfUser(south.db(), 0, day);
    return titledItem(southItems.get(), "harbour survey") != nullptr;
  });
  ASSERT_TRUE(arrived) << logs();
  // Delivered unchanged, the item's mark for south is cleared in north.
  EXPECT_TRUE(waitFor([&] {
    return north_.readFile("db/database/server/router.log").find("successfully, modified 1 item") !=
           std::string::npos;
  })) << logs();
  const Event* theirs = titledItem(southItems.get(), "harbour survey");
  EXPECT_EQ(theirs->database, "south");
  ASSERT_NE(copyFor(theirs, "north"), nullptr);
  EXPECT_TRUE(testbit(&copyFor(theirs, "north")->invitees, 0));

  // Dave accepts in south.
  {
    ServerClient south(southServer_, south_, "south");
    ASSERT_EQ(south.connect(), 0);
    ASSERT_TRUE(south.knowsDomain("north", 2));
    std::unique_ptr<Event> answered = evdup(theirs);
    for (Event* c = answered.get(); c != nullptr; c = c->nextCopy.get())
      if (c->database == "south") setbit(&c->accepted, 0);
    ItemList added;
    added.append(std::move(answered));
    ItemList removed;
    removed.append(evdup(theirs));
    ASSERT_EQ(wire::RemDbChange(south.db(), &added, &removed, 0), 0);
  }

  // The router of south carries the answer back to north.
  const bool answerBack = waitFor([&] {
    ServerClient north(northServer_, north_, "north");
    if (north.connect() != 0 || !north.knowsDomain("south", 2)) return false;
    std::unique_ptr<ItemList> northItems = itemsOfUser(north.db(), 0, day);
    const Event* ours = titledItem(northItems.get(), "harbour survey");
    const Event* southCopy = ours != nullptr ? copyFor(ours, "south") : nullptr;
    return southCopy != nullptr && testbit(&southCopy->accepted, 0);
  });
  EXPECT_TRUE(answerBack) << logs();
  EXPECT_TRUE(northServer_.running());
  EXPECT_TRUE(southServer_.running());
}

// The seam that holds the router's exchanges is the test build's alone: the
// router of the program as shipped, given a steps file that allows no
// exchange, delivers all the same. North's own router is stopped (its server
// starts another only at its next users check, an hour on) and one started
// by hand under the router's name, with the steps file, takes its place.
TEST(RouterAsShipped, AStepsFileHoldsNoExchange) {
  InstallationTree north({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown"});
  InstallationTree south({"dave,dave,,Dave Dunn", "erin,erin,,Erin Ellis"});
  south.shareSiteKeyOf(north);
  north.writeOptions("checkinterval: 3600\ndebuglevel: 1\n");
  // South, started first, learns north's users once north is up (it contacts
  // north every two seconds); north finds south at its start.
  south.writeOptions(kNorthOptions);
  for (InstallationTree* tree : {&north, &south})
    tree->writeFile("db/database/server/router.opts", kRouterOptions);
  ServerProcess northServer;
  ServerProcess southServer;
  // A port taken between its draw and the bind is drawn again.
  int northOffset = -1;
  for (int attempt = 0; attempt < 5 && northOffset < 0; ++attempt) {
    const int n = pickFreeOffset();
    const int s = pickFreeOffset();
    const std::vector<DomainEntry> rows = {{"north", n}, {"south", s}};
    north.writeDomains(rows, "north");
    south.writeDomains(rows, "south");
    if (!southServer.start(south, s)) continue;
    if (northServer.start(north, n)) {
      northOffset = n;
    } else {
      southServer.stop();
    }
  }
  ASSERT_GE(northOffset, 0) << north.earlyOutput() << south.earlyOutput();
  const auto logs = [&] {
    return "north server:\n" + north.serverLog() + "north router:\n" +
           north.readFile("db/database/server/router.log") + "south server:\n" + south.serverLog();
  };
  std::vector<pid_t> routers;
  ASSERT_TRUE(waitFor([&] {
    routers = routersOf(northServer.pid());
    return routers.size() == 1;
  })) << logs();
  ASSERT_EQ(::kill(routers[0], SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return testing::processEnded(routers[0]); })) << logs();

  tallro::testing::TempDir programs;
  const std::string routerName = programs / server::ROUTER_PROGRAM_NAME;
  ASSERT_EQ(::symlink(tallrodPath(), routerName.c_str()), 0);
  const std::string steps = programs / "router-steps";
  std::ofstream(steps) << "0\n";
  ServerProcess router(
      {routerName, 0, {"-server", "127.0.0.1:" + std::to_string(northOffset)}, "router.out", 0});
  ASSERT_TRUE(router.launch(north, northOffset, {"-steps", steps}));

  // South takes north's items once it knows north's users.
  ASSERT_TRUE(waitFor([&] {
    ServerClient client(southServer, south, "south");
    return client.connect() == 0 && client.knowsDomain("north", 2);
  })) << logs();
  const std::int32_t day = daysAhead(2);
  {
    ServerClient client(northServer, north, "north");
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(waitFor([&] { return client.knowsDomain("south", 2); })) << logs();
    ItemList added;
    added.append(invitation("dredging plan", day, "north", {{"south", 0}}));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
  }
  EXPECT_TRUE(waitFor([&] {
    ServerClient client(southServer, south, "south");
    if (client.connect() != 0 || !client.knowsDomain("north", 2)) return false;
    std::unique_ptr<ItemList> items = itemsOfUser(client.db(), 0, day);
    return titledItem(items.get(), "dredging plan") != nullptr;
  })) << logs();
  EXPECT_TRUE(router.running()) << north.readFile("router.out");
}

TEST_F(LinkedServers, AKilledRouterIsStartedAgainAndARouterEndsWithItsServer) {
  startBoth();
  if (HasFatalFailure()) return;
  std::vector<pid_t> routers;
  ASSERT_TRUE(waitFor([&] {
    routers = routersOf(northServer_.pid());
    return routers.size() == 1;
  })) << logs();
  const pid_t first = routers[0];
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // The server collects it and starts another at its next user check.
  ASSERT_TRUE(waitFor([&] {
    routers = routersOf(northServer_.pid());
    return routers.size() == 1 && routers[0] != first;
  })) << logs();
  const pid_t second = routers[0];
  EXPECT_TRUE(northServer_.running());

  // A server that dies without its shut-down takes its router with it.
  ASSERT_TRUE(northServer_.signal(SIGKILL));
  EXPECT_TRUE(northServer_.waitExit(kStopLimit).has_value());
  EXPECT_TRUE(waitFor([&] { return testing::processEnded(second); })) << logs();

  // The shut-down of the other server ends its router too. That router starts
  // after its server's first pass, which waits for the other domain's server:
  // it is waited for, not assumed.
  std::vector<pid_t> southRouters;
  ASSERT_TRUE(waitFor([&] {
    southRouters = routersOf(southServer_.pid());
    return southRouters.size() == 1;
  })) << logs();
  southServer_.stop();
  EXPECT_TRUE(waitFor([&] { return testing::processEnded(southRouters[0]); })) << logs();
}

// A server without linked domains starts no router; a domains file naming a
// second domain starts one at the server's next user check.
TEST(RouterStart, ASecondDomainInTheFileStartsTheRouter) {
  InstallationTree tree;
  tree.writeOptions(kServerOptions);
  tree.writeFile("db/database/server/router.opts", kRouterOptions);
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const int offset = server.offset();
  const int otherOffset = pickFreeOffset();
  // Two user checks go by without a router: each is seen as it takes a
  // changed users file (the first pass at the start may be one of them).
  std::vector<std::string> users = {"alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                                    "carol,carol,,Carol Clark"};
  for (const char* added : {"dave,dave,,Dave Dunn", "erin,erin,,Erin Eck"}) {
    users.push_back(added);
    tree.writeUsers(users);
    // Newer than the time the server read it, even within the same second.
    tree.ageForward("db/users", 2 * static_cast<int>(users.size()));
    ASSERT_TRUE(waitFor([&] {
      return servedUserCount(server, tree) == static_cast<int>(users.size());
    })) << tree.serverLog();
  }
  EXPECT_EQ(tree.serverLog().find("started taly.forward"), std::string::npos) << tree.serverLog();
  EXPECT_TRUE(routersOf(server.pid()).empty());

  tree.writeDomains({{"north", offset}, {"south", otherOffset}}, "north");
  std::vector<pid_t> routers;
  EXPECT_TRUE(waitFor([&] {
    routers = routersOf(server.pid());
    return routers.size() == 1;
  })) << tree.serverLog();
  // The router may run before its server has logged that it started it.
  EXPECT_TRUE(waitFor([&] {
    return tree.serverLog().find("started taly.forward PID") != std::string::npos;
  })) << tree.serverLog();
  server.stop();
  if (!routers.empty()) {
    EXPECT_TRUE(waitFor([&] { return testing::processEnded(routers[0]); }));
  }
}

}  // namespace
}  // namespace tallro::systest
