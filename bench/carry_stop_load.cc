// A stop during a 200,000-item carry: one week file of last week holds
// 100,000 open to-dos and 100,000 meetings of 50 users; tallrod starts on it,
// and its first run of the daily carry walks that week. A SIGTERM is sent a
// set time after the start; the driver prints how long the server took to
// listen, how long from the SIGTERM to its end, and how many items of the
// week are on disk afterwards (all 200,000 must be).
//
//   carry_stop_load [--items 200000] [--stop-after SECONDS] [--limit SECONDS]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/users_file.h"
#include "runtime/install_paths.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/item_text_records.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "store/week_layout.h"
#include "tests/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using tallro::systest::InstallationTree;
using tallro::systest::ServerProcess;

constexpr int kUsers = 50;
constexpr std::int32_t kDay = 86400;

struct Settings {
  int items = 200000;
  double stopAfter = 12;  // seconds from the start to the SIGTERM
  int limit = 900;        // seconds the server may take to end
};

std::vector<std::string> userLines() {
  std::vector<std::string> lines;
  for (int u = 0; u < kUsers; ++u) {
    const std::string name = "user" + std::to_string(u);
    lines.push_back(name + "," + name + ",," + name);
  }
  return lines;
}

// The week before this one: the items lie in its first six days.
std::int32_t benchWeek() {
  const std::int32_t today = static_cast<std::int32_t>(::time(nullptr)) / kDay * kDay;
  return tallro::weekOfTime(today - 7 * kDay);
}

std::string weekFile(const InstallationTree& tree, std::int32_t week) {
  return tree.path("db/database/events/" + tallro::hexPathPart(tallro::halfYearOfWeek(week)) + "/" +
                   tallro::hexPathPart(week));
}

// Writes the week file in a child process, so that the database it reads
// stays out of this one. Every other item is an open to-do.
bool writeWeek(const InstallationTree& tree, int items) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    tallro::RemoteCalls calls;
    calls.isRemoteDom = [](tallro::dbdom*) { return 0; };
    tallro::installRemoteCalls(std::move(calls));
    tallro::usedbroot(tree.root());
    std::filesystem::current_path(tree.root());
    tallro::dbdom* d = tallro::newdbdom(tree.root() + "/db/database");
    tallro::initdbdoms(d);
    tallro::CurrentDomainScope scope(d);
    int changed = 0;
    tallro::ReadUsersFile(d, &changed);
    const std::int32_t week = benchWeek();
    const tallro::TimeRange range = tallro::weekRange(week);
    const std::int32_t start = range.start.seconds + 3600;
    std::string text;
    const tallro::TextPrinter print = tallro::stringPrinter(&text);
    int failed = tallro::writeWeekHeader(nullptr, &range, print) < 0;
    for (int k = 0; k < items && !failed; ++k) {
      const bool todo = k % 2 == 0;
      std::unique_ptr<tallro::Event> e = todo ? tallro::evnewtodo() : tallro::evnew();
      e->id = 1000 + k;
      e->title = (todo ? "To-do " : "Meeting ") + std::to_string(k);
      e->owner = k % kUsers;
      tallro::setbit(&e->invitees, e->owner);
      e->created = start - kDay;
      e->modified = e->created;
      e->start = {start + (k % 5000) * 100, 0, 0};
      e->end = {e->start.seconds + 1800, 0, 0};
      failed = tallro::writeEvText(nullptr, e.get(), nullptr, print) < 0;
    }
    text += "#n\t" + std::to_string(items) + "\n\n";
    const std::string path = weekFile(tree, week);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path);
    out << text;
    out.close();
    std::fflush(nullptr);
    ::_exit(failed || !out ? 1 : 0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The records of the week file as it is on disk: its start lines but the
// head's.
int recordsOnDisk(const InstallationTree& tree) {
  std::ifstream in(weekFile(tree, benchWeek()));
  std::string line;
  int records = -1;
  while (std::getline(in, line))
    if (line.rfind("#B\t", 0) == 0) ++records;
  return records;
}

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--items") == 0) {
      s.items = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--stop-after") == 0) {
      s.stopAfter = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--limit") == 0) {
      s.limit = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--items N] [--stop-after S] [--limit S]\n", argv[0]);
      return 2;
    }
  }
  ::setenv("TZ", "UTC", 1);
  InstallationTree tree(userLines());
  if (!writeWeek(tree, s.items)) {
    std::fprintf(stderr, "cannot write the week file\n");
    return 1;
  }
  const int before = recordsOnDisk(tree);

  ServerProcess server;
  const auto launched = Clock::now();
  if (!server.launch(tree, tallro::systest::pickFreeOffset())) {
    std::fprintf(stderr, "cannot start tallrod\n%s", tree.earlyOutput().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(s.stopAfter));
  if (!server.running()) {
    std::fprintf(stderr, "tallrod ended before the stop\n%s", tree.serverLog().c_str());
    return 1;
  }
  const auto stopped = Clock::now();
  server.signal(SIGTERM);
  const bool ended = server.waitExit(std::chrono::seconds(s.limit)).has_value();
  const double stopSeconds = secondsSince(stopped);
  if (!ended) server.stop();
  const int after = recordsOnDisk(tree);

  std::printf("items in the week: %d (%d records on disk before)\n", s.items, before);
  std::printf("SIGTERM sent %.1f s after the start\n", secondsSince(launched) - stopSeconds);
  if (ended)
    std::printf("a stop during a %d-item carry: %.2f s from SIGTERM to exit\n", s.items,
                stopSeconds);
  else
    std::printf("a stop during a %d-item carry: not ended after %d s (killed)\n", s.items, s.limit);
  std::printf("records of the week on disk after: %d\n", after);
  return ended && after >= before ? 0 : 1;
}
