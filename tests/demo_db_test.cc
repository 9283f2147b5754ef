// The demo database builder: the server starts on what it made and serves
// its week.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "directory/stored_passwords.h"
#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/item_series.h"
#include "store/user_sets.h"
#include "tests/server_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_tz.h"

namespace tallro::systest {
namespace {

void makeDemo(const InstallationTree& tree) {
  std::filesystem::remove(tree.path("db/users"));
  const std::string command =
      std::string("'") + DEMO_DB_PATH + "' '" + tree.root() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// "key:\tpasswd=<stored>" lines of the userinfo file, by key.
std::map<std::string, std::string> storedPasswords(const InstallationTree& tree) {
  std::map<std::string, std::string> stored;
  std::istringstream lines(tree.readFile("db/database/userinfo"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t field = line.find(":\tpasswd=");
    if (field != std::string::npos) stored[line.substr(0, field)] = line.substr(field + 9);
  }
  return stored;
}

// Builds the demo on `now` in the zone of the moment, serves it and checks
// the week around `now` and the lunches of the weeks from its local day on.
void checkServedWeek(std::int32_t now) {
  InstallationTree tree;
  ASSERT_NO_FATAL_FAILURE(makeDemo(tree));
  // carol's record, naming alice as her agent, for the Proxy page.
  const std::string permissions = tree.readFile("db/database/dat.perm");
  EXPECT_NE(permissions.find("#O\tcarol\n"), std::string::npos) << permissions;
  EXPECT_NE(permissions.find("alice"), std::string::npos) << permissions;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    UserSet users;
    setbit(&users, 0);  // alice
    const TimeRange week{{now - 4 * 86400, 0, 0}, {now + 4 * 86400, 0, 0}};
    wire::ListAnswer answer = wire::RemGetEventsWith(client.db(), users, week, ITEM_ANY, nullptr,
                                                     wire::NO_CACHE_STAMP, 0);
    ASSERT_TRUE(answer.answered());
    ASSERT_NE(answer.value, nullptr);
    int standups = 0;
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      if (e->title == "Standup") ++standups;
    EXPECT_EQ(standups, 7);

    // Each item has the rights the web editor gives a new one (the site's
    // default, private): its owner alone reads and changes it, besides its
    // invitees reading it. No item is open to every writer.
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e)) {
      SCOPED_TRACE(e->title);
      UserSet owner;
      setbit(&owner, e->owner);
      EXPECT_EQ(diffbits(&e->readers, &owner), 0);
      EXPECT_EQ(diffbits(&e->changers, &owner), 0);
    }

    // No item takes an id the web agent's links keep for a new meeting, to-do
    // or reminder (0, 1, 2): a click on it would open an empty editor.
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      EXPECT_GT(e->id, 2) << e->title;

    // The weekly lunch is stored as a series: there on each of its eight
    // weeks, from the local day the builder starts it on.
    const std::int32_t today = localDayStart(now);
    const TimeRange weeks{{today, 0, 0}, {today + 9 * 7 * 86400, 0, 0}};
    wire::ListAnswer lunches = wire::RemGetEventsWith(client.db(), users, weeks, ITEM_ANY, nullptr,
                                                      wire::NO_CACHE_STAMP, 0);
    ASSERT_TRUE(lunches.answered());
    ASSERT_NE(lunches.value, nullptr);
    std::vector<std::int32_t> starts;
    for (const Event* e = lunches.value->first(); e != nullptr; e = lunches.value->next(e))
      if (e->title == "Team lunch") starts.push_back(e->start.seconds);
    std::sort(starts.begin(), starts.end());
    ASSERT_EQ(starts.size(), 8u);
    for (std::size_t week = 1; week < starts.size(); ++week)
      EXPECT_NEAR(starts[week] - starts[week - 1], 7 * 86400, 3600) << week;
    EXPECT_EQ(localDayStart(starts[0]), today);
  }
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tree.serverLog();
}

// The list the run command shows: each login with a password that verifies
// against the hash the builder stored, and only there (0600); another user's
// password or a changed one does not verify.
TEST(DemoDatabaseTest, EachLoginHasAListedPasswordThatItsStoredHashTakes) {
  InstallationTree tree;
  ASSERT_NO_FATAL_FAILURE(makeDemo(tree));
  struct stat status {};
  ASSERT_EQ(::stat(tree.path("demo-passwords").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::map<std::string, std::string> stored = storedPasswords(tree);
  std::map<std::string, std::string> listed;
  std::istringstream lines(tree.readFile("demo-passwords"));
  for (std::string login, password; lines >> login >> password;) listed[login] = password;
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& [login, password] : listed) {
    SCOPED_TRACE(login);
    ASSERT_EQ(stored.count(login), 1u);
    EXPECT_EQ(isPasswordHash(stored.at(login)), 1);
    EXPECT_EQ(stored.at(login).find(password), std::string::npos);
    EXPECT_EQ(CheckPasswordText(stored.at(login), password), PASSWORD_MATCH);
    EXPECT_EQ(CheckPasswordText(stored.at(login), password + "x"), PASSWORD_MISMATCH);
    const std::string& other = login == "alice" ? listed.at("bob") : listed.at("alice");
    EXPECT_EQ(CheckPasswordText(stored.at(login), other), PASSWORD_MISMATCH);
  }
}

// The builder lays the week out from the local day of its clock: the test
// gives it a clock and a zone, and counts the days the same way. Counted from
// the UTC day instead, the first lunch fell before the range every evening
// west of UTC, where the local date is the day before UTC's.
TEST(DemoDatabaseTest, TheServerServesTheWeekTheBuilderMade) {
  struct Case {
    const char* zone;
    std::int32_t now;  // the builder's clock
  } cases[] = {
      {"UTC", testing::Utc(2026, 12, 16, 10, 30)},
      // 23:35 on the 16th there, the 17th in UTC.
      {"Etc/GMT+9", testing::Utc(2026, 12, 17, 8, 35)},
      // 22:31 on the 17th in summer time (UTC+13), the 17th in UTC too.
      {"Pacific/Auckland", testing::Utc(2026, 12, 17, 9, 31)},
      // 00:10 on the 17th there, the 16th in UTC.
      {"Asia/Kolkata", testing::Utc(2026, 12, 16, 18, 40)},
      // The evening of the 25-hour day its clocks go back: 21:30 on the 1st
      // there, the 2nd in UTC.
      {"America/New_York", testing::Utc(2026, 11, 2, 2, 30)},
  };
  testing::RequireZoneFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.now));
    testing::ScopedTz zone(c.zone);
    const std::string clock = std::to_string(c.now);
    testing::ScopedEnv builderClock("TALLRO_TEST_CLOCK", clock.c_str());
    ASSERT_NO_FATAL_FAILURE(checkServedWeek(c.now));
  }
}

}  // namespace
}  // namespace tallro::systest
