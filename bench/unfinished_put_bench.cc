// A delivery from a linked domain, as the server takes it (request 129):
// N items of the domain "there" put over a week that holds the N stored
// versions they replace, each shared with "there", in a warm cache with a
// write delay (nothing written while it runs).
//   BM_PutUnfinishedItems/N   N items (1,000 to 16,000)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "directory/user_lists.h"
#include "directory/users_file.h"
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

constexpr int kUsers = 4;
constexpr int kSizes[] = {1000, 4000, 16000};

// The week a size's items lie in: each size has its own.
std::int32_t weekOfSize(int size) {
  std::int32_t week = tallro::testing::LOAD_DRIVER_FIRST_WEEK;
  for (const int s : kSizes) {
    if (s == size) break;
    week += 2;
  }
  return week;
}

// Item k of a size, owned here by user0 with a copy for "there" (user1
// invited there).
std::unique_ptr<tallro::Event> sharedItem(int size, int k) {
  const std::int32_t start =
      tallro::weekStart(weekOfSize(size)) +
      static_cast<std::int32_t>(std::int64_t{tallro::WEEK_SECONDS - 3600} * k / size);
  std::unique_ptr<tallro::Event> e = tallro::evnew();
  e->title = "Shared " + std::to_string(size) + "-" + std::to_string(k);
  e->start = {start, 480, 0};
  e->end = {start + 1800, 480, 0};
  e->owner = 0;
  tallro::setbit(&e->invitees, 0);
  e->id = 1 + size + k;
  e->created = 1700000000;
  e->modified = 1700000000;
  e->database = "here";
  std::unique_ptr<tallro::Event> copy = tallro::evdup(e.get());
  copy->nextCopy = nullptr;
  copy->owner = -1;
  copy->invitees = tallro::UserSet{};
  tallro::setbit(&copy->invitees, 1);
  copy->database = "there";
  copy->head = e.get();
  e->nextCopy = std::move(copy);
  return e;
}

tallro::dbdom* siteDatabase() {
  static tallro::dbdom* db = [] {
    tallro::dbdom* d = tallro::testing::benchDatabase(kUsers);
    tallro::setdbdomname(d, "here");
    tallro::dbdom* there = tallro::newdbdom("");
    tallro::setdbdomname(there, "there");
    std::unique_ptr<tallro::UserList> users = tallro::NewUserList();
    for (int u = 0; u < kUsers; ++u) {
      const std::string name = "other" + std::to_string(u);
      tallro::NewUlistEntry(there, users.get(), name.c_str(), name.c_str(), "", name.c_str(), 0,
                            -1);
    }
    there->newUsers = std::move(users);
    tallro::EffectUserChanges(there, there);
    for (const int size : kSizes) {
      tallro::ItemList list;
      for (int k = 0; k < size; ++k) list.append(sharedItem(size, k));
      tallro::testing::writeSiteItems(d, &list);
    }
    tallro::testing::serveAsServer(d);
    return d;
  }();
  return db;
}

void BM_PutUnfinishedItems(benchmark::State& state) {
  tallro::dbdom* d = siteDatabase();
  const int size = static_cast<int>(state.range(0));
  const std::int32_t week = weekOfSize(size);
  const tallro::TimeRange span = tallro::weekRange(week);
  // Newer versions of what is stored, as the store gave its ids and times.
  tallro::ItemList incoming;
  int unread = 0;
  std::unique_ptr<tallro::ItemList> stored =
      tallro::queryWeekFiles(d, &span, nullptr, tallro::ITEM_ANY, &unread);
  for (const tallro::Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
    std::unique_ptr<tallro::Event> newer = tallro::evdup(e);
    for (tallro::Event* r = newer.get(); r != nullptr; r = r->nextCopy.get()) r->modified += 100;
    incoming.append(std::move(newer));
  }
  int result = 0;
  for (auto _ : state) {
    result = tallro::PutUnfinishedEvents(d, "there", &incoming, span);
    benchmark::DoNotOptimize(result);
  }
  int merged = 0;
  for (const tallro::Event* e = incoming.first(); e != nullptr; e = incoming.next(e))
    merged += e->workMark;
  if (result < 0 || merged != size) state.SkipWithError("not every item was merged");
  state.counters["merged"] = merged;
}
BENCHMARK(BM_PutUnfinishedItems)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace
