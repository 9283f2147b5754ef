#include "directory/notification_sets.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "directory/session_identity.h"
#include "directory/unlisted_names.h"
#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/time_value.h"
#include "store/change_marks.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

constexpr std::string_view kSetPrefix = "#R\t";
constexpr std::string_view kMapiPrefix = "MAPI:";

// The two sets differ only in their file, their member of dbdom, their
// preference hook and their client calls.
struct SetKind {
  UserSet dbdom::*held;
  std::string (*path)();
  int (*preference)();
  int (*remoteCheck)(dbdom*);
  int (*remoteSet)(dbdom*, Event*);
};

const SetKind kDeleteSet = {&dbdom::notifyDelete, notifyDeletePath, deleteNoticePref,
                            RemCheckNotifyDelete, RemSetNotifyDelete};
const SetKind kMailSet = {&dbdom::notifyMail, notifyMailPath, mailNoticePref, RemCheckNotifyByMail,
                          RemSetNotifyByMail};

// Modification times of the files at their last local read; below 1 reads again.
struct Stamps {
  std::int32_t del = -1;
  std::int32_t mail = -1;
} g_stamps;

std::int32_t& stampOf(const SetKind& kind) {
  return &kind == &kDeleteSet ? g_stamps.del : g_stamps.mail;
}

// 1 when the first record of the text is an R line without names: the empty
// set as putExtBitInfo writes it.
bool holdsEmptySetRecord(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line[0] == '#') {
      if (line.size() < 2 || line[1] != 'R') return false;
      return line.find_first_not_of(" \t", 2) == std::string_view::npos;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// The members of the file's set that no user here has (the list marks them
// '-' or lacks them): a set written over the file keeps them, so that each
// has his place again when his line is back. 0, or -1 when the file is there
// but cannot be read.
int unlistedMembers(const std::string& path, std::vector<std::string>* names) {
  std::optional<std::string> text = readFileText(path);
  if (!text) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  std::vector<RecordText> records = readRecordTexts(std::move(*text));
  if (!records.empty() && records.front().record)
    *names = unlistedNames(records.front().lines, 'R');
  return 0;
}

std::unique_ptr<Event> recordOf(const UserSet& set) {
  std::unique_ptr<Event> record = evnew();
  record->owner = 0;
  copybits(&record->readers, &set);
  return record;
}

// A row that is nobody (isListedUserRow) whose place in the set the record
// changes; -1 when there is none.
std::int32_t nobodyChanged(const dbdom* d, const UserSet& held, const UserSet& sent) {
  std::int32_t found = -1;
  auto look = [&](const UserSet& from, const UserSet& other) {
    from.forEachMember([&](int m) {
      if (found < 0 && testbit(&other, m) == 0 && !isListedUserRow(d, m)) found = m;
    });
  };
  look(sent, held);
  look(held, sent);
  return found;
}

int takeSet(const SetKind& kind, dbdom* d, const Event* record, int save) {
  if (d == nullptr || record == nullptr) return -1;
  UserSet* held = &(d->*kind.held);
  if (std::abs(countbits(held) - countbits(&record->readers)) >= 2) return -1;
  // Nobody is put into a set or taken out of it; a server answers for its own.
  if (!isRemoteDom(d)) {
    const std::int32_t nobody = nobodyChanged(d, *held, record->readers);
    if (nobody >= 0 && !writableUserRow(d, nobody, "notification set: a membership")) return -1;
  }
  if (save) {
    CurrentDomainScope scope(d);
    if (putExtBitInfo(kind.path(), &record->readers) != 0) return -1;
  }
  copybits(held, &record->readers);
  return 0;
}

int reconcile(const SetKind& kind, dbdom* d, std::int32_t user) {
  if (d == nullptr || d != homedbdom() || user < 0) return 0;
  UserSet* held = &(d->*kind.held);
  const int wanted = kind.preference() != 0;
  if (wanted == testbit(held, user)) return 0;
  if (!isRemoteDom(d)) {
    // Read the file again whatever its time says: another writer may have
    // changed it within the second of our last read, and storing the held
    // set would drop that change. Never store over a file we cannot read.
    CurrentDomainScope scope(d);
    if (readExtBitInfo(kind.path(), held) < 0) {
      logwarning("reconcile: cannot read %s", kind.path().c_str());
      return -1;
    }
    if (wanted == testbit(held, user)) return 0;
  }
  UserSet before;
  copybits(&before, held);
  if (wanted) {
    setbit(held, user);
  } else {
    clearbit(held, user);
  }
  int stored;
  if (!isRemoteDom(d)) {
    CurrentDomainScope scope(d);
    stored = putExtBitInfo(kind.path(), held);
  } else {
    std::unique_ptr<Event> record = recordOf(*held);
    stored = kind.remoteSet(d, record.get()) < 0 ? -1 : 0;
  }
  // What was not stored is not kept: the set stays as the file or server has it.
  if (stored != 0) copybits(held, &before);
  return stored;
}

int check(const SetKind& kind, dbdom* d, int* changed) {
  if (changed != nullptr) *changed = 0;
  if (d == nullptr) return -1;
  if (isRemoteDom(d)) {
    if (kind.remoteCheck(d) < 0) return -1;
    return reconcile(kind, d, GetEffectiveUser());
  }
  CurrentDomainScope scope(d);
  const std::string path = kind.path();
  const std::int32_t mtime = fileMtimeNonEmpty(path);
  std::int32_t& stamp = stampOf(kind);
  // A missing or empty file counts as changed on every check.
  const bool stale = stamp < mtime || mtime == TIME_UNSET || stamp < 1;
  if (!stale) return 0;
  if (changed != nullptr) *changed = 1;
  lockdb(d);
  // A set that could not be read is never reconciled: that would store it
  // over the members the file still holds.
  if (readExtBitInfo(path, &(d->*kind.held)) < 0) {
    unlockdb(d);
    logwarning("check: cannot read %s", path.c_str());
    return -1;
  }
  const int result = isserverdb(d) ? 0 : reconcile(kind, d, GetEffectiveUser());
  stamp = mtime;
  unlockdb(d);
  return result;
}

}  // namespace

