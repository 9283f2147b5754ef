// The router process: its start, its cycle and the exchange of items with
// the other domains.
#include "server/router.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "net/daemon_setup.h"
#include "protocol/client_calls.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/net_buf.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/local_clock.h"
#include "runtime/system_calls.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "server/signals.h"
#include "store/change_marks.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_refresh.h"
#include "store/domains_file.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_compare.h"
#include "store/item_fetch.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/peer_features.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"

namespace tallro::server {
namespace {

// Values without router.opts.
constexpr int kBuiltInDebugLevel = 0;
constexpr int kBuiltInCheckInterval = 900;
constexpr int kBuiltInBackwardRange = 1;
constexpr int kBuiltInForwardRange = 12;
// The range's months each way: no negative range (its end would come before
// its start), and no sum of the two that overflows the month arithmetic.
constexpr int kLongestRange = 1200;

// The own server: its requests may wait long, and it is asked again.
constexpr std::uint8_t kLocalTries = 5;
constexpr std::uint16_t kLocalTimeout = 90;  // seconds
// A remote domain's server, when contacted and when handed the items.
constexpr std::uint16_t kRemoteTimeout = 7;
constexpr std::uint16_t kPushTimeout = 120;
constexpr std::uint8_t kRemoteTries = 1;
// A fetch answered "ask again" is asked at most this often.
constexpr int kFetchAttempts = 5;
// Descriptors whose connections a signal may cut.
constexpr int kHighestSocket = 1023;
// An exchange process that outlives its limit by this much is killed.
constexpr int kExchangeGrace = 30;  // seconds
// The marks of what was delivered are cleared from a fresh look at the items;
// a change that came in between makes the server refuse, and it is tried
// again from a fresh look this often.
constexpr int kClearAttempts = 3;
// A wake-up line longer than this is no database name.
constexpr std::size_t kLongestWakeLine = 4096;
// What a message holds besides its item records (headers, the domain name,
// the range, the session stamp), at most.
constexpr std::size_t kMessageRoom = 4096;
// A stretch of the range whose fetch is refused is asked for again in halves
// while it is at least this long (seconds).
constexpr std::int64_t kShortestHalved = 4;
// Refused fetches one exchange asks again in halves, at most: a server that
// refuses for another reason is not asked without end.
constexpr int kMostRefusals = 200;
// The seconds probed one at a time to find where a run of seconds that holds
// more than a reply ends: a doubling search, then a halving one, each at most
// this many looks.
constexpr int kMostProbes = 32;
// A run of such seconds found so is looked at again at this many even
// intervals, no closer than the finest gap, and with at most the most looks
// in all: a gap between two items over the cap that is longer than an
// interval is found, and what lies in it is not set aside with them.
constexpr std::int64_t kGapLooks = 32;
constexpr std::int64_t kFinestGap = 300;  // seconds
constexpr int kMostGapLooks = 96;
// A stretch that holds more items than this is delivered in halves: each step
// stays short, so that changes made meanwhile to the dates already walked go
// out soon instead of behind the rest of a large backlog.
constexpr int kStepItems = 5000;
// An item a domain refused (it holds another item of that identity) is set
// aside and offered again after this long, twice as long after each refusal
// up to the longest wait. What is known of it is forgotten when it was not
// offered for a while (no longer owed, or out of the range).
constexpr std::int64_t kFirstRefusedWait = 60;          // seconds
constexpr std::int64_t kLongestRefusedWait = 4 * 3600;  // seconds
constexpr std::int64_t kForgetRefused = 2 * 86400;      // seconds past its turn

// An item by its identity as a domain knows it: id, type and creation time.
// Items that share only an id and a time are two: one may be refused and
// the other taken.
using ItemKey = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

ItemKey keyOf(const Event* e) { return {e->id, e->type, e->created}; }

// An item a domain refused: how often, and when it may be offered again.
// Its turn is on the monotonic clock: a wall clock set back or forward
// neither holds it back nor brings it forward.
struct RefusedItem {
  int refusals = 0;
  std::int64_t due = 0;   // clockMonotonic()
  std::int64_t wait = 0;  // seconds from the last refusal to `due`
};
using RefusedItems = std::map<ItemKey, RefusedItem>;

// What an exchange process tells the router of an item the remote refused or,
// refused before, took: fixed records in a file the router reads when the
// process has ended.
struct RefusalNote {
  std::int32_t refused;  // 1 refused, 0 taken
  std::int32_t id;
  std::int32_t type;
  std::int32_t created;
};

// An exchange with one domain, run in a process of its own.
struct RunningExchange {
  pid_t pid = -1;
  std::string domain;
  std::int64_t deadline = 0;  // clockMonotonic(); killed after this
  int notes = -1;             // the file of its RefusalNotes
};

struct RouterState {
  std::string serverName;
  int noFork = 0;
  int busy = 0;
  int exchangeAll = 1;       // the first cycle exchanges with every domain
  pid_t parent = -1;         // the server that started us (no-fork mode)
  FileStamp optionsStamp;    // of router.opts as last read
  int optionsFileSeen = -1;  // -1 before the first look
  int debugLevel = kBuiltInDebugLevel;
  int checkInterval = kBuiltInCheckInterval;
  int backward = kBuiltInBackwardRange;
  int forward = kBuiltInForwardRange;
  int immediate = 1;
  unsigned exchangeLimit = ROUTER_EXCHANGE_LIMIT;
  std::FILE* log = nullptr;
  int wakeFd = -1;       // the server's wake-up pipe; -1 without one
  bool told = false;     // started with a wake-up pipe: the server tells what is pending
  std::string wakeLine;  // a line read in part
  int markLock = -1;     // a file whose lock takes turns at clearing marks
  std::vector<RunningExchange> exchanges;
  std::set<std::string> failed;  // domains whose last exchange failed
  // The start of the present wait for a full cycle (clockMonotonic()).
  std::int64_t cycleStart = TIME_UNSET;
  std::int32_t sweptDay = 0;  // the date of the last exchange with every domain
  // The items each domain refused, by its name. The router's own memory: a
  // router started afresh finds them again, and logs them once more.
  std::map<std::string, RefusedItems> refused;
  int notesFd = -1;  // in an exchange process: where it writes its RefusalNotes
  // Tests only (-steps): a file with the number of stretches with something
  // owed an exchange may hand over before it waits. Empty: no wait.
  std::string stepsFile;
};

RouterState& state() {
  static RouterState s;
  return s;
}

volatile sig_atomic_t g_stopSignal = 0;
volatile sig_atomic_t g_limitPassed = 0;
volatile sig_atomic_t g_usr1 = 0;
volatile sig_atomic_t g_childEnded = 0;

std::array<OptionEntry, ROUTER_OPTION_COUNT> makeOptionTable() {
  std::array<OptionEntry, ROUTER_OPTION_COUNT> table;
  const struct {
    const char* name;
    const char* value;
    std::int32_t type;
  } rows[] = {{"debuglevel", "0", OPTION_INT},
              {"checkinterval", "1200", OPTION_INT},
              {"backwardrange", "2", OPTION_INT},
              {"forwardrange", "18", OPTION_INT},
              {"allowimmediateupdates", "True", OPTION_BOOL}};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i].name = rows[i].name;
    table[i].value = rows[i].value;
    table[i].type = rows[i].type;
  }
  return table;
}

std::array<OptionEntry, ROUTER_OPTION_COUNT>& optionTable() {
  static std::array<OptionEntry, ROUTER_OPTION_COUNT> table = makeOptionTable();
  return table;
}

