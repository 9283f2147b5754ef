#include "store/standalone_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "directory/item_rights.h"
#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/users_file.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_files.h"
#include "store/date_texts.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/lock_files.h"
#include "store/name_tables.h"
#include "store/popup_note_files.h"
#include "store/remote_calls.h"
#include "store/todo_propagation.h"
#include "store/todo_states.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"

namespace tallro {

namespace {

// A fetch the server asks to repeat is repeated this often; a fetch that
// fails, or is still to be repeated after that, is a failure.
constexpr int kFetchTries = 5;
// Catalogue set of the overbooking report.
constexpr int kReportSet = 12;
// The database name a copy made in a standalone copy carries.
constexpr const char* kLocalDatabaseName = "__LOCAL__";

// usrname is rewritten by the first change of the process only.
bool firstChangeMarker = true;

std::string localusrPath(std::string_view root) { return std::string(root) + "/locks/localusr"; }

// The copy's root as its paths are written ("db/database" for a fresh record).
std::string rootOf(const dbdom* d) {
  return d->root.empty() ? DbPaths::get().localDatabase : d->root;
}

bool exists(const std::string& path) {
  struct stat st;
  return sys().lstat(path.c_str(), &st) == 0;
}

UserSet userSetOf(std::int32_t user) {
  UserSet users;
  if (user >= 0) setbit(&users, user);
  return users;
}

// 00:00 of today's date moved by `months`.
TimeValue dayStartMonthsAway(int months) {
  int year = 0, month = 0, day = 0;
  TodayDate(&year, &month, &day);
  month += months;
  NormalizeDate(&year, &month, &day);
  TimeValue value;
  MakeTimeValue(&value, year, month, day, 0, 0, 0);
  return value;
}

// The items of the current database, the fetch repeated while the server asks
// for it again (a bounded number of times).
FetchedItems fetchRepeated(const UserSet* users, const TimeRange& span, int kind) {
  FetchedItems fetched{FetchStatus::kRetry, nullptr};
  for (int attempt = 0; attempt < kFetchTries && fetched.status == FetchStatus::kRetry; ++attempt)
    fetched = GetEventsWith(users, span, kind);
  if (fetched.status == FetchStatus::kRetry) fetched.status = FetchStatus::kFailed;
  return fetched;
}

void removeMarker(const std::string& path, const char* caller) {
  if (!exists(path)) return;
  if (RUnlink(path) != 0) logmsg("%s: couldn't RUnlink %s\n", caller, path.c_str());
}

// Removes the tree `dir`: its files (a link itself, never its target) and
// directories, walked without following a link; names starting with "."
// skipped. With keepTop, `dir` itself stays.
void removeTree(const std::string& dir, bool keepTop) {
  int fd = sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    // A link (or file) in a directory's place goes itself, never its target.
    if (!keepTop && (errno == ELOOP || errno == ENOTDIR)) delFile(dir);
    return;
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    sys().close(fd);
    return;
  }
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  while (struct dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    std::string path = dir + "/" + entry->d_name;
    if (sys().lstat(path.c_str(), &st) != 0) continue;
    (S_ISDIR(st.st_mode) ? dirs : files).push_back(std::move(path));
  }
  ::closedir(stream);
  for (const std::string& file : files) delFile(file);
  for (const std::string& sub : dirs) removeTree(sub, false);
  if (!keepTop) ::rmdir(dir.c_str());
}

// While a refresh stores the fresh items and notes, the copy's old ones are
// kept aside under these names, to be put back when it fails.
constexpr const char* kRefreshedDirs[] = {"/events", "/popupnotes"};
constexpr const char* kAsideSuffix = ".aside";

// Moves the copy's items and notes aside and makes their directories afresh
// (copy current). false (logged, the copy as it was) when that failed.
bool setOldItemsAside(dbdom* local) {
  for (std::size_t i = 0; i < std::size(kRefreshedDirs); ++i) {
    const std::string dir = dbpath(rootOf(local) + kRefreshedDirs[i]);
    const std::string aside = dir + kAsideSuffix;
    removeTree(aside, false);  // left by a refresh that was cut short
    bool failed = sys().rename(dir.c_str(), aside.c_str()) != 0 && errno != ENOENT;
    if (!failed && RMkdir(dir, 0700) != 0) {
      failed = true;
      sys().rename(aside.c_str(), dir.c_str());
    }
    if (failed) {
      logmsg("UpdateLocalInfo: could not set %s aside\n", dir.c_str());
      for (std::size_t j = 0; j < i; ++j) {
        const std::string back = dbpath(rootOf(local) + kRefreshedDirs[j]);
        removeTree(back, false);
        sys().rename((back + kAsideSuffix).c_str(), back.c_str());
      }
      return false;
    }
  }
  // The cached week files are gone from disk: read them afresh.
  freeCache(local);
  return true;
}

// Ends a refresh (copy current): the old items and notes are removed, or
// when it failed put back in place of the fresh ones.
void endRefresh(dbdom* local, bool failed) {
  freeCache(local);
  for (const char* name : kRefreshedDirs) {
    const std::string dir = dbpath(rootOf(local) + name);
    const std::string aside = dir + kAsideSuffix;
    if (!failed) {
      removeTree(aside, false);
      continue;
    }
    struct stat st;
    if (sys().lstat(aside.c_str(), &st) != 0) continue;
    removeTree(dir, false);
    if (sys().rename(aside.c_str(), dir.c_str()) != 0)
      logmsg("UpdateLocalInfo: could not put %s back\n", dir.c_str());
  }
}

// An empty file of mode 0644 made when missing, never through a link.
int makeEmptyStamp(const std::string& path) {
  if (exists(path)) return 0;
  int fd = sys().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  sys().close(fd);
  return RChmod(path, 0644) == 0 ? 0 : -1;
}

// Settings files of the remote database copied into the copy.
void copySettingsFiles(dbdom* remote, dbdom* local) {
  CurrentDomainScope scope(local);
  std::string users;
  {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    int written = stream != nullptr ? WriteRemoteUsers(local, stream) : -1;
    if (stream != nullptr) std::fclose(stream);
    if (written == 0 && buffer != nullptr) users.assign(buffer, size);
    std::free(buffer);
    if (written != 0 || putDbFileText(DbPaths::get().users, users, 1) != 0)
      logmsg("UpdateLocalInfo: could not write the users file\n");
  }
  for (const char* name : {"/alarm.def", "/refclassdef", "/holidays", "/tztab", "/attributes"}) {
    RemoteAnswer<std::string> text = RemReadArray(remote, rootOf(remote) + name);
    if (!text.answered()) continue;
    if (putDbFileText(rootOf(local) + name, text.value, 1) != 0)
      logmsg("UpdateLocalInfo: could not write %s\n", name);
  }
  removeMarker(dbpath(DbPaths::get().datPerm), "UpdateLocalInfo");
  local->dats.clear();
  for (const auto& dat : remote->dats) local->dats.push_back(evdup(dat.get()));
  if (!local->dats.empty() && SaveDatPerms(local) != 0)
    logmsg("UpdateLocalInfo: could not write the permissions\n");
}

// The fetched items that go into the copy.
void selectForLocalCopy(const ItemList& fetched, ItemList* selected) {
  const std::int32_t user = GetEffectiveUser();
  const std::int32_t login = GetLoginUser();
  int year = 0, month = 0, day = 0;
  TodayDate(&year, &month, &day);
  TimeValue windowStart;
  MakeTimeValue(&windowStart, year, month, day - 28, 0, 0, 0);
  TimeValue windowEnd;
  MakeTimeValue(&windowEnd, year, month, day, 23, 59, 59);
  for (const Event* e = fetched.first(); e != nullptr; e = fetched.next(e)) {
    if (e->type == ITEM_TODO && isTodoComplete(e, user, nullptr, e)) continue;
    std::unique_ptr<Event> copy = evdup(e);
    if (copy->type == ITEM_TODO && copy->start.seconds != TIME_UNSET &&
        copy->end.seconds != TIME_UNSET && copy->start.seconds <= windowEnd.seconds &&
        copy->end.seconds >= windowStart.seconds &&
        (copy->start.seconds < windowStart.seconds || copy->end.seconds > windowEnd.seconds)) {
      int hour = 0, minute = 0, second = 0;
      TimeToClock(copy->start.seconds, &hour, &minute, &second);
      MakeTimeValue(&copy->start, year, month, day - 28, hour, minute, second);
    }
    if (copy->owner < 0) {
      copy->owner = login;
      copy->database.clear();
      copy->nextCopy.reset();
    }
    selected->append(std::move(copy));
  }
}

// The notes of the items copied into the copy; false when a note could not be
// read from the server or not be written.
bool copyPopupNotes(dbdom* remote, dbdom* local, const ItemList& items) {
  bool copied = true;
  for (const Event* e = items.first(); e != nullptr; e = items.next(e)) {
    for (const PopupEntry& entry : e->popups) {
      if (entry.name.empty()) continue;
      std::string title, text;
      auto header = evnew();
      std::int64_t length = 0;
      {
        CurrentDomainScope scope(remote);
        int result = getPopupNote(entry.name, &title, header.get(), &text, &length, 0);
        if (result == -ENOENT) copied = false;  // the server was not reached
        if (result != 0) continue;
      }
      CurrentDomainScope scope(local);
      std::string name = entry.name;
      fixPopupNotePath(name);
      std::string path = dbpath(name);
      std::string::size_type slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0 &&
          makeFolders(path.substr(0, slash), 0700) != 0) {
        logmsg("UpdateLocalInfo: could not make the directory of %s\n", path.c_str());
        copied = false;
        continue;
      }
      if (putPopupNote(name, title.c_str(), header.get(), text.c_str(), 1) != 0) {
        logmsg("UpdateLocalInfo: could not copy note %s\n", name.c_str());
        copied = false;
      }
    }
  }
  return copied;
}

// --- merging -------------------------------------------------------------

struct MergeWork {
  UserSet noConflict;  // users who refuse overlapping meetings
  ItemList added;
  ItemList removed;
  std::vector<std::pair<std::unique_ptr<Event>, std::unique_ptr<Event>>> replaced;  // new, old
  std::vector<std::pair<const Event*, PopupEntry*>> notes;  // notes of the copy to merge
  ItemList modified;                                        // invitees dropped to avoid overbooking
  ItemList notMerged;                                       // left out to avoid overbooking
};

// A invites users who refuse overlapping meetings that B does not invite.
bool needsOverbookingCheck(const MergeWork& work, const Event* a, const Event* b) {
  UserSet invited;
  copybits(&invited, &a->invitees);
  andbits(&invited, &work.noConflict);
  if (b != nullptr) andnotbits(&invited, &b->invitees);
  return countbits(&invited) > 0;
}

// Drops from meeting A its invitees who refuse overlapping meetings and are
// busy at its time in the current database. false when the fetch failed.
bool dropBusyUsers(const MergeWork& work, Event* a) {
  if (a->type != ITEM_EVENT) return true;
  UserSet candidates;
  copybits(&candidates, &a->invitees);
  andbits(&candidates, &work.noConflict);
  if (countbits(&candidates) == 0 || a->start.seconds == TIME_UNSET || a->end.seconds == TIME_UNSET)
    return true;
  FetchedItems fetched = fetchRepeated(&candidates, TimeRange{a->start, a->end}, ITEM_EVENT);
  if (!fetched.fetched()) return false;
  UserSet busy;
  for (const Event* o = fetched.items->first(); o != nullptr; o = fetched.items->next(o)) {
    if (o->id == a->id && o->type == a->type && o->owner == a->owner) continue;
    UserSet users;
    copybits(&users, &o->invitees);
    andbits(&users, &candidates);
    UserSet away;  // declined or uninterested without having accepted
    copybits(&away, &o->declined);
    orbits(&away, &o->uninterested);
    andnotbits(&away, &o->accepted);
    andnotbits(&users, &away);
    orbits(&busy, &users);
  }
  if (countbits(&busy) > 0) {
    a->workMark = 1;
    andnotbits(&a->invitees, &busy);
  }
  return true;
}

bool isValidMergedMeeting(const Event* a) {
  if (!evcomplete(a) || countbits(&a->changers) == 0) return false;
  if (!testbit(&a->invitees, a->owner)) return false;
  int owners = 0;
  for (const Event* r = a; r != nullptr; r = r->nextCopy.get())
    if (r->owner >= 0) ++owners;
  return owners == 1;
}

// The first fetched item with A's id and type whose owner is A's or none.
const Event* findRemoteVersion(const ItemList& fetched, const Event* a) {
  for (const Event* b = fetched.first(); b != nullptr; b = fetched.next(b))
    if (b->id == a->id && b->type == a->type && (b->owner == a->owner || b->owner < 0)) return b;
  return nullptr;
}

// A's replacement of B as stored: a to-do keeps B's start; B's chain of
// copies, database name and owner carry over.
std::unique_ptr<Event> replacementOf(const Event* a, const Event* b) {
  std::unique_ptr<Event> next = evdup(a);
  if (next->type == ITEM_TODO) next->start = b->start;
  if (b->nextCopy != nullptr) {
    next->nextCopy = evdup(b->nextCopy.get());
    next->database = b->database;
    next->owner = b->owner;
  }
  return next;
}

void reportLines(std::string* report, const ItemList& list, int message, const char* heading) {
  if (list.empty()) return;
  *report += catgets(processCatalogue(), kReportSet, message, heading);
  *report += "\n";
  for (const Event* e = list.first(); e != nullptr; e = list.next(e)) {
    int year = 0, month = 0, day = 0;
    TimeToDate(&e->start.seconds, &year, &month, &day);
    std::optional<std::string> clock = TimeRangeText(e, nullptr, 1, 1);
    *report += "\t" + e->title + ": " + formatLongDate(year, month, day) + " - " +
               clock.value_or("") + "\n";
  }
}

