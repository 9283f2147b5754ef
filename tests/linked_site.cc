#include "tests/linked_site.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <utility>

#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/net_buf.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/transport.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/text_counts.h"

namespace tallro::systest {
namespace {

constexpr const char* kRouterLog = "db/database/server/router.log";
constexpr const char* kRouterStarted = "started taly.forward PID ";

// The reply 200 that accepts a session, as a server writes it.
std::vector<std::uint8_t> acceptingReply() {
  // The library writes its reply to a socket, so a local pair captures the bytes. One thread
  // writes and then reads, which works because the reply fits in the socket's buffer. A failure
  // leaves the reply empty.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  NetBuf buf;
  std::vector<std::uint8_t> reply;
  if (wire::ReplyGetConnection(nullptr, &buf, ends[0], "2.0.7.2", 1) == 0)
    reply = readMessage(ends[1]);
  ::close(ends[0]);
  ::close(ends[1]);
  return reply;
}

// The code is the two bytes after the message header, high byte first: 0x00 0x64 gives 100. Input
// with less than two header lengths from `at` gives -1, which run() records like any other code.
int requestCode(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  if (bytes.size() < at + 2 * MSG_HEADER_SIZE) return -1;
  return bytes[at + MSG_HEADER_SIZE] << 8 | bytes[at + MSG_HEADER_SIZE + 1];
}

// Bytes 4 to 7 hold the message length, high byte first: 00 00 01 10 gives 272. The caller must
// already hold those eight bytes, so run() tests for a full header before calling this.
std::size_t announced(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::size_t>(bytes[4]) << 24 | static_cast<std::size_t>(bytes[5]) << 16 |
         static_cast<std::size_t>(bytes[6]) << 8 | bytes[7];
}

}  // namespace

SilentPeer::SilentPeer() : accepted_(acceptingReply()) {
  listener_ = testing::listenOnFreeOffset(wire::BASE_PORT, &offset_);
  int ends[2];
  // Without a listener or a stop pipe no thread starts, and the destructor copes with that through
  // its checks on the descriptors and on joinable().
  if (listener_ < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return;
  stopRead_ = ends[0];
  stopWrite_ = ends[1];
  // Started last, since run() reads the descriptors and accepted_ as soon as it begins.
  thread_ = std::thread([this] { run(); });
}

SilentPeer::~SilentPeer() {
  // The byte makes the pipe readable and so wakes a poll that has no timeout. The join comes
  // before the closes, so that run() never polls a descriptor closed under it.
  if (stopWrite_ >= 0) (void)!::write(stopWrite_, "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stopRead_, stopWrite_})
    if (fd >= 0) ::close(fd);
}

void SilentPeer::run() {
  // Each connection with the bytes of its request read so far, and its row
  // in asked_.
  std::map<int, std::vector<std::uint8_t>> open;
  // A row outlives its connection: rows are only appended to asked_, so the indexes held here stay
  // valid and requestsAsked() still reports connections that have closed.
  std::map<int, std::size_t> rowOf;
  for (;;) {
    // Rebuilt on each pass: slot 0 is the stop pipe, slot 1 the listener, and the connections
    // follow from slot 2. The zeroed revents let an interrupted poll fall through and simply go
    // round again.
    std::vector<pollfd> waits = {{stopRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, bytes] : open) waits.push_back({fd, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) break;
    if (waits[1].revents != 0) {
      // Accepting comes before the reads below close anything, so a new connection cannot take the
      // number of a descriptor still listed in `waits`. It is polled from the next pass on.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && answering_) {
        open[fd];
        const std::lock_guard<std::mutex> hold(askedLock_);
        rowOf[fd] = asked_.size();
        asked_.emplace_back();
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    for (std::size_t i = 2; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      std::vector<std::uint8_t>& in = open[waits[i].fd];
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(waits[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(waits[i].fd);
        open.erase(waits[i].fd);
        rowOf.erase(waits[i].fd);
        // `in` refers to the entry just erased, so nothing after this point may run for this
        // connection.
        continue;
      }
      in.insert(in.end(), chunk, chunk + n);
      // Whole requests: a session is accepted, anything else never answered.
      while (in.size() >= MSG_HEADER_SIZE && in.size() >= announced(in)) {
        // At least a header is consumed, whatever length is announced. A message announcing 0
        // would otherwise remove nothing and keep this loop spinning.
        const std::size_t length = std::max<std::size_t>(announced(in), MSG_HEADER_SIZE);
        {
          const std::lock_guard<std::mutex> hold(askedLock_);
          asked_[rowOf[waits[i].fd]].push_back(requestCode(in, 0));
        }
        if (requestCode(in, 0) == wire::GETCONN_REQ) {
          sendAll(waits[i].fd, accepted_);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
      }
    }
  }
  for (const auto& [fd, bytes] : open) ::close(fd);
}

std::vector<std::vector<int>> SilentPeer::requestsAsked() const {
  // Returns a copy made under the lock, so the caller can examine it while run() goes on
  // appending.
  const std::lock_guard<std::mutex> hold(askedLock_);
  return asked_;
}

LinkedSite::LinkedSite(std::vector<SiteDomain> domains, const std::string& serverOptions,
                       const std::string& routerOptions)
    : domains_(std::move(domains)) {
  std::vector<DomainEntry> rows;
  for (SiteDomain& d : domains_) {
    // Leased for the test: while a domain is down, no other test takes its
    // offset, and it starts again there.
    if (d.served) d.offset = pickFreeOffset();
    rows.push_back({d.name, d.offset});
  }
  // Every tree proves the key of the first.
  const InstallationTree* keyHolder = nullptr;
  for (const SiteDomain& d : domains_) {
    servers_.push_back(std::make_unique<ServerProcess>());
    if (!d.served) {
      trees_.push_back(nullptr);
      continue;
    }
    auto tree = std::make_unique<InstallationTree>(d.users);
    if (keyHolder != nullptr) tree->shareSiteKeyOf(*keyHolder);
    // The first served domain's tree becomes the key holder. The pointer stays good after the move
    // into trees_, since only ownership moves and not the tree itself.
    keyHolder = keyHolder != nullptr ? keyHolder : tree.get();
    tree->writeOptions(serverOptions);
    tree->writeFile("db/database/server/router.opts", routerOptions);
    tree->writeDomains(rows, d.name);
    for (const SiteDomain& other : domains_) {
      if (other.name == d.name) continue;
      std::string cache;
      for (const std::string& line : other.users) cache += line + "\n";
      tree->writeFile("db/remoteUsers/" + other.name, cache);
    }
    trees_.push_back(std::move(tree));
  }
}

LinkedSite::~LinkedSite() {
  // A router stopped by a test would outlive its server: it could not take
  // the signal that ends it.
  for (int i = 0; i < size(); ++i) resumeRouter(i);
}

#ifdef TALLROD_TEST_BUILD_PATH
void LinkedSite::useTestBuild() {
  for (std::unique_ptr<ServerProcess>& server : servers_)
    server = std::make_unique<ServerProcess>(tallrodTestBuildProgram());
}
#endif

bool LinkedSite::start() {
  for (int i = 0; i < size(); ++i) {
    if (domains_[i].served && !restart(i)) return false;
  }
  return true;
}

// Domain i must be a served one, as its tree is dereferenced here; start() skips the others.
bool LinkedSite::restart(int i) {
  if (!server(i).start(tree(i), domains_[i].offset, serverArgs_)) return false;
  // A session answered: the server's first pass, and its contacts with the
  // other domains, are over.
  return waitFor([&] {
    ServerClient c(server(i), tree(i), name(i));
    return c.connect() == 0;
  });
}

int LinkedSite::indexOf(const std::string& name) const {
  for (int i = 0; i < size(); ++i)
    if (domains_[i].name == name) return i;
  return -1;
}

std::string LinkedSite::hostText(int i) const {
  return "127.0.0.1:" + std::to_string(domains_[i].offset);
}

pid_t LinkedSite::routerOf(int i) const {
  if (trees_[i] == nullptr) return -1;
  const std::string log = trees_[i]->serverLog();
  // The log keeps the lines of earlier routers, so the last match names the newest. The number
  // ends at the first character that is not a digit: "PID 412" followed by a newline gives 412.
  const std::size_t at = log.rfind(kRouterStarted);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(log.c_str() + at + std::string(kRouterStarted).size()));
}

bool LinkedSite::pauseRouter(int i) const {
  // A router just started makes its process group a moment later.
  return waitFor([&] {
    const pid_t router = routerOf(i);
    // A negative pid addresses a whole process group. The test for a positive pid matters: with -1
    // from routerOf() the call would signal process 1, and with 0 the caller's own group.
    return router > 0 && ::kill(-router, SIGSTOP) == 0;
  });
}

bool LinkedSite::resumeRouter(int i) const {
  const pid_t router = routerOf(i);
  return router > 0 && ::kill(-router, SIGCONT) == 0;
}

int LinkedSite::routerLogCount(int i, const std::string& text) const {
  if (trees_[i] == nullptr || text.empty()) return 0;
  return static_cast<int>(tallro::testing::countOf(trees_[i]->readFile(kRouterLog), text));
}

std::string LinkedSite::logs() const {
  std::string all;
  for (std::size_t i = 0; i < domains_.size(); ++i) {
    if (trees_[i] == nullptr) continue;
    all += domains_[i].name + " server:\n" + trees_[i]->serverLog() + domains_[i].name +
           " router:\n" + trees_[i]->readFile(kRouterLog);
  }
  return all;
}

std::unique_ptr<ServerClient> LinkedSite::client(int i) {
  auto c = std::make_unique<ServerClient>(server(i), tree(i), name(i));
  // Each try connects again and asks afresh about every other domain, comparing with the number of
  // lines in its users list. One domain not yet known fails the whole try.
  const bool known = waitFor([&] {
    if (c->connect() != 0) return false;
    for (const SiteDomain& other : domains_) {
      if (other.name == name(i)) continue;
      if (!c->knowsDomain(other.name, static_cast<int>(other.users.size()))) return false;
    }
    return true;
  });
  if (!known) return nullptr;
  return c;
}

bool LinkedSite::store(int i, ItemList* added, ItemList* removed) {
  std::unique_ptr<ServerClient> c = client(i);
  return c != nullptr && wire::RemDbChange(c->db(), added, removed, 0) == 0;
}

std::unique_ptr<ItemList> LinkedSite::itemsOf(int i, int user, std::int32_t day) {
  std::unique_ptr<ServerClient> c = client(i);
  return c != nullptr ? itemsOfUser(c->db(), user, day) : nullptr;
}

std::unique_ptr<ItemList> itemsOfUser(dbdom* d, int user, std::int32_t day) {
  UserSet users;
  setbit(&users, user);
  // Three days in all: for a `day` of 864000 the span runs from 777600 to 1036800.
  const TimeRange span{{day - 86400, 0, 0}, {day + 2 * 86400, 0, 0}};
  wire::ListAnswer answer =
      wire::RemGetEventsWith(d, users, span, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
  if (!answer.answered()) return nullptr;
  return std::move(answer.value);
}

std::unique_ptr<Event> meetingRecord(const std::string& title, std::int32_t day,
                                     const std::string& database) {
  std::unique_ptr<Event> e = evnew();
  e->title = title;
  e->type = ITEM_EVENT;
  e->database = database;
  e->start = {day + 9 * 3600, 0, 0};
  e->end = {day + 10 * 3600, 0, 0};
  e->created = day - 30 * 86400;
  // Equal stamps mark a record not changed since it was made; a caller storing a changed version
  // sets a later `modified` itself.
  e->modified = e->created;
  return e;
}

// The organiser's record heads the chain and owns the rest through nextCopy; the others follow in
// name order, one per domain however often it is named. Organiser "b" inviting c:1, a:2, b:3 and
// c:0 gives b with users 0 and 3, then a with 2, then c with 0 and 1.
std::unique_ptr<Event> invitation(const std::string& title, std::int32_t day,
                                  const std::string& organiser,
                                  const std::vector<Invitee>& invitees) {
  auto record = [&](const std::string& database) { return meetingRecord(title, day, database); };
  std::unique_ptr<Event> first = record(organiser);
  first->owner = 0;
  setbit(&first->invitees, 0);
  setbit(&first->accepted, 0);
  Event* last = first.get();
  std::vector<std::string> domains;
  for (const Invitee& who : invitees)
    if (std::find(domains.begin(), domains.end(), who.domain) == domains.end())
      domains.push_back(who.domain);
  std::sort(domains.begin(), domains.end());
  for (const std::string& domain : domains) {
    // Invitees of the organiser's own domain go into the head record, so that domain gets no
    // second copy.
    Event* copy = first.get();
    if (domain != organiser) {
      std::unique_ptr<Event> other = record(domain);
      other->id = first->id;
      other->head = first.get();
      last->nextCopy = std::move(other);
      last = last->nextCopy.get();
      copy = last;
    }
    for (const Invitee& who : invitees)
      if (who.domain == domain) setbit(&copy->invitees, who.user);
  }
  return first;
}

std::int32_t daysAhead(int days) {
  const std::int32_t now = static_cast<std::int32_t>(std::time(nullptr));
  // Dropping the remainder of the day gives midnight: at 1000000 the remainder is 49600, leaving
  // 950400, and two days ahead is 1123200.
  return now - now % 86400 + days * 86400;
}

// Accepts a null list, so a failed fetch can be passed straight in. The result is the first match
// and belongs to the list, which must outlive it.
const Event* titledItem(const ItemList* list, const std::string& title) {
  for (const Event* e = list != nullptr ? list->first() : nullptr; e != nullptr; e = list->next(e))
    if (e->title == title) return e;
  return nullptr;
}

// Looks from the given record onward, so pass the head to cover every domain. The chain still owns
// the record returned.
const Event* copyFor(const Event* chain, const std::string& database) {
  for (const Event* c = chain; c != nullptr; c = c->nextCopy.get())
    if (c->database == database) return c;
  return nullptr;
}

}  // namespace tallro::systest