int rowNumber(const char* name) {
  const OptionEntry* row = FindOption(routerOptions(), name);
  if (row == nullptr || !row->value) return 0;
  const long value = StrToLong(row->value->c_str());
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

void applyRouterOptions(bool fromFile) {
  RouterState& s = state();
  if (fromFile) {
    s.debugLevel = rowNumber("debuglevel");
    // A cycle without a wait would contact every domain again at once, without
    // end; one that never ends its wait would retry no failed exchange.
    const OptionEntry* check = FindOption(routerOptions(), "checkinterval");
    s.checkInterval =
        checkIntervalOf(check != nullptr && check->value ? check->value->c_str() : "");
    s.backward = std::clamp(rowNumber("backwardrange"), 0, kLongestRange);
    s.forward = std::clamp(rowNumber("forwardrange"), 0, kLongestRange);
    const OptionEntry* row = FindOption(routerOptions(), "allowimmediateupdates");
    s.immediate = row != nullptr && row->value && IsTrue(row->value->c_str()) ? 1 : 0;
  } else {
    s.debugLevel = kBuiltInDebugLevel;
    s.checkInterval = kBuiltInCheckInterval;
    s.backward = kBuiltInBackwardRange;
    s.forward = kBuiltInForwardRange;
    s.immediate = 1;
  }
  wire::setNetTraceLevel(s.debugLevel > 3 ? s.debugLevel - 3 : 0);
}

std::FILE* logStream() { return state().log != nullptr ? state().log : stderr; }

// Cuts every connection of the process: a call waiting on one returns at
// once. Async-signal-safe; descriptors that are no sockets are left alone.
void cutConnections() {
  for (int fd = 3; fd <= kHighestSocket; ++fd) ::shutdown(fd, SHUT_RDWR);
}

void onEndSignal(int signal) {
  g_stopSignal = signal;
  cutConnections();
}

void onUsr1Signal(int) { g_usr1 = 1; }

void onChildSignal(int) { g_childEnded = 1; }

void onLimitSignal(int) {
  g_limitPassed = 1;
  cutConnections();
}

bool stopping() { return g_stopSignal != 0; }

[[noreturn]] void exitOnSignal() {
  routerLog("caught signal %d, exiting", static_cast<int>(g_stopSignal));
  exitprocess(0);
}

// Notes SIGUSR1 from the server in the log when the debug level asks for it.
void noteUsr1() {
  if (g_usr1 == 0) return;
  g_usr1 = 0;
  if (state().debugLevel >= 3) routerLog("caught SIGUSR1 from tallrod");
}

bool parentGone() {
  const pid_t parent = ::getppid();
  return parent == 1 || (state().parent > 1 && parent != state().parent);
}

bool exchangeRunning(const std::string& domain) {
  for (const RunningExchange& e : state().exchanges)
    if (e.domain == domain) return true;
  return false;
}

// Notes that `domain` refused the item (its wait grows), or took it.
void noteRefusal(const std::string& domain, ItemKey key, bool refused) {
  RouterState& s = state();
  if (!refused) {
    const auto found = s.refused.find(domain);
    if (found == s.refused.end()) return;
    found->second.erase(key);
    if (found->second.empty()) s.refused.erase(found);
    return;
  }
  RefusedItem& item = s.refused[domain][key];
  const int doublings = std::min(item.refusals, 30);
  item.wait = std::min(kLongestRefusedWait, kFirstRefusedWait << doublings);
  item.due = clockMonotonic() + item.wait;
  ++item.refusals;
}

// Forgets the refused items of `domain` not offered long after their turn.
void forgetStaleRefusals(const std::string& domain) {
  RouterState& s = state();
  const auto found = s.refused.find(domain);
  if (found == s.refused.end()) return;
  std::erase_if(found->second, [](const auto& entry) {
    return clockMonotonic() - entry.second.due > kForgetRefused;
  });
  if (found->second.empty()) s.refused.erase(found);
}

// Takes in what an ended exchange process noted of refused items; a record
// cut short by its end is left out.
void readRefusalNotes(const std::string& domain, int fd) {
  RefusalNote note{};
  for (off_t at = 0; ::pread(fd, &note, sizeof note, at) == static_cast<ssize_t>(sizeof note);
       at += static_cast<off_t>(sizeof note))
    noteRefusal(domain, {note.id, note.type, note.created}, note.refused != 0);
}

// An exchange process ended (signals' reapChildren): one that failed, or that
// ended otherwise than by its own exit, leaves its domain to be tried again.
void onExchangeEnd(pid_t pid, int status) {
  RouterState& s = state();
  const auto ended = std::find_if(s.exchanges.begin(), s.exchanges.end(),
                                  [pid](const RunningExchange& e) { return e.pid == pid; });
  if (ended == s.exchanges.end()) return;
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) s.failed.insert(ended->domain);
  if (ended->notes >= 0) {
    readRefusalNotes(ended->domain, ended->notes);
    ::close(ended->notes);
  }
  s.exchanges.erase(ended);
}

// Collects the exchange processes that ended; one that ran past its limit is
// killed (and collected the next time).
void reapExchanges() {
  g_childEnded = 0;
  reapChildren();
  for (const RunningExchange& e : state().exchanges)
    if (clockMonotonic() > e.deadline) ::kill(e.pid, SIGKILL);
}

// Marks the domain named by a wake-up line as pending; a name this router
// does not know (its domains changed) makes every domain pending.
void wakeFor(const std::string& name) {
  dbdom* d = finddbdom(name);
  if (d == nullptr) {
    markAllDomainsDirty();
  } else if (d != maindbdom()) {
    d->propagate = 1;
  }
  if (state().debugLevel >= 3) routerLog("changes pending for %s", name.c_str());
}

// Reads what the server told on the wake-up pipe: one database name a line.
void readWakeups() {
  RouterState& s = state();
  if (s.wakeFd < 0) return;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(s.wakeFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // nothing more now
    if (n == 0) {
      // The server has gone; the cycle sees it and ends the router.
      ::close(s.wakeFd);
      s.wakeFd = -1;
      break;
    }
    s.wakeLine.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = s.wakeLine.find('\n')) != std::string::npos;) {
      wakeFor(s.wakeLine.substr(0, end));
      s.wakeLine.erase(0, end + 1);
    }
    if (s.wakeLine.size() > kLongestWakeLine) s.wakeLine.clear();
  }
}

// A domain with changes pending whose exchange can start now.
bool startableDomain() {
  dbdom* head = dbdomlist();
  if (head == nullptr) return false;
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (d != maindbdom() && d->propagate && !d->host.empty() && !exchangeRunning(d->name))
      return true;
  }
  return false;
}

// Sleeps up to `seconds`; a wake-up line, an ended exchange or a signal ends
// it sooner.
void pauseUpTo(std::int64_t seconds) {
  RouterState& s = state();
  if (s.wakeFd < 0 && s.exchanges.empty()) {
    clockSleep(static_cast<unsigned>(seconds));
    return;
  }
  pollfd wake{s.wakeFd, POLLIN, 0};
  const timespec limit{static_cast<time_t>(seconds), 0};
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGCHLD);
  if (g_childEnded != 0) return;
  ::ppoll(s.wakeFd >= 0 ? &wake : nullptr, s.wakeFd >= 0 ? 1 : 0, &limit, &mask);
}

// Waits until `end` on the monotonic clock (true): a wall clock set back or
// forward neither stretches nor cuts the wait. A second at a time at most,
// collecting the exchanges that end and reading the server's wake-ups. Ends
// early on a stop and, with `early`, as soon as a domain with changes
// pending can be exchanged with.
bool waitUntil(std::int64_t end, bool early) {
  for (;;) {
    reapExchanges();
    readWakeups();
    if (stopping()) return false;
    noteUsr1();
    if (early && startableDomain()) return false;
    const std::int64_t now = clockMonotonic();
    if (now >= end) return true;
    pauseUpTo(std::min<std::int64_t>(1, end - now));
  }
}

std::int32_t todayNumber() {
  int year = 0, month = 0, day = 0;
  TodayDate(&year, &month, &day);
  return (year * 100 + month) * 100 + day;
}

// A cycle's wait ran its length. A router that its server tells of every
// change tries again the domains whose exchange failed, and every domain once
// a day (the range moves with the date); without a server that tells, every
// domain is exchanged with again.
void afterFullCycle() {
  RouterState& s = state();
  if (!s.told || todayNumber() != s.sweptDay) {
    markAllDomainsDirty();
    s.sweptDay = todayNumber();
  } else {
    for (const std::string& name : s.failed) {
      if (dbdom* d = finddbdom(name)) d->propagate = 1;
    }
  }
  s.failed.clear();
}

