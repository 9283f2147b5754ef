/*
 * Keeps the process's database records in one circular, doubly linked list. The head is itself a
 * dbdom but stands for no database, so a walk starts at head->next and ends on coming back to
 * head. newdbdom builds a record and appends it, and the finders walk from the front, so list
 * order decides which of two matches wins. Moves and removals go through unlinkdbdom, which leaves
 * a record linked to itself, and linkAtTail. cleardbdom empties a record, and freedbdom unlinks,
 * empties and deletes it.
 */
#include "store/database_domains.h"

#include "directory/permissions.h"
#include "directory/rolodex.h"
#include "directory/user_info.h"
#include "directory/user_lists.h"
#include "directory/work_hours.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/retrying_calls.h"
#include "store/current_domain.h"
#include "store/domains_file.h"
#include "store/leftover_temporaries.h"
#include "store/name_tables.h"
#include "store/peer_features.h"
#include "store/remote_calls.h"
#include "store/week_commit.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"

namespace tallro {
namespace {

// Null before the first newdbdom and again after freealldbdoms(1), so walks test it before
// following head->next.
dbdom* head = nullptr;

constexpr std::string_view kNoPortSuffix = ":0";

// "cal1:0" becomes "cal1", while "cal1:10" stays whole because it does not end in ":0". A bare
// ":0" is kept too, since the text must be longer than the suffix.
std::string_view withoutZeroPort(std::string_view host) {
  if (host.size() > kNoPortSuffix.size() && host.ends_with(kNoPortSuffix)) {
    host.remove_suffix(kNoPortSuffix.size());
  }
  return host;
}

// The tail is head->prev, which is overwritten last because the lines before still need the old
// tail. The head must exist and d must be in no list: its former neighbours are not updated here.
void linkAtTail(dbdom* d) {
  d->prev = head->prev;
  d->next = head;
  head->prev->next = d;
  head->prev = d;
}

template <class Match>
dbdom* findFirst(Match match) {
  if (head == nullptr) return nullptr;
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (match(d)) return d;
  }
  return nullptr;
}

}  // namespace

void NetBufDeleter::operator()(NetBuf* buffer) const { FreeBuf(buffer); }

void QueryCacheDeleter::operator()(QueryCache* cache) const {
  if (release != nullptr) release(cache);
}

dbdom::dbdom() = default;
dbdom::~dbdom() = default;

void* dbdom::operator new(std::size_t size) {
  void* block = memalloc(nullptr, size);
  if (block == nullptr) OutOfMem("newdbdom");
  return block;
}

void dbdom::operator delete(void* block) { memfree(block); }

dbdom* newdbdom(std::string_view root) {
  if (head == nullptr) {
    // The head gets no buffer, user sets or locks, so code given dbdomlist() must step past it
    // before using a record.
    head = new dbdom;
    installDomainPathMode();
  }
  dbdom* d = new dbdom;
  d->root = std::string(root);
  d->buf.reset(NewBuf());
  d->allUsers = std::make_unique<UserSet>();
  d->groupNames = std::make_unique<UserSet>();
  d->loginUsers = std::make_unique<UserSet>();
  d->resources = std::make_unique<UserSet>();
  d->administrators = std::make_unique<UserSet>();
  for (auto& lock : d->locks) lock = sthread_rwlock_new();
  linkAtTail(d);
  return d;
}

dbdom* dbdomlist() { return head; }

void setdbdomname(dbdom* d, std::string name) { d->name = std::move(name); }
void setdbdomalias(dbdom* d, std::string alias) { d->alias = std::move(alias); }

void setdbdomhost(dbdom* d, std::string_view host) { d->host = std::string(withoutZeroPort(host)); }

std::string swapdbdomhost(dbdom* d, std::string host) {
  std::swap(d->host, host);
  return host;
}

