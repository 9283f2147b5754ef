#include "server/periodic_work.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "directory/default_alarms.h"
#include "directory/groups.h"
#include "directory/mailer.h"
#include "directory/notification_sets.h"
#include "directory/permission_file.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "server/connections.h"
#include "server/request_stats.h"
#include "server/router.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "server/watchdog.h"
#include "server/worker_threads.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/remote_calls.h"
#include "store/todo_propagation.h"
#include "store/week_file_writing.h"

namespace tallro::server {
namespace {

// Steps of installing a new user list of the served database.
constexpr int USERS_IDLE = 0;
constexpr int USERS_FLUSHING = 1;  // worker threads: the writer flushes before the install
constexpr int USERS_TO_INSTALL = 2;

// The group tree is rebuilt, and the propagation tried, at most this often
// whatever the check interval (seconds).
constexpr std::int64_t kMinGroupInterval = 30;
constexpr std::int64_t kMinPropagationInterval = 300;
// Reads of the users file the first pass makes when the list read could not
// be installed: at the start there is no list to go on serving meanwhile.
constexpr int kFirstListReads = 5;

// A domain whose users are not known here (none cached, its server not
// reached yet), or whose server did not answer, is contacted again within
// this many seconds, within twice as long after each try that did not reach
// it, up to remotedbupdateinterval. The moment is drawn at random: two
// servers that contact each other at once each wait for the other's answer,
// and tried again in step they would never reach each other.
constexpr std::int32_t kUnknownUsersRetry = 5;
// A delivery from a domain whose users were last read longer ago than this
// has them read again at the next pass (seconds).
constexpr std::int32_t kDeliveryRefresh = 60;

// When a domain is to be contacted apart from the others, and the wait
// after that.
struct EarlyContact {
  std::int32_t at = 0;  // 0: at the next pass
  std::int32_t wait = kUnknownUsersRetry;
};

struct PeriodicState {
  std::map<std::string, EarlyContact> early;  // by domain name
  std::int32_t lastUserCheck = 0;             // seconds; 0 = due
  std::int32_t lastGroupRefresh = 0;
  std::int32_t lastPropagation = 0;
  std::int32_t lastRemoteContact = 0;
  // Outside the worker-thread mode each domain keeps its own rhythm: when it
  // was last contacted, by name. Two servers that contacted each other at
  // once and tried again at random moments stay apart so.
  std::map<std::string, std::int32_t> contacted;
  int firstPass = 1;
  int userState = USERS_IDLE;
  int firstDomainRead = 1;
  int remoteContactEnabled = 0;  // 1 once "db/domains" was read
};

PeriodicState& state() {
  static PeriodicState s;
  return s;
}

void contactEarlyDomains(std::int32_t now);
void contactDueDomains(std::int32_t now);

std::atomic<std::int32_t> pendingDelay{-1};

std::int32_t now32() { return static_cast<std::int32_t>(clockNow()); }

// A time stamp ahead of the clock (the clock was set back) counts as due, so
// that no step waits for the clock to catch up with it.
bool passed(std::int32_t now, std::int32_t since, std::int64_t interval) {
  return now < since || static_cast<std::int64_t>(now) - since > interval;
}

// Makes a remote record read its files as a local one for the life of the scope.
class LooksLocal {
 public:
  explicit LooksLocal(dbdom* d) : d_(d), host_(swapdbdomhost(d, std::string())) {}
  ~LooksLocal() { swapdbdomhost(d_, host_); }
  LooksLocal(const LooksLocal&) = delete;
  LooksLocal& operator=(const LooksLocal&) = delete;