// A file only this router and its exchange processes know: its lock lets one
// exchange at a time clear its marks.
int makeMarkLock() { return ::memfd_create("router-marks", MFD_CLOEXEC); }

// Takes the lock on the mark file (waits for the other exchanges); false when
// the wait was ended (a stop, the exchange's limit). Released with the
// process, or by releaseMarks.
bool takeMarks() {
  const int fd = state().markLock;
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLKW, &lock) != 0) {
    if (errno != EINTR || g_limitPassed != 0 || stopping()) return false;
  }
  return true;
}

void releaseMarks() {
  const int fd = state().markLock;
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  ::fcntl(fd, F_SETLK, &lock);
}

// Bounds one exchange with a remote domain: when the limit passes, the
// signal cuts the connections and the exchange gives up at its next step.
class ExchangeLimit {
 public:
  ExchangeLimit() {
    g_limitPassed = 0;
    ::alarm(state().exchangeLimit);
  }
  ~ExchangeLimit() {
    ::alarm(0);
    g_limitPassed = 0;
  }
  ExchangeLimit(const ExchangeLimit&) = delete;
  ExchangeLimit& operator=(const ExchangeLimit&) = delete;

  bool passed() const { return g_limitPassed != 0 || stopping(); }
};

// The local items of a stretch of the range still owed to `remote`: a list,
// or none with `refused` set when the server answered with the error reply
// (the list would not fit in one message). Asked again while the server asks
// for that, a few times.
struct Outgoing {
  std::unique_ptr<ItemList> items;
  bool refused = false;
};

Outgoing fetchOutgoing(dbdom* local, dbdom* remote, const TimeRange& range) {
  Outgoing fetched;
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    RemoteAnswer<std::unique_ptr<ItemList>> answer =
        RemGetUnfinishedEvents(local, remote->name, range, 2);
    if (answer.answered()) {
      fetched.items = std::move(answer.value);
      if (fetched.items == nullptr) fetched.items = std::make_unique<ItemList>();
      return fetched;
    }
    fetched.refused = answer.status == RemoteStatus::kRefused;
    if (answer.status != RemoteStatus::kRetry || stopping()) break;
  }
  return fetched;
}

// The two halves of a stretch of time, overlapping by a second so that an item
// of no length at the seam falls in one of them; false when it is too short
// to halve. The seam takes the zone of the start.
bool halve(const TimeRange& span, TimeRange* first, TimeRange* second) {
  const std::int64_t length = std::int64_t{span.end.seconds} - span.start.seconds;
  if (span.start.seconds == TIME_UNSET || span.end.seconds == TIME_UNSET ||
      length < kShortestHalved)
    return false;
  const auto middle = static_cast<std::int32_t>(span.start.seconds + length / 2);
  *first = span;
  *second = span;
  first->end = {middle + 1, span.start.zone, span.start.dst};
  second->start = {middle, span.start.zone, span.start.dst};
  return true;
}

// The most bytes of item records one message to `d` may carry.
std::size_t recordBudget() {
  const std::size_t cap = MessageSendCap();
  return cap > 2 * kMessageRoom ? cap - kMessageRoom : cap / 2;
}

// Measures the records of items as a message to `d` carries them.
class RecordSizes {
 public:
  explicit RecordSizes(dbdom* d) : d_(d), buf_(NewNetBuf()) {
    // The format depends on the peer's version, which its connection holds.
    if (d->buf != nullptr) {
      buf_->peerMajor = d->buf->peerMajor;
      buf_->peerMinor = d->buf->peerMinor;
    }
  }
  ~RecordSizes() { FreeNetBuf(buf_); }
  RecordSizes(const RecordSizes&) = delete;
  RecordSizes& operator=(const RecordSizes&) = delete;

  // The bytes of the item and its copies; SIZE_MAX when no message holds them.
  std::size_t of(const Event* chain) {
    if (startMsg(d_, buf_, 1) == nullptr) return SIZE_MAX;
    const std::size_t start = BufOffset(buf_);
    if (PutItemSub(d_, buf_, chain, SUB_ITEM) < 0) return SIZE_MAX;
    return BufOffset(buf_) - start;
  }

 private:
  dbdom* d_;
  NetBuf* buf_;
};

// A part of a change that fits in one message: items stored, and the stored
// versions they replace.
struct ChangePart {
  ItemList added;
  ItemList removed;
};
using ChangeParts = std::vector<std::unique_ptr<ChangePart>>;

// Cuts a change to `d` into parts of at most `budget` bytes of records, in
// order: each added item goes with the removed items that are the same item
// (eviddiffer). An item larger than the budget goes in a part of its own.
ChangeParts partsOf(dbdom* d, const ItemList* added, const ItemList* removed, std::size_t budget) {
  std::unordered_multimap<std::int32_t, const Event*> replaced;
  if (removed != nullptr) {
    for (const Event* e = removed->first(); e != nullptr; e = removed->next(e))
      replaced.emplace(e->id, e);
  }
  RecordSizes sizes(d);
  ChangeParts parts;
  std::size_t used = 0;
  for (const Event* item = added->first(); item != nullptr; item = added->next(item)) {
    std::size_t bytes = sizes.of(item);
    const auto add = [&bytes](std::size_t more) {
      bytes = more > SIZE_MAX - bytes ? SIZE_MAX : bytes + more;
    };
    std::vector<const Event*> partners;
    const auto [from, to] = replaced.equal_range(item->id);
    for (auto it = from; it != to;) {
      if (eviddiffer(item, it->second) != 0) {
        ++it;
        continue;
      }
      partners.push_back(it->second);
      add(sizes.of(it->second));
      it = replaced.erase(it);
    }
    if (parts.empty() || (used != 0 && (bytes > budget || used + bytes > budget))) {
      parts.push_back(std::make_unique<ChangePart>());
      used = 0;
    }
    parts.back()->added.append(evdup(item));
    for (const Event* partner : partners) parts.back()->removed.append(evdup(partner));
    used = bytes > budget ? budget : used + bytes;
  }
  return parts;
}

// The user of another domain's numbering in the current one, by name.
UserSet translateUsers(dbdom* from, dbdom* to, const UserSet& users) {
  UserSet result;
  for (int u = 0; u < nbits(&users); ++u) {
    if (!testbit(&users, u)) continue;
    std::string name;
    {
      CurrentDomainScope scope(from);
      const char* text = usernamebyid(u);
      if (text == nullptr) continue;
      name = text;
    }
    CurrentDomainScope scope(to);
    const std::int32_t id = useridbyname(name.c_str());
    if (id >= 0) setbit(&result, id);
  }
  return result;
}

// Whether the remote's copy of the item holds no one the first copy does not.
// The copy of the remote's own database: with three or more domains the
// second copy is often a third domain's, whose user numbers mean other users.
bool nothingToCarry(dbdom* local, dbdom* remote, Event* item) {
  const Event* first = item;
  const Event* theirs = evfindcopyname(item, remote->name.c_str());
  if (theirs == nullptr || theirs == first) return false;
  UserSet translated = translateUsers(remote, local, theirs->invitees);
  if (item->type == ITEM_TODO) {
    andnotbits(&translated, &first->invitees);
    return countbits(&translated) == 0 && countbits(&first->invitees) == 0;
  }
  return countbits(&theirs->invitees) == countbits(&first->invitees) &&
         !diffbits(&translated, &first->invitees);
}

// The record of the chain for the database of that name; nullptr when none.
const Event* copyFor(const Event* chain, const std::string& name) {
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->database == name) return copy;
  }
  return nullptr;
}

bool hasCopyFor(const Event* chain, const std::string& name) {
  return copyFor(chain, name) != nullptr;
}

// Whether the remote is to hear of the item: prepareOutgoing keeps it.
bool goesOut(dbdom* local, dbdom* remote, Event* item) {
  if (item->nextCopy != nullptr && nothingToCarry(local, remote, item)) return false;
  return hasCopyFor(item, remote->name);
}