// The notes of `item` whose stamp is 0 are to be merged: their stamp becomes unset.
void takeNotes(MergeWork* work, Event* item) {
  for (PopupEntry& note : item->popups) {
    if (note.stamp != 0) continue;
    note.stamp = TIME_UNSET;
    work->notes.emplace_back(item, &note);
  }
}

// Plans the merge of one changed item into `work`; false when a fetch failed.
// Nothing is written here: the remote database changes only once every fetch
// of the merge has answered.
bool planItem(MergeWork* work, const ItemList& remoteItems, Event* changed) {
  const Event* b = findRemoteVersion(remoteItems, changed);
  // The notes of an item the acting user may not change are not merged either.
  const bool mayChangeRemote = b == nullptr || mayModifyEvent(const_cast<Event*>(b));
  if (changed->xdbState != 0) {
    if (!mayChangeRemote) return true;
    takeNotes(work, changed);
    if (b != nullptr) work->removed.append(evdup(b));
    return true;
  }
  if (b != nullptr && b->modified == changed->modified) {  // unchanged
    if (mayChangeRemote) takeNotes(work, changed);
    return true;
  }
  std::unique_ptr<Event> a = evdup(changed);
  a->workMark = 0;
  if (b != nullptr ? !mayModifyEvent(const_cast<Event*>(b)) : !mayModifyEvent(a.get())) {
    logmsg("MergeLocalInfo: no right to change %s\n", a->title.c_str());
    return true;
  }
  if (needsOverbookingCheck(*work, a.get(), b)) {
    if (!dropBusyUsers(*work, a.get())) return false;
    if (!isValidMergedMeeting(a.get())) {
      takeNotes(work, changed);
      work->notMerged.append(std::move(a));
      return true;
    }
    if (a->workMark) work->modified.append(evdup(a.get()));
  }
  if (b != nullptr) {
    std::unique_ptr<Event> next = replacementOf(a.get(), b);
    takeNotes(work, next.get());
    work->replaced.emplace_back(std::move(next), evdup(b));
  } else {
    takeNotes(work, a.get());
    work->added.append(std::move(a));
  }
  return true;
}

