#include "directory/permission_file.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/unlisted_names.h"
#include "directory/work_hours.h"
#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/thread_layer.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_changes.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

// Modification time of the file as last read or written here; -1 = read it again.
std::int32_t g_rememberedMtime = -1;
// The table is not known to hold every record of the file: the last load
// found the file but could not read it, or a refused save dropped the table.
// Writing it would drop every record it lacks, so no save writes it until a
// load has read the file again.
bool g_tableIncomplete = false;

// The sets of a part, in the order they are written.
struct SetLine {
  char letter;
  UserSet Event::*set;
};
constexpr SetLine kSetLines[] = {{'W', &Event::invitees}, {'R', &Event::readers},
                                 {'C', &Event::changers}, {'Y', &Event::accepted},
                                 {'N', &Event::declined}, {'X', &Event::uninterested}};

// Names a user's own part named and no user here has, by set letter.
using UnlistedGrants = std::map<char, std::vector<std::string>>;

// What the file holds for users the list marks '-' or lacks: the table has
// no row for them, so the writer puts it back as read.
struct UnlistedDats {
  // The chains whose owner no user has: the owner's name and every part's
  // lines as read, the parts apart by an empty line.
  std::vector<std::pair<std::string, std::string>> chains;
  // By the owner's name (of a record in the table).
  std::map<std::string, UnlistedGrants> grants;
};
std::map<const dbdom*, UnlistedDats> g_unlisted;

// Adds a record read from the file to the table; a client never takes the
// site defaults from a local file.
void installRead(dbdom* d, std::unique_ptr<Event> record) {
  if (!record) return;
  if (record->owner == OWNER_ALL && !mainisserverdb()) return;
  AddToDat(d, record.get());
}

// The next load reads the file again, whatever its modification time.
void forgetFileTime() { g_rememberedMtime = -1; }

// 1 when a new file of `size` bytes may replace the old one.
int acceptSize(std::int64_t size) {
  const std::int64_t expected = expectedDatSize();
  if (size < 1 || expected < 1) {
    setExpectedDatSize(size);
    return 1;
  }
  if (size < expected && size * 100 / expected < 80) return 0;
  setExpectedDatSize(size);
  return 1;
}

// The names kept for a set that it does not hold by now (a user back in the
// list whose record was not read again yet).
std::vector<std::string> stillUnlisted(const UnlistedGrants* unlisted, char letter,
                                       const UserSet* set) {
  std::vector<std::string> names;
  if (unlisted == nullptr) return names;
  const auto kept = unlisted->find(letter);
  if (kept == unlisted->end()) return names;
  for (const std::string& name : kept->second) {
    const std::int32_t id = useridbyname(name.c_str());
    if (id < 0 || !testbit(set, id)) names.push_back(name);
  }
  return names;
}

// One part of a record chain. As the reader reads each part in the caller's
// domain unless its J line names a known database, so is it written.
void appendPart(std::string* out, const Event* part, std::int32_t owner,
                const UnlistedGrants* unlisted) {
  const TextPrinter print = stringPrinter(out);
  std::optional<CurrentDomainScope> partDomain;
  out->append("\n");
  if (owner >= 0) {
    out->append("#O\t").append(ownerName(owner)).append("\n");
  }
  if (!part->database.empty()) {
    // A database not known here keeps its part: the line is written all the
    // same, so that the part still belongs to it when the file is read again.
    out->append("#J\t").append(lineSafe(part->database)).append("\n");
    if (dbdom* dom = finddbdom(part->database)) partDomain.emplace(dom);
  }
  if (part->start.seconds != TIME_UNSET && part->end.seconds != TIME_UNSET) {
    out->append("#B\t");
    writeTimeValue(nullptr, &part->start, nullptr, print);
    out->append("#F\t");
    writeTimeValue(nullptr, &part->end, nullptr, print);
  }
  for (const SetLine& line : kSetLines) {
    const UserSet* set = &(part->*line.set);
    const std::string prefix = {'#', line.letter, '\t'};
    writeUserSetWith(nullptr, prefix, set, stillUnlisted(unlisted, line.letter, set), print);
  }
}

// What of a received record the file would not give back as it is; null when
// it reads back whole. As the record is written and read, its owner is named
// in the current database and each part's sets in the database its J line
// names when that is known here.
const char* unkeptDatField(const Event* record) {
  if (!keptOwner(record->owner)) return "owner";
  for (const Event* part = record; part != nullptr; part = part->nextCopy.get()) {
    if (!keptOnLine(part->database)) return "database name";
    // The working day is written only with both of its times.
    if ((part->start.seconds == TIME_UNSET) != (part->end.seconds == TIME_UNSET))
      return "working day";
    std::optional<CurrentDomainScope> partDomain;
    if (dbdom* dom = part->database.empty() ? nullptr : finddbdom(part->database))
      partDomain.emplace(dom);
    if (const char* set = unkeptUserSet(part)) return set;
  }
  return nullptr;
}

void appendRecord(std::string* out, const Event* record, std::int32_t owner,
                  const UnlistedGrants* unlisted = nullptr) {
  for (const Event* part = record; part != nullptr; part = part->nextCopy.get())
    appendPart(out, part, part == record ? owner : -1, part == record ? unlisted : nullptr);
}

