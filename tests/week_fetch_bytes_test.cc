// Every user's week fetch (request 101) from tallrod, byte for byte, against
// the replies recorded in tests/golden/week_fetch_replies.txt: how the server
// finds, holds and writes the items is its own affair, what a client receives
// is not. The database has meetings, to-dos with completions, reminders,
// repeating items, items over two weeks, notes, alarms and classes.
//
// TALLRO_WRITE_FETCH_GOLDEN=1 writes the file anew instead of comparing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "directory/users_file.h"
#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/sub_messages.h"
#include "runtime/install_paths.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"
#include "tests/server_process.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

#ifndef TALLRO_TESTS_DIR
#define TALLRO_TESTS_DIR "tests"
#endif

namespace tallro::systest {
namespace {

constexpr int kUsers = 24;
constexpr int kItemsPerUser = 40;
constexpr int kWeeks = 10;
const std::int32_t kFirstWeek = weekOfTime(1704067200);  // 1 January 2024
const char* const kGoldenPath = TALLRO_TESTS_DIR "/golden/week_fetch_replies.txt";

std::vector<std::string> userLines() {
  std::vector<std::string> lines;
  for (int u = 0; u < kUsers; ++u) {
    const std::string name = "user" + std::to_string(u);
    lines.push_back(name + "," + name + ",," + name);
  }
  return lines;
}

// The k-th item of user u: most are one-hour items of the owner alone, every
// fifth a meeting of four, and a few of every other kind the week files keep.
std::unique_ptr<Event> siteItem(int u, int k) {
  std::unique_ptr<Event> e = k % 11 == 3 ? evnewtodo() : k % 13 == 4 ? evnewreminder() : evnew();
  e->title = "Item " + std::to_string(u) + "-" + std::to_string(k);
  const std::int32_t span = kWeeks * WEEK_SECONDS;
  const std::int32_t start = weekStart(kFirstWeek) +
                             static_cast<std::int32_t>(std::int64_t{span} * k / kItemsPerUser) +
                             u * 3701 % 86400;
  // Every seventh lasts three days: some of them cross into the next week.
  const std::int32_t length = k % 7 == 5 ? 3 * 86400 : 3600;
  e->start = {start, 480, 0};
  e->end = {start + length, 480, 0};
  e->owner = u;
  setbit(&e->invitees, u);
  if (k % 5 == 0) {
    for (int other : {1, 7, 15}) setbit(&e->invitees, (u + other) % kUsers);
    setbit(&e->accepted, (u + 1) % kUsers);
    setbit(&e->declined, (u + 7) % kUsers);
    setbit(&e->seen, (u + 15) % kUsers);
  }
  if (k % 9 == 2) {
    e->repeat.type = 3;  // weekly
    e->repeat.dayMask = 1 << (k % 7);
    e->seriesStart = start - start % 86400;
    e->seriesEnd = e->seriesStart + 4 * WEEK_SECONDS - 1;
  }
  if (k % 6 == 1) e->alarms.push_back(AlarmEntry{u, 15, 5, "Wake up " + std::to_string(k)});
  if (k % 8 == 6) e->classes.push_back(ClassEntry{"Class" + std::to_string(k % 3), e->invitees});
  if (k % 10 == 7) {
    PopupEntry note;
    note.name = "note" + std::to_string(u) + "-" + std::to_string(k);
    note.stamp = 1700000000 + k;
    setbit(&note.recipients, u);
    e->popups.push_back(note);
  }
  if (e->type == ITEM_TODO && k % 2 == 1) {
    e->deadline = start + 86400;
    e->completions.push_back(TodoCompletion{static_cast<std::int16_t>(u), {start + 600, 480, 0}});
    setbit(&e->accepted, u);
  }
  e->priority = static_cast<std::int16_t>(k % 3 - 1);
  e->id = 1 + u * kItemsPerUser + k;
  e->created = 1700000000 + k;
  e->modified = 1700000000 + u;
  return e;
}

// Writes the week files through the store in a child process: the remote
// calls it installs, and the database it leaves, stay out of this process.
bool writeWeekFiles(const InstallationTree& tree) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    RemoteCalls calls;
    calls.isRemoteDom = [](dbdom*) { return 0; };
    installRemoteCalls(std::move(calls));
    // The store stamps what it adds with the time: a fixed one.
    testing::FakeClock clock(1700003600);
    usedbroot(tree.root());
    std::filesystem::current_path(tree.root());
    dbdom* d = newdbdom(tree.root() + "/db/database");
    initdbdoms(d);
    CurrentDomainScope scope(d);
    int changed = 0;
    ReadUsersFile(d, &changed);
    ItemList list;
    for (int u = 0; u < kUsers; ++u)
      for (int k = 0; k < kItemsPerUser; ++k) list.append(siteItem(u, k));
    const int failed = addItems(d, &list) != 0 || d->lastChange != TIME_UNSET;
    std::fflush(nullptr);
    ::_exit(failed);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Request 101 for one user over a range, the stamps unchecked, asked by
// `asker` (-1: nobody).
std::vector<std::uint8_t> fetchRequest(dbdom* d, int user, const TimeRange& span,
                                       std::int32_t asker) {
  UserSet users;
  setbit(&users, user);
  NetBuf buf;
  EXPECT_NE(startMsg(d, &buf, 4), nullptr);
  EXPECT_GE(PutWithReqSub(&buf, wire::GETEVNT_REQ, &users, span, ITEM_ANY), 0);
  EXPECT_GE(PutInt32Sub(&buf, static_cast<std::int32_t>(wire::NO_CACHE_STAMP)), 0);
  EXPECT_GE(PutInt32Sub(&buf, -1), 0);
  EXPECT_GE(PutInt32Sub(&buf, asker), 0);
  EXPECT_GE(validateMsg(&buf), 0);
  const std::size_t length = MsgTotalLength(&buf);
  return std::vector<std::uint8_t>(buf.data.begin(),
                                   buf.data.begin() + static_cast<std::ptrdiff_t>(length));
}

// FNV-1a over the reply without its last four bytes: the database's change
// stamp, which differs from run to run.
std::string digestOf(const std::vector<std::uint8_t>& reply) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i + 4 < reply.size(); ++i) {
    hash ^= reply[i];
    hash *= 1099511628211ull;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%zu %016llx", reply.size(),
                static_cast<unsigned long long>(hash));
  return text;
}

