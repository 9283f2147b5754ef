// Database domain records: one `dbdom` per database the process works with (its
// own "db/database", a linked site's database reached through its server, a
// standalone copy, the web agent's view of a server's database), kept in one
// circular list with a head node that lives for the whole process.
//
// The list owns its records: a record made by newdbdom is freed only by
// freedbdom or freealldbdoms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/file_stamp.h"
#include "runtime/logging.h"
#include "runtime/string_index_table.h"
#include "runtime/thread_layer.h"
#include "runtime/time_value.h"
#include "store/user_sets.h"

namespace tallro {

// Records of later modules, held here only through pointers and containers.
struct NetBuf;        // a connection's network buffer
struct dbd;           // a half-year directory of the week-file cache
struct QueryCache;    // the client-side query cache (protocol/query_cache.h)
struct RolodexCache;  // a per-owner rolodex cache
struct GroupTable;    // the group table (directory/groups.h)
struct Event;         // an item record; here a permission and working-hours record
struct WorkHoursEntry;
struct UserInfoRecord;
struct UserList;  // the users of a domain as read from its users file

// Frees a network buffer through the protocol layer.
struct NetBufDeleter {
  void operator()(NetBuf* buffer) const;
};

// Frees a group table with its names, members and nested tables.
struct GroupTableDeleter {
  void operator()(GroupTable* table) const;
};
using GroupTablePtr = std::unique_ptr<GroupTable, GroupTableDeleter>;

// Frees a query cache through the function the protocol layer gave when it
// made the cache, so that the store frees it without knowing its insides.
struct QueryCacheDeleter {
  void (*release)(QueryCache* cache) = nullptr;
  void operator()(QueryCache* cache) const;
};
using QueryCachePtr = std::unique_ptr<QueryCache, QueryCacheDeleter>;

// The eleven readers-writer locks of a record. Taken in the fixed order
// database, users, cache, then the week file's own locks; released in reverse.
enum DbdomLock : int {
  DB_LOCK = 0,         // database contents
  CACHE_LOCK = 1,      // cache structures
  SERVER_LOCK_3 = 2,   // the server's request handling and periodic work only
  USERS_LOCK = 3,      // user state; installing a user list takes it for writing
  SERVER_LOCK_5 = 4,   // the server's request, periodic and remote-domain work only
  SERVER_LOCK_6 = 5,   //   "
  SERVER_LOCK_7 = 6,   //   "
  PROPAGATE_LOCK = 7,  // the propagate byte
  DAT_LOCK = 8,        // the permission records
  GROUP_LOCK = 9,      // the group table
  DIRLIST_LOCK = 10,   // insertion of half-year records into dirs
  DBDOM_LOCK_COUNT = 11,
};

// Kinds of record.
inline constexpr std::uint8_t DBDOM_SERVED = 1;    // the database this very process serves
inline constexpr std::uint8_t DBDOM_WEBAGENT = 2;  // a record of the web agent
inline constexpr std::uint8_t DBDOM_OTHER = 3;

struct dbdom {
  dbdom* next = this;  // links of the global circular list
  dbdom* prev = this;
  dbd* dirsFirst = nullptr;  // half-year directories, ascending index (week-file cache)
  dbd* dirsLast = nullptr;
  std::string root;  // database root directory; empty for a database reached through a server
  std::int32_t changeStamp = TIME_UNSET;       // ctime of <root>/locks/active1 as last seen or set
  std::unique_ptr<NetBuf, NetBufDeleter> buf;  // the server connection's buffer
  std::string name;                            // empty: none
  std::string host;                            // host[:N] of the server; empty: local files
  std::string alias;                           // shown instead of the name when non-empty
  std::int32_t socket = -1;                    // server connection, -1 when closed
  QueryCachePtr queryCache;                    // client-side query cache; null until first use
  std::int32_t querySlotCount = 0;             // slots of the query cache; 0 = cache off
  std::int32_t writeDelay = 0;                 // seconds; 0 = write as soon as changed
  std::int32_t ownChangeStamp = TIME_UNSET;    // change stamp of our last change or flush
  FileStamp usersStamp;                        // of the users file last taken; unseen re-reads
  std::int32_t pendingSince = TIME_UNSET;      // start of the write-behind period
  std::int32_t lastChange = TIME_UNSET;        // latest change not yet written
  std::int32_t backoff = -1;                   // seconds, the server's "backofftime"
  std::int32_t outsideChangeStamp = 0;         // change stamp of another process last noticed
  std::int32_t sessionStamp = -1;              // server session; the served record: server pid
  RolodexCache* roloFirst = nullptr;           // per-owner rolodex caches
  RolodexCache* roloLast = nullptr;
  std::int32_t roloFirstDirty = TIME_UNSET;      // first unsaved rolodex change
  std::int32_t roloLastDirty = TIME_UNSET;       // latest unsaved rolodex change
  std::unique_ptr<StringIndexTable> userNames;   // key user name; login, mail, full name
  std::unique_ptr<StringIndexTable> aliasNames;  // key alias; login, mail, user name
  std::unique_ptr<UserSet> allUsers;
  std::unique_ptr<UserSet> groupNames;  // user-table rows that are group names
  std::unique_ptr<UserSet> loginUsers;  // users with a login
  std::unique_ptr<UserSet> resources;   // users without a login
  std::unique_ptr<UserSet> administrators;
  GroupTablePtr groups;  // group table; null until first loaded
  std::uint16_t groupCount = 0;
  std::uint16_t systemGroupCount = 0;
  std::vector<std::unique_ptr<Event>> dats;  // permission and working-hours records; empty: none
  std::vector<WorkHoursEntry> workHours;     // working hours received from a server; empty: none
  UserInfoRecord* userInfos = nullptr;
  std::uint16_t userInfoCount = 0;
  UserSet notifyDelete;                 // notify.del
  UserSet notifyMail;                   // notify.mail
  std::int32_t refreshed = TIME_UNSET;  // last refresh of the user state
  std::unique_ptr<UserList> users;      // installed list; missing or empty: no user state
  std::unique_ptr<UserList> newUsers;   // read or received, not yet installed
  std::unique_ptr<RwLock> locks[DBDOM_LOCK_COUNT];
  std::uint16_t timeout = 5;    // request time-out, seconds
  std::uint8_t tries = 5;       // request attempts
  std::uint8_t mergeState = 0;  // standalone copy: 1 merging, 2 refreshing; also the keep mark
  std::uint8_t notesReachable = 1;
  std::uint8_t propagate = 1;     // changes here are marked for the other databases
  std::uint8_t usersChanged = 0;  // a received user list differs from the installed one
  std::uint8_t connected = 0;
  std::uint8_t peerMajor = 0;
  std::uint8_t peerMinor = 0;
  std::uint8_t flushing = 0;  // a write-behind flush is in progress
  std::uint8_t connectionAttempted = 0;
  std::uint8_t usersViaHome = 0;  // users read through the home server
  std::uint8_t wasConnected = 0;
  std::uint8_t standalone = 0;  // STANDALONE_MODE
  std::uint8_t forcedFlush = 0;
  std::uint8_t flushFailing = 0;  // the last flush failed: told once, and its end once
  // Lines the failing flushes logged since the last that passed: each once.
  LinesToldOnce flushFailureLines;
  // Lines the failing rolodex writes logged since every list was last
  // written: each once (rolodex.cc).
  LinesToldOnce roloFailureLines;
  // A flush's commit record stands, not finished: the weeks it names wait
  // (week_commit.h; set by the commit, read by any thread that reads a week).
  std::atomic<std::uint8_t> cutFlushStands = 0;
  std::uint8_t reportConnectionError = 1;  // a failure is still to be reported once
  std::uint8_t kind = DBDOM_OTHER;