std::string notifySetText(const UserSet* set, std::span<const std::string> unlisted) {
  std::string text;
  writeUserSetWith(nullptr, kSetPrefix, set, unlisted, stringPrinter(&text));
  if (text.empty()) text = std::string(kSetPrefix) + "\n";
  return text + "\n";
}

int readExtBitInfo(const std::string& path, UserSet* set) {
  if (set == nullptr) return 0;
  std::optional<std::string> text = readFileText(path);
  if (!text) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  if (text->empty()) return 0;
  std::FILE* stream = ::fmemopen(text->data(), text->size(), "r");
  if (stream == nullptr) return 0;
  std::unique_ptr<Event> record = readEvText(stream, nullptr);
  std::fclose(stream);
  if (record) {
    freebits(set);
    copybits(set, &record->readers);
    return 1;
  }
  if (!holdsEmptySetRecord(*text)) return 0;
  freebits(set);
  return 1;
}

int putExtBitInfo(const std::string& path, const UserSet* set) {
  if (set == nullptr) return -1;
  std::vector<std::string> unlisted;
  if (unlistedMembers(path, &unlisted) != 0) {
    const int err = errno;
    logwarning("putExtBitInfo: cannot read %s, not written over: %s", path.c_str(),
               errnotext(err).c_str());
    return -1;
  }
  if (replaceFileText(path, notifySetText(set, unlisted), ReplacedMode::kPrivate) != 0) {
    const int err = errno;
    logwarning("putExtBitInfo: cannot write %s: %s", path.c_str(), errnotext(err).c_str());
    return -1;
  }
  return 0;
}

std::string notifyDeletePath() { return dbpath(DbPaths::get().notifyDel); }
std::string notifyMailPath() { return dbpath(DbPaths::get().notifyMail); }

UserSet* GetNotifyDeleteSet() {
  dbdom* main = maindbdom();
  return main != nullptr ? &main->notifyDelete : nullptr;
}

int TakeNotifyDeleteSet(dbdom* d, const Event* record, int save) {
  return takeSet(kDeleteSet, d, record, save);
}
int TakeNotifyMailSet(dbdom* d, const Event* record, int save) {
  return takeSet(kMailSet, d, record, save);
}

std::unique_ptr<Event> NotifyDeleteRecord(dbdom* d) { return recordOf(d->notifyDelete); }
std::unique_ptr<Event> NotifyMailRecord(dbdom* d) { return recordOf(d->notifyMail); }

int CheckNotifyDelete(dbdom* d, int* changed) { return check(kDeleteSet, d, changed); }
int CheckNotifyByMail(dbdom* d, int* changed) { return check(kMailSet, d, changed); }

int ReconcileNotifyDeletePref(dbdom* d, std::int32_t user) {
  return reconcile(kDeleteSet, d, user);
}
int ReconcileNotifyMailPref(dbdom* d, std::int32_t user) { return reconcile(kMailSet, d, user); }

int WantsMailNotice(std::int32_t user) {
  dbdom* c = curdbdom();
  if (c == nullptr || user < 0) return 0;
  if (!isserverdb(c) && user == GetEffectiveUser() && c == maindbdom() && notifySelfByMail() == 0)
    return 0;
  if (c->standalone) return 0;
  if (!testbit(&c->notifyMail, user)) return 0;
  return HasMailAddress(user);
}

int HasMailAddress(std::int32_t user) {
  const std::string address = UserMailAddress(user);
  return !address.empty() && !std::string_view(address).starts_with(kMapiPrefix) ? 1 : 0;
}

std::string UserMailAddress(std::int32_t user) {
  const char* mail = usermailbyid(user);
  if (mail != nullptr && *mail != '\0') return mail;
  const char* login = userloginbyid(user);
  return login != nullptr ? login : "";
}

void ResetNotifyStamps() { g_stamps = Stamps{}; }

}  // namespace tallro
