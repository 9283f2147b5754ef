// tallrod as the whole-program tests build it to hold the router's exchanges
// between their stretches (-routerSteps), and on the clock a test sets
// (TALLRO_TEST_CLOCK, see test_clock.h): the program as shipped refuses that
// argument and reads the machine's clock. It also takes -failFolderSyncAfter
// NAME: once a file is renamed to NAME in a folder, every sync of that folder
// fails with EIO, as on a disk whose writeback failed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/system_calls.h"
#include "server/server_main.h"
#include "tests/programs/test_clock.h"

namespace {

using Folder = std::pair<dev_t, ino_t>;

// The folder syncs that fail after a rename to `name`.
void failFolderSyncAfter(const std::string& name) {
  static std::mutex guard;
  static std::set<Folder> failing;
  tallro::SystemCalls calls;
  calls.rename = [name](const char* from, const char* to) {
    const int result = ::rename(from, to);
    const std::string target = to;
    const std::size_t slash = target.rfind('/');
    struct stat st {};
    if (result == 0 && slash != std::string::npos && target.substr(slash + 1) == name &&
        ::stat(target.substr(0, slash).c_str(), &st) == 0) {
      const std::lock_guard<std::mutex> hold(guard);
      failing.insert({st.st_dev, st.st_ino});
    }
    return result;
  };
  calls.fsync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::lock_guard<std::mutex> hold(guard);
      if (failing.count({st.st_dev, st.st_ino}) != 0) {
        errno = EIO;
        return -1;
      }
    }
    return ::fsync(fd);
  };
  tallro::installSystemCalls(std::move(calls));
}

}  // namespace

int main(int argc, char** argv) {
  if (!tallro::testing::runClockFromEnvironment()) {
    std::fprintf(stderr, "%s is not a count of seconds\n", tallro::testing::kTestClockVariable);
    return 2;
  }
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::string(argv[i]) == "-failFolderSyncAfter") {
      failFolderSyncAfter(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  tallro::server::setRouterStepsAllowed(true);
  tallro::server::serverMain(static_cast<int>(args.size()) - 1, args.data());
}