// The chains kept for owners no user had when the file was read; one whose
// owner is back and has a record in the table by now gives way to it.
void appendUnlistedChains(std::string* out, const dbdom* d, const UnlistedDats& unlisted) {
  for (const auto& [owner, lines] : unlisted.chains) {
    const std::int32_t id = useridbyname(owner.c_str());
    if (id >= 0 && FindDat(d, id) >= 0) continue;
    out->append("\n").append(lines);
  }
}

// What a record's own part named that no user here has; the parts of another
// database read as they do.
void noteUnlistedGrants(const std::string& lines, std::int32_t owner, UnlistedDats* unlisted) {
  UnlistedGrants grants;
  for (const SetLine& line : kSetLines) {
    std::vector<std::string> names = unlistedNames(lines, line.letter);
    if (!names.empty()) grants[line.letter] = std::move(names);
  }
  if (!grants.empty()) unlisted->grants[ownerName(owner)] = std::move(grants);
}

}  // namespace

std::string datPermPath() { return dbpath(DbPaths::get().datPerm); }

void LoadDatPerms(dbdom* d, int* changed, std::int32_t user) {
  if (changed != nullptr) *changed = 0;
  if (d == nullptr) return;
  if (isRemoteDom(d)) {
    RemReadDatPerms(d, user);
    if (UseServerPerms(d)) {
      // No answer is no news: the table received before stays.
      RemoteAnswer<RemoteWorkdays> answer = RemGetUserWorkdays(d);
      if (answer.answered()) setWorkHoursTable(d, std::move(answer.value.table));
    }
    return;
  }
  const std::string path = datPermPath();
  const std::int32_t mtime = fileMtimeNonEmpty(path);
  if (mtime == TIME_UNSET) g_tableIncomplete = false;  // nothing stored to lose
  if (mtime == TIME_UNSET || mtime <= g_rememberedMtime) return;
  errno = 0;
  if (readDats(d, path) != 0) {
    logwarning("LoadDatPerms: %s cannot be read (errno=%d), table kept", path.c_str(), errno);
    // The next load tries again; until one succeeds nothing is written over it.
    forgetFileTime();
    g_tableIncomplete = true;
    return;
  }
  g_rememberedMtime = mtime;
  g_tableIncomplete = false;
  if (changed != nullptr) *changed = 1;
}

int readDats(dbdom* d, const std::string& path) {
  RwLock* lock = d->locks[DAT_LOCK].get();
  sthread_rwlock_wrlock(lock);
  std::FILE* stream = openForReading(path);
  if (stream == nullptr) {
    sthread_rwlock_unlock(lock);
    return -1;
  }
  std::optional<std::string> text = readStreamText(stream);
  const int err = errno;
  Fclose(stream);
  if (!text) {
    // A read that fails part way leaves the table as it was.
    sthread_rwlock_unlock(lock);
    errno = err;
    return -1;
  }
  std::vector<std::unique_ptr<Event>> records;
  UnlistedDats unlisted;
  const bool unknownContext = !d->name.empty() && finddbdom(d->name) == nullptr;
  std::unique_ptr<Event> pending;
  // The chain being read is that of an owner no user here has: kept as read.
  std::string* unlistedChain = nullptr;
  for (RecordText& read : readRecordTexts(std::move(*text))) {
    std::unique_ptr<Event>& record = read.record;
    if (!record) continue;  // a count line
    if (!unknownContext && record->owner == -1 && record->database.empty()) {
      if (std::optional<std::string> owner = recordLineValue(read.lines, 'O')) {
        unlisted.chains.emplace_back(std::move(*owner), std::move(read.lines));
        unlistedChain = &unlisted.chains.back().second;
        continue;
      }
    }
    if (unknownContext && record->database.empty()) record->database = d->name;
    if (record->owner < 0) {
      if (unlistedChain != nullptr && !record->database.empty()) {
        unlistedChain->append("\n").append(read.lines);
        continue;
      }
      // A part of a linked database belongs to the record before it.
      if (pending && !record->database.empty() && record->database != pending->database) {
        record->id = pending->id;
        Event* last = pending.get();
        while (last->nextCopy) last = last->nextCopy.get();
        record->head = pending.get();
        last->nextCopy = std::move(record);
      }
      continue;
    }
    unlistedChain = nullptr;
    if (record->database.empty()) noteUnlistedGrants(read.lines, record->owner, &unlisted);
    if (pending) records.push_back(std::move(pending));
    pending = std::move(record);
  }
  if (pending) records.push_back(std::move(pending));
  FreeDats(d);
  for (std::unique_ptr<Event>& record : records) installRead(d, std::move(record));
  g_unlisted[d] = std::move(unlisted);
  sthread_rwlock_unlock(lock);
  return 0;
}

