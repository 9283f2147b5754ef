#include "directory/user_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "directory/stored_passwords.h"
#include "directory/user_lists.h"
#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/time_value.h"
#include "store/change_marks.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

constexpr std::uint16_t kGrowStep = 64;
constexpr std::size_t kMaxRecords = UINT16_MAX;  // the count is 16 bits wide
constexpr char kNameKeyMark = ',';               // no user name holds a ','

// What was loaded into a domain's records. Each domain keeps its own time, so a
// domain that has read nothing yet never takes another's load for its own.
struct LoadState {
  std::int32_t mtime = TIME_UNSET;  // of the local file at its last read
};
std::map<const dbdom*, LoadState> g_loaded;
// Lines whose key names no user here (a user the list marks '-' or lacks), as
// read, for the file's next text: he has them again when his line is back.
std::map<const dbdom*, std::vector<std::string>> g_unlisted;
// The time of the half-saved file last told of, per domain: told once a version.
std::map<const dbdom*, std::int32_t> g_halfSavedTold;

std::string userInfoPath() { return DbPaths::get().userInfo; }

void freeRecords(dbdom* d) {
  delete[] d->userInfos;
  d->userInfos = nullptr;
  d->userInfoCount = 0;
  g_unlisted.erase(d);
}

// Appends a record, growing the array in steps; running out of memory is fatal.
int appendRecord(dbdom* d, UserInfoRecord record) {
  if (d->userInfoCount >= kMaxRecords) return -1;
  if (d->userInfoCount % kGrowStep == 0) {
    auto* grown = new (std::nothrow) UserInfoRecord[d->userInfoCount + kGrowStep];
    if (grown == nullptr) OutOfMem("appendRecord");
    for (int i = 0; i < d->userInfoCount; ++i) grown[i] = std::move(d->userInfos[i]);
    delete[] d->userInfos;
    d->userInfos = grown;
  }
  d->userInfos[d->userInfoCount++] = std::move(record);
  return 0;
}

