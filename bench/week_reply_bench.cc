// The server's CPU work for one week fetch (request 101) without the kernel:
// the reply to one user's week written from a warm week-file cache, on the
// load driver's database (100 users x 1000 items a year, every fifth a
// meeting of four, and a dense week of 25 items per user), built once by the
// store's own writer into a temporary tree and served as the server serves
// its own database (write delay 900 s).
//   BM_WriteWeekReply        the reply of user 50's 20th week (31 items) from
//                            items collected once: the serialisation alone
//   BM_WriteDenseWeekReply   the same for the dense week (85 items)
//   BM_FetchWeekReply        collecting the items under the read lock and
//                            writing the reply, as the fetch handler does
//   BM_FetchDenseWeekReply   the same for the dense week
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/net_buf.h"
#include "protocol/sub_messages.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"
#include "testsupport/bench_database.h"
#include "testsupport/load_driver_items.h"

namespace {

constexpr int kUsers = 100;
constexpr int kItemsPerUser = 1000;
constexpr int kUser = 50;
constexpr int kMeasuredWeek = 20;      // weeks after the first of the year, as the load driver
constexpr std::int32_t kNoAsker = -1;  // the load driver asks without an asker

tallro::dbdom* siteDatabase() {
  static tallro::dbdom* db = [] {
    tallro::dbdom* d = tallro::testing::benchDatabase(kUsers);
    tallro::ItemList list;
    tallro::testing::appendLoadDriverYear(kUsers, kItemsPerUser, &list);
    tallro::testing::appendLoadDriverDenseWeek(kUsers, kItemsPerUser, 0, kUsers, &list);
    tallro::testing::writeSiteItems(d, &list);
    tallro::testing::serveAsServer(d);
    return d;
  }();
  return db;
}

// A connection's buffer as the server holds it after a request of a client
// of this version.
tallro::NetBuf* replyBuffer() {
  static tallro::NetBuf* buf = [] {
    tallro::NetBuf* b = tallro::NewNetBuf();
    tallro::OwnVersion(&b->peerMajor, &b->peerMinor);
    return b;
  }();
  return buf;
}

struct Week {
  tallro::TimeRange span;
  tallro::UserSet users;
};

Week weekOf(std::int32_t index) {
  Week week{tallro::weekRange(index), {}};
  tallro::setbit(&week.users, kUser);
  return week;
}

void writeReply(benchmark::State& state, std::int32_t weekIndex) {
  tallro::dbdom* d = siteDatabase();
  tallro::NetBuf* buf = replyBuffer();
  const Week week = weekOf(weekIndex);
  std::size_t items = 0;
  const tallro::FetchStatus status =
      tallro::withLocalEvents(d, &week.users, week.span, tallro::ITEM_ANY, kNoAsker,
                              [&](const std::vector<tallro::CachedItem>& found) {
                                items = found.size();
                                for (auto _ : state) {
                                  if (tallro::wire::StartGetEventsReply(d, buf, found) < 0 ||
                                      tallro::PutInt32Sub(buf, 1) < 0)
                                    state.SkipWithError("the reply could not be written");
                                  benchmark::DoNotOptimize(buf->data.data());
                                }
                              });
  if (status != tallro::FetchStatus::kFetched) state.SkipWithError("the week could not be read");
  state.counters["items"] = static_cast<double>(items);
  state.counters["bytes"] = static_cast<double>(tallro::BufOffset(buf));
}

void fetchReply(benchmark::State& state, std::int32_t weekIndex) {
  tallro::dbdom* d = siteDatabase();
  tallro::NetBuf* buf = replyBuffer();
  const Week week = weekOf(weekIndex);
  std::size_t items = 0;
  for (auto _ : state) {
    int written = -1;
    const tallro::FetchStatus status =
        tallro::withLocalEvents(d, &week.users, week.span, tallro::ITEM_ANY, kNoAsker,
                                [&](const std::vector<tallro::CachedItem>& found) {
                                  items = found.size();
                                  written = tallro::wire::StartGetEventsReply(d, buf, found);
                                });
    if (status != tallro::FetchStatus::kFetched || written < 0 || tallro::PutInt32Sub(buf, 1) < 0)
      state.SkipWithError("the reply could not be written");
    benchmark::DoNotOptimize(buf->data.data());
  }
  state.counters["items"] = static_cast<double>(items);
}

const std::int32_t kWeek = tallro::testing::LOAD_DRIVER_FIRST_WEEK + kMeasuredWeek;
const std::int32_t kDenseWeek = tallro::testing::LOAD_DRIVER_DENSE_WEEK;

void BM_WriteWeekReply(benchmark::State& state) { writeReply(state, kWeek); }
BENCHMARK(BM_WriteWeekReply)->Unit(benchmark::kMicrosecond);

void BM_WriteDenseWeekReply(benchmark::State& state) { writeReply(state, kDenseWeek); }
BENCHMARK(BM_WriteDenseWeekReply)->Unit(benchmark::kMicrosecond);

void BM_FetchWeekReply(benchmark::State& state) { fetchReply(state, kWeek); }
BENCHMARK(BM_FetchWeekReply)->Unit(benchmark::kMicrosecond);

void BM_FetchDenseWeekReply(benchmark::State& state) { fetchReply(state, kDenseWeek); }
BENCHMARK(BM_FetchDenseWeekReply)->Unit(benchmark::kMicrosecond);

}  // namespace