// The note of the copy written into the remote database, under its own name
// there or a new one; the entry then names the remote note. false when the
// note could not be read or written.
bool mergePopupNote(dbdom* remote, dbdom* local, const Event* item, PopupEntry* note) {
  std::string::size_type at = note->name.find("db");
  while (at != std::string::npos &&
         (at + 3 > note->name.size() || note->name.compare(at + 3, 8, "database") != 0))
    at = note->name.find("db", at + 1);
  const std::string tail = at == std::string::npos ? std::string() : note->name.substr(at);
  std::string remoteName;
  {
    CurrentDomainScope scope(remote);
    std::string title, text;
    std::int64_t length = 0;
    auto header = evnew();
    const int found =
        tail.empty() ? -1 : getPopupNote(tail, &title, header.get(), &text, &length, 0);
    if (found == -ENOENT) return false;  // the server was not reached
    if (found == 0) {
      // A note of the server is replaced only by a user who may change it.
      if (!isMeOrInSet(header->owner, &header->changers)) return true;
      remoteName = tail;
    } else {
      std::optional<std::string> fresh = newPopupNoteName(remote, item);
      if (!fresh || fresh->empty()) return false;
      remoteName = *fresh;
    }
  }
  std::string title, text;
  std::int64_t length = 0;
  auto header = evnew();
  {
    CurrentDomainScope scope(local);
    if (getPopupNote(note->name, &title, header.get(), &text, &length, 1) != 0) return false;
  }
  CurrentDomainScope scope(remote);
  if (!isMeOrInSet(header->owner, &header->changers)) return true;
  note->name = (at == std::string::npos ? std::string() : note->name.substr(0, at)) + remoteName;
  if (putPopupNote(remoteName, title.c_str(), header.get(), text.c_str(), 0) != 0) {
    logmsg("MergeLocalInfo: could not merge note %s\n", remoteName.c_str());
    return false;
  }
  return true;
}