 private:
  dbdom* d_;
  std::string host_;
};

// Installs the newly read list of the served database. A list that could not
// be installed (the file changed under the read, the week files or the rolodex
// could not be written first) is read again at the next check: its file time
// is forgotten. A list waiting for the week files is told once, by the install.
bool installServedUsers(dbdom* db) {
  if (UserListCount(db->users.get()) > 0 && !UsersInstallWaits())
    logmsg("Effecting user state changes");
  const bool installed = EffectUserChanges(maindbdom(), db) == 0;
  if (!installed) db->usersStamp = FileStamp{};
  state().userState = USERS_IDLE;
  // The held default alarms are keyed by the old user ids.
  resetAlarmDefaultsStamp();
  return installed;
}

// After a new user list: the permission and notification files are read
// again, since they name users by id.
void reloadUserKeyedFiles(dbdom* db) {
  int changed = 0;
  LoadDatPerms(db, &changed, -1);
  if (changed) clearCacheFlags(CACHE_DAT);
  changed = 0;
  CheckNotifyDelete(db, &changed);
  if (changed) clearCacheFlags(CACHE_DELETE);
  changed = 0;
  CheckNotifyByMail(db, &changed);
  if (changed) clearCacheFlags(CACHE_MAIL);
}

// The users check: reads the users file, installs a changed list, re-reads
// what depends on it, the domains and the options. False when the server
// has been asked to stop, or when the writer thread first flushes the writes.
bool checkUsers(dbdom* db, std::int32_t now, bool* installed) {
  PeriodicState& s = state();
  s.lastUserCheck = now;
  // The start-up starts the router after the first pass.
  if (!s.firstPass) startForwardingAgent();
  if (s.userState == USERS_IDLE) {
    int changed = 0;
    ReadUsersFile(db, &changed);
    if (changed && workerThreadsOn() && !s.firstPass) {
      logmsg("The user state changed for host %s, flushing writes", db->host.c_str());
      s.userState = USERS_FLUSHING;
      startWriteFlushThread(db);
      return false;
    }
    if (changed) s.userState = USERS_TO_INSTALL;
  }
  if (s.userState == USERS_TO_INSTALL) *installed = installServedUsers(db);
  // A file saved between its read and the install (an operator adding a user
  // as the server starts) is read again at once, not taken for an empty list.
  // Only a list refused for that keeps its file stamp; a file that gave no
  // list, or a stop asked for, ends the reads.
  const auto savedUnderRead = [&] {
    return s.firstPass && !*installed && RememberedUsersFileStamp().seen() && !stopRequested();
  };
  int reads = 1;
  for (; savedUnderRead() && reads < kFirstListReads; ++reads) {
    int changed = 0;
    ReadUsersFile(db, &changed);
    if (!changed) break;
    *installed = installServedUsers(db);
  }
  if (UserListCount(db->users.get()) <= 0) {
    // A stop asked for is told by the stop itself.
    if (savedUnderRead()) {
      logmsg("users file changed under each of %d reads, shutting down", reads);
    } else if (!stopRequested()) {
      logmsg("user list empty, shutting down");
    }
    stopServer();
    return false;
  }
  readAlarmDefaults(db, dbpath(DbPaths::get().alarmDef));
  checkDomainState(db);
  if (stopRequested()) return false;
  if (*installed) {
    clearCacheFlags(CACHE_USERS);
    if (!s.firstPass) {
      // The install rebuilt the group tree with the new ids.
      s.lastGroupRefresh = now;
      clearCacheFlags(CACHE_GROUPS);
    }
    reloadUserKeyedFiles(db);
  }
  const int read = readServerOptions(db);
  // The lock file says whether the server writes behind: it follows the delay.
  if (read > 0) markWriteBehind(db);
  s.firstPass = 0;
  return true;
}

}  // namespace

void setPendingWriteDelay(std::int32_t seconds) { pendingDelay.store(seconds); }
std::int32_t pendingWriteDelay() { return pendingDelay.load(); }

void periodicPass(dbdom* db) {
  if (db == nullptr) return;
  PeriodicState& s = state();

  if (s.userState == USERS_FLUSHING && writeFlushesPending() == 0) s.userState = USERS_TO_INSTALL;
  {
    // The long steps of the pass let the busy watchdog answer waiting clients.
    WatchdogArmed watchdog;
    runWriteBehind(db);
    if (const std::int32_t delay = pendingDelay.exchange(-1); delay >= 0) setwritedelay(db, delay);
  }
  // Mailers the server started for notices end on their own; collect them.
  reapMailers(0);
  // An ended router is collected here and started again at the next user check.
  reapForwardingAgent();

  const std::int32_t now = now32();
  const std::int64_t ci = checkinterval();
  bool installed = false;
  if (s.userState == USERS_TO_INSTALL || passed(now, s.lastUserCheck, ci)) {
    if (!checkUsers(db, now, &installed)) return;
  }

  // A domain whose users are not known is not left until the next contact.
  if (s.remoteContactEnabled && !workerThreadsOn()) contactEarlyDomains(now);

  // A list installed in this pass has already rebuilt an existing tree.
  if (!(installed && db->groups != nullptr) &&
      passed(now, s.lastGroupRefresh, std::max(ci, kMinGroupInterval))) {
    s.lastGroupRefresh = now;
    {
      WatchdogArmed watchdog;
      LoadUserGroups(db);
    }
    clearCacheFlags(CACHE_GROUPS);
  }

  // Propagate decides itself whether a run is due today.
  if (passed(now, s.lastPropagation, std::max(ci, kMinPropagationInterval))) {
    s.lastPropagation = now;
    WatchdogArmed watchdog;
    Propagate(db);
  }
}

void checkDomainState(dbdom* db) {
  PeriodicState& s = state();
  int changed = 0;
  readdomains(db, &changed, serverSocketOffset());
  // An invalid domains file stops the server there.
  if (stopRequested()) return;
  if (changed) {
    if (!s.firstDomainRead) logmsg("Effecting domain state changes");
    SetupDomainContexts(db);
    clearCacheFlags(CACHE_DOMAINS);
    s.lastRemoteContact = 0;
    s.contacted.clear();
    s.remoteContactEnabled = 1;
  }
  const std::int32_t now = now32();
  if (s.remoteContactEnabled && !workerThreadsOn()) {
    contactDueDomains(now);
  } else if (s.remoteContactEnabled && passed(now, s.lastRemoteContact, remotedbupdateinterval())) {
    s.lastRemoteContact = now;
    if (workerThreadsOn() && !s.firstDomainRead) {
      startRemoteReader(db);
    } else {
      contactRemoteServers();
      if (workerThreadsOn()) setWatchdogFactor(WORKER_WATCHDOG_FACTOR);
    }
  }
  s.firstDomainRead = 0;
}

namespace {

bool usersKnown(const dbdom* dom) { return UserListCount(dom->users.get()) > 0; }

// A domain reached by its record: not the served one, and with a host.
bool otherDomain(const dbdom* dom) {
  return dom != maindbdom() && !isserverdb(dom) && !dom->host.empty();
}

// A wait of 1 to `most` seconds, drawn at random.
std::int32_t randomWait(std::int32_t most) {
  thread_local std::mt19937 draw{std::random_device{}()};
  return std::uniform_int_distribution<std::int32_t>(1, std::max(most, 1))(draw);
}

// One contact with the domain's server (see contactRemoteServers). A domain
// whose server did not answer, or whose users are still not known
// afterwards, is contacted again early.
void contactDomain(dbdom* dom) {
  dbdom* main = maindbdom();
  if (UserListCount(dom->users.get()) <= 0 && !dom->connectionAttempted) {
    // Until its server answers, the domain has the users last cached for it.
    int changed = 0;
    {
      LooksLocal local(dom);
      ReadUsersFile(dom, &changed);
    }
    if (changed) EffectUserChanges(main, dom);
  }
  dom->usersChanged = 0;
  const std::string host = dom->host;
  if (debuglevel() >= 1) logmsg("connecting to server %s", host.c_str());
  // Small bounds: a server that accepts and never answers holds the pass
  // only briefly.
  const RequestBounds bounds(
      dom, std::max<std::uint16_t>(1, std::min(dom->timeout, REMOTE_CONTACT_TIMEOUT)),
      std::max<std::uint8_t>(1, std::min(dom->tries, REMOTE_CONTACT_TRIES)));
  const int result = connectServer(dom);
  if (result < 0) {
    if (debuglevel() >= 1) logmsg("connection to server %s failed with %d", host.c_str(), result);
    // A refusal or a wrong reply leaves the connection open; no session
    // is kept with a server that gave none.
    if (dom->socket >= 0) wire::CloseConnection(dom);
    LooksLocal local(dom);
    refreshDomainUsers(dom, 0);
  } else {
    refreshDomainUsers(dom, 0);
    RemCheckNotifyByMail(dom);
    if (dom->socket >= 0) wire::CloseConnection(dom);
    if (debuglevel() >= 1) logmsg("connection to server %s complete", host.c_str());
  }
  PeriodicState& s = state();
  if (result >= 0 && usersKnown(dom)) {
    s.early.erase(dom->name);
    return;
  }
  // Whichever domain started first: its users are known once it answers.
  EarlyContact& early = s.early[dom->name];
  early.at = now32() + randomWait(early.wait);
  early.wait = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{early.wait} * 2, remotedbupdateinterval()));
}