std::map<std::string, std::string> readGolden() {
  std::map<std::string, std::string> golden;
  std::ifstream in(kGoldenPath);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) golden[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return golden;
}

TEST(WeekFetchBytesTest, EveryUsersWeeksComeAsRecorded) {
  // A series falls on days of the zone its store and server run in: the
  // replies were recorded with both in UTC, and are compared so whatever the
  // machine's zone.
  testing::ScopedTz zone("UTC");
  InstallationTree tree(userLines());
  ASSERT_TRUE(writeWeekFiles(tree));
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  ServerClient client(server, tree);
  ASSERT_EQ(client.connect(), 0);
  const int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> hello =
      requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree.siteKey());
  ASSERT_TRUE(sendAll(fd, hello));
  ASSERT_FALSE(readMessage(fd).empty());

  // Each week alone (and the weeks around the data), then three weeks at
  // once: an item over two weeks is in both files and comes once.
  std::vector<std::pair<std::string, TimeRange>> ranges;
  for (int w = -1; w <= kWeeks; ++w)
    ranges.emplace_back("week" + std::to_string(w), weekRange(kFirstWeek + w));
  TimeRange three = weekRange(kFirstWeek + 2);
  three.end = weekRange(kFirstWeek + 4).end;
  ranges.emplace_back("weeks2-4", three);

  std::map<std::string, std::string> seen;
  int withItems = 0;
  for (int u = 0; u < kUsers; ++u) {
    for (const auto& [name, span] : ranges) {
      for (std::int32_t asker : {-1, u}) {
        const std::string key = "user" + std::to_string(u) + " " + name + " asker" +
                                std::to_string(asker < 0 ? -1 : 1);
        ASSERT_TRUE(sendAll(fd, fetchRequest(client.db(), u, span, asker))) << key;
        const std::vector<std::uint8_t> reply = readMessage(fd);
        ASSERT_EQ(replyCode(reply), wire::ReplyCode(wire::GETEVNT_REQ)) << key;
        if (reply.size() > 200) ++withItems;
        seen[key] = digestOf(reply);
      }
    }
  }
  ::close(fd);
  // The fixture is what it claims: most fetches carry items.
  EXPECT_GT(withItems, kUsers * kWeeks);

  if (std::getenv("TALLRO_WRITE_FETCH_GOLDEN") != nullptr) {
    std::ofstream out(kGoldenPath, std::ios::trunc);
    for (const auto& [key, digest] : seen) out << key << '\t' << digest << '\n';
    ASSERT_TRUE(out.good()) << kGoldenPath;
    GTEST_SKIP() << "recorded " << seen.size() << " replies in " << kGoldenPath;
  }
  const std::map<std::string, std::string> golden = readGolden();
  ASSERT_EQ(golden.size(), seen.size()) << kGoldenPath;
  for (const auto& [key, digest] : seen) {
    const auto it = golden.find(key);
    ASSERT_NE(it, golden.end()) << key;
    EXPECT_EQ(digest, it->second) << key;
  }
  EXPECT_EQ(server.stop(), 0) << tree.serverLog();
}

}  // namespace
}  // namespace tallro::systest