  dbdom();
  ~dbdom();
  dbdom(const dbdom&) = delete;
  dbdom& operator=(const dbdom&) = delete;

  // Records are allocated through memalloc; a failure is fatal and named "newdbdom".
  static void* operator new(std::size_t size);
  static void operator delete(void* block);
};

// A new record for the database at `root` (empty for one reached through a
// server) with its network buffer, five user-set holders and eleven locks,
// appended at the tail of the list. The first call creates the list head and
// lets path resolution ask the domain context.
dbdom* newdbdom(std::string_view root);
// The list head; nullptr before the first record.
dbdom* dbdomlist();

void setdbdomname(dbdom* d, std::string name);
void setdbdomalias(dbdom* d, std::string alias);
// Stores host[:N] without a trailing ":0". The caller's text is not changed.
void setdbdomhost(dbdom* d, std::string_view host);
// Puts `host` in place and returns the previous host (used to make a remote
// record look local around one call, and to put its host back after).
std::string swapdbdomhost(dbdom* d, std::string host);

void setquerycachesize(dbdom* d, std::int32_t slots);
void setwritedelay(dbdom* d, std::int32_t seconds);
void setdbdomretries(dbdom* d, std::uint8_t tries);
void setdbdomtimeout(dbdom* d, std::uint16_t seconds);
dbdom* setdbdombackoff(dbdom* d, std::int32_t seconds);

// The record's request time-out and tries for the span of a scope; the
// previous ones come back at its end.
class RequestBounds {
 public:
  RequestBounds(dbdom* d, std::uint16_t timeout, std::uint8_t tries);
  ~RequestBounds();
  RequestBounds(const RequestBounds&) = delete;
  RequestBounds& operator=(const RequestBounds&) = delete;

