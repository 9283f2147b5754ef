// A fetch of items that all overlap in time, as the fetch handler makes it
// (request 101, under the read lock from a warm week-file cache, no asker):
// one user's items, each over the turn of a week, so that both week files
// hold each and the walk meets it twice. The reply's items are counted, not
// written.
//   BM_FetchOverlappingItems/N   N such items (4,000 to 32,000)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/user_sets.h"
#include "store/week_layout.h"
#include "testsupport/bench_database.h"
#include "testsupport/load_driver_items.h"

namespace {

constexpr int kUsers = 4;
constexpr int kUser = 1;
constexpr int kSizes[] = {4000, 8000, 16000, 32000};

// The week whose end the items of a size cross: each size has its own.
std::int32_t weekOfSize(int size) {
  std::int32_t week = tallro::testing::LOAD_DRIVER_FIRST_WEEK;
  for (const int s : kSizes) {
    if (s == size) break;
    week += 4;
  }
  return week;
}

tallro::dbdom* siteDatabase() {
  static tallro::dbdom* db = [] {
    tallro::dbdom* d = tallro::testing::benchDatabase(kUsers);
    for (const int size : kSizes) {
      const std::int32_t turn = tallro::weekStart(weekOfSize(size) + 1);
      tallro::ItemList list;
      for (int k = 0; k < size; ++k) {
        std::unique_ptr<tallro::Event> e = tallro::evnew();
        e->title = "Overlapping " + std::to_string(size) + "-" + std::to_string(k);
        const std::int32_t start = turn - 7200 + k % 3600;
        e->start = {start, 480, 0};
        e->end = {start + 14400, 480, 0};
        e->owner = kUser;
        tallro::setbit(&e->invitees, kUser);
        e->id = 1 + size + k;
        e->created = 1700000000 + k;
        e->modified = 1700000000;
        list.append(std::move(e));
      }
      tallro::testing::writeSiteItems(d, &list);
    }
    tallro::testing::serveAsServer(d);
    return d;
  }();
  return db;
}

void BM_FetchOverlappingItems(benchmark::State& state) {
  tallro::dbdom* d = siteDatabase();
  const int size = static_cast<int>(state.range(0));
  const std::int32_t week = weekOfSize(size);
  tallro::TimeRange span = tallro::weekRange(week);
  span.end = tallro::weekRange(week + 1).end;
  tallro::UserSet users;
  tallro::setbit(&users, kUser);
  std::size_t items = 0;
  for (auto _ : state) {
    const tallro::FetchStatus status = tallro::withLocalEvents(
        d, &users, span, tallro::ITEM_ANY, -1,
        [&](const std::vector<tallro::CachedItem>& found) { items = found.size(); });
    if (status != tallro::FetchStatus::kFetched) state.SkipWithError("the weeks could not be read");
    benchmark::DoNotOptimize(items);
  }
  if (static_cast<int>(items) != size) state.SkipWithError("not every item came once");
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_FetchOverlappingItems)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