void setquerycachesize(dbdom* d, std::int32_t slots) { d->querySlotCount = slots; }
void setwritedelay(dbdom* d, std::int32_t seconds) { d->writeDelay = seconds; }
void setdbdomretries(dbdom* d, std::uint8_t tries) { d->tries = tries; }
void setdbdomtimeout(dbdom* d, std::uint16_t seconds) { d->timeout = seconds; }
dbdom* setdbdombackoff(dbdom* d, std::int32_t seconds) {
  d->backoff = seconds;
  return d;
}

// The initializers save the old values before the body overwrites them. The record must outlive
// this object, whose destructor writes to it.
RequestBounds::RequestBounds(dbdom* d, std::uint16_t timeout, std::uint8_t tries)
    : d_(d), timeout_(d->timeout), tries_(d->tries) {
  setdbdomtimeout(d, timeout);
  setdbdomretries(d, tries);
}

RequestBounds::~RequestBounds() {
  setdbdomtimeout(d_, timeout_);
  setdbdomretries(d_, tries_);
}
int querycacheon(const dbdom* d) { return d->querySlotCount != 0; }
int iswritebehind(const dbdom* d) { return d->writeDelay != 0; }
int isserverdb(const dbdom* d) { return d->kind == DBDOM_SERVED; }
int iswebagentdb(const dbdom* d) { return d->kind == DBDOM_WEBAGENT; }
int hasusernametab(const dbdom* d) { return d->userNames != nullptr; }

void setserverdb(dbdom* d, std::int32_t stamp) {
  d->kind = DBDOM_SERVED;
  d->sessionStamp = stamp;
  // The process now owns the database's files: a flush cut short is
  // finished, and what a killed writer left beside them goes, before anything
  // else is read or written.
  finishCutFlush(d);
  removeLeftoverTemporaries(d);
}

dbdom* finddbdom(std::string_view name) {
  // Unnamed records hold an empty name, so without this test an empty argument would find the
  // first of them.
  if (name.empty()) return nullptr;
  return findFirst([name](dbdom* d) { return d->name == name; });
}

dbdom* finddbdomhost(std::string_view host) {
  std::string_view wanted = withoutZeroPort(host);
  // setdbdomhost trims the stored host the same way, so "cal1:0" and "cal1" find the same record.
  // Records with an empty host use local files and are passed over.
  return findFirst([wanted](dbdom* d) { return !d->host.empty() && d->host == wanted; });
}

dbdom* finddbdomalias(std::string_view alias) {
  if (dbdom* d = findFirst([alias](dbdom* d) { return !d->alias.empty() && d->alias == alias; })) {
    return d;
  }
  std::optional<std::string> name = domainbyalias(alias);
  return name ? finddbdom(*name) : nullptr;
}

// Positions count from 0 at head->next, so the 0 given for a null name is also the first record's
// position.
int dbdompos(const char* name) {
  if (name == nullptr) return 0;
  if (head == nullptr) return -1;
  int i = 0;
  for (dbdom* d = head->next; d != head; d = d->next, ++i) {
    if (d->name == name) return i;
  }
  return -1;
}

std::optional<std::string> dbdomlabel(int i) {
  if (head == nullptr || i < 0) return std::nullopt;
  // Counts i down along the walk: i = 2 passes two records and labels the third.
  for (dbdom* d = head->next; d != head; d = d->next, --i) {
    if (i == 0) return d->alias.empty() ? d->name : d->alias;
  }
  return std::nullopt;
}

void unlinkdbdom(dbdom* d) {
  d->prev->next = d->next;
  d->next->prev = d->prev;
  // Linking the record to itself makes a second unlink harmless, so freedbdom also works on a
  // record that was already taken out.
  d->next = d;
  d->prev = d;
}

void relinkdbdom(dbdom* d) {
  unlinkdbdom(d);
  linkAtTail(d);
}

dbdom* newlocaldbdom() {
  dbdom* d = newdbdom("db/database");
  d->standalone = 1;
  return d;
}

dbdom* findstandalonedbdom() {
  return findFirst([](dbdom* d) { return d->standalone != 0; });
}

