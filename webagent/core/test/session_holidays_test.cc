#include "webagent/core/session_holidays.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "directory/holidays.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/temp_dir.h"

namespace tallro::webagent {
namespace {

using tallro::testing::FakeClock;
using tallro::testing::ScopedEnv;
using tallro::testing::TempDir;
using tallro::testing::writeFile;

class SessionHolidaysTest : public ::testing::Test {
 protected:
  SessionHolidaysTest() {
    resetHolidays();
    setAccountDatabase(systemAccountDatabase());
  }
  ~SessionHolidaysTest() override {
    resetHolidays();
    setAccountDatabase(systemAccountDatabase());
  }
};

TEST_F(SessionHolidaysTest, AccountHomes) {
  const struct passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(accountHome(self->pw_name), std::string(self->pw_dir));
  EXPECT_EQ(accountHome(""), std::nullopt);
  EXPECT_EQ(accountHome("no-such-account-of-tallro"), std::nullopt);
  EXPECT_EQ(accountHome(std::string(self->pw_name) + "/../x"), std::nullopt);
}

// The agent's own HOME holds holidays: they are never anyone's. A user
// without an account has none; before a user is known there are none.
TEST_F(SessionHolidaysTest, NeverTheAgentsOwnHome) {
  TempDir agentHome;
  writeFile(agentHome / ".tallyra/holidays", "Agent's day*nonworkday: 2/1/1999\n");
  ScopedEnv home("HOME", agentHome.path().c_str());
  forgetPersonalHolidays();
  EXPECT_EQ(personalHolidaysPath(), std::nullopt);
  EXPECT_EQ(loadPersonalHolidaysOf("no-such-account-of-tallro"), 0);
  EXPECT_TRUE(holidayTables().personal.empty());
  EXPECT_EQ(findHoliday(99, 1, 0, nullptr), std::nullopt);
}

// Sets the file's modification time to `seconds`, leaving its contents.
void setModified(const std::string& path, std::int64_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t modified(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

// Accounts from a table, counting the lookups.
class FakeAccounts {
 public:
  explicit FakeAccounts(const std::string& userFile) {
    setAccountDatabase(
        AccountDatabase{[this](const std::string& login, std::optional<std::string>* home) {
                          ++lookups_;
                          const auto found = homes_.find(login);
                          if (found == homes_.end()) {
                            home->reset();
                            return 0;
                          }
                          if (!found->second) {
                            errno = EIO;
                            return -1;
                          }
                          *home = *found->second;
                          return 1;
                        },
                        userFile});
  }
  // nullopt: the lookup of that login fails.
  void set(const std::string& login, std::optional<std::string> home) { homes_[login] = home; }
  int lookups() const { return lookups_; }

 private:
  std::map<std::string, std::optional<std::string>> homes_;
  int lookups_ = 0;
};

// A page looks an account up again only after the user file changed, or
// when what it keeps is too old for a source that no file shows; a failed
// lookup is never kept.
TEST_F(SessionHolidaysTest, AnAccountIsLookedUpAgainOnlyAfterAChange) {
  TempDir dir;
  const std::string passwd = dir / "passwd";
  writeFile(passwd, "ann:x:1000:1000::/home/ann:/bin/sh\n");
  setModified(passwd, 900000000);
  FakeClock clock(1000000000);
  FakeAccounts accounts(passwd);
  accounts.set("ann", "/home/ann");
  accounts.set("bob", "/home/bob");
  accounts.set("flaky", std::nullopt);
  struct Case {
    const char* step;
    std::function<void()> before;
    const char* login;
    std::optional<std::string> home;
    int lookups;  // in all, after the step
  };
  const Case cases[] = {
      {"the first look", nullptr, "ann", "/home/ann", 1},
      {"the next page", nullptr, "ann", "/home/ann", 1},
      {"another user", nullptr, "bob", "/home/bob", 2},
      {"a change the file does not show", [&] { accounts.set("ann", "/srv/ann"); }, "ann",
       "/home/ann", 2},
      {"the user file's time moves", [&] { setModified(passwd, 900000001); }, "ann", "/srv/ann", 3},
      {"bob too is looked up again", nullptr, "bob", "/home/bob", 4},
      {"the user file grows, its time put back",
       [&] {
         writeFile(passwd,
                   "ann:x:1000:1000::/srv/ann:/bin/sh\nbob:x:1001:1001::/home/bob:/bin/sh\n");
         setModified(passwd, 900000001);
       },
       "ann", "/srv/ann", 5},
      {"just before the keeping time ends", [&] { clock.advance(ACCOUNT_KEEP_SECONDS - 1); }, "ann",
       "/srv/ann", 5},
      {"when it ends", [&] { clock.advance(1); }, "ann", "/srv/ann", 6},
      {"the clock goes back", [&] { clock.advance(-10); }, "ann", "/srv/ann", 7},
      {"no such account", nullptr, "nobody", std::nullopt, 8},
      {"no such account, kept", nullptr, "nobody", std::nullopt, 8},
      {"a failed lookup", nullptr, "flaky", std::nullopt, 9},
      {"a failed lookup is not kept", nullptr, "flaky", std::nullopt, 10},
      {"the user file goes", [&] { std::remove(passwd.c_str()); }, "ann", "/srv/ann", 11},
      {"and stays gone", nullptr, "ann", "/srv/ann", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    if (c.before) c.before();
    EXPECT_EQ(accountHome(c.login), c.home);
    EXPECT_EQ(accounts.lookups(), c.lookups);
  }
}

std::optional<std::string> personalHoliday() {
  const HolidayList& list = holidayTables().personal;
  if (list.empty()) return std::nullopt;
  return list.front().name;
}

// A page reads the user's holidays file only after it changed: a content
// swapped in with its old time and size shows that it was not read, and each
// kind of change makes it read again.
TEST_F(SessionHolidaysTest, AHolidaysFileIsReadAgainOnlyAfterAChange) {
  TempDir dir;
  const std::string passwd = dir / "passwd";
  writeFile(passwd, "");
  FakeClock clock(1000000000);
  const std::int64_t old = clock.now() - 1000;
  FakeAccounts accounts(passwd);
  accounts.set("ann", dir / "ann");
  accounts.set("bob", dir / "bob");
  const std::string file = dir / "ann/.tallyra/holidays";
  const std::string bobs = dir / "bob/.tallyra/holidays";
  writeFile(bobs, "Bobs day*nonworkday: 2/1/1999\n");
  // Rewrites the file in place with its modification time put back.
  const auto swapIn = [&](const std::string& text) {
    const std::int64_t was = modified(file);
    writeFile(file, text);
    setModified(file, was);
  };
  struct Case {
    const char* step;
    std::function<void()> before;
    const char* login;
    std::optional<std::string> holiday;
  };
  const Case cases[] = {
      {"the first page",
       [&] {
         writeFile(file, "Anns day*nonworkday: 2/1/1999\n");
         setModified(file, old);
       },
       "ann", "Anns day"},
      {"unchanged: not read", [&] { swapIn("Anns dax*nonworkday: 2/1/1999\n"); }, "ann",
       "Anns day"},
      {"another user has his own", nullptr, "bob", "Bobs day"},
      {"and the first his", nullptr, "ann", "Anns day"},
      {"its time moves", [&] { setModified(file, old + 1); }, "ann", "Anns dax"},
      {"its size changes", [&] { swapIn("Anns long day*nonworkday: 2/1/1999\n"); }, "ann",
       "Anns long day"},
      {"replaced by another file",
       [&] {
         writeFile(file + ".new", "Anns last day*nonworkday: 2/1/1999\n");
         setModified(file + ".new", old + 1);
         ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
       },
       "ann", "Anns last day"},
      {"removed", [&] { std::remove(file.c_str()); }, "ann", std::nullopt},
      {"made again, just now",
       [&] {
         writeFile(file, "Anns new day*nonworkday: 2/1/1999\n");
         setModified(file, clock.now());
       },
       "ann", "Anns new day"},
      // A file this new may change again within the same time stamp.
      {"changed within its second", [&] { swapIn("Anns new dax*nonworkday: 2/1/1999\n"); }, "ann",
       "Anns new dax"},
      {"settled", [&] { clock.advance(HOLIDAYS_SETTLE_SECONDS); }, "ann", "Anns new dax"},
      {"settled: not read", [&] { swapIn("Anns new daz*nonworkday: 2/1/1999\n"); }, "ann",
       "Anns new dax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    if (c.before) c.before();
    EXPECT_EQ(loadPersonalHolidaysOf(c.login), 0);
    EXPECT_EQ(personalHoliday(), c.holiday);
  }
}

// A file that is there but cannot be read leaves no holidays and is not kept
// as if it were empty.
TEST_F(SessionHolidaysTest, AnUnreadableHolidaysFileIsAFailure) {
  TempDir dir;
  const std::string passwd = dir / "passwd";
  writeFile(passwd, "");
  FakeClock clock(1000000000);
  FakeAccounts accounts(passwd);
  accounts.set("ann", dir / "ann");
  const std::string file = dir / "ann/.tallyra/holidays";
  std::filesystem::create_directories(file);  // a directory where the file goes
  setModified(file, clock.now() - 1000);
  EXPECT_EQ(loadPersonalHolidaysOf("ann"), -1);
  EXPECT_EQ(personalHoliday(), std::nullopt);
  std::filesystem::remove(file);
  writeFile(file, "Anns day*nonworkday: 2/1/1999\n");
  setModified(file, clock.now() - 1000);
  EXPECT_EQ(loadPersonalHolidaysOf("ann"), 0);
  EXPECT_EQ(personalHoliday(), "Anns day");
}

}  // namespace
}  // namespace tallro::webagent