// Merges the changed items into the remote database (current). -1 when a
// fetch failed (nothing is changed then) or a write failed.
int mergeLocalChanges(dbdom* remote, dbdom* local, const UserSet& user, ItemList* changes,
                      std::optional<std::string>* report) {
  MergeWork work;
  work.noConflict = GetNoConflictUsers(maindbdom(), GetEffectiveUser());
  if (!changes->empty()) {
    std::int32_t from = TIME_UNSET, to = TIME_UNSET;
    for (const Event* e = changes->first(); e != nullptr; e = changes->next(e)) {
      if (e->start.seconds == TIME_UNSET || e->end.seconds == TIME_UNSET) continue;
      if (from == TIME_UNSET || e->end.seconds - 1 < from) from = e->end.seconds - 1;
      if (to == TIME_UNSET || e->start.seconds + 1 > to) to = e->start.seconds + 1;
    }
    if (from == TIME_UNSET) from = to = static_cast<std::int32_t>(clockNow());
    if (to < from) std::swap(from, to);
    int year = 0, month = 0, day = 0;
    TimeRange span;
    TimeToDate(&from, &year, &month, &day);
    MakeTimeValue(&span.start, year, month - 1, day, 0, 0, 0);
    TimeToDate(&to, &year, &month, &day);
    MakeTimeValue(&span.end, year, month + 3, day, 0, 0, 0);
    FetchedItems remoteItems = fetchRepeated(&user, span, ITEM_ANY);
    if (!remoteItems.fetched()) {
      logmsg("MergeLocalInfo: cannot fetch the items of %s\n", remote->host.c_str());
      return -1;
    }
    for (Event* e = changes->first(); e != nullptr; e = changes->next(e)) {
      if (!planItem(&work, *remoteItems.items, e)) {
        logmsg("MergeLocalInfo: cannot fetch the meetings of %s\n", remote->host.c_str());
        return -1;
      }
    }
  }

  std::string text;
  reportLines(&text, work.modified, 20, "Events modified to prevent overbooking:");
  reportLines(&text, work.notMerged, 21, "Events NOT merged to prevent overbooking:");
  if (report != nullptr) *report = text.empty() ? std::nullopt : std::optional<std::string>(text);

  // Every write is tried; one that failed makes the merge a failure, so that
  // the copy and its changes are kept for the next merge.
  bool failed = false;
  for (auto& [item, note] : work.notes)
    if (!mergePopupNote(remote, local, item, note)) failed = true;
  const std::int32_t actor = GetEffectiveUser();
  for (auto& [next, old] : work.replaced) {
    if (modifyItem(remote, next.get(), old.get(), actor) != 0) {
      logmsg("MergeLocalInfo: could not replace %s\n", old->title.c_str());
      failed = true;
    }
  }
  if (!work.added.empty() || !work.removed.empty()) {
    if (applyChanges(remote, &work.added, &work.removed, actor) != 0) {
      logmsg("MergeLocalInfo: could not store the changes\n");
      failed = true;
    }
  }
  return failed ? -1 : 0;
}

}  // namespace

int UpdateLocalInfo(dbdom* remote, dbdom* local) {
  if (remote == nullptr || local == nullptr || !isRemoteDom(remote)) return 0;
  const UserSet user = userSetOf(GetLoginUser());
  FetchedItems fetched;
  {
    CurrentDomainScope scope(remote);
    fetched =
        fetchRepeated(&user, TimeRange{dayStartMonthsAway(-1), dayStartMonthsAway(3)}, ITEM_ANY);
  }
  if (!fetched.fetched()) {
    logmsg("UpdateLocalInfo: cannot fetch the items of %s\n", remote->host.c_str());
    return -1;
  }

  copydbdomusers(remote, local);
  copySettingsFiles(remote, local);
  {
    CurrentDomainScope scope(local);
    if (!setOldItemsAside(local)) return -1;
  }
  ItemList selected;
  selectForLocalCopy(*fetched.items, &selected);
  bool failed = false;
  {
    CurrentDomainScope scope(local);
    local->mergeState = 1;
    failed = addItems(local, &selected) != 0 || flushdb(local, 1) != 0;
    local->mergeState = 0;
    if (failed) logmsg("UpdateLocalInfo: could not store the items\n");
  }
  if (!failed && !copyPopupNotes(remote, local, selected)) failed = true;
  {
    CurrentDomainScope scope(local);
    endRefresh(local, failed);
  }
  if (failed) return -1;
  {
    CurrentDomainScope scope(local);
    removeMarker(dbpath(usrnamePath(rootOf(local))), "UpdateLocalInfo");
    removeMarker(dbpath(lockPath(rootOf(local))), "UpdateLocalInfo");
  }
  writeLocalUserMarker(local);
  return 0;
}

