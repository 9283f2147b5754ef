// Writing and reading item text records as a week file holds them: a typical
// meeting (title, times, a few invitees and replies, owner, stamps) in a
// domain of 200 users. Items per second count records each way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"

namespace {

using tallro::Event;

void setUpDomain() {
  // The static initializer runs once per process, so each benchmark can call this first without
  // adding the 200 users again.
  static bool done = [] {
    tallro::dbdom* d = tallro::newdbdom("");
    tallro::setdbdomname(d, "bench");
    tallro::initdbdoms(d);
    for (int i = 0; i < 200; ++i) {
      std::string name = "user" + std::to_string(i);
      // The count must match the modulus 200 in meeting(), which picks its user numbers from 0 to
      // 199.
      tallro::setbit(d->allUsers.get(), tallro::adduserentry(name.c_str(), "", "", ""));
    }
    return true;
  }();
  (void)done;
}

std::unique_ptr<Event> meeting(int i) {
  std::unique_ptr<Event> e = tallro::evnew();
  e->title = "Project meeting " + std::to_string(i);
  e->start = {1700000000 + 3600 * i, 480, 0};
  e->end = {1700003600 + 3600 * i, 480, 0};
  // Steps of 7 give six distinct users and wrap at 200: item 1 invites 1, 8, 15, 22, 29 and 36,
  // item 199 invites 199, 6, 13, 20, 27 and 34.
  for (int u = 0; u < 6; ++u) tallro::setbit(&e->invitees, (i + 7 * u) % 200);
  // Both replies come from invitees: the owner (u = 0) accepts and the next one (u = 1) declines.
  tallro::setbit(&e->accepted, i % 200);
  tallro::setbit(&e->declined, (i + 7) % 200);
  e->owner = i % 200;
  e->id = 100000 + i;
  e->modified = 1700000000;
  e->created = 1690000000;
  return e;
}

constexpr int kRecords = 1000;
const tallro::TimeValue kWeekStart = {1699747200, 480, 0};

std::string weekText() {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  for (int i = 0; i < kRecords; ++i) {
    tallro::writeEvText(stream, meeting(i).get(), &kWeekStart, tallro::filePrinter);
  }
  // The stream must be closed before buffer and size are read, since open_memstream brings them up
  // to date only on a flush or close. The buffer is then the caller's to free.
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

void BM_WriteEvText(benchmark::State& state) {
  setUpDomain();
  // Built before the loop, so that only the writing is timed.
  std::unique_ptr<Event> item = meeting(1);
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tallro::writeEvText(sink, item.get(), &kWeekStart, tallro::filePrinter));
  }
  std::fclose(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteEvText);

void BM_CountEvText(benchmark::State& state) {
  setUpDomain();
  std::unique_ptr<Event> item = meeting(1);
  std::int64_t count = 0;
  // The printer is given the address of count, which therefore has to outlive the loop.
  const tallro::TextPrinter printer = tallro::countingPrinter(&count);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tallro::writeEvText(nullptr, item.get(), &kWeekStart, printer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountEvText);

void BM_ReadEvText(benchmark::State& state) {
  setUpDomain();
  std::string text = weekText();
  std::int64_t records = 0;
  for (auto _ : state) {
    // A new stream for each pass starts again at the first record; opening and closing it are part
    // of the measured time.
    std::FILE* stream = fmemopen(text.data(), text.size(), "r");
    while (std::unique_ptr<Event> item = tallro::readEvText(stream, nullptr)) ++records;
    std::fclose(stream);
  }
  // Counts the records really read, up to kRecords a pass, whereas the write benchmarks handle one
  // item per iteration.
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadEvText);

}  // namespace