// The items of the list the remote is to hear of. What it is not to hear of
// stays marked and is in every look at its dates: counted, it would halve
// each stretch it overlaps down to a few seconds, each half fetched whole.
int outgoingCount(dbdom* local, dbdom* remote, ItemList* list) {
  int count = 0;
  for (Event* item = list->first(); item != nullptr; item = list->next(item))
    if (goesOut(local, remote, item)) ++count;
  return count;
}

// The items of the fresh fetch that are still the version delivered to
// `remoteName` (copies, into `read`). The marks of the other domains' copies
// do not count: their own exchanges clear them meanwhile. Anything else does:
// the delivered version replaces the stored one when its marks are cleared,
// and a reply, alarm or repeat given since would be lost.
void stillAsDelivered(const ItemList* sent, const ItemList* fresh, const std::string& remoteName,
                      ItemList* read) {
  std::unordered_multimap<std::int32_t, const Event*> byId;
  for (const Event* item = sent->first(); item != nullptr; item = sent->next(item))
    byId.emplace(item->id, item);
  for (const Event* now = fresh->first(); now != nullptr; now = fresh->next(now)) {
    const auto [from, to] = byId.equal_range(now->id);
    for (auto it = from; it != to; ++it) {
      const Event* item = it->second;
      if (now->created == item->created && evowner(now) == evowner(item) &&
          sameApartFromCopyMarks(now, item, remoteName)) {
        read->append(evdup(now));
        break;
      }
    }
  }
}

// The delivered items with the remote's copy marked as heard of.
void markDelivered(ItemList* marked, const std::string& remoteName) {
  for (Event* item = marked->first(); item != nullptr; item = marked->next(item)) {
    for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
      if (copy->database != remoteName) continue;
      copy->changedElsewhere = 0;
      if (copy->xdbState == XDB_PENDING) copy->xdbState = XDB_FORWARDED;
      break;
    }
  }
}

// Applies the mark-clearing change as the router: the server takes the
// acting user CHANGE_LINKED as the router's and replaces only items still
// stored as they were read here.
int applyAsRouter(dbdom* local, ItemList* marked, ItemList* read) {
  const std::int32_t login = GetLoginUser();
  const char* loginName = GetLoginUserName();
  std::optional<std::string> name;
  if (loginName != nullptr) name = loginName;
  StoreLoginUser(CHANGE_LINKED, std::nullopt);
  const int changed = applyChanges(local, marked, read, CHANGE_LINKED);
  StoreLoginUser(login, std::move(name));
  return changed;
}

// The last step of an exchange with a stretch: clears the marks of what was
// delivered unchanged.
// One exchange at a time does it, each from a fresh look at the items; a
// change that comes in between is looked at afresh.
// The change goes in parts that each fit in one message; a part refused
// leaves the rest to the next look.
int clearDeliveredMarks(dbdom* local, dbdom* remote, const ItemList* sent, const TimeRange& range) {
  if (!takeMarks()) return -1;
  int count = 0;
  int cleared = 0;
  for (int attempt = 0; attempt < kClearAttempts && !g_limitPassed && !stopping(); ++attempt) {
    Outgoing fresh = fetchOutgoing(local, remote, range);
    if (fresh.items == nullptr) break;
    ItemList read;
    stillAsDelivered(sent, fresh.items.get(), remote->name, &read);
    ItemList marked;
    evcopylist(&marked, &read);
    markDelivered(&marked, remote->name);
    count = evlistlen(&marked);
    bool allStored = true;
    for (const std::unique_ptr<ChangePart>& part : partsOf(local, &marked, &read, recordBudget())) {
      if (applyAsRouter(local, &part->added, &part->removed) == 0)
        cleared += evlistlen(&part->added);
      else
        allStored = false;
    }
    if (allStored) {
      releaseMarks();
      if (cleared != 0 && state().debugLevel > 0)
        routerLog("changed local (%s) successfully, modified %d item(s)", local->host.c_str(),
                  cleared);
      return 0;
    }
  }
  releaseMarks();
  if (state().debugLevel > 0)
    routerLog("failed to change local (%s), for %d item(s)", local->host.c_str(), count);
  return -1;
}

// A remote server older than protocol 1.3 takes the merged items as an
// ordinary change: its own versions of the outgoing items are merged in, and
// those that matched nothing are left out.
void mergeRemoteVersions(dbdom* local, dbdom* remote, ItemList* outgoing, ItemList* incoming) {
  for (Event* theirs = incoming->first(); theirs != nullptr;) {
    Event* following = incoming->next(theirs);
    bool matched = false;
    for (Event* ours = outgoing->first(); ours != nullptr; ours = outgoing->next(ours)) {
      if (eviddiffer(ours, theirs) != 0) continue;
      matched = true;
      std::unique_ptr<Event> merged = evmerge(local, remote, ours, theirs);
      if (merged == nullptr || !evvalid(merged.get())) break;
      if (merged->xdbState == XDB_PENDING) {
        for (Event* copy = merged.get(); copy != nullptr; copy = copy->nextCopy.get())
          copy->xdbState = XDB_FORWARDED;
      }
      evassign(ours, merged.get());
      break;
    }
    if (!matched) evfree(theirs);
    theirs = following;
  }
}

int dateTimeValue(TimeValue* value, int year, int month, int day) {
  NormalizeDate(&year, &month, &day);
  MakeTimeValue(value, year, month, day, 0, 0, 0);
  return 0;
}

ProgramHooks routerHooks() {
  ProgramHooks h = libraryDefaultHooks();
  // The runtime's own debug lines come from level 2 on.
  h.getDebugLevel = [] { return state().debugLevel >= 2 ? 1 : 0; };
  h.showRemoteMessage = [](const std::string& text) { routerLog("%s", text.c_str()); };
  return h;
}

// The wake-up pipe named on the command line, read without blocking; -1 when
// the descriptor is no pipe (the router then runs on its cycle alone).
int adoptWakePipe(int fd) {
  struct stat st {};
  if (fd <= STDERR_FILENO || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return -1;
  return fd;
}

// An exchange process: its own session with the own server, its own limit.
[[noreturn]] void runExchangeProcess(dbdom* local, dbdom* remote, pid_t router) {
  RouterState& s = state();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != router) ::_exit(1);
  if (s.wakeFd >= 0) ::close(s.wakeFd);
  s.wakeFd = -1;
  for (const RunningExchange& e : s.exchanges)
    if (e.notes >= 0 && e.notes != s.notesFd) ::close(e.notes);
  s.exchanges.clear();
  // The router's connections stay the router's: a request of ours on one
  // would mix with its own.
  dbdom* head = dbdomlist();
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (d->socket >= 0) closeDomainConnection(d);
  }
  const int result = RemConnect(local) == 0 ? exchangeWithDomain(local, remote) : -1;
  std::fflush(nullptr);
  ::_exit(result == 0 ? 0 : 1);
}

// Runs the exchange with `remote` in a process of its own, so that a domain
// that does not answer holds up no other.
void startExchange(dbdom* local, dbdom* remote) {
  RouterState& s = state();
  forgetStaleRefusals(remote->name);
  // Without the file the exchange runs all the same; what it learns of
  // refused items is then found again by the next one.
  const int notes = ::memfd_create("router-refusals", MFD_CLOEXEC);
  std::fflush(nullptr);
  const pid_t router = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    s.notesFd = notes;
    runExchangeProcess(local, remote, router);
  }
  if (pid < 0) {
    if (notes >= 0) ::close(notes);
    routerLog("cannot start the exchange with domain %s", remote->host.c_str());
    s.failed.insert(remote->name);
    return;
  }
  s.exchanges.push_back(
      {pid, remote->name,
       clockMonotonic() + static_cast<std::int64_t>(s.exchangeLimit) + kExchangeGrace, notes});
  watchChild(pid, "exchange", onExchangeEnd);
}

[[noreturn]] void exitAsZombie() {
  routerLog("zombie is exiting");
  exitprocess(0);
}

