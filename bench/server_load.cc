// Load driver for tallrod: one user's week fetch (request 101) against a
// running server, beside a bare loopback round trip of the same sizes, at
// several site sizes in one run.
//
// For each number of users the driver builds a database in a temporary
// directory through the store's own writers (the users file, a year of week
// files with multi-user meetings and one denser week after it, the site key,
// a server.opts with the write delay a site runs with, 900 s by default),
// starts `tallrod -noFork` on it at a port offset below the system's
// ephemeral ports (or the one given), and proves the site key once per
// connection (request 100). It first fetches one user's whole year, which
// makes the server read every week file (timed), and reads the server's
// resident memory from /proc/<pid>/status. Then it sends the same request 101
// for one week again and again, reading each whole reply, from 1 and from 4
// connections at once (one thread each), for a week of the year and for the
// dense week. A small echo server in this process answers a request of the
// same size with a reply of the same size, measured the same way in the same
// run: the server's time per fetch is the fetch's median minus the echo's,
// taken in turns of short rounds (the median of the rounds' differences).
// Each site size runs in a child process of its own; a table of both closes
// the run.
//
//   server_load [--users 100,1000] [--items N] [--seconds S | --iterations N]
//               [--connections 1,4] [--offset N] [--writedelay S] [--server PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/users_file.h"
#include "protocol/client_exchange.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/site_key.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/install_paths.h"
#include "server/proof_nonces.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"
#include "testsupport/load_driver_items.h"
#include "testsupport/temp_dir.h"

#ifndef TALLROD_PATH
#define TALLROD_PATH "tallrod"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeasuredWeek = 20;  // weeks after the first of the year
constexpr int kReplyCode = tallro::wire::ReplyCode(tallro::wire::GETEVNT_REQ);
constexpr int kWarmUpRequests = 50;  // per connection, before the clock runs
const std::int32_t kFirstWeek = tallro::testing::LOAD_DRIVER_FIRST_WEEK;

struct Settings {
  std::vector<int> users{100, 1000};
  int itemsPerUser = 1000;
  int offset = 0;        // the server's port offset; 0: drawn
  double seconds = 2.0;  // per measurement, unless iterations are given
  long iterations = 0;   // requests per measurement, shared by its connections
  std::vector<int> connections{1, 4};
  int writeDelay = 900;  // server.opts; 0 makes every fetch look at its files' times
  std::string server = TALLROD_PATH;
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--users 100,1000] [--items N] [--seconds S | --iterations N]\n"
               "          [--connections 1,4] [--offset N] [--writedelay S] [--server PATH]\n",
               program);
  std::exit(2);
}

// "1,4" as numbers; those below 1 are left out.
std::vector<int> numberList(const std::string& list) {
  std::vector<int> numbers;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const int n = std::atoi(list.substr(start, comma - start).c_str());
    if (n > 0) numbers.push_back(n);
    start = comma + 1;
  }
  return numbers;
}

Settings parseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    const char* value = argv[++i];
    if (arg == "--users") {
      s.users = numberList(value);
    } else if (arg == "--offset") {
      s.offset = std::atoi(value);
    } else if (arg == "--items") {
      s.itemsPerUser = std::atoi(value);
    } else if (arg == "--seconds") {
      s.seconds = std::atof(value);
      s.iterations = 0;
    } else if (arg == "--iterations") {
      s.iterations = std::atol(value);
    } else if (arg == "--connections") {
      s.connections = numberList(value);
    } else if (arg == "--writedelay") {
      s.writeDelay = std::atoi(value);
    } else if (arg == "--server") {
      s.server = value;
    } else {
      usage(argv[0]);
    }
  }
  const bool fewUsers =
      s.users.empty() || *std::min_element(s.users.begin(), s.users.end()) < 2;
  if (fewUsers || s.itemsPerUser < 1 || s.connections.empty() || s.offset < 0 ||
      s.writeDelay < 0 || (s.iterations <= 0 && s.seconds <= 0))
    usage(argv[0]);
  return s;
}

