#include "directory/default_alarms.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "directory/alarms.h"
#include "directory/session_identity.h"
#include "directory/unlisted_names.h"
#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "store/change_marks.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_changes.h"
#include "store/item_record.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

struct CachedAnswer {
  dbdom* domain;  // the database the entry belongs to
  AlarmEntry entry;
};

std::unique_ptr<Event> g_record;  // null until first loaded
// Status-change time of the file the record was read from; 0 = read it next time.
std::int32_t g_rememberedCtime = 0;
std::optional<CachedAnswer> g_cached;

void remember(const AlarmEntry& entry) { g_cached = CachedAnswer{curdbdom(), entry}; }

// The entries of users no user here is (the list marks them '-' or lacks
// them), as read: written back with the record, so that each has his default
// alarm again when his line is back.
std::vector<std::string> g_unlisted;

// Reads the file into a new record and the entries it keeps: 0, or -1
// (nothing changed) when the file is there but cannot be read.
int readRecord(dbdom* d, const std::string& path, std::unique_ptr<Event>* out,
               std::vector<std::string>* unlisted) {
  CurrentDomainScope scope(d);
  std::unique_ptr<Event> record = evnew();
  lockdb(d);
  std::FILE* stream = openForReading(path);
  if (stream == nullptr) {
    const int err = errno;
    unlockdb(d);
    if (err == ENOENT || err == ENOTDIR) {
      *out = std::move(record);
      unlisted->clear();
      return 0;
    }
    logwarning("readAlarmDefaults: cannot open %s (errno=%d)", path.c_str(), err);
    return -1;
  }
  std::optional<std::string> text = readStreamText(stream);
  Fclose(stream);
  if (!text) {
    unlockdb(d);
    logwarning("readAlarmDefaults: cannot read %s", path.c_str());
    return -1;
  }
  std::vector<std::string> kept;
  for (RecordText& read : readRecordTexts(std::move(*text))) {
    if (!read.record) continue;
    if (read.record->alarms.empty()) {
      if (!unlistedNames(read.lines, 'V').empty()) kept.push_back(std::move(read.lines));
      continue;
    }
    const AlarmEntry& first = read.record->alarms.front();
    if (hasUserAlarmEntry(record.get(), first.user)) continue;
    AddAlarm(record.get(), first.user, first.start, first.freq, first.string);
  }
  unlockdb(d);
  *out = std::move(record);
  *unlisted = std::move(kept);
  return 0;
}

// Brings the held record up to date with the file: 0, or -1 when the file
// changed and could not be read.
int refresh(dbdom* d, const std::string& path) {
  const std::int32_t ctime = fileCtime(path);
  if (g_record != nullptr && ctime == g_rememberedCtime) return 0;
  std::unique_ptr<Event> record;
  std::vector<std::string> unlisted;
  if (readRecord(d, path, &record, &unlisted) != 0) return -1;
  g_record = std::move(record);
  g_unlisted = std::move(unlisted);
  g_rememberedCtime = ctime;
  g_cached.reset();  // it may stem from the old record
  return 0;
}

}  // namespace

std::string alarmDefPath() { return dbpath(DbPaths::get().alarmDef); }

DefaultAlarmAnswer GetDefaultAlarm(dbdom* d, std::int32_t user) {
  if (d == nullptr) d = curdbdom();
  if (d == nullptr) return {};
  if (g_cached && !isserverdb(d) && g_cached->domain == d && g_cached->entry.user == user)
    return {0, g_cached->entry};
  if (isRemoteDom(d)) {
    RemoteAnswer<std::optional<AlarmEntry>> answer = RemGetDefaultAlarm(d, user);
    if (!answer.answered()) return {};
    if (!answer.value) return {0, std::nullopt};
    AlarmEntry entry = std::move(*answer.value);
    if (entry.freq < 1) entry.user = user;
    if (entry.user != user) return {0, std::nullopt};  // not an answer to this question
    g_cached = CachedAnswer{d, entry};
    return {0, std::move(entry)};
  }
  CurrentDomainScope scope(d);
  if (g_record == nullptr && refresh(d, alarmDefPath()) != 0) return {};
  const AlarmEntry* entry = findDefaultAlarmEntry(g_record.get(), user);
  if (entry == nullptr) return {0, std::nullopt};
  return {0, *entry};
}