// The other domains' users as the own server now knows them. The items an
// exchange carries come from that server and name those users: held in the
// rows of an older list, a user the server learnt since would be lost from
// them. No exchange runs here, so no item is held across the change.
void followServerUserLists(dbdom* local) {
  dbdom* head = dbdomlist();
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (d == local || d->name.empty() || UserListCount(d->newUsers.get()) <= 0) continue;
    if (SameUserList(d->users.get(), d->newUsers.get())) {
      d->newUsers.reset();
      continue;
    }
    EffectUserChanges(local, d);
  }
}

// One turn of the cycle.
void routerCycle(dbdom* local) {
  RouterState& s = state();
  readRouterOptions();
  if (stopping()) exitOnSignal();
  if (parentGone()) exitAsZombie();
  while (RemConnect(local) != 0) {
    closeDomainConnection(local);
    waitUntil(clockMonotonic() + 5 * local->timeout, false);
    if (stopping()) exitOnSignal();
    if (parentGone()) exitAsZombie();
  }
  int changed = 0;
  ReadUsersFile(local, &changed);
  changed = 0;
  readdomains(local, &changed, -1);
  if (changed) SetupDomainContexts(local);
  refreshRemoteUserLists();
  followServerUserLists(local);
  if (s.exchangeAll) {
    s.exchangeAll = 0;
    markAllDomainsDirty();
    s.sweptDay = todayNumber();
  }
  exchangeRound(local);
  if (stopping()) exitOnSignal();
  // The cycle's time runs on across the waits that changes end early.
  if (s.cycleStart == TIME_UNSET) s.cycleStart = clockMonotonic();
  if (waitUntil(s.cycleStart + s.checkInterval, s.immediate != 0)) {
    s.cycleStart = TIME_UNSET;
    afterFullCycle();
  }
  if (stopping()) exitOnSignal();
}

}  // namespace

std::span<OptionEntry> routerOptions() { return optionTable(); }

void readRouterOptions() {
  RouterState& s = state();
  const std::string path = dbpath(DbPaths::get().routerOpts);
  struct stat st {};
  const int exists = sys().stat(path.c_str(), &st) == 0 ? 1 : 0;
  int changed = 0;
  ReloadOptionsFile(path, routerOptions(), &s.optionsStamp, &changed);
  if (changed || exists != s.optionsFileSeen) applyRouterOptions(exists != 0);
  s.optionsFileSeen = exists;
}

int routerDebugLevel() { return state().debugLevel; }
int routerCheckInterval() { return state().checkInterval; }
int backwardRange() { return state().backward; }
int forwardRange() { return state().forward; }
int allowImmediateUpdates() { return state().immediate; }

TimeRange exchangeRange() {
  TimeRange range;
  int year = 0, month = 0, day = 0;
  TodayDate(&year, &month, &day);
  month -= state().backward;
  NormalizeDate(&year, &month, &day);
  dateTimeValue(&range.start, year, month, day);
  dateTimeValue(&range.end, year, month + state().backward + state().forward, day);
  return range;
}

std::FILE* openRouterLog(const std::string& path) {
  FileDescriptorTake();
  // Not blocking: a FIFO planted there must not hold the router at its start.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st {};
  std::FILE* stream = nullptr;
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0 &&
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
    stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    if (fd >= 0) ::close(fd);
    FileDescriptorFree();
  }
  return stream;
}

void routerLog(const char* fmt, ...) {
  std::FILE* out = logStream();
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformatText(fmt, ap);
  va_end(ap);
  // One message, one line, whatever a value holds.
  std::string line;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\r') {
      line += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      line += formatText("\\x%02x", byte);
    } else {
      line += c;
    }
  }
  const std::time_t now = static_cast<std::time_t>(clockNow());
  std::fprintf(out, "%s at %s\n", line.c_str(), logstamp(&now).c_str());
  std::fflush(out);
}

void markAllDomainsDirty() {
  dbdom* head = dbdomlist();
  if (head == nullptr) return;
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (d != maindbdom()) d->propagate = 1;
  }
}

int anyDomainDirty() {
  dbdom* head = dbdomlist();
  if (head == nullptr) return 0;
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (d != maindbdom() && d->propagate) return 1;
  }
  return 0;
}

void closeDomainConnection(dbdom* d) {
  wire::CloseConnection(d);
  d->buf.reset(NewBuf());
  d->connected = 0;
}

void exchangeRound(dbdom* local) {
  RouterState& s = state();
  s.busy = 1;
  dbdom* head = dbdomlist();
  if (head != nullptr) {
    for (dbdom* d = head->next; d != head; d = d->next) {
      if (d != maindbdom()) d->connected = 0;
    }
    for (dbdom* d = head->next; d != head && !stopping(); d = d->next) {
      if (d == local || d->host.empty() || !d->propagate || exchangeRunning(d->name)) continue;
      if (d->sessionStamp < 0) d->sessionStamp = 0;
      // What the server tells from now on is exchanged the next time.
      d->propagate = 0;
      startExchange(local, d);
    }
  }
  s.busy = 0;
}

namespace {

// One exchange with a remote domain, a stretch of the range at a time: what
// is owed in the whole range may not fit in one message, nor may what is
// owed in a stretch. Each stretch is fetched, handed over and has its marks
// cleared before the next, so a backlog of any size drains, and an exchange
// cut short keeps what it delivered.
class DomainExchange {
 public:
  DomainExchange(dbdom* local, dbdom* remote, const ExchangeLimit& limit)
      : local_(local), remote_(remote), limit_(limit), range_(exchangeRange()) {}

  // 0 when everything owed was delivered; -1 when something was not. The
  // range is walked in date order, a stretch at a time. What was set aside
  // is logged once.
  int run() {
    const int result = walk();
    for (const TimeRange& aside : aside_)
      routerLog("cannot fetch the items owed to domain %s from %d to %d", remote_->host.c_str(),
                static_cast<int>(aside.start.seconds), static_cast<int>(aside.end.seconds));
    // An item set aside is offered again in a later exchange.
    return waiting_ ? -1 : result;
  }

  // Whether anything was owed to the remote.
  bool owed() const { return owed_; }

 private:
  enum class Step { kDone, kFailed, kStop };

  int walk() {
    std::vector<TimeRange> todo{range_};  // the next stretch last
    int refusals = 0;
    int splits = 0;
    int result = 0;
    while (!todo.empty()) {
      if (limit_.passed() || !waitForTurn()) return -1;
      TimeRange stretch = todo.back();
      todo.pop_back();
      // What was set aside is not asked for again: the stretch begins after it.
      if (!aside_.empty() && stretch.start.seconds < aside_.back().end.seconds) {
        if (stretch.end.seconds <= aside_.back().end.seconds) continue;
        stretch.start.seconds = aside_.back().end.seconds;
      }
      Outgoing outgoing = fetchOutgoing(local_, remote_, stretch);
      TimeRange first;
      TimeRange second;
      if (outgoing.refused) {
        if (refusals < kMostRefusals && halve(stretch, &first, &second)) {
          ++refusals;
          todo.push_back(second);
          todo.push_back(first);
          continue;
        }
        // Left for a later exchange; the stretches after it go on. A few
        // seconds that hold more than a reply are set aside with the seconds
        // after them that do too: an item over the cap is not met again in
        // each stretch it overlaps.
        if (refusals < kMostRefusals) {
          // The seconds before the first that holds more than a reply are
          // asked for on their own: what lies there is not set aside with it.
          const std::optional<std::int32_t> full = firstFullSecond(stretch);
          if (!full) return -1;
          if (*full > stretch.start.seconds && *full < stretch.end.seconds) {
            ++refusals;
            TimeRange before = stretch;
            before.end.seconds = *full;
            stretch.start.seconds = *full;
            todo.push_back(stretch);
            todo.push_back(before);
            continue;
          }
          const std::optional<std::int32_t> end = endOfFullSeconds(stretch);
          if (!end) return -1;
          stretch.end.seconds = std::max(stretch.end.seconds, *end);
        }
        setAside(stretch);
        result = -1;
        continue;
      }
      // No answer from our own server: the marks stay, the next cycle tries again.
      if (outgoing.items == nullptr) return -1;
      if (evlistlen(outgoing.items.get()) > kStepItems &&
          outgoingCount(local_, remote_, outgoing.items.get()) > kStepItems &&
          splits < kMostRefusals && halve(stretch, &first, &second)) {
        ++splits;
        todo.push_back(second);
        todo.push_back(first);
        continue;
      }
      const Step step = deliver(stretch, outgoing.items.get());
      if (step == Step::kStop) return -1;
      if (step == Step::kFailed) result = -1;
      if (todo.empty() || result != 0) continue;
      const Step walked = deliverWalked(stretch.end);
      if (walked == Step::kStop) return -1;
      if (walked == Step::kFailed) result = -1;
    }
    return result;
  }

