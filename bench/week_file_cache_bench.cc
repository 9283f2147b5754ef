// The week-file cache on a database of a year of week files: 100 users with
// about 1000 items each (every fifth a meeting with three more invitees),
// written once by the store's own writer into a temporary tree; after the
// year, one denser week: 25 items per user, three in five of them meetings
// with four more invitees (about 2,500 chains, 85 of them a given user's).
//   BM_LoadYearCold       reads the year's 52 week files into an emptied cache
//                         (every half-year and week record freed, as a new
//                         process has it)
//   BM_FlushOneWeek       writes one week of the year back after a change
//                         (a flush of a single week, fsync included)
//   BM_FetchUserWeek      fetches one user's items of one week of the year
//                         from a warm cache
//   BM_FetchUserDenseWeek the same on the dense week
// Two later pairs of weeks hold one user's many items: 16,000 that all
// overlap over the turn of their weeks (each held by both files, so the walk
// meets 32,000), and 32,000 short ones that overlap none.
//   BM_FetchUserOverlappingWeeks  fetches that user's items of the first pair
//   BM_FetchUserShortItemWeeks    the same on the second pair
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/bench_database.h"

namespace {

using tallro::Event;

constexpr int kUsers = 100;
constexpr int kItemsPerUser = 1000;
constexpr int kWeeks = 52;
const std::int32_t kFirstWeek = tallro::weekOfTime(1704067200);  // 1 January 2024
constexpr int kDenseItemsPerUser = 25;
const std::int32_t kDenseWeek = kFirstWeek + kWeeks + 8;  // outside the year
constexpr int kManyUser = 17;
constexpr int kOverlapping = 16000;
constexpr int kShort = 32000;
const std::int32_t kOverlappingWeek = kDenseWeek + 4;  // and the week after
const std::int32_t kShortWeek = kDenseWeek + 8;        // and the week after

tallro::TimeRange yearRange() {
  tallro::TimeRange range = tallro::weekRange(kFirstWeek);
  range.end = tallro::weekRange(kFirstWeek + kWeeks - 1).end;
  return range;
}

std::unique_ptr<Event> userItem(int user, int k) {
  const std::int32_t span = kWeeks * tallro::WEEK_SECONDS;
  std::unique_ptr<Event> e = tallro::evnew();
  e->title = "Item " + std::to_string(user) + "-" + std::to_string(k);
  const std::int32_t start = tallro::weekStart(kFirstWeek) +
                             static_cast<std::int32_t>(std::int64_t{span} * k / kItemsPerUser) +
                             user * 37;
  e->start = {start, 480, 0};
  e->end = {start + 3600, 480, 0};
  e->owner = user;
  tallro::setbit(&e->invitees, user);
  if (k % 5 == 0) {
    for (int other : {1, 17, 42}) tallro::setbit(&e->invitees, (user + other) % kUsers);
    tallro::setbit(&e->accepted, (user + 1) % kUsers);
  }
  e->id = 1 + user * kItemsPerUser + k;
  return e;
}

std::unique_ptr<Event> denseItem(int user, int k) {
  std::unique_ptr<Event> e = tallro::evnew();
  e->title = "Dense " + std::to_string(user) + "-" + std::to_string(k);
  const std::int32_t start =
      tallro::weekStart(kDenseWeek) + tallro::WEEK_SECONDS / kDenseItemsPerUser * k + user * 37;
  e->start = {start, 480, 0};
  e->end = {start + 3600, 480, 0};
  e->owner = user;
  tallro::setbit(&e->invitees, user);
  if (k % 5 < 3) {
    for (int other : {1, 17, 42, 63}) tallro::setbit(&e->invitees, (user + other) % kUsers);
    tallro::setbit(&e->accepted, (user + 1) % kUsers);
  }
  e->id = 1 + kUsers * kItemsPerUser + user * kDenseItemsPerUser + k;
  return e;
}

// Over the turn from kOverlappingWeek to the next, each within 2 hours of it.
std::unique_ptr<Event> overlappingItem(int k) {
  std::unique_ptr<Event> e = tallro::evnew();
  e->title = "Overlapping " + std::to_string(k);
  const std::int32_t start = tallro::weekStart(kOverlappingWeek + 1) - 7200 + k % 3600;
  e->start = {start, 480, 0};
  e->end = {start + 14400, 480, 0};
  e->owner = kManyUser;
  tallro::setbit(&e->invitees, kManyUser);
  e->id = 1 + kUsers * (kItemsPerUser + kDenseItemsPerUser) + k;
  e->created = 1700000000 + k;
  return e;
}

// 30 seconds each, one after the other over kShortWeek and the next.
std::unique_ptr<Event> shortItem(int k) {
  std::unique_ptr<Event> e = tallro::evnew();
  e->title = "Short " + std::to_string(k);
  const std::int32_t start =
      tallro::weekStart(kShortWeek) +
      static_cast<std::int32_t>(std::int64_t{2 * tallro::WEEK_SECONDS} * k / kShort);
  e->start = {start, 480, 0};
  e->end = {start + 30, 480, 0};
  e->owner = kManyUser;
  tallro::setbit(&e->invitees, kManyUser);
  e->id = 1 + kUsers * (kItemsPerUser + kDenseItemsPerUser) + kOverlapping + k;
  e->created = 1700000000 + k;
  return e;
}

// Builds the tree once; the database stays the main one for the whole run.
tallro::dbdom* yearDatabase() {
  static tallro::dbdom* db = [] {
    tallro::dbdom* d = tallro::testing::benchDatabase(kUsers);

    // Latest first: each insertion then stops at the head of its week.
    std::vector<std::unique_ptr<Event>> items;
    for (int u = 0; u < kUsers; ++u)
      for (int k = 0; k < kItemsPerUser; ++k) items.push_back(userItem(u, k));
    for (int u = 0; u < kUsers; ++u)
      for (int k = 0; k < kDenseItemsPerUser; ++k) items.push_back(denseItem(u, k));
    for (int k = 0; k < kOverlapping; ++k) items.push_back(overlappingItem(k));
    for (int k = 0; k < kShort; ++k) items.push_back(shortItem(k));
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a->start.seconds > b->start.seconds; });
    tallro::ItemList list;
    for (auto& e : items) list.append(std::move(e));
    const int added = tallro::addItems(d, &list);
    if (added != 0 || d->lastChange != tallro::TIME_UNSET) {
      std::fprintf(stderr, "the year could not be written (%d)\n", added);
      std::exit(1);
    }
    tallro::freeCache(d);
    return d;
  }();
  return db;
}

