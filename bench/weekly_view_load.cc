// The weekly calendar page against the week fetch it needs.
//
// The driver writes the load driver's year (100 users with 1000 items each,
// every fifth a meeting with three more users) into a temporary installation
// with the store's own writer and starts the tallrod of this build on it, as
// the web agent finds it. Then, in this process and through the client calls
// of the web agent, it measures alternately and one by one the fetch of one
// user's items of one week (the fetch the weekly view makes) and the whole
// weekly page of that user and week (toolbar, dashboard with its busy-day
// map, month bar, week grid, tasks and reminders, with the fetches they make)
// written into the page stream, which is emptied after each page. It prints
// the median and the 99th percentile of both and the page's as a multiple of
// the fetch's.
//
//   weekly_view_load [--users N] [--items N] [--iterations N] [--page FILE]
//
// With --page the last page written is kept in FILE, so that a change meant
// to make the page faster can be shown to leave every byte as it was.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/latency_summary.h"
#include "directory/session_identity.h"
#include "directory/users_file.h"
#include "runtime/calendar_dates.h"
#include "runtime/install_paths.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"
#include "tests/server_process.h"
#include "testsupport/load_driver_items.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/view_cache.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/calendar_view_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using tallro::bench::LatencySummary;
using tallro::bench::summarize;

constexpr int kMeasuredWeek = 20;  // weeks after the first of the year
constexpr int kUser = 17;
constexpr int kWarmUp = 20;

struct Settings {
  int users = 100;
  int itemsPerUser = 1000;
  int iterations = 2000;
  std::string pageFile;  // where the last page goes; none when empty
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--users N] [--items N] [--iterations N] [--page FILE]\n",
               program);
  std::exit(2);
}

Settings parseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) usage(argv[0]);
    if (std::strcmp(argv[i], "--page") == 0) {
      s.pageFile = argv[++i];
      continue;
    }
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) usage(argv[0]);
    if (std::strcmp(argv[i], "--users") == 0) {
      s.users = value;
    } else if (std::strcmp(argv[i], "--items") == 0) {
      s.itemsPerUser = value;
    } else if (std::strcmp(argv[i], "--iterations") == 0) {
      s.iterations = value;
    } else {
      usage(argv[0]);
    }
    ++i;
  }
  if (s.users <= kUser) usage(argv[0]);
  return s;
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Writes the year's week files into the tree with a local record of its
// database, which is freed again.
bool writeYear(const Settings& s, const tallro::systest::InstallationTree& tree) {
  tallro::RemoteCalls local;
  local.isRemoteDom = [](tallro::dbdom*) { return 0; };
  tallro::installRemoteCalls(std::move(local));
  tallro::usedbroot(tree.root());
  tallro::dbdom* d = tallro::newdbdom(tree.path("db/database"));
  tallro::initdbdoms(d);
  int changed = 0;
  tallro::ReadUsersFile(d, &changed);
  tallro::ItemList year;
  tallro::testing::appendLoadDriverYear(s.users, s.itemsPerUser, &year);
  const bool written = tallro::addItems(d, &year) == 0 && d->lastChange == tallro::TIME_UNSET;
  tallro::initdbdoms(nullptr);
  tallro::freedbdom(d);
  tallro::resetdbroot();
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parseSettings(argc, argv);
  std::vector<std::string> users;
  for (int u = 0; u < s.users; ++u) {
    const std::string name = "user" + std::to_string(u);
    users.push_back(name + "," + name + ",," + name);
  }
  tallro::systest::InstallationTree tree(users);
  if (!writeYear(s, tree)) {
    std::fprintf(stderr, "weekly_view_load: the year could not be written\n");
    return 1;
  }
  tallro::systest::ServerProcess server;
  if (!server.startOnFreeOffset(tree)) {
    std::fprintf(stderr, "weekly_view_load: tallrod did not start\n");
    return 1;
  }
  tallro::systest::ServerClient client(server, tree);
  if (client.connect() != 0 || !client.knowsDomain("main", s.users)) {
    std::fprintf(stderr, "weekly_view_load: no session with tallrod\n");
    return 1;
  }
  tallro::SetLoginUser(kUser);

  const tallro::TimeRange week =
      tallro::weekRange(tallro::testing::LOAD_DRIVER_FIRST_WEEK + kMeasuredWeek);
  // The page shows the Wednesday of that week.
  const std::int32_t wednesday = week.start.seconds + 3 * 86400 + 12 * 3600;
  std::unique_ptr<tallro::webagent::WebRequest> request = tallro::webagent::newWebRequest();
  request->kind = tallro::webagent::PAGE_WEEKLY;
  tallro::webagent::WebSession& session = *request->session;
  session.un = "user" + std::to_string(kUser);
  session.hn = server.hostText();
  tallro::TimeToDate(&wednesday, &session.shownYear, &session.shownMonth, &session.shownDay);

  tallro::UserSet user;
  tallro::setbit(&user, kUser);
  std::size_t items = 0;
  const std::function<void()> fetch = [&] {
    tallro::FetchedItems fetched = tallro::GetEventsForUser(&user, week, tallro::ITEM_ANY, kUser);
    if (!fetched.fetched()) {
      std::fprintf(stderr, "weekly_view_load: the week could not be fetched\n");
      std::exit(1);
    }
    items = static_cast<std::size_t>(tallro::evlistlen(fetched.items.get()));
  };
  std::string lastPage;
  const std::function<void()> page = [&] {
    tallro::webagent::openReplyStream("");
    tallro::webagent::writeCalendarView(request.get());
    tallro::WebPair* stream = tallro::webagent::findReplyStream("", 0);
    std::string().swap(lastPage);
    lastPage.swap(stream->value);  // each reply starts empty, as served
  };

  for (int i = 0; i < kWarmUp; ++i) {
    fetch();
    page();
  }
  std::vector<double> fetches;
  std::vector<double> pages;
  for (int i = 0; i < s.iterations; ++i) {
    Clock::time_point t0 = Clock::now();
    fetch();
    Clock::time_point t1 = Clock::now();
    page();
    Clock::time_point t2 = Clock::now();
    fetches.push_back(microseconds(t1 - t0));
    pages.push_back(microseconds(t2 - t1));
  }
  tallro::webagent::freeViewCache();
  if (!s.pageFile.empty()) std::ofstream(s.pageFile, std::ios::binary) << lastPage;

  const LatencySummary f = summarize(fetches);
  const LatencySummary p = summarize(pages);
  std::printf("users %d, items per user %d, user %d, week %d: %zu items, page %zu bytes\n", s.users,
              s.itemsPerUser, kUser, kMeasuredWeek, items, lastPage.size());
  std::printf("week fetch:   median %9.1f us   p99 %9.1f us   (%d runs)\n", f.median, f.p99,
              s.iterations);
  std::printf("weekly page:  median %9.1f us   p99 %9.1f us   (%d runs)\n", p.median, p.p99,
              s.iterations);
  std::printf("page / fetch: median %.2fx   p99 %.2fx\n", p.median / f.median, p.p99 / f.p99);
  return 0;
}
