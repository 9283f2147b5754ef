#include "directory/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "directory/groups.h"
#include "directory/notification_sets.h"
#include "directory/rolodex.h"
#include "directory/session_identity.h"
#include "directory/user_data_caches.h"
#include "directory/user_info.h"
#include "directory/user_lists.h"
#include "runtime/clock.h"
#include "runtime/comma_fields.h"
#include "runtime/file_routines.h"
#include "runtime/file_stamp.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/thread_layer.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/domains_file.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "store/week_file_writing.h"

namespace tallro {
namespace {

// A flush still running after this many one-second waits is left to finish
// on its own; the cache is then emptied only if the next flush succeeds.
constexpr int kFlushWaitTries = 60;

// Writes every dirty week file of the database now, whatever its delay.
void writeAllNow(dbdom* d) {
  const std::int32_t delay = d->writeDelay;
  setwritedelay(d, 0);
  runWriteBehind(d);
  setwritedelay(d, delay);
}

// Reads of a users file that is being saved, before one is taken or given up.
constexpr int kUsersReadTries = 5;

constexpr std::size_t kUserFields = 4;
constexpr const char* kAliasSuffix = "%alias";
constexpr const char* kNobody = "Nobody";

struct UsersFileState {
  std::optional<std::string> ownEntryName;  // set once per process
  std::optional<std::string> tableOwnName;  // set once per process
  std::optional<std::string> tableLogin;    // Unix login kept for later table builds
  bool firstLogin = true;
  FileStamp usersFileStamp;   // of the served database's users file as last read; unseen: none
  FileStamp refusedStamp;     // of the served database's users file last refused; unseen: none
  // What the served database's new list waits for ("week files", "rolodex
  // lists"); empty when it waits for nothing.
  std::string installWaitsFor;
  // The version of the served database's users file last told as not taken
  // (unseen: no file there); none once a file is taken, or at a hang-up.
  std::optional<FileStamp> toldNotTaken;
  bool notTakenTold = false;  // since a file was last taken
  // A file taken after one was not: its install is told.
  bool installTold = false;
};
UsersFileState state;

// Holds a record's users lock for writing for the life of the scope.
class UsersWriteLock {
 public:
  explicit UsersWriteLock(dbdom* d) : lock_(d->locks[USERS_LOCK].get()) { lockIfAny(lock_, true); }
  ~UsersWriteLock() { unlockIfAny(lock_); }
  UsersWriteLock(const UsersWriteLock&) = delete;
  UsersWriteLock& operator=(const UsersWriteLock&) = delete;

