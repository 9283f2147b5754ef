// demo_db <dir>: makes an installation tree for trying the server: a few users
// and a resource, a week of meetings around today, a weekly meeting and some
// to-dos, each with the rights the web editor gives a new item, and carol's
// permission record naming alice as her agent, stored through the store's own
// writers so the files are exactly what the server reads. Each user with a
// login gets a fresh random password, stored as an Argon2id hash; the clear
// ones are listed in <dir>/demo-passwords (mode 0600, beside db/) for the run
// command to show.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "directory/item_rights.h"
#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/user_info.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/client_calls.h"
#include "runtime/install_paths.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/item_series.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"

namespace {

using namespace tallro;

constexpr const char* kUsers =
    "+alice,alice,,Alice Adams\n"
    "bob,bob,,Bob Brown\n"
    "carol,carol,,Carol Clark\n"
    "dave,dave,,Dave Dunn\n"
    "room1,,,Meeting Room 1\n";
// The users who log in, and where their clear passwords are listed.
constexpr const char* kLogins[] = {"alice", "bob", "carol", "dave"};
constexpr const char* kPasswordList = "demo-passwords";
constexpr std::size_t kPasswordLength = 12;
constexpr const char* kOptions =
    "debuglevel: 0\n"
    "writedelay: 60\n"
    "checkinterval: 30\n";

enum { kAlice, kBob, kCarol, kDave, kRoom };

// The demo's now: the machine's clock, or the seconds TALLRO_TEST_CLOCK gives
// (the end-to-end tests run the agent on that clock too).
std::optional<std::time_t> demoNow() {
  const char* set = std::getenv("TALLRO_TEST_CLOCK");
  if (set == nullptr || *set == '\0') return std::time(nullptr);
  char* end = nullptr;
  const long long seconds = std::strtoll(set, &end, 10);
  if (*end != '\0') return std::nullopt;
  return static_cast<std::time_t>(seconds);
}

// The id the next item takes; a series takes one per instance. The web
// agent's links take 0, 1 and 2 for a new meeting, to-do and reminder, so an
// item with such an id would open as a new one.
std::int32_t nextId = 3;

std::unique_ptr<Event> item(int type, const std::string& title, int owner, std::int32_t start,
                            std::int32_t length, std::initializer_list<int> invitees,
                            std::int32_t now) {
  std::unique_ptr<Event> e = evnew();
  e->type = static_cast<std::uint16_t>(type);
  e->title = title;
  e->id = nextId++;
  e->owner = owner;
  for (int user : invitees) setbit(&e->invitees, user);
  e->start = {start, 0, 0};
  e->end = {start + length, 0, 0};
  e->created = now;
  e->modified = now;
  // The rights the web editor gives a new item: the site's default.
  setPrivacy(e.get(), "Default");
  return e;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Letters and digits that cannot be taken for one another, drawn from the
// kernel's random source without bias; none when it cannot be read.
std::optional<std::string> randomPassword() {
  static constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  constexpr unsigned kLimit = 256 / kSize * kSize;
  std::string password;
  while (password.size() < kPasswordLength) {
    unsigned char byte = 0;
    if (::getrandom(&byte, 1, 0) != 1) return std::nullopt;
    if (byte < kLimit) password += kAlphabet[byte % kSize];
  }
  return password;
}

// Stores a hashed password for each login and returns the list "login password\n".
std::optional<std::string> givePasswords(dbdom* db) {
  std::string list;
  for (const char* login : kLogins) {
    const std::optional<std::string> password = randomPassword();
    const std::int32_t user = UserInfoUserId(login);
    if (!password || user < 0 || PutPasswdEntry(db, user, "passwd", *password, 0) != 0)
      return std::nullopt;
    list += std::string(login) + " " + *password + "\n";
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path root = fs::absolute(argv[1], error);
  if (fs::exists(root / "db/users", error)) {
    std::fprintf(stderr, "%s already holds a database\n", root.c_str());
    return 1;
  }
  ::umask(077);
  for (const char* dir : {"db/database/locks", "db/database/events", "db/database/server"})
    fs::create_directories(root / dir, error);
  if (error || !writeText(root / "db/users", kUsers) ||
      !writeText(root / "db/database/server/server.opts", kOptions)) {
    std::fprintf(stderr, "cannot write below %s\n", root.c_str());
    return 1;
  }
  if (::chdir(root.c_str()) != 0) return 1;
  usedbroot(root.string());
  // The store asks the remote-call table whether a database is remote.
  wire::installClientCalls();

  dbdom* db = newdbdom("db/database");
  setdbdomname(db, "main");
  initdbdoms(db);
  db->newUsers = ParseUsersText(db, kUsers);
  if (db->newUsers == nullptr || EffectUserChanges(db, db) != 0) {
    std::fprintf(stderr, "the users could not be installed\n");
    return 1;
  }

  const std::optional<std::string> passwords = givePasswords(db);
  if (!passwords || !writeText(root / kPasswordList, *passwords)) {
    std::fprintf(stderr, "the passwords could not be stored\n");
    return 1;
  }

  const std::optional<std::time_t> now = demoNow();
  if (!now) {
    std::fprintf(stderr, "TALLRO_TEST_CLOCK is not a count of seconds\n");
    return 2;
  }
  const std::int32_t stamp = static_cast<std::int32_t>(*now);
  // The meetings keep their hours of the day in the installation's zone.
  const std::int32_t today = localDayStart(stamp);
  constexpr std::int32_t kHour = 3600, kDay = 86400;
  ItemList added;
  // A week of meetings: three days back to three days ahead.
  for (int day = -3; day <= 3; ++day) {
    const std::int32_t base = today + day * kDay;
    added.append(item(ITEM_EVENT, "Standup", kAlice, base + 9 * kHour, kHour / 4,
                      {kAlice, kBob, kCarol, kDave}, stamp));
    if (day % 2 == 0)
      added.append(item(ITEM_EVENT, "Design review", kBob, base + 14 * kHour, 2 * kHour,
                        {kBob, kCarol, kRoom}, stamp));
    else
      added.append(item(ITEM_EVENT, "Customer call", kCarol, base + 11 * kHour, kHour,
                        {kCarol, kDave}, stamp));
  }
  // A weekly meeting on today's weekday for eight weeks, stored as a save
  // from the editor stores a series: one instance a week, each an item of its
  // own in its week's file.
  std::unique_ptr<Event> weekly = item(ITEM_EVENT, "Team lunch", kDave, today + 12 * kHour, kHour,
                                       {kAlice, kBob, kDave}, stamp);
  struct tm local {};
  const std::time_t lunch = weekly->start.seconds;
  localtime_r(&lunch, &local);
  weekly->repeat.type = 3;  // W
  weekly->repeat.dayMask = 1u << local.tm_wday;
  setSeriesRange(weekly.get(), localDayStart(weekly->start.seconds),
                 localDayEnd(weekly->start.seconds + 7 * 7 * kDay));
  expandSeries(&added, weekly.get(), nullptr, 0, 0);
  for (const Event* e = added.first(); e != nullptr; e = added.next(e))
    nextId = std::max(nextId, e->id + 1);
  // To-dos, one of them overdue.
  added.append(item(ITEM_TODO, "Send the minutes", kAlice, today - kDay + 17 * kHour, kHour / 2,
                    {kAlice}, stamp));
  added.append(item(ITEM_TODO, "Book the room", kBob, today + 2 * kDay + 10 * kHour, kHour / 2,
                    {kBob}, stamp));
  added.append(
      item(ITEM_REMINDER, "Dentist", kCarol, today + kDay + 8 * kHour, kHour / 2, {kCarol}, stamp));

  // carol names alice as her agent: alice may act for her as proxy.
  std::unique_ptr<Event> carolsRights = evnew();
  carolsRights->owner = kCarol;
  setbit(&carolsRights->accepted, kAlice);
  SetDatPerm(kCarol, carolsRights.get());
  if (SaveDatPerms(db) != 0) {
    std::fprintf(stderr, "the permissions could not be stored\n");
    return 1;
  }

  const int applied = applyChanges(db, &added, nullptr, CHANGE_NO_CHECK);
  const int flushed = applied == 0 ? flushdb(db, 0) : 0;
  if (applied != 0 || flushed != 0) {
    std::fprintf(stderr, "the items could not be stored (%d, %d)\n", applied, flushed);
    return 1;
  }
  std::printf("demo database made in %s; passwords in %s\n", root.c_str(),
              (root / kPasswordList).c_str());
  return 0;
}