  // Whether what is owed in the second from `at` is more than a reply holds;
  // nullopt when our own server did not answer.
  std::optional<bool> fullSecond(std::int32_t at) {
    TimeRange second = range_;
    second.start.seconds = at;
    second.end.seconds = at + 1;
    const Outgoing outgoing = fetchOutgoing(local_, remote_, second);
    if (outgoing.refused) return true;
    if (outgoing.items == nullptr) return std::nullopt;
    return false;
  }

  // The first second of the few of `stretch` that holds more than a reply
  // (its end when none does); nullopt when our own server did not answer.
  std::optional<std::int32_t> firstFullSecond(const TimeRange& stretch) {
    for (std::int32_t at = stretch.start.seconds; at < stretch.end.seconds; ++at) {
      const std::optional<bool> isFull = fullSecond(at);
      if (!isFull || *isFull) return isFull ? std::optional<std::int32_t>(at) : std::nullopt;
    }
    return stretch.end.seconds;
  }

  // The first second from the start of `stretch` on that does not hold more
  // than a reply (the end of the range when none does); nullopt when our own
  // server did not answer. The seconds of an item over the cap are one run:
  // its end is found in a few looks, not one per second.
  std::optional<std::int32_t> endOfFullSeconds(const TimeRange& stretch) {
    const std::int32_t from = stretch.start.seconds;
    const std::int32_t last = range_.end.seconds;
    std::int32_t full = from;  // known to hold more than a reply, once looked at
    std::int32_t clear = from;
    bool seenFull = false;
    for (std::int64_t step = 1, probes = 0; probes < kMostProbes; step *= 2, ++probes) {
      clear =
          static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{from} + step - 1, last));
      if (clear >= last) break;
      const std::optional<bool> isFull = fullSecond(clear);
      if (!isFull) return std::nullopt;
      if (!*isFull) break;
      full = clear;
      seenFull = true;
    }
    if (!seenFull) return clear;
    std::optional<std::int32_t> end = seamBetween(full, clear);
    // The looks above lie ever further apart: two items over the cap with a
    // gap between them would pass for one run, and the ordinary items that
    // lie in the gap would be set aside with them. The run is looked at again
    // at even intervals, and where a look finds a second that holds less,
    // the run ends before it: that part is looked at again, closer.
    std::int32_t known = from;  // the looks at seconds up to here found them full
    for (int looks = 0; end && *end - known > kFinestGap && looks < kMostGapLooks;) {
      const std::int64_t span = std::int64_t{*end} - known;
      const std::int64_t points = std::min<std::int64_t>(kGapLooks, span / kFinestGap);
      std::optional<std::int32_t> gap;
      std::int32_t lastFull = known;
      for (std::int64_t i = 1; i <= points && looks < kMostGapLooks; ++i, ++looks) {
        const auto at = static_cast<std::int32_t>(known + span * i / (points + 1));
        const std::optional<bool> isFull = fullSecond(at);
        if (!isFull) return std::nullopt;
        if (!*isFull) {
          gap = at;
          break;
        }
        lastFull = at;
      }
      if (!gap) break;
      end = seamBetween(lastFull, *gap);
      known = lastFull;
    }
    return end;
  }

  // Between a second that holds more than a reply and a later one that does
  // not, the first of a pair of such seconds, found by halving.
  std::optional<std::int32_t> seamBetween(std::int32_t full, std::int32_t clear) {
    for (int probes = 0; clear - full > 1 && probes < kMostProbes; ++probes) {
      const std::int32_t middle = full + (clear - full) / 2;
      const std::optional<bool> isFull = fullSecond(middle);
      if (!isFull) return std::nullopt;
      (*isFull ? full : clear) = middle;
    }
    return clear;
  }

  // Tests hold an exchange between its stretches: the steps file holds the
  // number of stretches with something owed the exchange may hand over; it
  // waits while it has handed that many. No file, no wait. False when the
  // exchange is to end.
  bool waitForTurn() const {
    const std::string& path = state().stepsFile;
    if (path.empty()) return true;
    while (!limit_.passed()) {
      long allowed = LONG_MAX;
      if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(file, "%ld", &allowed) != 1) allowed = LONG_MAX;
        std::fclose(file);
      }
      if (handed_ < allowed) return true;
      ::poll(nullptr, 0, 50);
    }
    return false;
  }

  // Notes a stretch whose items are left for a later exchange, joined to the
  // one before when they touch.
  void setAside(const TimeRange& stretch) {
    if (!aside_.empty() && stretch.start.seconds <= aside_.back().end.seconds) {
      aside_.back().end.seconds = std::max(aside_.back().end.seconds, stretch.end.seconds);
      return;
    }
    aside_.push_back(stretch);
  }

  // What was changed, while the walk went on, on the dates it has passed (up
  // to `walkedTo`) after what was set aside: such a change goes before the
  // rest of the walk. Nothing is done when the server cannot send it in one
  // reply.
  Step deliverWalked(TimeValue walkedTo) {
    TimeRange walked = range_;
    if (!aside_.empty()) walked.start.seconds = aside_.back().end.seconds;
    walked.end = walkedTo;
    Outgoing outgoing = fetchOutgoing(local_, remote_, walked);
    if (outgoing.refused) return Step::kDone;
    if (outgoing.items == nullptr) return Step::kStop;
    return deliver(walked, outgoing.items.get());
  }

  // Opens the session with the remote, once: a domain is contacted only when
  // there is something to hand it.
  bool contact() {
    if (contacted_) return true;
    RequestBounds bounds(remote_, kRemoteTimeout, kRemoteTries);
    if (state().debugLevel > 0) routerLog("Connecting to domain %s", remote_->host.c_str());
    if (RemConnect(remote_) != 0 || limit_.passed()) {
      if (!remote_->host.empty()) routerLog("Cannot connect to domain %s", remote_->host.c_str());
      return false;
    }
    contacted_ = true;
    current_ = hasProtocol13(remote_) != 0;
    return true;
  }

  // Hands the stretch's outgoing items to the remote and clears the marks of
  // what it took.
  Step deliver(const TimeRange& stretch, ItemList* out) {
    ItemList sent;
    evcopylist(&sent, out);
    prepareOutgoing(local_, remote_, out);
    // What the remote refused waits its turn, its mark kept.
    for (Event* e = out->first(); e != nullptr;) {
      Event* following = out->next(e);
      if (waitsItsTurn(e)) {
        waiting_ = true;
        evfree(e);
      }
      e = following;
    }
    if (out->empty()) return Step::kDone;
    owed_ = true;
    ++handed_;
    if (!contact()) return Step::kStop;

    std::unique_ptr<ItemList> incoming;
    if (!current_) {
      FetchedItems theirs;
      for (int attempt = 0; attempt < kFetchAttempts && !limit_.passed(); ++attempt) {
        theirs = GetUnfinishedEvents(remote_, local_->name, stretch, 3);
        if (theirs.status != FetchStatus::kRetry) break;
      }
      if (theirs.fetched()) {
        incoming = std::move(theirs.items);
        mergeRemoteVersions(local_, remote_, out, incoming.get());
      }
    }
    if (limit_.passed()) return Step::kStop;

    // The items of the parts the remote took, by their identity.
    std::set<ItemKey> taken;
    int put = 0;
    bool pushed = true;
    bool refused = false;  // a part an older remote refused
    {
      remote_->connected = 1;
      RequestBounds pushBounds(remote_, kPushTimeout, kRemoteTries);
      // The remote finds the versions it holds in the whole range: an item
      // moved from another stretch is replaced, not doubled.
      const auto push = [&](ItemList* added, ItemList* removed) {
        // An older remote takes a plain change: its sets too name each member.
        const EachMemberScope eachMember;
        return current_ ? PutUnfinishedEvents(remote_, local_->name, added, range_)
                        : applyChanges(remote_, added, removed, CHANGE_PLAIN);
      };
      const auto take = [&](const ItemList& added) {
        put += evlistlen(&added);
        for (const Event* e = added.first(); e != nullptr; e = added.next(e)) {
          taken.insert(keyOf(e));
          if (refusedBefore(e)) noteRefused(e, false);
        }
      };
      Offer offer{push, take};
      if (current_) {
        // Items refused before go alone: refused again, they hold back no
        // part, and no part is searched for them.
        ItemList again;
        for (Event* e = out->first(); e != nullptr;) {
          Event* following = out->next(e);
          if (refusedBefore(e)) {
            again.append(evdup(e));
            evfree(e);
          }
          e = following;
        }
        for (const Event* e = again.first(); e != nullptr && pushed; e = again.next(e))
          pushed = offerAlone(offer, e, true);
      }
      // The parts the remote refused, searched once every part was offered.
      std::vector<const ChangePart*> refusedParts;
      const ChangeParts parts =
          pushed ? partsOf(remote_, out, incoming.get(), recordBudget()) : ChangeParts();
      for (const std::unique_ptr<ChangePart>& part : parts) {
        const Answer answer = offerPart(offer, &part->added, &part->removed);
        if (answer == Answer::kTaken) continue;
        if (answer == Answer::kLost || answer == Answer::kUnwritten) {
          pushed = false;
          break;
        }
        if (!current_) {
          // An older remote takes a part whole or not at all.
          refused = true;
          routerLog("remote (%s) refused %d item(s)", remote_->host.c_str(),
                    evlistlen(&part->added));
          continue;
        }
        // The parts after it go on.
        refusedParts.push_back(part.get());
      }
      if (pushed && !refusedParts.empty()) pushed = findRefused(offer, stretch, refusedParts);
    }
    if (state().debugLevel > 0) {
      if (pushed)
        routerLog("changed remote (%s) successfully, put %d item(s)", remote_->host.c_str(), put);
      else
        routerLog("failed to change remote (%s) for %d item(s)", remote_->host.c_str(),
                  evlistlen(out));
    }
    incoming.reset();

    ItemList delivered;
    for (const Event* e = sent.first(); e != nullptr; e = sent.next(e))
      if (taken.count(keyOf(e)) != 0) delivered.append(evdup(e));
    if (!delivered.empty() && !limit_.passed() &&
        clearDeliveredMarks(local_, remote_, &delivered, stretch) != 0)
      return pushed ? Step::kFailed : Step::kStop;
    if (!pushed || limit_.passed()) return Step::kStop;
    return refused ? Step::kFailed : Step::kDone;
  }

  // kUnwritten: the remote took the items but could not write them; it shows
  // them, but they are in its memory only. No mark is cleared on it, no item is
  // set aside, and the exchange ends: its marks offer them again later.
  enum class Answer { kTaken, kRefused, kUnwritten, kLost };

  // How a group of items goes to the remote, and what is done with those it
  // took.
  struct Offer {
    std::function<int(ItemList*, ItemList*)> push;
    std::function<void(const ItemList&)> take;
  };

  Answer offerPart(const Offer& offer, ItemList* added, ItemList* removed) {
    const std::int32_t stamp = remote_->sessionStamp;
    int stored = offer.push(added, removed);
    // The remote answered with its new session stamp, which refuses nothing:
    // offered again with it.
    if (stored != 0 && !limit_.passed() && remote_->socket >= 0 && remote_->sessionStamp != stamp)
      stored = offer.push(added, removed);
    if (limit_.passed()) return Answer::kLost;
    if (stored == 0) {
      offer.take(*added);
      return Answer::kTaken;
    }
    if (stored == kPutUnwritten && current_ && remote_->socket >= 0) {
      routerLog("remote (%s) could not write %d item(s): they are offered again later",
                remote_->host.c_str(), evlistlen(added));
      return Answer::kUnwritten;
    }
    // A refusal is an answer: the connection stands.
    return remote_->socket >= 0 ? Answer::kRefused : Answer::kLost;
  }

  Answer offerGroup(const Offer& offer, std::span<const Event* const> items) {
    ItemList group;
    for (const Event* e : items) group.append(evdup(e));
    return offerPart(offer, &group, nullptr);
  }

  // Offers the item on its own; refused, it is set aside. False when the
  // remote did not answer or could not write.
  bool offerAlone(const Offer& offer, const Event* item, bool before) {
    const Answer answer = offerGroup(offer, {&item, 1});
    if (answer == Answer::kRefused) setAsideRefused(item, before);
    return answer == Answer::kTaken || answer == Answer::kRefused;
  }

  // The remote refused these items together (`offered`), or they are what is
  // left of such a group once the rest was taken. The remote keeps what it
  // takes and refuses only an item whose identity another item of its holds:
  // the refused ones are found by halving, as a stretch over the cap is. A
  // half taken is done, a half refused is halved again, and the other half of
  // one taken holds a refused item without being offered whole. A single item
  // is set aside once it was refused on its own. False when the remote did
  // not answer or could not write.
  bool findRefused(const Offer& offer, std::span<const Event* const> items, bool offered) {
    if (items.size() == 1) {
      if (!offered) return offerAlone(offer, items.front(), false);
      setAsideRefused(items.front(), false);
      return true;
    }
    const std::span<const Event* const> first = items.first(items.size() / 2);
    const std::span<const Event* const> second = items.subspan(items.size() / 2);
    const Answer answer = offerGroup(offer, first);
    if (answer == Answer::kLost || answer == Answer::kUnwritten) return false;
    if (answer == Answer::kTaken) return findRefused(offer, second, false);
    if (!findRefused(offer, first, true)) return false;
    const Answer rest = offerGroup(offer, second);
    if (rest == Answer::kLost || rest == Answer::kUnwritten) return false;
    return rest == Answer::kTaken || findRefused(offer, second, true);
  }

  // The remote refused these parts of the stretch and stored the rest of
  // each. What it holds of the stretch is fetched once: an item it holds as
  // sent was taken, and only the others of a part are searched, in a few
  // pushes of a few items, where a part searched whole went again several
  // times. Without such a look, or when it holds every item of a part as sent
  // (another item of that identity may still be there), the part is searched
  // whole. False when the remote did not answer or could not write.
  bool findRefused(const Offer& offer, const TimeRange& stretch,
                   const std::vector<const ChangePart*>& parts) {
    FetchedItems theirs;
    for (int attempt = 0; attempt < kFetchAttempts && !limit_.passed(); ++attempt) {
      theirs = GetUnfinishedEvents(remote_, local_->name, stretch, 3);
      if (theirs.status != FetchStatus::kRetry) break;
    }
    if (limit_.passed()) return false;
    std::map<ItemKey, const Event*> held;
    if (theirs.fetched()) {
      for (const Event* e = theirs.items->first(); e != nullptr; e = theirs.items->next(e))
        held.emplace(keyOf(e), e);
    }
    for (const ChangePart* part : parts) {
      std::vector<const Event*> items;
      std::vector<const Event*> missing;
      ItemList kept;
      for (const Event* e = part->added.first(); e != nullptr; e = part->added.next(e)) {
        items.push_back(e);
        const auto found = held.find(keyOf(e));
        if (found != held.end() && heldAsSent(found->second, e))
          kept.append(evdup(e));
        else
          missing.push_back(e);
      }
      if (kept.empty() || missing.empty()) {
        if (!findRefused(offer, items, true)) return false;
        continue;
      }
      offer.take(kept);
      if (!findRefused(offer, missing, false)) return false;
    }
    return true;
  }

  // Whether the remote's item holds our copy as we sent it: a version of
  // ours stored before, or a newer one of its own, is not what we sent.
  bool heldAsSent(const Event* theirs, const Event* sent) const {
    const Event* held = copyFor(theirs, local_->name);
    const Event* ours = copyFor(sent, local_->name);
    return held != nullptr && ours != nullptr && held->modified == ours->modified &&
           held->start.seconds == ours->start.seconds && held->end.seconds == ours->end.seconds &&
           held->title == ours->title && !diffbits(&held->invitees, &ours->invitees) &&
           !diffbits(&held->accepted, &ours->accepted) &&
           !diffbits(&held->declined, &ours->declined) &&
           !diffbits(&held->uninterested, &ours->uninterested);
  }

  const RefusedItems* refusedItems() const {
    const auto found = state().refused.find(remote_->name);
    return found != state().refused.end() ? &found->second : nullptr;
  }

  // Whether the remote refused the item before.
  bool refusedBefore(const Event* e) const {
    const RefusedItems* items = refusedItems();
    return items != nullptr && items->count(keyOf(e)) != 0;
  }

  // Whether the item waits for its next turn after a refusal.
  bool waitsItsTurn(const Event* e) const {
    const RefusedItems* items = refusedItems();
    if (items == nullptr) return false;
    const auto found = items->find(keyOf(e));
    if (found == items->end()) return false;
    return found->second.due > clockMonotonic();
  }

  // Notes here, and for the router when this is an exchange process, that
  // the remote refused or took the item.
  void noteRefused(const Event* e, bool refused) {
    noteRefusal(remote_->name, keyOf(e), refused);
    const int fd = state().notesFd;
    if (fd < 0) return;
    const RefusalNote note{refused ? 1 : 0, e->id, e->type, e->created};
    if (::write(fd, &note, sizeof note) != static_cast<ssize_t>(sizeof note))
      routerLog("cannot note the refusal of item %d", static_cast<int>(e->id));
  }

  // The item keeps its mark and waits; it is logged the first time only.
  void setAsideRefused(const Event* e, bool before) {
    noteRefused(e, true);
    waiting_ = true;
    if (!before)
      routerLog("remote (%s) refused item %d: it waits and is offered again later",
                remote_->host.c_str(), static_cast<int>(e->id));
    else if (state().debugLevel >= 2)
      routerLog("remote (%s) refused item %d again", remote_->host.c_str(),
                static_cast<int>(e->id));
  }

  dbdom* local_;
  dbdom* remote_;
  const ExchangeLimit& limit_;
  const TimeRange range_;
  bool contacted_ = false;
  bool current_ = true;   // the remote speaks protocol 1.3 or newer
  bool owed_ = false;     // something was owed to the remote
  int handed_ = 0;        // the stretches with something owed handed to the remote
  bool waiting_ = false;  // an item the remote refused waits for a later exchange
  // Stretches of the range whose items are left for a later exchange: a
  // second of them holds more than a reply. Ascending and apart.
  std::vector<TimeRange> aside_;
};

}  // namespace