 private:
  RwLock* lock_;
};

bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Names go unquoted into the user sets of stored items, where a ',' or a '`'
// would end the name and a control character would break the record's line.
bool acceptableUserName(std::string_view name) {
  return name.find_first_of(",`") == std::string_view::npos && !hasControlCharacter(name);
}

// A field as the users file writes it: quoted when it holds a ','.
std::string fieldText(const std::string& field) {
  if (field.find(',') == std::string::npos) return field;
  return "\"" + field + "\"";
}

// How the reader takes one line (without its line feed) of a users file.
enum class LineUse {
  kEntry,        // *fields holds the four fields
  kSkipped,      // comment, empty line, no name
  kRefusedName,  // a name the user sets could not hold
};

LineUse readUsersLine(const std::string& line, std::vector<std::string>* fields) {
  if (line.empty() || line[0] == '#') return LineUse::kSkipped;
  *fields = splitCommaFields(line, kUserFields, USERS_FIELD_MAX);
  if (fields->empty()) return LineUse::kSkipped;
  fields->resize(kUserFields);
  const std::string& name = (*fields)[0];
  if (withoutPlus(name).empty()) return LineUse::kSkipped;
  if (!acceptableUserName(name)) return LineUse::kRefusedName;
  return LineUse::kEntry;
}

// The cache line of an entry, or none when the reader would not take it back
// as the same four fields. The format has no escape: a '"' pairs with the next
// '"' of the line, blanks around a field are trimmed and long fields cut, so
// the line is judged by reading it back.
std::optional<std::string> cacheLine(const UserListEntry& entry) {
  const std::vector<std::string> fields = {entry.name, entry.login, entry.mail, entry.fullname};
  std::string line = fieldText(fields[0]) + "," + fieldText(fields[1]) + "," +
                     fieldText(fields[2]) + "," + fieldText(fields[3]) + "\n";
  const std::vector<std::string> lines = splitTextLines(line);
  std::vector<std::string> back;
  if (lines.size() != 1 || readUsersLine(lines[0], &back) != LineUse::kEntry || back != fields)
    return std::nullopt;
  return line;
}

// Makes the part of a line written from `entry` on a comment, so that it reads
// as no user: its first character becomes '#', written over the one there,
// which takes no more room on a full disk. True when nothing of it is left to
// read as a user.
bool commentOut(int fd, off_t entry) {
  struct stat st;
  if (RFstat(fd, &st) != 0) return false;
  if (st.st_size <= entry) return true;
  // An appending descriptor writes at the end whatever the offset.
  const int flags = sys().fcntl(fd, F_GETFL, 0);
  if (flags < 0 || sys().fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
  if (sys().lseek(fd, entry, SEEK_SET) != entry) return false;
  return writeAll(fd, "#") == 0 && sys().fsync(fd) == 0;
}

// Appends a line to the users file. A last line without its line feed gets
// one first, or the new line would become its rest; an append that fails part
// way (a full disk) is cut off again, or the next line would join the part
// written; one that cannot be cut off is made a comment. A file the add makes
// has its folder synced; a sync that fails is told to the program, as
// replaceFileText tells it. 0 or -1.
int appendUsersLine(const std::string& path, std::string line) {
  // A file this add makes is answered only once its name is on the disk.
  struct stat before;
  const bool made = sys().lstat(path.c_str(), &before) != 0 && errno == ENOENT;
  FileDescriptorTake();
  const int fd = sys().open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    FileDescriptorFree();
    return -1;
  }
  struct stat st;
  bool written = RFstat(fd, &st) == 0;
  const off_t start = written ? st.st_size : 0;
  char last = '\n';
  if (written && start > 0 && sys().pread(fd, &last, 1, start - 1) != 1) written = false;
  const off_t entry = last != '\n' ? start + 1 : start;
  if (last != '\n') line.insert(0, "\n");
  if (written && (writeAll(fd, line) != 0 || sys().fsync(fd) != 0)) {
    written = false;
    if (sys().ftruncate(fd, start) != 0 && !commentOut(fd, entry))
      logprintf("users file %s: a partly added line could not be cut off\n", path.c_str());
  }
  if (RCloseFd(fd) != 0) written = false;
  // The line is in the file; a file the add made reaches the disk with its name.
  if (written && made && syncNewName(path) != 0) return -1;
  return written ? 0 : -1;
}

std::string usersFilePath(dbdom* d, bool isMain) {
  if (isMain) return dbpath(DbPaths::get().users);
  std::optional<std::string> cache = RemoteUsersPath(d->name);
  return cache ? *cache : std::string();
}

// Tells why the served database's users file is not taken, with the time:
// once for each version of the file, however often a check reads it again.
void tellNotTaken(const FileStamp& version, const std::string& line) {
  if (state.toldNotTaken && *state.toldNotTaken == version) return;
  state.toldNotTaken = version;
  state.notTakenTold = true;
  const auto now = static_cast<std::time_t>(clockNow());
  logprintf("%s at %s\n", line.c_str(), logstamp(&now).c_str());
  logflush();
}

// A users file that cannot be looked at or opened; its version is `version`.
void tellUnreadUsersFile(const std::string& path, int err, const FileStamp& version, bool running) {
  const std::string stays = running ? ": not taken, the list in use stays" : "";
  if (err == EACCES) {
    tellNotTaken(version,
                 "access to users file (" + path + ") denied" + stays +
                     " (the service account cannot read it: edit the file in place, or give a "
                     "file put in its place the owner and mode of the one it replaced, then "
                     "send a hang-up)");
  } else if (err == ENOENT) {
    tellNotTaken(version, "no users file (" + path + ") to access" + stays);
  } else {
    tellNotTaken(version, "cannot open users file (" + path + "): " + errnotext(err) + stays);
  }
}

// The id of the process's own user in the current record's table.
int ownUserId() {
  if (!state.ownEntryName || *state.ownEntryName == kNobody) return -1;
  return useridbyname(state.ownEntryName->c_str());
}

// Tells that a users change waits for `what` to be written: once for the
// served database until it is installed or waits for something else.
void holdUsersChange(dbdom* main, dbdom* d, const std::string& what) {
  if (d != main || state.installWaitsFor != what)
    logmsg(
        "users change%s%s not installed until the %s are written: "
        "the list in use stays, tried again at the next check",
        d == main ? "" : " of domain ", d == main ? "" : d->name.c_str(), what.c_str());
  if (d == main) state.installWaitsFor = what;
}

// The server's cache holds user sets by id. Before a list moves the ids of a
// record that has one, every dirty week must be on the disk (no commit record
// left standing, no flush still running) and the cache emptied; else the old
// ids of cached items would read as other users under the new rows. A wait
// is told once (see holdUsersChange), and its end by the install.
bool cacheEmptiedForNewIds(dbdom* main, dbdom* d) {
  const bool hadList = UserListCount(d->users.get()) > 0;
  const bool emptied = !main->flushing && flushAndClearCache(main, d == main) == 0 &&
                       !main->cutFlushStands && !main->flushing;
  if (!hadList || emptied) return true;
  holdUsersChange(main, d, "week files");
  return false;
}

}  // namespace

std::unique_ptr<UserList> ParseUsersText(dbdom* d, const std::string& text) {
  auto list = NewUserList();
  const std::string unixLogin = UnixLoginName();
  int lineNumber = 0;
  for (const std::string& line : splitTextLines(text)) {
    ++lineNumber;
    std::vector<std::string> fields;
    const LineUse use = readUsersLine(line, &fields);
    if (use == LineUse::kSkipped) continue;
    if (use == LineUse::kRefusedName) {
      logprintf("users file line %d: user name refused\n", lineNumber);
      continue;
    }
    const std::string& name = fields[0];
    const bool admin = name[0] == '+';
    const std::string& login = fields[1];
    if (!state.ownEntryName && name[0] != '-' && !login.empty() && login == unixLogin) {
      state.ownEntryName = std::string(withoutPlus(name));
    }
    NewUlistEntry(d, list.get(), name.c_str(), login.c_str(), fields[2].c_str(), fields[3].c_str(),
                  admin ? 1 : 0, -1);
  }
  return list;
}

std::optional<std::string> RemoteUsersPath(const std::string& name) {
  // Only a name this site lists itself may become a file name.
  if (name.empty() || !domaintabfromfile()) return std::nullopt;
  for (const DomainRow& row : curdomaintab()->rows) {
    if (row.name == name) return dbpath(DbPaths::get().remoteUsers) + "/" + name;
  }
  return std::nullopt;
}

namespace {

// A start's wait for the line feed of a users file's last line: pauses of
// 20 ms, each twice the one before, some 5 s in all.
constexpr int kLineFeedNaps = 8;
constexpr unsigned kFirstLineFeedNap = 20;  // milliseconds
constexpr int kLineFeedWaitSeconds = 5;

// One read of a record's users file.
struct UsersRead {
  std::string path;
  bool isMain = false;
  bool firstList = false;  // the record has no list yet (a start)
  FileStamp looked;        // the path's stamp before the read
  StampedRead result = StampedRead::kFailed;
  std::string text;
  FileStamp stamp;  // of the text read
};

// A record reached through its server takes the list its server sends.
int readServerList(dbdom* main, dbdom* d, int* changed) {
  d->usersChanged = 0;
  RemGetUsers(d, nullptr);
  if (d->usersChanged) {
    *changed = 1;
    if (!mainisserverdb()) EffectUserChanges(main, d);
  }
  return GetEffectiveUser();
}

// True when the text's last line has no line feed and reads as a user: a
// line cut short by a save under way reads so too ("roo" for room1).
bool endsInUnfinishedEntry(const std::string& text) {
  if (text.empty() || text.back() == '\n') return false;
  const std::size_t end = text.find_last_of('\n');
  const std::vector<std::string> lines =
      splitTextLines(text.substr(end == std::string::npos ? 0 : end + 1));
  std::vector<std::string> fields;
  return !lines.empty() && readUsersLine(lines.back(), &fields) == LineUse::kEntry;
}

// Reads the file. A start (no list yet) cannot tell a last line without its
// line feed from one a save under way has written half: it reads the file
// again for a while, and then leaves that line out (told), so that no item is
// ever stored under a cut name. The line is taken once the file changes.
void readUsersText(UsersRead* r) {
  const SettleUntil until = r->firstList ? SettleUntil::kThere : SettleUntil::kSteady;
  auto readOnce = [&] {
    r->result =
        readSettledFile(r->path, kUsersReadTries, USERS_FILE_MAX, until, &r->text, &r->stamp);
    return r->result == StampedRead::kRead && endsInUnfinishedEntry(r->text);
  };
  if (!readOnce() || !r->firstList) return;
  logmsg(
      "users file %s ends in a line without its line feed (a save under way?): "
      "waiting up to %d s for the rest",
      r->path.c_str(), kLineFeedWaitSeconds);
  unsigned nap = kFirstLineFeedNap;
  for (int i = 0; i < kLineFeedNaps; ++i, nap *= 2) {
    clockNap(nap);
    if (!readOnce()) {
      const int err = errno;
      if (r->result == StampedRead::kRead)
        logmsg("users file %s now ends in its line feed", r->path.c_str());
      errno = err;
      return;
    }
  }
  const std::size_t end = r->text.find_last_of('\n');
  r->text.erase(end == std::string::npos ? 0 : end + 1);
  logmsg(
      "users file %s still ends in a line without its line feed: that line is left out "
      "until the file changes (give the file its final line feed)",
      r->path.c_str());
}

// The name a list knows a user by: without the '-' of a removed user or the
// '+' of an administrator.
std::string_view listedName(std::string_view name) {
  if (name.starts_with('-')) name.remove_prefix(1);
  return withoutPlus(name);
}

// The first name the list in use has (as a user, an administrator or a
// removed user) that `read` lacks; none when `read` has them all.
std::optional<std::string> droppedName(const UserList* inUse, const UserList* read) {
  std::unordered_set<std::string_view> names;
  for (const UserListEntry& entry : read->entries) names.insert(listedName(entry.name));
  for (const UserListEntry& entry : inUse->entries) {
    const std::string_view name = listedName(entry.name);
    if (!name.empty() && !names.contains(name)) return std::string(name);
  }
  return std::nullopt;
}

// Why a list read while the record has one is not taken; none when it may be.
// Ids are rows, and clients and cached items hold them: a list is taken only
// when every name in use keeps its line (names are added, anywhere, or marked
// '-' or '+'). A shorter one, or one whose last line has no line feed, is a
// file saved in place and read half way; one that drops a name is a line
// taken out or a name changed, and would give his id to another user.
std::optional<std::string> whyNotTaken(const UserList* inUse, const UserList* read,
                                       const std::string& text) {
  const std::string notTaken =
      ": not taken while running (a user who leaves keeps his line with "
      "'-'; a new name is a line added)";
  if (read->count() < UserListCount(inUse))
    return "names " + std::to_string(read->count()) + " users, fewer than the " +
           std::to_string(UserListCount(inUse)) + " in use" + notTaken;
  // A file that gives the list in use changes nothing, whole or not: a site
  // whose file never had a final line feed is read again without a word.
  if (text.back() != '\n' && !SameUserList(inUse, read))
    return std::string("ends in a line without its line feed (a save under way)") + notTaken;
  if (std::optional<std::string> name = droppedName(inUse, read))
    return "no longer names " + *name + ", a user in use (a line taken out, or a name changed)" +
           notTaken;
  return std::nullopt;
}

// Takes the list read as the record's newly read list (installed at once
// outside the server), or refuses it. A file refused as it stands is told
// once, and read again once it changes.
void takeOrRefuse(dbdom* main, dbdom* d, const UsersRead& r, int* changed) {
  std::unique_ptr<UserList> list;
  if (r.result == StampedRead::kRead) list = ParseUsersText(d, r.text);
  auto refuse = [&](const std::string& why) {
    if (!r.isMain) {
      logmsg("users file %s %s", r.path.c_str(), why.c_str());
      return;
    }
    state.refusedStamp = r.result == StampedRead::kRead ? r.stamp : fileStamp(r.path);
    if (!state.refusedStamp.seen()) state.refusedStamp = r.looked;
    tellNotTaken(state.refusedStamp, "users file " + r.path + " " + why);
  };
  if (r.result == StampedRead::kNotPlain) {
    refuse("is not a plain file (a pipe, a device or a folder), refused");
    return;
  }
  if (r.result == StampedRead::kTooLarge) {
    refuse("is larger than " + std::to_string(USERS_FILE_MAX) + " bytes, refused");
    return;
  }
  // A read that failed says nothing of a save: told as the fault it is.
  if (r.result == StampedRead::kFailed) {
    const std::string why = "users file " + r.path + " could not be read: " + errnotext(errno);
    if (r.isMain)
      tellNotTaken(r.looked, why + (r.firstList ? "" : ": not taken, the list in use stays"));
    else
      logmsg("%s", why.c_str());
    return;
  }
  if (r.result != StampedRead::kRead) {
    logprintf("Users file in mid-change, will re-read later\n");
    return;
  }
  if (list->count() == 0) {
    logprintf("read no entries in users file\n");
    return;
  }
  if (r.isMain && !r.firstList) {
    if (std::optional<std::string> why = whyNotTaken(d->users.get(), list.get(), r.text)) {
      refuse(*why);
      return;
    }
  }
  if (r.isMain) {
    state.usersFileStamp = r.stamp;
    state.toldNotTaken.reset();
    if (state.notTakenTold) {
      state.notTakenTold = false;
      state.installTold = true;
    }
  }
  d->usersStamp = r.stamp;
  {
    UsersWriteLock lock(d);
    d->newUsers = std::move(list);
  }
  if (!SameUserList(d->users.get(), d->newUsers.get())) {
    *changed = 1;
    if (!mainisserverdb()) EffectUserChanges(main, d);
  } else if (r.isMain && state.installTold) {
    state.installTold = false;
    logmsg("users file %s taken: it gives the list in use", r.path.c_str());
  }
}

// The login user after a read: the process's own entry in the record's table.
int settleLoginUser(bool isMain) {
  if (!state.ownEntryName) {
    state.ownEntryName = kNobody;
    if (isMain) StoreLoginUser(-1, std::nullopt);
  } else if (*state.ownEntryName == kNobody) {
    if (isMain) StoreLoginUser(-1, std::nullopt);
  } else {
    StoreLoginUser(ownUserId(), state.ownEntryName);
  }
  return GetLoginUser();
}

}  // namespace

int ReadUsersFile(dbdom* d, int* changed) {
  *changed = 0;
  dbdom* main = maindbdom();
  if (isRemoteDom(d)) return readServerList(main, d, changed);
  UsersRead r;
  r.isMain = d == main;
  r.path = usersFilePath(d, r.isMain);
  if (r.path.empty()) {
    logprintf("no users cache for domain %s listed in the domains file\n", d->name.c_str());
    return -1;
  }
  if (!r.isMain && d->sessionStamp == -1) d->sessionStamp = 0;

  // A start has no list yet: a file being saved then (gone for a moment,
  // empty, changing, its last line unfinished) is waited for briefly. A file
  // that changes under a read is read again at any time. Another domain's
  // users cache may be missing until its server is reached: never waited for.
  r.firstList = r.isMain && UserListCount(d->users.get()) == 0;
  CurrentDomainScope scope(d);
  r.looked = fileStamp(r.path);
  const int lookErr = errno;
  // The file last taken is not read again, nor one refused as it stands.
  if (r.looked.seen() &&
      (r.looked == d->usersStamp || (r.isMain && r.looked == state.refusedStamp)))
    return GetLoginUser();
  if (!r.looked.seen() && !(r.firstList && lookErr == ENOENT)) {
    if (r.isMain) tellUnreadUsersFile(r.path, lookErr, r.looked, !r.firstList);
    return GetLoginUser();
  }
  readUsersText(&r);
  if (r.result == StampedRead::kNotOpened) {
    const int err = errno;
    if (r.isMain) {
      tellUnreadUsersFile(r.path, err, r.looked, !r.firstList);
      // A file the account may not read is not read again until it changes
      // (its owner or mode too) or a hang-up; a fault of the moment (no
      // descriptor free, an I/O error) is tried again at the next check.
      if (r.looked.seen() && (err == EACCES || err == EPERM)) state.refusedStamp = r.looked;
    }
    return r.firstList && err == ENOENT ? GetLoginUser() : -1;
  }
  takeOrRefuse(main, d, r, changed);
  return settleLoginUser(r.isMain);
}

int RefreshRemoteUsers(dbdom* server, int* changed, const char* name) {
  *changed = 0;
  if (isRemoteDom(server) == 0) return -1;
  dbdom* receiver = name ? finddbdom(name) : server;
  int result = RemGetUsers(server, name);
  if (receiver != nullptr && receiver->usersChanged) {
    *changed = 1;
    if (!mainisserverdb() && name != nullptr) EffectUserChanges(maindbdom(), receiver);
  }
  return result;
}

int EffectUserChanges(dbdom* main, dbdom* d) {
  const bool served = main != nullptr && isserverdb(main);
  std::optional<UsersWriteLock> lock;
  if (served) {
    if (d == main) {
      if (!state.usersFileStamp.seen()) {
        logprintf("Invalid size for users file\n");
        return -1;
      }
      // The list waits for its install while other work runs: a file changed
      // since is read again first.
      if (!(fileStamp(dbpath(DbPaths::get().users)) == state.usersFileStamp)) {
        logprintf("Users file in mid-change, will re-read later\n");
        return -1;
      }
      state.usersFileStamp = FileStamp{};
    }
    if (threadsEnabled()) waitForThreadsIdle(main);
    // The cache holds user sets by id, and ids are about to change: write what
    // is pending, then empty the cache.
    writeAllNow(main);
    for (int tries = 0; main->flushing && tries < kFlushWaitTries; ++tries) {
      RSleep(1);
      logprintf("EffectUserChanges: waiting for write flush completion");
    }
    // Before the lock: the flush reads the users under it.
    if (!cacheEmptiedForNewIds(main, d)) return -1;
    lock.emplace(d);
  }
  // Rolodex lists are keyed by user id too; one that cannot be written first
  // would later land under another user's id, so the change waits for it.
  if (closerolodbs(d) != 0) {
    if (served)
      holdUsersChange(main, d, "rolodex lists");
    else
      logprintf("EffectUserChanges: rolodex not written, users will be read again later\n");
    return -1;
  }
  if (served && d == main && !state.installWaitsFor.empty()) {
    logmsg("users change installed: the %s are written", state.installWaitsFor.c_str());
    state.installWaitsFor.clear();
    state.installTold = false;
  } else if (d == main && state.installTold) {
    logmsg("users change installed: users file %s taken", dbpath(DbPaths::get().users).c_str());
    state.installTold = false;
  }
  if (d->newUsers) d->users = std::move(d->newUsers);
  // Users marked '-' get no row here: a stored item that still names one
  // enters him when it is read (storeduserid), as one whose line is gone.
  if (d->users) BuildUserTables(d, d->users.get(), d == main);
  // Group members are user ids: a served database reads its groups again while
  // the new ids are under the users lock.
  if (served && d == main) ResetUserDataCaches(d);
  if (served && d == main && d->groups != nullptr) LoadUserGroups(d);
  // Userinfo records are keyed by user id too.
  FreeUserInfoCache(d);
  return 0;
}

void ApplyRemovedUsers(dbdom* d, const UserList* list) {
  if (d == nullptr || list == nullptr) return;
  CurrentDomainScope scope(d);
  for (const UserListEntry& entry : list->entries) {
    if (entry.name.empty() || entry.name[0] != '-') continue;
    adduserentry(entry.name.c_str() + 1, entry.login.c_str(), entry.mail.c_str(),
                 entry.fullname.c_str());
  }
}

void BuildUserTables(dbdom* d, const UserList* list, int mainFlag) {
  if (list == nullptr || list->count() == 0) return;
  freenametabs(d);
  for (UserSet* set :
       {d->allUsers.get(), d->loginUsers.get(), d->resources.get(), d->administrators.get()}) {
    if (set) freebits(set);
  }
  CurrentDomainScope scope(d);
  if (mainFlag && !state.tableOwnName && !state.tableLogin) state.tableLogin = UnixLoginName();
  for (const UserListEntry& entry : list->entries) {
    const bool admin = !entry.name.empty() && entry.name[0] == '+';
    const std::string name(withoutPlus(entry.name));
    if (name.empty() || name[0] == '-') continue;
    const std::int32_t id =
        adduserentry(name.c_str(), entry.login.c_str(), entry.mail.c_str(), entry.fullname.c_str());
    if (!entry.fullname.empty()) {
      addaliasentry(entry.fullname.c_str(), entry.login.c_str(), entry.mail.c_str(), name.c_str());
    } else {
      addaliasentry((name + kAliasSuffix).c_str(), entry.login.c_str(), entry.mail.c_str(), "");
    }
    setbit(d->allUsers.get(), id);
    setbit(entry.login.empty() ? d->resources.get() : d->loginUsers.get(), id);
    if (mainFlag && !state.tableOwnName && state.tableLogin && !entry.login.empty() &&
        entry.login == *state.tableLogin) {
      state.tableOwnName = name;
    }
    if (admin) setbit(d->administrators.get(), id);
  }
  if (!mainFlag) return;
  // Ids are rows of d's rebuilt table.
  if (state.firstLogin && state.tableOwnName) {
    state.firstLogin = false;
    SetLoginUser(useridbyname(state.tableOwnName->c_str()));
  }
  if (d == homedbdom()) {
    if (const char* login = GetLoginUserName()) SetLoginUser(useridbyname(login));
    if (const char* proxy = GetProxyUserName()) SetProxyUser(useridbyname(proxy));
  }
}

void CopyUserList(dbdom* from, dbdom* to) {
  const UserList* source = from->users.get();
  if (source == nullptr) return;
  if (!to->users) to->users = NewUserList();
  for (const UserListEntry& entry : source->entries) {
    NewUlistEntry(to, to->users.get(), entry.name.c_str(), entry.login.c_str(), entry.mail.c_str(),
                  entry.fullname.c_str(), 0, -1);
  }
  if (!mainisserverdb()) BuildUserTables(to, source, 0);
  FreeUserInfoCache(to);
}

void copydbdomusers(dbdom* from, dbdom* to) {
  FreeUserInfoCache(to);
  copybits(to->allUsers.get(), from->allUsers.get());
  copybits(to->groupNames.get(), from->groupNames.get());
  copybits(to->loginUsers.get(), from->loginUsers.get());
  copybits(to->resources.get(), from->resources.get());
  copybits(to->administrators.get(), from->administrators.get());
  copybits(&to->notifyDelete, &from->notifyDelete);
  copybits(&to->notifyMail, &from->notifyMail);
  if (to->users) {
    to->users.reset();
    freenametabs(to);
  }
  to->users = NewUserList();
  CopyUserList(from, to);
}

int WriteRemoteUsers(dbdom* d, std::FILE* stream) {
  std::string text;
  if (const UserList* list = d->users.get()) {
    for (const UserListEntry& entry : list->entries) {
      std::optional<std::string> line = cacheLine(entry);
      if (!line) {
        // Left out, it would give every later user the id of the one before.
        logmsg("ERROR:remoteUser entry for %s: user %s cannot be written", d->name.c_str(),
               entry.name.c_str());
        return -1;
      }
      text += *line;
    }
  }
  if (stream != nullptr) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
    return std::fflush(stream) == 0 && !std::ferror(stream) ? 0 : -1;
  }
  std::optional<std::string> path = RemoteUsersPath(d->name);
  if (!path) return -1;
  if (makeFolder(dbpath(DbPaths::get().remoteUsers), 0700) != 0) return -1;
  if (text.empty()) {
    logmsg("ERROR:remoteUser entry for %s is non-existant", d->name.c_str());
    return -1;
  }
  const std::int64_t oldSize = fileSize(*path);
  const std::int64_t newSize = static_cast<std::int64_t>(text.size());
  if (oldSize > 0 && newSize * 100 / oldSize < 20) {
    logmsg("ERROR:remoteUser entry for %s too small: %d:%d", d->name.c_str(),
           static_cast<int>(newSize), static_cast<int>(oldSize));
    return -1;
  }
  if (replaceFileText(*path, text) != 0) {
    logmsg("ERROR:remoteUser entry for %s not written (errno=%d)", d->name.c_str(), errno);
    return -1;
  }
  return 0;
}

