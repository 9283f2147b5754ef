// Name lookups in a user name table: one hash (a byte sum into 128 buckets) and
// a chain walk; the chains grow with the table since the bucket count is fixed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runtime/string_index_table.h"

namespace {

using tallro::StringIndexTable;

std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  // The names differ only in their digits, so under a byte-sum hash those with the same digits in
  // another order share a chain: "user12" and "user21" both sum to 546.
  for (int i = 0; i < n; ++i) out.push_back("user" + std::to_string(i));
  return out;
}

std::unique_ptr<StringIndexTable> tableOf(const std::vector<std::string>& keys) {
  auto t = tallro::initstrxtab(0);
  for (const std::string& k : keys) {
    tallro::strxentercols(t.get(), k.c_str(), k.c_str(), "mail@example.org", "Full Name");
  }
  return t;
}

void BM_StrxLookupHit(benchmark::State& state) {
  auto keys = names(static_cast<int>(state.range(0)));
  auto t = tableOf(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tallro::strxlookup(t.get(), keys[i].c_str()));
    // Lookups cycle through the names in insertion order, so short and long chain walks average
    // out. The index wraps only after a read, so the table needs at least one name.
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_StrxLookupHit)->Arg(7)->Arg(8)->Arg(300)->Arg(3000);

void BM_StrxLookupMiss(benchmark::State& state) {
  auto t = tableOf(names(static_cast<int>(state.range(0))));
  auto missing = names(64);
  // Every stored name starts with "user", so "absentuser0" and its like can never match.
  for (std::string& m : missing) m = "absent" + m;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tallro::strxlookup(t.get(), missing[i].c_str()));
    if (++i == missing.size()) i = 0;
  }
}
BENCHMARK(BM_StrxLookupMiss)->Arg(300)->Arg(3000);

void BM_StrxFill(benchmark::State& state) {
  auto keys = names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The table is built and destroyed within each timed pass, so the figure covers set-up, 3000
    // entries and teardown, but not making the names.
    auto t = tableOf(keys);
    benchmark::DoNotOptimize(t->count());
  }
}
BENCHMARK(BM_StrxFill)->Arg(3000);

}  // namespace