int exchangeWithDomain(dbdom* local, dbdom* remote) {
  ExchangeLimit limit;
  markUnreachableDomains();
  setquerycachesize(remote, 0);
  // Our own change of the marks must not mark the other domains again.
  const std::uint8_t localPropagate = local->propagate;
  local->propagate = 0;
  DomainExchange exchange(local, remote, limit);
  int result = exchange.run();
  if (limit.passed() && result == 0) result = -1;
  closeDomainConnection(remote);
  remote->propagate = 0;
  local->propagate = result == 0 && !exchange.owed() ? 0 : localPropagate;
  return result;
}

void prepareOutgoing(dbdom* local, dbdom* remote, ItemList* list) {
  for (Event* item = list->first(); item != nullptr;) {
    Event* following = list->next(item);
    if (!goesOut(local, remote, item)) {
      evfree(item);
    } else {
      // The records trade contents, so the item keeps its place in the list.
      frontCopyForDb(remote, item);
      for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get())
        copy->changedElsewhere = 0;
    }
    item = following;
  }
}

void installRouterSignals() {
  struct sigaction end {};
  end.sa_handler = onEndSignal;
  sigemptyset(&end.sa_mask);
  end.sa_flags = 0;
  for (const int signal : {SIGINT, SIGHUP, SIGTERM}) sigaction(signal, &end, nullptr);
  struct sigaction usr1 {};
  usr1.sa_handler = onUsr1Signal;
  sigemptyset(&usr1.sa_mask);
  usr1.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &usr1, nullptr);
  struct sigaction limit {};
  limit.sa_handler = onLimitSignal;
  sigemptyset(&limit.sa_mask);
  limit.sa_flags = 0;
  sigaction(SIGALRM, &limit, nullptr);
  // Blocked but while the router waits: an ended exchange ends the wait.
  struct sigaction child {};
  child.sa_handler = onChildSignal;
  sigemptyset(&child.sa_mask);
  child.sa_flags = 0;
  sigaction(SIGCHLD, &child, nullptr);
  sigset_t childOnly;
  sigemptyset(&childOnly);
  sigaddset(&childOnly, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &childOnly, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : {SIGTTOU, SIGTTIN, SIGPIPE}) sigaction(signal, &ignore, nullptr);
}