// Works in two passes, because a record put at the tail during the walk would be met again before
// the walk reached head. A, S1, B, S2 with S1 and S2 standalone becomes A, B, S1, S2. A ninth
// standalone record stays where it is.
void movelocaldbdoms() {
  if (head == nullptr) return;
  constexpr int kMaxMoved = 8;
  dbdom* moved[kMaxMoved];
  int count = 0;
  for (dbdom* d = head->next; d != head && count < kMaxMoved;) {
    dbdom* following = d->next;
    if (d->standalone) {
      unlinkdbdom(d);
      moved[count++] = d;
    }
    d = following;
  }
  for (int i = 0; i < count; ++i) linkAtTail(moved[i]);
}

void cleardbdom(dbdom* d) {
  // Slots must not keep naming a record that goes away.
  forgetdbdomslots(d);
  freeCache(d);
  forgetCutFlush(d);
  freerolodbs(d);
  d->buf.reset();
  d->name.clear();
  d->host.clear();
  d->alias.clear();
  d->allUsers.reset();
  d->groupNames.reset();
  d->groups.reset();
  d->groupCount = 0;
  d->systemGroupCount = 0;
  d->loginUsers.reset();
  d->administrators.reset();
  d->resources.reset();
  d->users.reset();
  d->newUsers.reset();
  // No thread may still hold or wait for one of the record's locks here.
  for (auto& lock : d->locks) sthread_rwlock_free(std::move(lock));
  freebits(&d->notifyDelete);
  freebits(&d->notifyMail);
  d->queryCache.reset();
  d->querySlotCount = 0;
  FreeDats(d);
  FreeUserInfoCache(d);
  setWorkHoursTable(d, {});
  freenametabs(d);
}

void freedbdom(dbdom* d) {
  unlinkdbdom(d);
  cleardbdom(d);
  delete d;
}

void freealldbdoms(int flag) {
  if (head == nullptr) return;
  dbdom* d = head->next;
  if (flag == 0 && d != head) d = d->next;
  while (d != head) {
    dbdom* following = d->next;
    // cleardbdom does not close the socket, so it is closed here while the record still exists.
    if (d->socket != -1) RCloseFd(d->socket);
    freedbdom(d);
    d = following;
  }
  // The list is empty by now, so no record still links to the head. The next newdbdom makes a new
  // one.
  if (flag == 1) {
    delete head;
    head = nullptr;
  }
}

void dropdbdombufs(int flag) {
  if (head == nullptr) return;
  dbdom* d = head->next;
  if (flag == 0 && d != head) d = d->next;
  for (; d != head; d = d->next) {
    // Another owner holds the buffer now; forget it without freeing.
    (void)d->buf.release();
  }
}

void markdbdom(dbdom* d) { d->mergeState = 1; }

// First step of a sweep: clear the marks, call markdbdom on each record to keep, then
// dropunmarkeddbdoms.
void unmarkalldbdoms() {
  if (head == nullptr) return;
  for (dbdom* d = head->next; d != head; d = d->next) d->mergeState = 0;
}

void dropunmarkeddbdoms() {
  if (head == nullptr) return;
  for (dbdom* d = head->next; d != head;) {
    // Read before the unlink, which points d->next back at d and would keep the loop on this
    // record forever.
    dbdom* following = d->next;
    if (d->mergeState == 0) unlinkdbdom(d);
    d = following;
  }
}

int checkRemoteDomain(dbdom* d, const char* name, std::int32_t stamp) {
  if (name != nullptr && finddbdom(name) != nullptr && hasProtocol13(d)) {
    return RemCheckRemoteUsers(d, name, stamp) == 1 ? 1 : 0;
  }
  // Reached for a null name, a name without a record here, or a server without protocol 1.3. Only
  // this request replaces a negative stamp; the users request above sends it unchanged.
  return RemCheckRemoteDom(d, name != nullptr ? name : "", stamp < 0 ? 1 : stamp) == 1 ? 1 : 0;
}

int listempty(const dbdom* h) { return h == nullptr || h->next == h; }

}  // namespace tallro
