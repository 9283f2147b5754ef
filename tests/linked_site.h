// Whole-program harness for linked domains: a site of several domains on
// loopback, each served by its own tallrod (which starts its router), or
// stood in for by a peer that answers only the session request. Every server
// knows the users of every other domain from the start (their lists cached
// in its tree), so nothing depends on the servers' contacts with each other.
//
// Shared by the linked-domain tests and the delivery benchmark. Every wait is
// bounded; the servers die with the process that started them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/item_lists.h"
#include "tests/server_process.h"

namespace tallro::systest {

// A domain of the site: its name, the lines of its users file, and whether a
// tallrod serves it (else a stand-in at `offset` does).
struct SiteDomain {
  std::string name;
  std::vector<std::string> users;
  bool served = true;
  int offset = -1;  // a stand-in's port offset
};

// A stand-in for a domain's server that has stopped answering: it takes
// connections and answers every session request (100) as a server that
// accepts it, and nothing else, ever. Until answering() it closes each
// connection at once. It keeps the codes of the requests each connection it
// kept sent.
class SilentPeer {
 public:
  SilentPeer();  // listens on 127.0.0.1 at a free offset
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int offset() const { return offset_; }
  void answering() { answering_ = true; }
  // Each kept connection's request codes, in the order they came.
  std::vector<std::vector<int>> requestsAsked() const;

 private:
  void run();

  int listener_ = -1;
  int offset_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::vector<std::uint8_t> accepted_;  // the reply 200 that accepts a session
  std::atomic<bool> answering_{false};
  mutable std::mutex askedLock_;
  std::vector<std::vector<int>> asked_;  // guarded by askedLock_
  std::thread thread_;
};

class LinkedSite {
 public:
  // Trees of one site for the served domains, each listing every domain in
  // its domains file (in the given order) and caching the others' users;
  // `serverOptions` and `routerOptions` are the texts of every tree's
  // server.opts and router.opts.
  LinkedSite(std::vector<SiteDomain> domains, const std::string& serverOptions,
             const std::string& routerOptions);
  ~LinkedSite();
  LinkedSite(const LinkedSite&) = delete;
  LinkedSite& operator=(const LinkedSite&) = delete;

  // Starts the served domains in order, each answering a session before the
  // next starts (its first contacts with the others are then over). False
  // when one did not start.
  bool start();
  // Starts domain i's server again on its tree and offset (after a kill).
  bool restart(int i);
  // Arguments every server started from now on is given besides its own.
  void passToServers(std::vector<std::string> args) { serverArgs_ = std::move(args); }
  // The served domains run tallrod's test build (before start(); in the
  // tests, which are built with it).
  void useTestBuild();

  int size() const { return static_cast<int>(domains_.size()); }
  int indexOf(const std::string& name) const;
  const std::string& name(int i) const { return domains_[i].name; }
  InstallationTree& tree(int i) { return *trees_[i]; }
  ServerProcess& server(int i) { return *servers_[i]; }
  // "127.0.0.1:N", how the other domains name domain i's server.
  std::string hostText(int i) const;

  // The pid of the router domain i's server started last (its log line), -1
  // before one started. The router's exchanges run in its process group.
  pid_t routerOf(int i) const;
  // SIGSTOP / SIGCONT to the process group of domain i's router: nothing of
  // it runs meanwhile; what its server tells it waits in its pipe. The pause
  // waits (bounded) for the router to have made its group.
  bool pauseRouter(int i) const;
  bool resumeRouter(int i) const;
  // How often domain i's router log holds `text`.
  int routerLogCount(int i, const std::string& text) const;
  // Every served domain's server and router log, for failure messages.
  std::string logs() const;

  // A client of domain i's server that knows every domain of the site and
  // its users (as a calendar client learns them through its server); null
  // when that was not so within the effect limit.
  std::unique_ptr<ServerClient> client(int i);
  // Stores the chain in domain i's database as its client does; true when
  // the server acknowledged it.
  bool store(int i, ItemList* added, ItemList* removed = nullptr);
  // User `user`'s items of domain i around `day` (from a day before to two
  // after), as its server answers them; null on a failure.
  std::unique_ptr<ItemList> itemsOf(int i, int user, std::int32_t day);

 private:
  std::vector<SiteDomain> domains_;
  std::vector<std::unique_ptr<InstallationTree>> trees_;  // null for a stand-in
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::vector<std::string> serverArgs_;
};

// One invitee: a domain of the site and the user's number there.
struct Invitee {
  std::string domain;
  int user = 0;
};

// `database`'s record of a one-hour meeting at 09:00 UTC on `day` (a
// midnight), made 30 days before: no users yet.
std::unique_ptr<Event> meetingRecord(const std::string& title, std::int32_t day,
                                     const std::string& database);

// A one-hour meeting at 09:00 UTC on `day` (a midnight), owned by user 0 of
// `organiser`'s domain (who has accepted it), with one record per invited
// domain holding its invitees.
std::unique_ptr<Event> invitation(const std::string& title, std::int32_t day,
                                  const std::string& organiser,
                                  const std::vector<Invitee>& invitees);

// Midnight UTC `days` days ahead (two: inside every router's range).
std::int32_t daysAhead(int days);

// User `user`'s items around `day` (from a day before to two after) as the
// server of client record d answers them; null on a failure.
std::unique_ptr<ItemList> itemsOfUser(dbdom* d, int user, std::int32_t day);

const Event* titledItem(const ItemList* list, const std::string& title);
const Event* copyFor(const Event* chain, const std::string& database);

}  // namespace tallro::systest