// Kept as the system defines it, though nothing calls it yet (see the header).
int AddNewUser(const char* name, const char* login, const char* mail, const char* fullname) {
  dbdom* d = curdbdom();
  if (d == nullptr || name == nullptr) return -1;
  const std::string fields[] = {name, login ? login : "", mail ? mail : "",
                                fullname ? fullname : ""};
  if (isRemoteDom(d)) return RemAddNewUser(d, fields[0], fields[1], fields[2], fields[3]);
  if (useridbyname(name) >= 0) return -1;
  // The line must read back as this one user.
  if (withoutPlus(fields[0]).empty() || !acceptableUserName(fields[0])) return -1;
  for (const std::string& field : fields) {
    if (hasControlCharacter(field) || field.find('"') != std::string::npos) return -1;
  }
  std::string line = fieldText(fields[0]) + "," + fieldText(fields[1]);
  if (!fields[2].empty() || !fields[3].empty()) line += "," + fieldText(fields[2]);
  if (!fields[3].empty()) line += "," + fieldText(fields[3]);
  line += "\n";
  return appendUsersLine(dbpath(DbPaths::get().users), line);
}

void ForgetUsersFileStamps(dbdom* d) {
  d->usersStamp = FileStamp{};
  if (d == maindbdom()) {
    state.refusedStamp = FileStamp{};
    state.toldNotTaken.reset();
  }
}