int MergeLocalInfo(dbdom* remote, dbdom* local, std::optional<std::string>* report) {
  if (report != nullptr) report->reset();
  if (remote == nullptr || local == nullptr || !isRemoteDom(remote)) return 0;
  copydbdomusers(remote, local);
  const UserSet user = userSetOf(GetLoginUser());
  ItemList changes;
  {
    CurrentDomainScope scope(local);
    local->mergeState = 1;
    Propagate(local);
    FetchedItems fetched =
        fetchRepeated(&user, TimeRange{dayStartMonthsAway(-12), dayStartMonthsAway(36)}, ITEM_ANY);
    local->mergeState = 0;
    if (!fetched.fetched()) {
      logmsg("MergeLocalInfo: cannot read the items of the copy\n");
      return -1;
    }
    for (const Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e)) {
      if (!e->changedElsewhere && e->xdbState == 0) continue;
      std::unique_ptr<Event> copy = evdup(e);
      copy->changedElsewhere = 0;
      if (copy->database == kLocalDatabaseName) copy->database.clear();
      changes.append(std::move(copy));
    }
  }
  {
    CurrentDomainScope scope(remote);
    if (mergeLocalChanges(remote, local, user, &changes, report) != 0) return -1;
  }
  {
    CurrentDomainScope scope(local);
    removeMarker(dbpath(usrnamePath(rootOf(local))), "MergeLocalInfo");
  }
  forgetdbdomslots(local);
  freedbdom(local);
  relinkdbdom(newlocaldbdom());
  return 0;
}

int CreateRemoteFile(dbdom* remote, dbdom* local) {
  CurrentDomainScope scope(local);
  const std::string path = remhostPath(rootOf(local));
  if (putDbFileText(path, remote->host, 1) != 0) {
    logmsg("CreateRemoteFile: could not create %s\n", dbpath(path).c_str());
    return -1;
  }
  return 0;
}

int createstandalonefile(dbdom* d, int which) {
  if (d == nullptr || (d != maindbdom() && which != 1)) return 0;
  CurrentDomainScope scope(d);
  const std::string relative = which == 1 ? localusrPath(rootOf(d)) : usrnamePath(rootOf(d));
  const std::string path = dbpath(relative);
  if (which == 0) {
    if (firstChangeMarker) {
      firstChangeMarker = false;
    } else if (exists(path)) {
      return 0;
    }
  }
  const char* name = usernamebyid(GetLoginUser());
  if (name == nullptr || putDbFileText(relative, name, 1) != 0) {
    logmsg("createstandalonefile: could not create %s\n", path.c_str());
    return -1;
  }
  return 0;
}

void markStandaloneChanged(dbdom* d) { createstandalonefile(d, 0); }

int writeLocalUserMarker(dbdom* local) {
  CurrentDomainScope scope(local);
  return createstandalonefile(local, 1);
}

int isOwnStandaloneCopy(dbdom* remote, dbdom* local) {
  std::optional<std::string> user, host;
  {
    CurrentDomainScope scope(local);
    user = getDbFileText(usrnamePath(rootOf(local)), 1);
    host = getDbFileText(remhostPath(rootOf(local)), 1);
  }
  if (!user || !host) return 0;
  CurrentDomainScope scope(remote);
  const char* login = usernamebyid(GetLoginUser());
  return *host == remote->host && login != nullptr && *user == login ? 1 : 0;
}

std::optional<std::string> readLocalUser(dbdom* local) {
  CurrentDomainScope scope(local);
  return getDbFileText(localusrPath(rootOf(local)), 1);
}

int makeStandaloneTree() {
  std::optional<std::string> home = standaloneHomeDir();
  if (!home) return -1;
  for (const char* dir : {"", "db", "db/database", "db/database/events", "db/database/popupnotes",
                          "db/database/locks"}) {
    int result = RMkdir(*home + dir, 0700);
    if (result != 0) return result;
  }
  return makeEmptyStamp(*home + "db/database/locks/active1");
}

int ensureStandaloneStamp() {
  std::optional<std::string> home = standaloneHomeDir();
  if (!home || !exists(*home + "db/database/locks")) return 0;
  makeEmptyStamp(*home + "db/database/locks/active1");
  return 1;
}

std::optional<std::string> standaloneHomeDir() { return homedbdir(); }

int delFile(const std::string& path) {
  int result = RUnlink(path);
  if (result != 0) logmsg("delFile: could not RUnlink %s\n", path.c_str());
  return result;
}

void resetStandaloneMarkerForTesting() { firstChangeMarker = true; }

}  // namespace tallro
