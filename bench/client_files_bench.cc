// Client path requests over a deep tree: making directories that already
// exist costs about the path's length (its directories resolved once), and
// stays so under a tree far deeper than any path a client may name.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runtime/file_routines.h"
#include "store/client_files.h"
#include "testsupport/nested_dirs.h"

namespace {

class DeepTree {
 public:
  DeepTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "tallro-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data()) ? templ : std::string();
    std::filesystem::create_directories(root_ + "/db");
    tallro::testing::makeNestedDirs(root_ + "/db", 1000);
  }
  ~DeepTree() { tallro::removeTree(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

std::string nested(std::int64_t parts) {
  std::string path = "db";
  for (std::int64_t i = 1; i < parts; ++i) path += "/d";
  return path;
}

void BM_MakeExistingClientDirs(benchmark::State& state) {
  static const DeepTree tree;
  const std::string path = nested(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tallro::makeClientDirs(tree.root(), path));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MakeExistingClientDirs)->RangeMultiplier(2)->Range(2, 64)->Complexity();

}  // namespace
