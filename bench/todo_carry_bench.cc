// The duplicate pass of the server's to-do carry on one full week: n
// meetings of one week file (the largest change a client may send holds about
// 70,000), every hundredth stored twice.
//   BM_DropDupsInWeek/n   drops the duplicates of a week of n chains; the
//                         week is built again outside the timing
//   BM_CopyCarried/n      copies n carried to-dos of one week into the next,
//                         which holds n meetings
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "store/item_record.h"
#include "store/todo_cache_carry.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace {

const std::int32_t kWeek = tallro::weekOfTime(1704067200);  // 1 January 2024

std::unique_ptr<tallro::dbf> fullWeek(int n) {
  std::unique_ptr<tallro::dbf> file = tallro::newdbf();
  file->range = tallro::weekRange(kWeek);
  file->sizeUnknown = 1;  // as a week just read
  const std::int32_t start = tallro::weekStart(kWeek);
  for (int k = 0; k < n; ++k) {
    std::unique_ptr<tallro::Event> e = tallro::evnew();
    e->id = 1000 + k - (k % 100 == 99 ? 1 : 0);  // every hundredth again
    e->title = "Meeting " + std::to_string(e->id);
    e->owner = k % 50;
    tallro::setbit(&e->invitees, e->owner);
    e->created = 1704000000;
    e->start = {start + (k % 600) * 1000, 480, 0};
    e->end = {e->start.seconds + 1800, 480, 0};
    tallro::weekFileAppend(file.get(), std::move(e));
  }
  return file;
}

void BM_DropDupsInWeek(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<tallro::dbf> file = fullWeek(n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tallro::dropDupTodosInFile(file.get()));
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_DropDupsInWeek)
    ->RangeMultiplier(10)
    ->Range(700, 70000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

std::unique_ptr<tallro::dbf> carriedWeek(int n) {
  std::unique_ptr<tallro::dbf> file = tallro::newdbf();
  file->range = tallro::weekRange(kWeek);
  const std::int32_t start = tallro::weekStart(kWeek);
  for (int k = 0; k < n; ++k) {
    std::unique_ptr<tallro::Event> e = tallro::evnewtodo();
    e->type = tallro::ITEM_TODO;
    e->id = 1000 + k;
    e->title = "To-do " + std::to_string(e->id);
    e->owner = k % 50;
    tallro::setbit(&e->invitees, e->owner);
    e->created = 1704000000;
    e->start = {start + (k % 600) * 1000, 480, 0};
    e->end = {start + 14 * 86400 + 43200, 480, 0};  // carried to a noon a week on
    e->workMark = 1;
    tallro::weekFileAppend(file.get(), std::move(e));
  }
  return file;
}

void BM_CopyCarried(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<tallro::dbf> earlier = carriedWeek(n);
    std::unique_ptr<tallro::dbf> later = fullWeek(n);
    later->range = tallro::weekRange(kWeek + 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tallro::copyCarriedTodos(later.get(), earlier.get()));
    state.PauseTiming();
    earlier.reset();
    later.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_CopyCarried)
    ->RangeMultiplier(10)
    ->Range(700, 70000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