void BM_LoadYearCold(benchmark::State& state) {
  tallro::dbdom* d = yearDatabase();
  const tallro::TimeRange year = yearRange();
  std::int64_t chains = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tallro::freeCache(d);
    state.ResumeTiming();
    tallro::loadWeekFiles(d, &year);
  }
  for (tallro::dbd* h = d->dirsFirst; h != nullptr; h = h->next)
    for (tallro::dbf* f = h->filesFirst; f != nullptr; f = f->next) chains += f->count;
  state.counters["chains"] = static_cast<double>(chains);
  state.SetItemsProcessed(state.iterations() * chains);
}
BENCHMARK(BM_LoadYearCold)->Unit(benchmark::kMillisecond);

void BM_FlushOneWeek(benchmark::State& state) {
  tallro::dbdom* d = yearDatabase();
  const std::int32_t index = kFirstWeek + 20;
  const tallro::TimeRange week = tallro::weekRange(index);
  tallro::loadWeekFiles(d, &week);
  tallro::dbf* file =
      tallro::getWeekFile(tallro::getHalfYear(d, tallro::halfYearOfWeek(index)), index);
  for (auto _ : state) {
    tallro::markDirty(d, file);
    if (tallro::flushdb(d, 1) != 0) {
      state.SkipWithError("the flush failed");
      break;
    }
  }
  state.counters["chains"] = file->count;
}
BENCHMARK(BM_FlushOneWeek)->Unit(benchmark::kMicrosecond);

// Fetches user 17's items of the weeks from a warm cache.
void fetchUserWeek(benchmark::State& state, std::int32_t weekIndex, int weeks = 1) {
  tallro::dbdom* d = yearDatabase();
  tallro::TimeRange week = tallro::weekRange(weekIndex);
  week.end = tallro::weekRange(weekIndex + weeks - 1).end;
  tallro::loadWeekFiles(d, &week);
  std::int64_t chains = 0;
  for (tallro::dbd* h = d->dirsFirst; h != nullptr; h = h->next)
    for (tallro::dbf* f = h->filesFirst; f != nullptr; f = f->next)
      if (f->index >= weekIndex && f->index < weekIndex + weeks) chains += f->count;
  tallro::UserSet user;
  tallro::setbit(&user, 17);
  int found = 0;
  tallro::CurrentDomainScope scope(d);
  for (auto _ : state) {
    tallro::FetchedItems items = tallro::GetEventsWith(&user, week, tallro::ITEM_ANY);
    found = tallro::evlistlen(items.items.get());
    benchmark::DoNotOptimize(found);
  }
  state.counters["items"] = found;
  state.counters["chains"] = static_cast<double>(chains);
}

void BM_FetchUserWeek(benchmark::State& state) { fetchUserWeek(state, kFirstWeek + 20); }
BENCHMARK(BM_FetchUserWeek)->Unit(benchmark::kMicrosecond);

void BM_FetchUserDenseWeek(benchmark::State& state) { fetchUserWeek(state, kDenseWeek); }
BENCHMARK(BM_FetchUserDenseWeek)->Unit(benchmark::kMicrosecond);

void BM_FetchUserOverlappingWeeks(benchmark::State& state) {
  fetchUserWeek(state, kOverlappingWeek, 2);
  if (state.counters["items"] != kOverlapping) state.SkipWithError("not every item came once");
}
BENCHMARK(BM_FetchUserOverlappingWeeks)->Unit(benchmark::kMillisecond);

void BM_FetchUserShortItemWeeks(benchmark::State& state) {
  fetchUserWeek(state, kShortWeek, 2);
  if (state.counters["items"] != kShort) state.SkipWithError("not every item came once");
}
BENCHMARK(BM_FetchUserShortItemWeeks)->Unit(benchmark::kMillisecond);

}  // namespace