// What a failed run must not leave behind: the server and the tree.
pid_t gServerPid = -1;
std::string gRoot;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "server_load: %s\n", what);
  if (gServerPid > 0) {
    ::kill(gServerPid, SIGKILL);
    ::waitpid(gServerPid, nullptr, 0);
  }
  if (!gRoot.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(gRoot, ignored);
  }
  std::_Exit(1);
}

// ---------------------------------------------------------------- database

// Writes the users file, the week files and the site key below `root`; the
// database record stays this process's current one (replies are parsed with it).
tallro::dbdom* buildDatabase(const Settings& s, int users, const std::string& root,
                             tallro::wire::SiteKey* key) {
  tallro::RemoteCalls calls;
  calls.isRemoteDom = [](tallro::dbdom*) { return 0; };  // a local database only
  tallro::installRemoteCalls(std::move(calls));
  tallro::usedbroot(root);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  for (const char* dir : {"db/database/locks", "db/database/events", "db/database/server"})
    std::filesystem::create_directories(dir);
  {
    std::ofstream options("db/database/server/server.opts");
    options << "writedelay: " << s.writeDelay << "\n";
    if (!options.flush()) fail("server.opts could not be written");
  }
  tallro::dbdom* d = tallro::newdbdom(root + "/db/database");
  tallro::initdbdoms(d);
  tallro::CurrentDomainScope scope(d);

  for (int u = 0; u < users; ++u) {
    const std::string name = "user" + std::to_string(u);
    if (tallro::AddNewUser(name.c_str(), name.c_str(), "", name.c_str()) != 0)
      fail("the users file could not be written");
  }
  int changed = 0;
  tallro::ReadUsersFile(d, &changed);

  // A hundred users at a time, so that the builder never holds a large site's
  // items at once.
  constexpr int kUsersPerBatch = 100;
  for (int first = 0; first < users; first += kUsersPerBatch) {
    const int end = std::min(users, first + kUsersPerBatch);
    tallro::ItemList list;
    tallro::testing::appendLoadDriverDenseWeek(users, s.itemsPerUser, first, end, &list);
    tallro::testing::appendLoadDriverYear(users, s.itemsPerUser, &list, first, end);
    if (tallro::addItems(d, &list) != 0 || d->lastChange != tallro::TIME_UNSET)
      fail("the week files could not be written");
    tallro::freeCache(d);
  }

  std::optional<tallro::wire::SiteKey> made =
      tallro::wire::loadOrCreateSiteKey(root + "/db/database/server/site.key");
  if (!made) fail("the site key could not be made");
  *key = *made;
  // The record of a site that took no proof yet, as the server's first start
  // leaves it.
  if (!tallro::server::ProofNonceFile(root + "/" + tallro::server::PROOF_NONCES_FILE).rewrite({}))
    fail("the proof record could not be written");
  std::filesystem::current_path(cwd);
  return d;
}