// Whether the domain waits for an early contact of its own (contactDomainSoon,
// or one after a try that did not reach it).
bool waitsForEarlyContact(const dbdom* dom) {
  return !workerThreadsOn() && state().early.count(dom->name) != 0;
}

// The domains due for an early contact.
void contactEarlyDomains(std::int32_t now) {
  PeriodicState& s = state();
  if (s.early.empty()) return;
  dbdom* head = dbdomlist();
  if (head == nullptr) return;
  for (dbdom* dom = head->next; dom != head; dom = dom->next) {
    if (!otherDomain(dom)) continue;
    const auto found = s.early.find(dom->name);
    if (found == s.early.end()) continue;
    // A time further ahead than its wait (the clock was set back) is due.
    const EarlyContact& early = found->second;
    if (now < early.at && std::int64_t{early.at} - now <= early.wait) continue;
    // Its next contacts count from this one, not from the try that found it
    // silent.
    s.contacted[dom->name] = now;
    contactDomain(dom);
  }
}

// The domains whose remotedbupdateinterval has passed since their last
// contact, but those waiting for an early one.
void contactDueDomains(std::int32_t now) {
  PeriodicState& s = state();
  dbdom* head = dbdomlist();
  if (head == nullptr) return;
  for (dbdom* dom = head->next; dom != head; dom = dom->next) {
    if (!otherDomain(dom) || waitsForEarlyContact(dom)) continue;
    const auto last = s.contacted.find(dom->name);
    if (last != s.contacted.end() && !passed(now, last->second, remotedbupdateinterval())) continue;
    s.contacted[dom->name] = now;
    contactDomain(dom);
  }
}

}  // namespace