std::string_view skipBlanks(std::string_view text) {
  const std::size_t at = text.find_first_not_of(" \t");
  return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

// 1 when a key can stand at the start of a line and read back whole.
bool carriableKey(std::string_view key) {
  if (key.empty() || key[0] == ' ' || key[0] == '#') return false;
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (c == ':' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// 1 when a value fits on its line and in the field.
bool acceptableValue(std::string_view value) {
  return value.size() <= USERINFO_VALUE_MAX &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One line of the file, split as the reader takes it.
struct UserInfoLine {
  std::string_view key;
  std::string_view word;
  std::string value;
};

// The line's key, key word and value; none for a comment or a line without
// ':' after the key or '=' after the key word.
std::optional<UserInfoLine> splitLine(std::string_view line) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  line = skipBlanks(line);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = skipBlanks(line.substr(colon + 1));
  const std::size_t equals = rest.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return UserInfoLine{line.substr(0, colon), rest.substr(0, equals),
                      std::string(skipBlanks(rest.substr(equals + 1)))};
}

// 1 when a key could name a user: a login or a name, not a lone ','.
bool userKey(std::string_view key) {
  return carriableKey(key) && key != std::string_view(&kNameKeyMark, 1);
}

// Applies the line to the user's record, made when he has none.
void applyToRecord(dbdom* d, std::int32_t user, const UserInfoLine& line) {
  std::optional<std::string> passwd;
  std::optional<std::string> attributes;
  if (line.word == "passwd") passwd = line.value;
  if (line.word == "attributes") attributes = line.value;
  if (UserInfoRecord* record = FindUserInfo(d, user)) {
    UpdateUserInfo(record, user, std::move(passwd), std::move(attributes));
    return;
  }
  UserInfoRecord record = NewUserInfoRecord();
  UpdateUserInfo(&record, user, std::move(passwd), std::move(attributes));
  appendRecord(d, std::move(record));
}

void applyLine(dbdom* d, std::string_view raw, std::string_view line) {
  const std::optional<UserInfoLine> split = splitLine(line);
  if (!split) return;
  if (const std::int32_t user = UserInfoUserId(split->key); user >= 0) {
    applyToRecord(d, user, *split);
  } else if (userKey(split->key)) {
    g_unlisted[d].emplace_back(raw);
  }
}

// Every line the writer gives ends in a line feed: a text whose last line
// lacks one is a file caught half saved by another program, the lines past
// the cut missing. It is never taken, nor written back.
bool halfSaved(std::string_view text) { return !text.empty() && !text.ends_with('\n'); }

int loadRemote(dbdom* d) {
  RemoteAnswer<std::string> answer = RemReadArray(d, userInfoPath());
  // A site where nobody has set a password yet has no file: no passwords.
  if (!answer.answered() && answer.status != RemoteStatus::kNoFile) return -1;
  if (halfSaved(answer.value)) return -1;
  freeRecords(d);
  ParseUserInfo(d, answer.value);
  g_loaded[d];
  return 0;
}

int loadLocal(dbdom* d, int* changed) {
  const std::string path = dbpath(userInfoPath());
  struct stat st {};
  if (RStat(path, &st) != 0) {
    // A missing file loads nothing; any other failure is one.
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    g_loaded[d];
    return 0;
  }
  // A directory, a pipe or a device in its place is a failure, not an empty
  // table, whatever size it shows (a directory on a ramfs shows none).
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (st.st_size == 0) {
    g_loaded[d];
    return 0;
  }
  const auto mtime = static_cast<std::int32_t>(st.st_mtime);
  const auto known = g_loaded.find(d);
  if (known != g_loaded.end() && known->second.mtime != TIME_UNSET && mtime <= known->second.mtime)
    return 0;
  lockdb(d);
  std::optional<std::string> text = readFileText(path);
  if (text && halfSaved(*text)) {
    // Read again at the next load, whatever its time says, until whole.
    if (const auto told = g_halfSavedTold.find(d);
        told == g_halfSavedTold.end() || told->second != mtime) {
      logmsg("user info file %s ends in a line without its line feed (half saved?): not taken",
             path.c_str());
      g_halfSavedTold[d] = mtime;
    }
    text.reset();
  } else if (text) {
    freeRecords(d);
    ParseUserInfo(d, *text);
    g_loaded[d].mtime = mtime;
  }
  unlockdb(d);
  if (!text) return -1;
  if (changed != nullptr) *changed = 1;
  return 0;
}

// Loads when asked or when nothing was loaded yet.
int ensureLoaded(dbdom* d, int reload) {
  if (!reload && g_loaded.contains(d)) return 0;
  return LoadUserInfo(d, nullptr);
}

}  // namespace

UserInfoRecord NewUserInfoRecord() { return UserInfoRecord{}; }

std::optional<UserInfoRecord> NewUserInfoFor(std::string_view key,
                                             std::optional<std::string> passwd,
                                             std::optional<std::string> attributes) {
  const std::int32_t user = UserInfoUserId(key);
  if (user < 0) return std::nullopt;
  UserInfoRecord record = NewUserInfoRecord();
  UpdateUserInfo(&record, user, std::move(passwd), std::move(attributes));
  return record;
}

void UpdateUserInfo(UserInfoRecord* record, std::int32_t user, std::optional<std::string> passwd,
                    std::optional<std::string> attributes) {
  record->user = user;
  if (passwd) record->passwd = std::move(passwd);
  if (attributes) record->attributes = std::move(*attributes);
}

namespace {

// The user a key reads as: a ",name" key by name, any other by login only. A
// bare key that is no login of the list may be the login of a user the list
// lacks, whoever has that name now: it names nobody. -1 also for nobody's row
// (isListedUserRow), and for the login of a user the list marks '-'.
std::int32_t keyedUser(std::string_view key) {
  if (key.empty()) return -1;
  const std::string text(key);
  std::int32_t user = -1;
  if (text[0] == kNameKeyMark) {
    user = text.size() > 1 ? useridbyname(text.c_str() + 1) : -1;
  } else if (std::optional<std::string> name = UserNameByLogin(text.c_str())) {
    if (name->starts_with('-')) return -1;
    user = useridbyname(name->c_str());
  }
  return isListedUserRow(curdbdom(), user) ? user : -1;
}

}  // namespace

std::optional<std::string> UserInfoKey(std::int32_t user) {
  if (user < 0) return std::nullopt;
  const char* name = usernamebyid(user);
  if (name == nullptr || useridbyname(name) != user) return std::nullopt;
  const char* login = userloginbyid(user);
  std::string candidates[] = {login != nullptr ? login : "", std::string(1, kNameKeyMark) + name};
  // The key of a line kept for a user the list lacks is his still.
  const auto kept = g_unlisted.find(curdbdom());
  const auto keptKey = [&](std::string_view key) {
    if (kept == g_unlisted.end()) return false;
    for (const std::string& line : kept->second) {
      const std::optional<UserInfoLine> split = splitLine(line);
      if (split && split->key == key) return true;
    }
    return false;
  };
  for (std::string& key : candidates) {
    if (carriableKey(key) && !keptKey(key) && keyedUser(key) == user) return std::move(key);
  }
  return std::nullopt;
}

std::int32_t UserInfoUserId(std::string_view key) { return keyedUser(key); }

void FormatUserInfoRecord(std::string* out, const UserInfoRecord& record) {
  if (record.user < 0) return;
  const std::optional<std::string> key = UserInfoKey(record.user);
  if (!key) return;
  out->append(*key).append(":\tpasswd=").append(record.passwd.value_or("")).append("\n");
  if (!record.attributes.empty()) {
    out->append(*key).append(":\tattributes=").append(record.attributes).append("\n");
  }
}

std::string FormatUserInfo(std::span<const UserInfoRecord> records) {
  std::string text = "\n";
  for (const UserInfoRecord& record : records) FormatUserInfoRecord(&text, record);
  return text;
}

void ParseUserInfo(dbdom* d, std::string_view text) {
  CurrentDomainScope scope(d);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    applyLine(d, raw, line);
  }
}

std::string UserInfoFileText(dbdom* d) {
  if (d == nullptr) return FormatUserInfo({});
  CurrentDomainScope scope(d);
  std::string text = FormatUserInfo({d->userInfos, d->userInfoCount});
  if (const auto kept = g_unlisted.find(d); kept != g_unlisted.end()) {
    for (const std::string& line : kept->second) text.append(line).append("\n");
  }
  return text;
}

int LoadUserInfo(dbdom* d, int* changed) {
  if (changed != nullptr) *changed = 0;
  if (d == nullptr) return -1;
  return isRemoteDom(d) ? loadRemote(d) : loadLocal(d, changed);
}

void FreeUserInfoCache(dbdom* d) {
  if (d == nullptr) return;
  freeRecords(d);
  g_loaded.erase(d);
  g_halfSavedTold.erase(d);
}

void ResetUserInfoStamp() {
  for (auto& [domain, state] : g_loaded) state.mtime = TIME_UNSET;
}

UserInfoRecord* FindUserInfo(dbdom* d, std::int32_t user) {
  if (d == nullptr) return nullptr;
  for (int i = 0; i < d->userInfoCount; ++i) {
    if (d->userInfos[i].user == user) return &d->userInfos[i];
  }
  return nullptr;
}

UserInfoRecord* FindUserInfoCached(dbdom* d, std::int32_t user) {
  if (d == nullptr || user < 0 || ensureLoaded(d, 0) != 0) return nullptr;
  return FindUserInfo(d, user);
}

int LookupStoredPassword(dbdom* d, std::int32_t user, int reload, std::string* stored) {
  if (user < 0) return 0;
  if (d == nullptr || ensureLoaded(d, reload) != 0) return -1;
  const UserInfoRecord* record = FindUserInfo(d, user);
  if (record == nullptr || !record->passwd) return 0;
  *stored = *record->passwd;
  return 1;
}

int GetStoredPassword(dbdom* d, std::int32_t user, std::string* stored) {
  return LookupStoredPassword(d, user, 1, stored);
}

int GetUserAttributes(dbdom* d, std::int32_t user, int reload, std::string* attributes) {
  if (user < 0) return 0;
  if (d == nullptr || ensureLoaded(d, reload) != 0) return -1;
  const UserInfoRecord* record = FindUserInfo(d, user);
  if (record == nullptr) return 0;
  *attributes = record->attributes;
  return 1;
}

int PutPasswdEntry(dbdom* d, std::int32_t user, std::string_view key,
                   std::optional<std::string_view> value, int stored) {
  if (d == nullptr) return -1;
  const bool isPasswd = key == "passwd";
  const bool isAttributes = key == "attributes";
  // The value the record takes; refused values change nothing anywhere.
  std::optional<std::string> taken;
  if (value) {
    if (!acceptableValue(*value)) {
      logmsg("PutPasswdEntry: refused a value for user %d", static_cast<int>(user));
      return -1;
    }
    if (isPasswd && stored && !value->empty() && !isPasswordHash(*value)) {
      logmsg("PutPasswdEntry: refused a stored password form for user %d", static_cast<int>(user));
      return -1;
    }
    if (isPasswd && !stored && !value->empty()) {
      taken = HashPassword(*value);
      if (!taken) return -1;
    } else if (isPasswd || isAttributes) {
      taken.emplace(*value);
    }
  }
  // The reader skips the blanks after '=': a value that starts with one
  // would not come back as it was stored.
  if (taken && (taken->starts_with(' ') || taken->starts_with('\t'))) {
    logmsg("PutPasswdEntry: refused a value for user %d", static_cast<int>(user));
    return -1;
  }
  std::optional<std::string> passwd = isPasswd ? taken : std::nullopt;
  std::optional<std::string> attributes = isAttributes ? taken : std::nullopt;

  if (isRemoteDom(d)) {
    // A password goes to the server as its hash, never in the clear.
    const std::string sent = taken ? *taken : std::string(value.value_or(""));
    const int result = RemPutPasswdEntry(d, user, std::string(key), value ? sent.c_str() : nullptr,
                                         isPasswd && value ? 1 : stored);
    if (result != 0) return result == kChangeUnanswered ? kChangeUnanswered : -1;
    if (UserInfoRecord* record = FindUserInfo(d, user)) {
      UpdateUserInfo(record, user, std::move(passwd), std::move(attributes));
    }
    return 0;
  }

  // Nothing is stored for a user taken out, nor for a group: the lines kept
  // for him stay his.
  if (!writableUserRow(d, user, "PutPasswdEntry: a value")) return -1;
  // The file is read again whatever its time says: a change made within the
  // second of the last read would otherwise be written over. Never write the
  // file from records that could not be read.
  if (const auto known = g_loaded.find(d); known != g_loaded.end())
    known->second.mtime = TIME_UNSET;
  if (LoadUserInfo(d, nullptr) != 0) return -1;
  CurrentDomainScope scope(d);
  const std::optional<std::string> fileKey = UserInfoKey(user);
  if (!fileKey) {
    logmsg("PutPasswdEntry: no user %d to store for", static_cast<int>(user));
    return -1;
  }
  std::optional<UserInfoRecord> before;
  if (UserInfoRecord* record = FindUserInfo(d, user)) {
    before = *record;
    UpdateUserInfo(record, user, std::move(passwd), std::move(attributes));
  } else {
    std::optional<UserInfoRecord> fresh =
        NewUserInfoFor(*fileKey, std::move(passwd), std::move(attributes));
    if (!fresh || appendRecord(d, std::move(*fresh)) != 0) return -1;
  }
  const std::string text = UserInfoFileText(d);
  lockdb(d);
  const int written = replaceFileText(dbpath(userInfoPath()), text, ReplacedMode::kPrivate);
  unlockdb(d);
  if (written != 0) {
    logmsg("PutPasswdEntry: cannot write out user info file");
    // The records go back to what the file still holds.
    if (before) {
      *FindUserInfo(d, user) = std::move(*before);
    } else {
      d->userInfos[--d->userInfoCount] = UserInfoRecord{};
    }
    return -1;
  }
  return 0;
}

void ResetUserInfoStateForTesting() {
  g_loaded.clear();
  g_unlisted.clear();
  g_halfSavedTold.clear();
}

}  // namespace tallro