void ResetUserFileStamps(dbdom* d) {
  ForgetUsersFileStamps(d);
  resetDomainsFileStamp();
  ResetNotifyStamps();
}

void SetupDomainContexts(dbdom* d) {
  if (!(isRemoteDom(d) || isserverdb(d)) || curdomaintab() == nullptr) return;
  // Copied: creating records below must not depend on the table staying put.
  const std::vector<DomainRow> rows = curdomaintab()->rows;
  for (const DomainRow& row : rows) {
    if (row.host.empty()) continue;
    if (row.host == "localhost" || row.host == d->host) {
      if (d->name.empty() && !row.name.empty()) setdbdomname(d, row.name);
      if (d->alias.empty() && !row.alias.empty()) setdbdomalias(d, row.alias);
      continue;
    }
    dbdom* other = finddbdomhost(row.host);
    if (other == nullptr) {
      other = newdbdom("");
      setdbdomhost(other, row.host);
      setdbdomname(other, row.name);
    }
    setdbdomalias(other, row.alias);
    setdbdomretries(other, 1);
    setdbdomtimeout(other, static_cast<std::uint16_t>(getRemoteTimeout()));
    setquerycachesize(other, getQueryCacheSlots());
  }
  movelocaldbdoms();
}

std::optional<std::string> DomainNameByHost(dbdom* d, const char* host) {
  if (d == nullptr || host == nullptr || curdomaintab() == nullptr) return std::nullopt;
  for (const DomainRow& row : curdomaintab()->rows) {
    if (row.host == host) return row.name;
  }
  return std::nullopt;
}

std::optional<std::string> UsersFileOwnEntryName() { return state.ownEntryName; }
std::optional<std::string> UserTablesOwnName() { return state.tableOwnName; }
FileStamp RememberedUsersFileStamp() { return state.usersFileStamp; }
bool UsersInstallWaits() { return !state.installWaitsFor.empty(); }
void ResetUsersFileStateForTesting() { state = UsersFileState{}; }

}  // namespace tallro