void contactRemoteServers() {
  dbdom* head = dbdomlist();
  if (head == nullptr) return;
  for (dbdom* dom = head->next; dom != head; dom = dom->next) {
    if (otherDomain(dom)) contactDomain(dom);
  }
}

void contactDomainSoon(const std::string& name, bool refused) {
  dbdom* dom = finddbdom(name);
  if (dom == nullptr || !otherDomain(dom)) return;
  const bool stale = refused || !usersKnown(dom) || dom->refreshed == TIME_UNSET ||
                     passed(now32(), dom->refreshed, kDeliveryRefresh);
  if (!stale) return;
  EarlyContact& early = state().early[name];
  early.at = 0;
}

void refreshDomainUsers(dbdom* dom, int force) {
  if (dom == nullptr) return;
  // A list that came with a reply of this contact is taken as it is.
  int changed = dom->usersChanged ? 1 : 0;
  if (!changed) ReadUsersFile(dom, &changed);
  if (changed || force) {
    if (EffectUserChanges(maindbdom(), dom) == 0) {
      WriteRemoteUsers(dom, nullptr);
      // Groups may name this domain's users.
      resetPeriodicTimes(1);
    }
  }
  dom->refreshed = now32();
}

int connectServer(dbdom* dom) {
  if (dom == nullptr) return -1;
  return RemConnect(dom);
}

void resetPeriodicTimes(int flag) {
  PeriodicState& s = state();
  s.lastGroupRefresh = 0;
  if (flag != 0) return;
  s.lastUserCheck = 0;
  s.lastPropagation = 0;
  s.lastRemoteContact = 0;
  s.contacted.clear();
  dbdom* head = dbdomlist();
  if (head == nullptr) return;
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (!isserverdb(d)) d->refreshed = 0;
  }
}

void resetPeriodicWorkForTesting() {
  state() = PeriodicState();
  pendingDelay.store(-1);
}

}  // namespace tallro::server