// ---------------------------------------------------------------- sockets

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recvAll(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, data, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads one whole message, framed by the length of its 12-byte header.
bool readMessage(int fd, std::vector<std::uint8_t>* out) {
  if (out->size() < tallro::MSG_HEADER_SIZE) out->resize(tallro::MSG_HEADER_SIZE);
  if (!recvAll(fd, out->data(), tallro::MSG_HEADER_SIZE)) return false;
  const std::uint32_t length = be32(out->data() + 4);
  if (length < tallro::MSG_HEADER_SIZE || length > tallro::MSG_MAX_BYTES) return false;
  out->resize(length);
  return recvAll(fd, out->data() + tallro::MSG_HEADER_SIZE, length - tallro::MSG_HEADER_SIZE);
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A listener on the address (port 0: any free one); -1 when it cannot be made.
int listenLoopback(int port, std::uint32_t address = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------- messages

// The bytes of a message built by `build` through the protocol's writers.
template <class Build>
std::vector<std::uint8_t> buildMessage(tallro::dbdom* d, std::uint16_t count, Build build) {
  tallro::NetBuf buf;
  if (tallro::startMsg(d, &buf, count) == nullptr || build(&buf) < 0 ||
      tallro::validateMsg(&buf) < 0)
    fail("a request could not be built");
  const std::size_t length = be32(buf.data.data() + 4);
  return std::vector<std::uint8_t>(buf.data.begin(),
                                   buf.data.begin() + static_cast<std::ptrdiff_t>(length));
}

std::vector<std::uint8_t> connectRequest(tallro::dbdom* d, const tallro::wire::SiteKey& key) {
  const std::string proof =
      tallro::wire::makeConnectProof(key, tallro::wire::UNLISTED_SERVER_NAME, std::time(nullptr));
  return buildMessage(d, 3, [&](tallro::NetBuf* buf) {
    if (tallro::PutEmptySub(buf, tallro::wire::GETCONN_REQ) < 0) return -1;
    if (tallro::PutInt32Sub(buf, 0) < 0) return -1;
    return tallro::PutStringSub(buf, proof.c_str(), proof.size() + 1);
  });
}

std::vector<std::uint8_t> fetchRequest(tallro::dbdom* d, int user, std::int32_t stamp,
                                       const tallro::TimeRange& week) {
  tallro::UserSet users;
  tallro::setbit(&users, user);
  return buildMessage(d, 4, [&](tallro::NetBuf* buf) {
    if (tallro::PutWithReqSub(buf, tallro::wire::GETEVNT_REQ, &users, week, tallro::ITEM_ANY) < 0)
      return -1;
    if (tallro::PutInt32Sub(buf, static_cast<std::int32_t>(tallro::wire::NO_CACHE_STAMP)) < 0)
      return -1;
    if (tallro::PutInt32Sub(buf, stamp) < 0) return -1;
    return tallro::PutInt32Sub(buf, -1);
  });
}

// The reply code: the type of the first sub-message.
int replyCode(const std::vector<std::uint8_t>& reply) {
  if (reply.size() < 2 * tallro::MSG_HEADER_SIZE) return -1;
  return reply[tallro::MSG_HEADER_SIZE] << 8 | reply[tallro::MSG_HEADER_SIZE + 1];
}

std::vector<tallro::MsgField> parseReply(tallro::dbdom* d, const std::vector<std::uint8_t>& reply) {
  tallro::NetBuf buf;
  std::vector<tallro::MsgField> fields;
  if (tallro::FillBuf(&buf, reply.data(), reply.size()) != 0 ||
      tallro::parseMsg(d, &buf, &fields) != 0)
    fail("a reply could not be parsed");
  return fields;
}

// Proves the site key on a new connection: the session stamp the server
// handed out, or nullopt when it refused.
std::optional<std::int32_t> proveKey(tallro::dbdom* d, int fd, const tallro::wire::SiteKey& key) {
  const std::vector<std::uint8_t> request = connectRequest(d, key);
  std::vector<std::uint8_t> reply;
  if (!sendAll(fd, request.data(), request.size()) || !readMessage(fd, &reply)) return std::nullopt;
  std::vector<tallro::MsgField> fields = parseReply(d, reply);
  if (fields.empty()) return std::nullopt;
  // A connect with stamp 0 is answered with the session's stamp (218).
  if (fields[0].type == tallro::wire::REPLY_NEW_STAMP && fields.size() >= 7) {
    if (const std::int32_t* stamp = fields[6].get<std::int32_t>()) return *stamp;
  }
  if (fields[0].type == tallro::wire::ReplyCode(tallro::wire::GETCONN_REQ) && fields.size() >= 3) {
    const std::int32_t* refused = fields[2].get<std::int32_t>();
    if (refused != nullptr && *refused == 0) return d->sessionStamp;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- server process

struct Server {
  pid_t pid = -1;
  int port = -1;
};

bool portFree(int port) {
  const int fd = listenLoopback(port, INADDR_ANY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The first port the system hands out for outgoing connections: a server
// port below it is never taken by a client's socket.
int ephemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= tallro::wire::BASE_PORT + 2000) low = 32768;
  return low;
}

// Starts tallrod on the tree and waits until it accepts a connection.
std::optional<Server> startServer(const Settings& s, const std::string& root) {
  std::mt19937 random(static_cast<unsigned>(::getpid() ^ std::time(nullptr)));
  const int span = ephemeralLow() - tallro::wire::BASE_PORT - 1000;
  for (int attempt = 0; attempt < (s.offset > 0 ? 1 : 5); ++attempt) {
    int offset = s.offset;
    for (int tries = 0; tries < 100 && offset == 0; ++tries) {
      const int candidate = 1000 + static_cast<int>(random() % static_cast<unsigned>(span));
      if (portFree(tallro::wire::BASE_PORT + candidate)) offset = candidate;
    }
    if (offset == 0) return std::nullopt;
    const std::string offsetText = std::to_string(offset);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::setenv("TALLROPATH", root.c_str(), 1);
      ::execl(s.server.c_str(), s.server.c_str(), "-noFork", "-socketOffset", offsetText.c_str(),
              static_cast<char*>(nullptr));
      std::perror("exec tallrod");
      std::_Exit(127);
    }
    Server server{pid, tallro::wire::BASE_PORT + offset};
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::fprintf(stderr, "server_load: tallrod ended at start-up (status %d)\n", status);
        server.pid = -1;
        break;
      }
      const int fd = connectLoopback(server.port);
      if (fd >= 0) {
        ::close(fd);
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (server.pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// SIGTERM, then up to 10 seconds for the exit; the exit status, or -1.
int stopServer(Server* server) {
  if (server->pid <= 0) return -1;
  ::kill(server->pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(server->pid, &status, WNOHANG) == server->pid) {
      server->pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(server->pid, SIGKILL);
  ::waitpid(server->pid, nullptr, 0);
  server->pid = -1;
  return -1;
}

struct Memory {
  long rssKiB = -1;
  long hwmKiB = -1;
};

Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = std::atol(line.c_str() + 6);
  }
  return m;
}

// Seconds of processor time the process used so far (user and system), or -1.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state is field 3, utime 14 and stime 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- echo server

// Answers every message of the request's size with the reply's bytes, one
// thread per connection, as bare as a server can be.
class EchoServer {
 public:
  explicit EchoServer(std::vector<std::uint8_t> reply) : reply_(std::move(reply)) {
    listener_ = listenLoopback(0);
    if (listener_ < 0) fail("the echo server could not listen");
    port_ = boundPort(listener_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard<std::mutex> guard(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : servers_) t.join();
    for (int fd : sockets_) ::close(fd);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard<std::mutex> guard(mutex_);
      sockets_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::vector<std::uint8_t> request;
    while (readMessage(fd, &request)) {
      if (!sendAll(fd, reply_.data(), reply_.size())) return;
    }
  }

  std::vector<std::uint8_t> reply_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> servers_;
};

// ---------------------------------------------------------------- measurement

struct Result {
  long requests = 0;
  long failures = 0;  // replies that were not the fetch's reply
  double seconds = 0;
  double medianUs = 0;
  double p99Us = 0;
  double cpuUs = -1;  // the server's processor time per request, warm-up included
};

// Runs the fetch from `connections` sockets at once, one thread each; each
// socket is opened and made ready by `open` (-1: failed) before the clock runs.
template <class Open>
Result measure(const Settings& s, int connections, const std::vector<std::uint8_t>& request,
               Open open) {
  std::vector<int> sockets;
  for (int c = 0; c < connections; ++c) {
    const int fd = open();
    if (fd < 0) fail("a connection could not be opened");
    sockets.push_back(fd);
  }
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(connections));
  std::vector<long> failures(static_cast<std::size_t>(connections), 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const long perThread = s.iterations > 0 ? (s.iterations + connections - 1) / connections : 0;
  Clock::time_point started;
  std::vector<Clock::time_point> ended(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      const int fd = sockets[static_cast<std::size_t>(c)];
      std::vector<std::uint8_t> reply;
      auto roundTrip = [&] {
        return sendAll(fd, request.data(), request.size()) && readMessage(fd, &reply);
      };
      for (int i = 0; i < kWarmUpRequests; ++i)
        if (!roundTrip()) fail("the warm-up failed");
      std::vector<std::uint32_t>& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(perThread > 0 ? static_cast<std::size_t>(perThread) : 1 << 20);
      ++ready;
      while (!go) std::this_thread::yield();
      const Clock::time_point deadline = started + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(s.seconds));
      for (long i = 0; perThread > 0 ? i < perThread : true; ++i) {
        const Clock::time_point before = Clock::now();
        if (perThread == 0 && before >= deadline) break;
        if (!roundTrip()) fail("a connection was lost during the measurement");
        const Clock::time_point after = Clock::now();
        if (replyCode(reply) != kReplyCode) ++failures[static_cast<std::size_t>(c)];
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count()));
      }
      ended[static_cast<std::size_t>(c)] = Clock::now();
    });
  }
  while (ready < connections) std::this_thread::yield();
  started = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  for (int fd : sockets) ::close(fd);

  Result r;
  std::vector<std::uint32_t> all;
  for (std::size_t c = 0; c < latencies.size(); ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    r.failures += failures[c];
  }
  const Clock::time_point last = *std::max_element(ended.begin(), ended.end());
  r.seconds = std::chrono::duration<double>(last - started).count();
  r.requests = static_cast<long>(all.size());
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.medianUs = all[all.size() / 2] / 1000.0;
    r.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

// The server's time per fetch: the loopback's speed drifts with the machine
// over seconds, so the echo and the fetch take turns in short rounds and the
// median of the rounds' differences is taken.
template <class OpenEcho, class OpenServer>
double serverTimePerFetch(const Settings& s, int connections,
                          const std::vector<std::uint8_t>& request, OpenEcho openEcho,
                          OpenServer openServer) {
  constexpr int kRounds = 5;
  Settings round = s;
  round.seconds = s.seconds / kRounds;
  round.iterations = s.iterations > 0 ? std::max(1L, s.iterations / kRounds) : 0;
  std::vector<double> differences;
  for (int k = 0; k < kRounds; ++k) {
    const Result bare = measure(round, connections, request, openEcho);
    const Result fetch = measure(round, connections, request, openServer);
    differences.push_back(fetch.medianUs - bare.medianUs);
  }
  std::printf("server us per fetch, echo and fetch in turns of %d rounds:", kRounds);
  for (double d : differences) std::printf(" %.1f", d);
  std::sort(differences.begin(), differences.end());
  std::printf("; median %.1f\n", differences[kRounds / 2]);
  return differences[kRounds / 2];
}

void printRow(const char* what, int connections, const Result& r) {
  std::printf("%-18s %5d %10ld %10.1f %10.1f %11.0f", what, connections, r.requests, r.medianUs,
              r.p99Us, r.requests / r.seconds);
  if (r.cpuUs >= 0) std::printf(" %10.1f", r.cpuUs);
  std::printf("%s\n", r.failures > 0 ? "  (wrong replies!)" : "");
}

// What one site size gives the closing table.
struct SiteFigures {
  int users = 0;
  int items[2] = {0, 0};            // the user's items in the week; the dense week
  double serverUs[2] = {0, 0};      // median fetch minus median echo, 1 connection
  double perSecond[2] = {0, 0};     // fetches/s from the most connections
  int mostConnections = 0;
  double readAllMs = 0;             // the whole year's first fetch
  double rssAfterReadMiB = 0;       // right after it
  double rssAfterLoadMiB = 0;       // at the end
  std::int64_t storedItems = 0;
};

// The items of the fetch's reply; fails the run when it is not a 201.
int itemsOf(tallro::dbdom* d, const std::vector<std::uint8_t>& reply) {
  std::vector<tallro::MsgField> fields = parseReply(d, reply);
  if (fields.empty() || fields[0].type != kReplyCode) fail("the fetch was not answered with 201");
  if (fields.size() >= 2) {
    if (auto* list = fields[1].get<std::unique_ptr<tallro::ItemList>>(); list && *list)
      return tallro::evlistlen(list->get());
  }
  return 0;
}

// One site size, from building its tree to stopping its server.
SiteFigures runSite(const Settings& s, int users) {
  SiteFigures figures;
  figures.users = users;
  figures.storedItems = std::int64_t{users} * (s.itemsPerUser + tallro::testing::LOAD_DRIVER_DENSE_ITEMS);
  tallro::testing::TempDir dir;
  if (dir.path().empty()) fail("no temporary directory");
  gRoot = dir.path();

  const Clock::time_point buildStart = Clock::now();
  tallro::wire::SiteKey key;
  tallro::dbdom* d = buildDatabase(s, users, dir.path(), &key);
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStart).count();

  std::optional<Server> started = startServer(s, dir.path());
  if (!started) fail("tallrod could not be started");
  Server server = *started;
  gServerPid = server.pid;
  std::printf("\n==== %d users x %d items (a year, every fifth a meeting of four; a dense week "
              "of %d items per user; write delay %d s), built in %.1f s\n",
              users, s.itemsPerUser, tallro::testing::LOAD_DRIVER_DENSE_ITEMS, s.writeDelay,
              buildSeconds);
  std::printf("tallrod: pid %d, port %d\n", static_cast<int>(server.pid), server.port);
  std::fflush(stdout);
  const Memory idle = memoryOf(server.pid);

  // One user's weeks: the user in the middle of the table.
  const int user = users / 2;
  auto provenConnection = [&](std::int32_t* stamp) {
    const int fd = connectLoopback(server.port);
    if (fd < 0) return -1;
    const std::optional<std::int32_t> given = proveKey(d, fd, key);
    if (!given) {
      ::close(fd);
      return -1;
    }
    if (stamp != nullptr) *stamp = *given;
    return fd;
  };
  std::int32_t stamp = 0;
  const int first = provenConnection(&stamp);
  if (first < 0) fail("the server refused the proof of the site key");

  // The whole year and the dense week in one fetch: the server reads every
  // week file for it.
  tallro::TimeRange all = tallro::weekRange(kFirstWeek);
  all.end = tallro::weekRange(tallro::testing::LOAD_DRIVER_DENSE_WEEK).end;
  const std::vector<std::uint8_t> everything = fetchRequest(d, user, stamp, all);
  std::vector<std::uint8_t> reply;
  const Clock::time_point readStart = Clock::now();
  if (!sendAll(first, everything.data(), everything.size()) || !readMessage(first, &reply))
    fail("the whole year's fetch got no reply");
  figures.readAllMs = std::chrono::duration<double, std::milli>(Clock::now() - readStart).count();
  const int yearItems = itemsOf(d, reply);
  const Memory read = memoryOf(server.pid);
  figures.rssAfterReadMiB = read.rssKiB / 1024.0;
  std::printf("reading every week file (the first fetch of user %d's year, %d items): %.0f ms\n",
              user, yearItems, figures.readAllMs);
  std::printf("server memory: VmRSS %.1f MiB after start-up, %.1f MiB after every week file is "
              "read (%.0f bytes per stored item)\n",
              idle.rssKiB / 1024.0, figures.rssAfterReadMiB,
              (read.rssKiB - idle.rssKiB) * 1024.0 / static_cast<double>(figures.storedItems));

  const std::int32_t weeks[2] = {kFirstWeek + kMeasuredWeek, tallro::testing::LOAD_DRIVER_DENSE_WEEK};
  const char* const names[2] = {"week of the year", "dense week"};
  for (int w = 0; w < 2; ++w) {
    const std::vector<std::uint8_t> request =
        fetchRequest(d, user, stamp, tallro::weekRange(weeks[w]));
    if (!sendAll(first, request.data(), request.size()) || !readMessage(first, &reply))
      fail("the week's fetch got no reply");
    figures.items[w] = itemsOf(d, reply);
    std::printf("\n%s: user %d, %d items; request %zu bytes, reply %zu bytes\n", names[w], user,
                figures.items[w], request.size(), reply.size());
    if (s.iterations > 0)
      std::printf("each row: %ld requests after %d warm-up requests per connection\n",
                  s.iterations, kWarmUpRequests);
    else
      std::printf("each row: %.1f s after %d warm-up requests per connection\n", s.seconds,
                  kWarmUpRequests);
    std::printf("%-18s %5s %10s %10s %10s %11s %10s\n", "", "conns", "requests", "median us",
                "p99 us", "requests/s", "server cpu");
    std::printf("%-18s %5s %10s %10s %10s %11s %10s\n", "", "", "", "", "", "", "us/request");

    EchoServer echo(reply);
    for (std::size_t c = 0; c < s.connections.size(); ++c) {
      const int connections = s.connections[c];
      const Result bare =
          measure(s, connections, request, [&] { return connectLoopback(echo.port()); });
      const double cpuBefore = cpuSeconds(server.pid);
      Result fetch = measure(s, connections, request, [&] { return provenConnection(nullptr); });
      const double cpuAfter = cpuSeconds(server.pid);
      if (cpuBefore >= 0 && cpuAfter >= 0)
        fetch.cpuUs = (cpuAfter - cpuBefore) * 1e6 /
                      static_cast<double>(fetch.requests + kWarmUpRequests * connections);
      printRow("bare loopback", connections, bare);
      printRow("week fetch (101)", connections, fetch);
      if (c == 0) {
        figures.serverUs[w] = serverTimePerFetch(
            s, connections, request, [&] { return connectLoopback(echo.port()); },
            [&] { return provenConnection(nullptr); });
      }
      if (connections >= figures.mostConnections) {
        figures.mostConnections = connections;
        figures.perSecond[w] = fetch.requests / fetch.seconds;
      }
    }
  }
  ::close(first);

  const Memory loaded = memoryOf(server.pid);
  figures.rssAfterLoadMiB = loaded.rssKiB / 1024.0;
  std::printf("\nserver memory: VmRSS %.1f MiB after the load; VmHWM %.1f MiB\n",
              figures.rssAfterLoadMiB, loaded.hwmKiB / 1024.0);
  const int status = stopServer(&server);
  gServerPid = -1;
  if (status != 0) std::printf("tallrod stopped with status %d\n", status);
  std::fflush(stdout);
  gRoot.clear();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parseSettings(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Each site size in a child of its own: its database record, its tree and
  // its server are gone before the next one is built.
  std::vector<SiteFigures> sites;
  for (int users : s.users) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) fail("no pipe");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) fail("no child process");
    if (child == 0) {
      ::close(pipeEnds[0]);
      const SiteFigures figures = runSite(s, users);
      const bool written =
          ::write(pipeEnds[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
      std::fflush(nullptr);
      std::_Exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    SiteFigures figures;
    const bool read =
        ::read(pipeEnds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "server_load: the run at %d users failed\n", users);
      return 1;
    }
    sites.push_back(figures);
  }

  std::printf("\n==== summary (the machine may be shared: the figures are noisy)\n");
  std::printf("%-44s", "users");
  for (const SiteFigures& f : sites) std::printf(" %12d", f.users);
  std::printf("\n");
  auto row = [&](const char* what, auto value, const char* format) {
    std::printf("%-44s", what);
    for (const SiteFigures& f : sites) std::printf(format, value(f));
    std::printf("\n");
  };
  for (int w = 0; w < 2; ++w) {
    const std::string label = std::string(w == 0 ? "week of the year" : "dense week");
    row((label + ": items").c_str(), [w](const SiteFigures& f) { return f.items[w]; }, " %12d");
    row((label + ": server us per fetch").c_str(),
        [w](const SiteFigures& f) { return f.serverUs[w]; }, " %12.1f");
    row((label + ": fetches/s, most connections").c_str(),
        [w](const SiteFigures& f) { return f.perSecond[w]; }, " %12.0f");
  }
  row("reading every week file, ms", [](const SiteFigures& f) { return f.readAllMs; }, " %12.0f");
  row("VmRSS after every week is read, MiB", [](const SiteFigures& f) { return f.rssAfterReadMiB; },
      " %12.1f");
  row("VmRSS after the load, MiB", [](const SiteFigures& f) { return f.rssAfterLoadMiB; },
      " %12.1f");
  if (sites.size() >= 2) {
    const SiteFigures& a = sites.front();
    const SiteFigures& b = sites.back();
    std::printf("%d users against %d: server time %.2fx (week), %.2fx (dense week); reading "
                "%.1fx\n",
                b.users, a.users, a.serverUs[0] > 0 ? b.serverUs[0] / a.serverUs[0] : 0.0,
                a.serverUs[1] > 0 ? b.serverUs[1] / a.serverUs[1] : 0.0,
                a.readAllMs > 0 ? b.readAllMs / a.readAllMs : 0.0);
  }
  return 0;
}
