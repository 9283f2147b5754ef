// Changing many items of one week of a local database in one change (the
// write delay holds the week file back, so only the change itself is timed).
// The cost must grow as n log(n + m), not as n x m.
//   BM_AddToWeek/n/m       n items in random order of start into a week of m
//   BM_RemoveFromWeek/n/m  n of the m items of a week removed, in random order
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"
#include "testsupport/bench_database.h"

namespace {

using tallro::Event;

constexpr int kUsers = 50;
const std::int32_t kWeek = tallro::weekOfTime(1704067200);  // 1 January 2024

tallro::dbdom* weekDatabase() {
  static tallro::dbdom* db = [] {
    tallro::dbdom* d = tallro::testing::benchDatabase(kUsers);
    // Nothing is written while the benchmark runs.
    tallro::setwritedelay(d, 24 * 3600);
    return d;
  }();
  return db;
}

// Half-hour items of the week at random starts, each under its own id.
std::vector<std::unique_ptr<Event>> weekItems(int count, int firstId, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int32_t> offset(0, tallro::WEEK_SECONDS - 1801);
  std::vector<std::unique_ptr<Event>> items;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Event> e = tallro::evnew();
    const int user = i % kUsers;
    e->title = "Item " + std::to_string(firstId + i);
    const std::int32_t start = tallro::weekStart(kWeek) + offset(random);
    e->start = {start, 480, 0};
    e->end = {start + 1800, 480, 0};
    e->owner = user;
    tallro::setbit(&e->invitees, user);
    tallro::setbit(&e->invitees, (user + 1) % kUsers);
    e->id = firstId + i;
    e->created = 1700000000;
    e->modified = 1700000000;
    items.push_back(std::move(e));
  }
  return items;
}

std::unique_ptr<tallro::ItemList> listOf(std::vector<std::unique_ptr<Event>> items) {
  auto list = std::make_unique<tallro::ItemList>();
  for (auto& e : items) list->append(std::move(e));
  return list;
}

// Times one change per iteration on a week of m items (put in latest first,
// each at the head of the week, which costs little whatever the insertion
// does): n new items added, or n of the week's items removed.
void changeAFullWeek(benchmark::State& state, bool removing) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  tallro::dbdom* d = weekDatabase();
  for (auto _ : state) {
    state.PauseTiming();
    tallro::freeCache(d);
    d->lastChange = tallro::TIME_UNSET;
    d->pendingSince = tallro::TIME_UNSET;
    std::vector<std::unique_ptr<Event>> held = weekItems(m, 1, 7);
    std::sort(held.begin(), held.end(),
              [](const auto& a, const auto& b) { return a->start.seconds > b->start.seconds; });
    if (tallro::applyChanges(d, listOf(std::move(held)).get(), nullptr, tallro::CHANGE_PLAIN) != 0)
      state.SkipWithError("the week could not be filled");
    std::vector<std::unique_ptr<Event>> changed;
    if (removing) {
      changed = weekItems(m, 1, 7);
      std::shuffle(changed.begin(), changed.end(), std::mt19937(13));
      changed.resize(static_cast<std::size_t>(n));
    } else {
      changed = weekItems(n, 1000000, 11);
    }
    std::unique_ptr<tallro::ItemList> list = listOf(std::move(changed));
    state.ResumeTiming();
    const int result = removing
                           ? tallro::applyChanges(d, nullptr, list.get(), tallro::CHANGE_PLAIN)
                           : tallro::applyChanges(d, list.get(), nullptr, tallro::CHANGE_PLAIN);
    if (result != 0) state.SkipWithError("the change was refused");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_AddToWeek(benchmark::State& state) { changeAFullWeek(state, false); }
BENCHMARK(BM_AddToWeek)
    ->Args({20000, 0})
    ->Args({20000, 20000})
    ->Args({2000, 20000})
    ->Args({200, 20000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_RemoveFromWeek(benchmark::State& state) { changeAFullWeek(state, true); }
BENCHMARK(BM_RemoveFromWeek)
    ->Args({20000, 20000})
    ->Args({2000, 20000})
    ->Args({200, 20000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
