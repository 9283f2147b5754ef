// Whole-program test harness: installation trees in temporary directories and
// `tallrod -noFork` run on them as child processes, on loopback ports nobody
// else holds. Several servers on several trees can run at once; trees of one
// site share the site key and list each other in their domains files.
//
// Every wait here is bounded; a ServerProcess kills its daemon when it goes
// out of scope, whatever the test did.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/site_key.h"
#include "store/domains_file.h"

namespace tallro {
struct dbdom;
struct Event;
}  // namespace tallro

namespace tallro::systest {

// The longest a server may take to listen, to stop, or to show the effect of
// a changed file. Generous: the sanitizer build runs on a shared machine.
inline constexpr std::chrono::milliseconds kStartLimit{30000};
inline constexpr std::chrono::milliseconds kStopLimit{30000};
inline constexpr std::chrono::milliseconds kEffectLimit{30000};

// A row of a domains file: the domain's name and its server's port offset.
struct DomainEntry {
  std::string name;
  int offset = 0;
};

// An installation root in a fresh temporary directory, removed with all in it
// at the end: db/users, db/database/{locks,events,server}, a site key (mode
// 0600), a db/database/server/server.opts that writes each change as it is
// taken and checks the users every 30 seconds (what the tests rely on unless
// they write their own), and, when asked, db/domains.
class InstallationTree {
 public:
  // The users file holds `users` (lines of the users file, without "\n").
  explicit InstallationTree(const std::vector<std::string>& users = {"alice,alice,,Alice Adams",
                                                                     "bob,bob,,Bob Brown",
                                                                     "carol,carol,,Carol Clark"});
  ~InstallationTree();
  InstallationTree(const InstallationTree&) = delete;
  InstallationTree& operator=(const InstallationTree&) = delete;

  const std::string& root() const { return root_; }
  // The directory holding the root (made for this tree alone): where a path
  // that escapes the root by one ".." lands.
  const std::string& outside() const { return outside_; }
  // The names in outside() besides the root, sorted.
  std::vector<std::string> outsideNames() const;
  // The absolute path of a path relative to the root.
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void writeFile(const std::string& relative, const std::string& text) const;
  std::string readFile(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Sets a file's modification time to `seconds` after its present one, so
  // a rewrite within the same second is still seen as newer.
  void ageForward(const std::string& relative, int seconds) const;

  void writeUsers(const std::vector<std::string>& lines) const;
  void writeOptions(const std::string& text) const;
  void removeOptions() const;
  // db/domains with one row per entry: "name,localhost:N" for `self` (this
  // tree's domain), "name,127.0.0.1:N" for the others.
  void writeDomains(const std::vector<DomainEntry>& rows, const std::string& self) const;

  const wire::SiteKey& siteKey() const { return key_; }
  // Takes another tree's key: trees of one site prove the same key.
  void shareSiteKeyOf(const InstallationTree& other);

  // The server's log, db/database/server/server.log ("" when none).
  std::string serverLog() const { return readFile("db/database/server/server.log"); }
  // What the daemon wrote to its standard error before it moved it to its log.
  std::string earlyOutput() const { return readFile("tallrod.out"); }
  // The web agent's log, and what it wrote before it opened it.
  std::string agentLog() const { return readFile("db/database/server/webtalyd.log"); }
  std::string agentEarlyOutput() const { return readFile("webtalyd.out"); }

 private:
  void writeKey() const;

  std::string outside_;
  std::string root_;
  wire::SiteKey key_;
};

// A port offset leased for the running test (testsupport/port_leases.h): its
// port (3751 + N) and its web agent's (3726 + N) are bound by nobody now, and
// no other test takes them until this one ends, whether or not anything is
// bound there meanwhile. Offsets are drawn at random from the ports below the
// range the system takes for outgoing connections (TALLRO_TEST_OFFSETS=F-L
// holds them to offsets F to L); when every one is leased, the pick waits up
// to `limit` for one, then gives -1. A program that is not a test on the
// machine may still bind the port first: a server that loses that race fails
// to bind (EXIT_LISTENER_BIND) and is started again on another offset.
int pickFreeOffset(std::chrono::milliseconds limit = kStartLimit);

// The program a ServerProcess runs: tallrod (the default) or webtalyd.
struct DaemonProgram {
  std::string path;
  int portDelta = 0;                   // it listens on 3751 + offset - portDelta
  std::vector<std::string> arguments;  // after -noFork -socketOffset N
  std::string earlyOutput;             // the tree's file for what it writes before its log
  int bindFailure = 0;                 // its exit status when the port was taken
};
DaemonProgram tallrodProgram();
// tallrod built with the seams only tests use (-routerSteps).
DaemonProgram tallrodTestBuildProgram();
// webtalyd binds 127.0.0.1 unless told otherwise.
DaemonProgram webtalydProgram();

// One daemon process on a tree: tallrod serving it, or a web agent.
class ServerProcess {
 public:
  explicit ServerProcess(DaemonProgram program = tallrodProgram());
  ~ServerProcess();  // kills the daemon when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `<program> -noFork -socketOffset offset` (then the program's own
  // arguments, such as -listenAddress 127.0.0.1 for tallrod, then `extra`)
  // with the tree as its root and waits until the process itself holds a
  // socket listening on its port (not a connection, which another program on
  // the port would take too). False (the process reaped, its status in
  // exitStatus()) when it ended first or did not listen within kStartLimit
  // (then it is killed).
  bool start(const InstallationTree& tree, int offset, const std::vector<std::string>& extra = {});
  // start() on a free offset, another one when the port was taken meanwhile.
  bool startOnFreeOffset(const InstallationTree& tree);
  // Starts the program without waiting for it to listen (for start-ups that
  // are to fail); waitExit then reports how it ended. An offset below 0 (no
  // free one was found) starts nothing.
  bool launch(const InstallationTree& tree, int offset, const std::vector<std::string>& extra = {});

  pid_t pid() const { return pid_; }
  int offset() const { return offset_; }
  int port() const;
  // "127.0.0.1:N": the host text of a client record reaching this server.
  std::string hostText() const;

  // True while the process has not ended (reaps it when it has).
  bool running();
  bool signal(int sig) const;
  // Waits up to `limit` for the end; the waitpid status, none when it still
  // runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // SIGTERM, then a bounded wait; SIGKILL when that ran out. The waitpid
  // status of the end (-1 when there was no process).
  int stop();
  // The waitpid status once the process has ended.
  std::optional<int> exitStatus() const { return status_; }
  // True when it ended because its port was taken.
  bool lostThePort() const;

 private:
  void kill();

  DaemonProgram program_;
  pid_t pid_ = -1;
  int offset_ = -1;
  std::optional<int> status_;
};

// Starts `server` (tallrod) and `agent` (webtalyd) on the tree at one free
// offset, so that the agent's own calendar server is that server; another
// offset when a port was taken meanwhile. `agentExtra` goes after the
// agent's arguments. False when either did not start (both are then
// stopped).
bool startServerAndAgent(const InstallationTree& tree, ServerProcess* server, ServerProcess* agent,
                         const std::vector<std::string>& agentExtra = {});

// The page a web agent on `port` answers a browser query with, asked as the
// CGI gateway asks (one framed pair with an empty name); none when no whole
// reply came within 20 seconds.
std::optional<std::string> agentPage(int port, const std::string& query);

// The bytes a client call sends, caught by a stand-in server that answers the
// error reply. The record speaks the current version and sends session stamp
// `stamp` (-1 asks for no stamp check); the connect proof is made with `key`
// (none: the request carries no proof) for the server named `server`.
std::vector<std::uint8_t> requestBytes(const std::function<void(dbdom*)>& call,
                                       const std::optional<wire::SiteKey>& key,
                                       std::int32_t stamp = -1,
                                       std::string_view server = wire::UNLISTED_SERVER_NAME);

// The name the server of the tree goes by in connect proofs: its row of the
// tree's domains file, as the tree's programs find it.
std::string provedNameOf(const InstallationTree& tree, const ServerProcess& server);

// Whether the server served a session opened with the bytes `connect`: a
// request after it (needing no proof of its own, made with `key`) is answered.
bool servedWith(const ServerProcess& server, const wire::SiteKey& key,
                const std::vector<std::uint8_t>& connect);

// A socket connected to 127.0.0.1:port whose reads and writes give up after
// `seconds`; -1 when no connection was made.
int connectLoopback(int port, int seconds = 10);

// Raw bytes on a client socket: all of them sent (false when the peer went
// away); exactly n read (fewer when the peer closed or the socket's wait ran
// out); one whole message (empty when none came); the reply code of a
// message, its first sub-message's type (-1 for none).
bool sendAll(int fd, const std::uint8_t* data, std::size_t n);
bool sendAll(int fd, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readBytes(int fd, std::size_t n);
std::vector<std::uint8_t> readMessage(int fd);
int replyCode(const std::vector<std::uint8_t>& message);

// A one-hour meeting of alice and bob at `start` under a fresh item number,
// created and last changed the day before the tests' week (1700006400).
std::unique_ptr<Event> meeting(const std::string& title, std::int32_t start);

// Waits up to `limit` for `condition`, checking every few milliseconds.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = kEffectLimit);

// The paths of the programs this build made.
const char* tallrodPath();
const char* webtalydPath();

// A client record in this process for the database a server serves, reached
// through the protocol's client calls with the tree's site key as the key this
// process proves. The record is made the main database of this process. The
// calls are installed once per process; the record is freed at the end.
class ServerClient {
 public:
  ServerClient(const ServerProcess& server, const InstallationTree& tree,
               const std::string& name = "main");
  ~ServerClient();
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  dbdom* db() const { return db_; }
  // Opens the session (request 100) proving the tree's key: GetConnection's
  // result.
  int connect(std::string* greeting = nullptr);
  // Refreshes the database as a calendar client does (its users, the domains
  // and the other domains' users, through its server); true once the domain
  // `name` is known here with `users` users.
  bool knowsDomain(const std::string& name, int users);

 private:
  dbdom* db_ = nullptr;
  // The records that were there before this client: the ones a refresh adds
  // are freed with it.
  std::vector<dbdom*> before_;
  wire::SiteKey key_;
  std::string proofName_;  // the server's name in the tree's domains file
};

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec pause {
      0, 20 * 1000 * 1000
    };
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace tallro::systest
