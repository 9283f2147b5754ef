// The server's share of a connect: checking the proof (its mac, its time, the
// nonces seen in the window) and recording its nonce in the proof record,
// with no other nonce in the window and with 180,000. A connect should cost
// about the same with any number of them. Made by the client, the proofs are
// not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "protocol/site_key.h"
#include "runtime/file_routines.h"
#include "server/proof_nonces.h"

namespace {

using tallro::server::ProofNonceFile;
using tallro::wire::ProofChecker;
using tallro::wire::SeenNonces;
using tallro::wire::SiteKey;

constexpr std::int64_t kNow = 1'700'000'000;

std::string nonceText(std::int64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(n));
  return text;
}

void BM_ConnectProof(benchmark::State& state) {
  std::string templ = (std::filesystem::temp_directory_path() / "tallro-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  SiteKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  {
    ProofNonceFile file(templ + "/proof.nonces");
    ProofChecker checker(
        key, INT64_MIN, [&file](std::string_view nonce, std::int64_t when, const SeenNonces& seen) {
          return file.record(nonce, when, seen);
        });
    // Earlier nonces over the window, as a busy site leaves them.
    for (std::int64_t n = 0; n < state.range(0); ++n)
      checker.remember(nonceText(n), kNow - 290 + n % 580);
    if (!file.rewrite(checker.seen())) state.SkipWithError("the record could not be written");
    for (auto _ : state) {
      state.PauseTiming();
      const std::string proof =
          tallro::wire::makeConnectProof(key, "east", kNow);  // the client's share
      state.ResumeTiming();
      if (!checker.accept(proof, "east", kNow)) state.SkipWithError("a proof was refused");
    }
  }
  tallro::removeTree(templ);
}
// A fixed number of connects: each one's nonce stays in the window, so that
// "none" holds at most these few.
BENCHMARK(BM_ConnectProof)->Arg(0)->Arg(180000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