int routerStopSignal() { return g_stopSignal; }

void routerMain(int argc, char** argv) {
  RouterState& s = state();
  std::optional<std::string> server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "-server") {
      if (i + 1 >= argc) logfatal("Bad argument");
      server = argv[++i];
    } else if (arg == "-noFork") {
      s.noFork = 1;
    } else if (arg == "-wakeFd" && i + 1 < argc) {
      s.wakeFd = static_cast<int>(StrToLong(argv[++i]));
    } else if (arg == "-steps" && i + 1 < argc) {
      // Only a test build's server hands it on.
      const char* file = argv[++i];
      if (routerStepsAllowed()) s.stepsFile = file;
    }
  }
  s.parent = s.noFork ? ::getppid() : -1;
  DupOptionValues(routerOptions());
  setdbroot();
  if (const std::optional<std::string> root = getdbroot(); root && !root->empty()) {
    if (::chdir(root->c_str()) != 0) logfatal("Cannot change into %s", root->c_str());
  }
  installProgramHooks(routerHooks());
  wire::installClientCalls();
  dbdom* local = newdbdom(DbPaths::get().localDatabase);
  initdbdomkeys();
  initdbdoms(local);

  // What the router creates (its log) is for the service account only.
  ::umask(077);
  ::setpgid(0, 0);
  s.wakeFd = adoptWakePipe(s.wakeFd);
  s.told = s.wakeFd >= 0;
  closeStdDescriptors(s.wakeFd);
  s.markLock = makeMarkLock();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  installRouterSignals();
  readRouterOptions();
  if (!server) server = getserverenv();
  if (server) s.serverName = *server;
  setdbdomhost(local, s.serverName);
  setdbdomretries(local, kLocalTries);
  setdbdomtimeout(local, kLocalTimeout);
  setquerycachesize(local, 0);
  s.log = openRouterLog(dbpath(DbPaths::get().routerLog));

  if (!wire::isRemoteDom(local)) {
    routerLog("no server specified");
    exitprocess(1);
  }
  if (local->sessionStamp < 0) local->sessionStamp = 0;
  if (!s.noFork) {
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      exitprocess(1);
    }
    if (child > 0) exitprocess(0);
  }
  for (;;) routerCycle(local);
}

void setExchangeLimitForTesting(unsigned seconds) { state().exchangeLimit = seconds; }
void setRouterLogForTesting(std::FILE* stream) { state().log = stream; }

void resetRouterForTesting() {
  if (state().markLock >= 0) ::close(state().markLock);
  state() = RouterState();
  optionTable() = makeOptionTable();
  g_stopSignal = 0;
  g_limitPassed = 0;
  g_usr1 = 0;
  g_childEnded = 0;
}

}  // namespace tallro::server