 private:
  dbdom* d_;
  std::uint16_t timeout_;
  std::uint8_t tries_;
};
int querycacheon(const dbdom* d);
int iswritebehind(const dbdom* d);
int isserverdb(const dbdom* d);
int iswebagentdb(const dbdom* d);
int hasusernametab(const dbdom* d);
// Marks the record as the database served by this process; the server passes
// its process id as the stamp. Being where the server takes its database
// over, it also finishes a flush cut short (finishCutFlush) and removes the
// temporaries that killed writers left in the database's directories
// (removeLeftoverTemporaries), each logged.
void setserverdb(dbdom* d, std::int32_t stamp);

// Lookups walk the list from the first record; the first exact match wins.
// nullptr for an empty name.
dbdom* finddbdom(std::string_view name);
// A trailing ":0" of `host` is ignored.
dbdom* finddbdomhost(std::string_view host);
// By the record's alias, else by the name of the domains-table row with that alias.
dbdom* finddbdomalias(std::string_view alias);
// Position of the first record named `name`, -1 when absent; 0 for nullptr.
int dbdompos(const char* name);
// The alias when non-empty, else the name, of the record at position i; none past the end.
std::optional<std::string> dbdomlabel(int i);

void relinkdbdom(dbdom* d);  // moves the record to the tail
void unlinkdbdom(dbdom* d);  // takes it out; it then links to itself

// A record for "db/database" marked as a standalone copy, at the tail.
dbdom* newlocaldbdom();
dbdom* findstandalonedbdom();
// Moves up to 8 standalone records to the tail, keeping their order.
void movelocaldbdoms();

// Frees everything the record holds but its root. The caller must have taken
// the record out of the list or be about to free it.
void cleardbdom(dbdom* d);
// Unlinks and frees the record.
void freedbdom(dbdom* d);
// Unlinks and frees every record, closing open sockets; flag 0 keeps the first
// record, flag 1 also drops the list head.
void freealldbdoms(int flag);
// Forgets (without freeing) every record's network buffer; flag 0 skips the first.
void dropdbdombufs(int flag);

void markdbdom(dbdom* d);
void unmarkalldbdoms();
// Unlinks (without freeing) every record whose mark is 0.
void dropunmarkeddbdoms();

// Asks the server of `d` about the domain `name`: when a record of that name
// exists and the server speaks protocol 1.3 or later, for that domain's users
// (installed as the record's newly read list); otherwise whether `name` is the
// answering server itself, a negative stamp being sent as 1. 1 when the server
// answered 1, else 0 (also for a failed call).
int checkRemoteDomain(dbdom* d, const char* name, std::int32_t stamp);

// 1 when the list head is null or links to itself.
int listempty(const dbdom* head);

}  // namespace tallro