DefaultAlarmAnswer GetOwnDefaultAlarm(dbdom* d) {
  g_cached.reset();
  return GetDefaultAlarm(d, GetEffectiveUser());
}

const AlarmEntry* findDefaultAlarmEntry(const Event* record, std::int32_t user) {
  const AlarmEntry* entry = record != nullptr ? findUserAlarm(record, user) : nullptr;
  if (entry != nullptr) {
    remember(*entry);
  } else {
    g_cached.reset();
  }
  return entry;
}

std::optional<AlarmEntry> lastDefaultAlarmEntry() {
  if (!g_cached) return std::nullopt;
  return g_cached->entry;
}

const Event* readAlarmDefaults(dbdom* d, const std::string& path) {
  refresh(d, path);
  return g_record.get();
}

void resetAlarmDefaultsStamp() { g_rememberedCtime = 0; }

std::string alarmDefaultsText(const Event* record) {
  std::string text;
  if (record == nullptr) return text;
  for (const AlarmEntry& entry : record->alarms) {
    std::string lines;
    writeAlarmText(nullptr, entry, stringPrinter(&lines));
    if (lines.empty()) continue;  // a user without a name here
    text += '\n';
    text += lines;
  }
  return text;
}

int writeAlarmDefaults(const std::string& path, const Event* record) {
  return replaceFileText(path, alarmDefaultsText(record), ReplacedMode::kPrivate) == 0 ? 0 : -1;
}

int updateAlarmDefaults(const std::string& path, std::int32_t user, std::int32_t start,
                        std::int32_t freq, const std::string& text) {
  dbdom* d = curdbdom();
  // Read whatever the stamp says: the file may have changed within its second.
  g_rememberedCtime = 0;
  if (refresh(d, path) != 0) return -1;  // never write over entries we could not read
  const std::string cut(alarmTextSafe(text));
  SetUserAlarm(g_record.get(), user, start, freq, cut);
  if (const AlarmEntry* entry = findUserAlarm(g_record.get(), user)) remember(*entry);
  std::string kept = alarmDefaultsText(g_record.get());
  for (const std::string& lines : g_unlisted) kept.append("\n").append(lines);
  if (replaceFileText(path, kept, ReplacedMode::kPrivate) != 0) {
    // The file keeps the old contents; so does the record.
    g_rememberedCtime = 0;
    refresh(d, path);
    return -1;
  }
  return 0;
}

int PutDefaultAlarm(std::int32_t user, std::int32_t start, std::int32_t freq,
                    const std::string& text) {
  dbdom* d = curdbdom();
  if (user < 0 || d == nullptr) return -1;
  // A server answers for its own rows.
  if (!isRemoteDom(d) && !writableUserRow(d, user, "PutDefaultAlarm: a default alarm")) return -1;
  const AlarmEntry entry{user, start, freq, text};
  if (!mainisserverdb()) remember(entry);
  if (isRemoteDom(d)) {
    const int sent = RemPutDefaultAlarm(d, entry);
    if (sent == 0) return 0;
    g_cached.reset();  // the server did not take it, or may not have
    return sent == kChangeUnanswered ? sent : -1;
  }
  const std::string path = alarmDefPath();
  const int result = updateAlarmDefaults(path, user, start, freq, text);
  if (result != 0) {
    logwarning("PutDefaultAlarm: cannot write out tmp file");
    g_cached.reset();  // never answer what was not stored
  }
  RChmod(path, 0600);
  return result;
}

void resetDefaultAlarmsForTesting() {
  g_record.reset();
  g_unlisted.clear();
  g_rememberedCtime = 0;
  g_cached.reset();
}

}  // namespace tallro
