#include "webagent/core/session_holidays.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory/holidays.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"

namespace tallro::webagent {
namespace {

// The largest buffer getpwnam_r is given for one account.
constexpr std::size_t kAccountBufferMax = 1 << 20;

// What tells that a file changed; `exists` false for a missing file.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t seconds = 0;      // modification time
  std::int64_t nanoseconds = 0;  // and its fraction

  bool operator==(const FileStamp&) const = default;
};

// 0 with the stamp (a missing file included); -1 when the file cannot be
// looked at.
int stampOf(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  *stamp = FileStamp{};
  if (RStat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  *stamp = FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return 0;
}

struct KeptHome {
  std::optional<std::string> home;
  std::int64_t lookedUp = 0;  // process clock, seconds
};

struct KeptHolidays {
  std::string path;
  FileStamp stamp;
  HolidayList list;
};

AccountDatabase accounts = systemAccountDatabase();
std::optional<FileStamp> userFileStamp;  // none until read, or when it could not be
std::unordered_map<std::string, KeptHome> keptHomes;
std::unordered_map<std::string, KeptHolidays> keptHolidays;

int lookupSystemAccount(const std::string& login, std::optional<std::string>* home) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = getpwnam_r(login.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < kAccountBufferMax) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Not found is 0 with no entry; some sources say ENOENT or ESRCH instead.
    if (err != 0 && err != ENOENT && err != ESRCH) {
      errno = err;
      return -1;
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      home->reset();
      return 0;
    }
    *home = std::string(found->pw_dir);
    return 1;
  }
}

// Everything kept about accounts goes when the user file changed.
void checkUserFile() {
  FileStamp stamp;
  const std::optional<FileStamp> now =
      stampOf(accounts.userFile, &stamp) == 0 ? std::optional(stamp) : std::nullopt;
  if (!now || now != userFileStamp) keptHomes.clear();
  userFileStamp = now;
}

template <typename Map>
void makeRoom(Map* kept) {
  if (kept->size() >= SESSION_FILES_KEPT_MAX) kept->clear();
}

}  // namespace

AccountDatabase systemAccountDatabase() { return {lookupSystemAccount, "/etc/passwd"}; }

void setAccountDatabase(AccountDatabase database) {
  accounts = std::move(database);
  userFileStamp.reset();
  keptHomes.clear();
  keptHolidays.clear();
}

std::optional<std::string> accountHome(std::string_view login) {
  if (login.empty()) return std::nullopt;
  const std::string name(login);
  checkUserFile();
  const std::int64_t now = clockNow();
  if (const auto kept = keptHomes.find(name); kept != keptHomes.end()) {
    const std::int64_t age = now - kept->second.lookedUp;
    if (age >= 0 && age < ACCOUNT_KEEP_SECONDS) return kept->second.home;
    keptHomes.erase(kept);
  }
  std::optional<std::string> home;
  if (accounts.lookup(name, &home) < 0) {
    logmsg("cannot look up the account \"%s\": %s", name.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  makeRoom(&keptHomes);
  keptHomes[name] = KeptHome{home, now};
  return home;
}

void forgetPersonalHolidays() { setPersonalHolidaysHome(std::nullopt); }

int loadPersonalHolidaysOf(std::string_view login) {
  const std::string name(login);
  setPersonalHolidaysHome(accountHome(login));
  const std::optional<std::string> path = personalHolidaysPath();
  FileStamp stamp;
  if (!path || stampOf(*path, &stamp) != 0 || !stamp.exists) {
    // No file, or one that cannot be looked at: the reload says which.
    keptHolidays.erase(name);
    return reloadPersonalHolidays();
  }
  const auto kept = keptHolidays.find(name);
  if (kept != keptHolidays.end() && kept->second.path == *path && kept->second.stamp == stamp) {
    holidayTables().personal = kept->second.list;
    return 0;
  }
  // Stamped before it is read: a change made meanwhile shows next time.
  const int loaded = reloadPersonalHolidays();
  const std::int64_t age = clockNow() - stamp.seconds;
  if (loaded != 0 || age < HOLIDAYS_SETTLE_SECONDS) {
    keptHolidays.erase(name);
    return loaded;
  }
  if (kept == keptHolidays.end()) makeRoom(&keptHolidays);
  keptHolidays[name] = KeptHolidays{*path, stamp, holidayTables().personal};
  return 0;
}

}  // namespace tallro::webagent