std::string datFileText(dbdom* d) {
  std::string out;
  if (d == nullptr) return out;
  const auto kept = g_unlisted.find(d);
  const UnlistedDats* unlisted = kept != g_unlisted.end() ? &kept->second : nullptr;
  for (const std::unique_ptr<Event>& record : d->dats) {
    std::int32_t owner = record->owner;
    if (owner < 0) {
      // Derived and computed records are never stored; a standalone copy
      // files its ownerless record under the login user.
      if (!d->standalone) continue;
      owner = GetLoginUser();
    }
    const UnlistedGrants* grants = nullptr;
    if (unlisted != nullptr) {
      const auto found = unlisted->grants.find(ownerName(owner));
      if (found != unlisted->grants.end()) grants = &found->second;
    }
    appendRecord(&out, record.get(), owner, grants);
  }
  if (unlisted != nullptr) appendUnlistedChains(&out, d, *unlisted);
  return out;
}

std::int64_t datRecordLength(const Event* record) {
  if (record == nullptr || record->owner < 0) return 0;
  std::string text;
  appendRecord(&text, record, record->owner);
  return static_cast<std::int64_t>(text.size());
}

int writeDats(dbdom* d, const std::string& path) {
  const std::string text = datFileText(d);
  if (text.empty()) return -1;
  return replaceFileText(path, text, ReplacedMode::kPrivate) == 0 ? 0 : -1;
}

int checkDatFileSize(dbdom* d, const std::string& path) {
  (void)d;
  std::int64_t size = 0;
  if (fileSizeMtime(path, &size) == TIME_UNSET) return 0;
  return acceptSize(size);
}

int putDats(dbdom* d, const std::string& path) {
  if (d == nullptr || d->dats.empty()) {
    forgetFileTime();
    return -1;
  }
  std::int64_t size = 0;
  const bool stored = fileSizeMtime(path, &size) != TIME_UNSET && size >= 1;
  if (stored && g_tableIncomplete) {
    logwarning(
        "putDats: dat.perm not read again since the table was left incomplete, not written over");
    forgetFileTime();
    return -1;
  }
  if (!d->standalone && stored && !isOwnerWritable(path)) {
    logwarning("putDats: dat.perm not writeable");
    forgetFileTime();
    return -1;
  }
  RwLock* lock = d->locks[DAT_LOCK].get();
  sthread_rwlock_wrlock(lock);
  int result = -1;
  const std::string text = datFileText(d);
  if (text.empty()) {
    logmsg("putDats: cannot write out tmp file");
  } else if (!acceptSize(static_cast<std::int64_t>(text.size()))) {
    logmsg("putDats: bad size for dat.perm file");
    FreeDats(d);
    g_tableIncomplete = true;
  } else if (replaceFileText(path, text, ReplacedMode::kPrivate) != 0) {
    logmsg("putDats: cannot write out tmp file");
  } else {
    result = 0;
  }
  RChmod(path, 0600);
  sthread_rwlock_unlock(lock);
  // Whatever the table now holds, the file on disk decides again.
  if (result != 0) forgetFileTime();
  return result;
}

int SaveDatPerms(dbdom* d) {
  if (d == nullptr) return -1;
  if (isRemoteDom(d)) {
    std::unique_ptr<Event> copy;
    {
      CurrentDomainScope scope(d);
      copy = GetUserDatCopy(GetEffectiveUser());
    }
    if (!copy) return 0;
    const int sent = RemWriteDatPerms(d, copy.get());
    return sent == 0 || sent == kChangeUnanswered ? sent : -1;
  }
  if (isserverdb(d)) {
    int changed = 0;
    LoadDatPerms(d, &changed, -1);
    if (changed) {
      // The file changed behind our back and replaced the unsaved table.
      logmsg("SaveDatPerms: dat.perm changed meanwhile, change not stored");
      return -1;
    }
  }
  const std::string path = datPermPath();
  if (putDats(d, path) != 0) return -1;
  g_rememberedMtime = fileMtimeNonEmpty(path);
  return 0;
}

int DatPermWritable(dbdom* d) {
  if (d != nullptr && isRemoteDom(d)) return 1;
  const std::string path = datPermPath();
  std::int64_t size = 0;
  if (fileSizeMtime(path, &size) == TIME_UNSET || size < 1) return 1;
  return isOwnerWritable(path) ? 1 : 0;
}

int StoreReceivedDat(dbdom* d, const Event* record) {
  if (d == nullptr || record == nullptr) return -1;
  if (isRemoteDom(d)) {
    std::unique_ptr<Event> copy = evdup(record);
    return RemWriteDatPerms(d, copy.get()) == 0 ? 0 : -1;
  }
  if (const char* unkept = unkeptDatField(record)) {
    logwarning("permission record: its %s cannot be kept by the permission file, not stored",
               unkept);
    return -1;
  }
  if (!DatPermWritable(d)) return -1;
  int changed = 0;
  LoadDatPerms(d, &changed, -1);
  AddToDat(d, record);
  return SaveDatPerms(d);
}

void ForgetUnlistedDats(const dbdom* d) { g_unlisted.erase(d); }

void ResetDatPermStamp() { forgetFileTime(); }

void resetDatFileStateForTesting() {
  g_rememberedMtime = -1;
  g_tableIncomplete = false;
  setExpectedDatSize(-1);
}

}  // namespace tallro
