// The demo database builder: the server starts on what it made and serves
// its week.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/server_process.h"

namespace tallro::systest {
namespace {

TEST(DemoDatabaseTest, TheServerServesTheWeekTheBuilderMade) {
  InstallationTree tree;
  std::filesystem::remove(tree.path("db/users"));
  const std::string command =
      std::string("'") + DEMO_DB_PATH + "' '" + tree.root() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    const std::int32_t now = static_cast<std::int32_t>(std::time(nullptr));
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
  }
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tree.serverLog();
}

}  // namespace
}  // namespace tallro::systest
