// Delivery between linked domains: N tallrod servers on loopback, each with the
// router it starts, with the options as shipped plus immediate updates.
//
// For each N the driver measures, over a number of invitations sent one at a
// time, the delay from the organiser's server acknowledging an invitation to
// its being visible in every other domain (median, 90th percentile, maximum);
// then it sends a burst of invitations one after another and counts, once
// every domain holds them all (or a bound has passed), how many each domain
// received and how many it holds more than once.
//
// User 0 of the first domain invites user 1 of every other domain. Each
// domain is watched through a connection of its own that asks its server,
// again and again, for user 1's items of the day; an invitation is visible
// when the reply holds its title (one record per domain carries it).
//
// With --backlog N it measures a catch-up instead: three domains, the second
// stopped while N invitations to its user 1 (240-character titles, six
// seconds apart) pile up in the first, then started again; the time until it holds
// every one, how many it holds more than once, and the delay of one
// invitation sent right after it is back. With --refused K, K invitations of
// the backlog (spread over it) carry the identity of a meeting the second
// domain stored of its own before it stopped: it refuses them, and the rest
// must arrive all the same; the refusals its log holds at the end are counted.
//
//   linked_delivery [--domains 2,5,10] [--invitations 20] [--burst 1000]
//                   [--users 10] [--burst-limit SECONDS] [--backlog N]
//                   [--refused K]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "protocol/site_key.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/linked_site.h"
#include "tests/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using tallro::systest::LinkedSite;

struct Settings {
  std::vector<int> domains{2, 5, 10};
  int invitations = 20;
  int burst = 1000;
  int users = 10;
  int burstLimit = 600;  // seconds the burst may take to arrive everywhere
  int backlog = 0;       // invitations piled up for a stopped domain (0: no catch-up run)
  int refused = 0;       // of them, with the identity of one of its own meetings
};

constexpr const char* kUsage =
    "usage: linked_delivery [--domains 2,5,10] [--invitations N] [--burst N] [--users N]\n"
    "                       [--burst-limit SECONDS] [--backlog N] [--refused K]\n";

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const int n = std::atoi(list.substr(start, comma - start).c_str());
    if (n >= 2) out.push_back(n);
    start = comma + 1;
  }
  return out;
}

Settings parseSettings(int argc, char** argv) {
  Settings s;
  const struct {
    const char* flag;
    int* value;
  } counts[] = {
      {"--invitations", &s.invitations}, {"--burst", &s.burst},     {"--users", &s.users},
      {"--burst-limit", &s.burstLimit},  {"--backlog", &s.backlog}, {"--refused", &s.refused}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    bool known = flag == "--domains";
    if (known) s.domains = numbers(value);
    for (const auto& count : counts) {
      if (flag != count.flag) continue;
      *count.value = std::atoi(value);
      known = true;
    }
    if (!known) usage();
  }
  if (argc % 2 == 0 || s.domains.empty() || s.invitations < 1 || s.burst < 0 || s.users < 2 ||
      s.burstLimit < 1 || s.backlog < 0 || s.refused < 0 || s.refused > s.backlog)
    usage();
  return s;
}

std::string domainName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "dom%02d", i);
  return name;
}

// Ten users a domain, named after it: no user of one domain is taken for
// another's.
std::vector<tallro::systest::SiteDomain> siteOf(int n, int users) {
  std::vector<tallro::systest::SiteDomain> domains;
  for (int i = 0; i < n; ++i) {
    tallro::systest::SiteDomain d;
    d.name = domainName(i);
    for (int u = 0; u < users; ++u) {
      const std::string login = d.name + "u" + std::to_string(u);
      d.users.push_back(login + "," + login + ",," + login);
    }
    domains.push_back(std::move(d));
  }
  return domains;
}

// A connection to one domain's server that asks for user 1's items of the day.
class Watcher {
 public:
  Watcher(int i, std::int32_t day) : i_(i), day_(day) {}
  ~Watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The reply to one fetch; empty when none came (the connection is made
  // again at the next fetch).
  std::vector<std::uint8_t> fetch(LinkedSite& site) {
    if (fd_ < 0 && !open(site)) return {};
    if (!tallro::systest::sendAll(fd_, request_)) return closed();
    std::vector<std::uint8_t> reply = tallro::systest::readMessage(fd_);
    if (reply.empty()) return closed();
    return reply;
  }

 private:
  bool open(LinkedSite& site) {
    const tallro::wire::SiteKey& key = site.tree(i_).siteKey();
    fd_ = tallro::systest::connectLoopback(site.server(i_).port(), 30);
    if (fd_ < 0) return false;
    const std::vector<std::uint8_t> connect = tallro::systest::requestBytes(
        [](tallro::dbdom* d) { tallro::wire::GetConnection(d, nullptr); }, key);
    if (!tallro::systest::sendAll(fd_, connect) || tallro::systest::readMessage(fd_).empty()) {
      closed();
      return false;
    }
    if (request_.empty()) {
      tallro::UserSet users;
      tallro::setbit(&users, 1);
      const tallro::TimeRange span{{day_ - 86400, 0, 0}, {day_ + 2 * 86400, 0, 0}};
      request_ = tallro::systest::requestBytes(
          [&](tallro::dbdom* d) {
            (void)tallro::wire::RemGetEventsWith(d, users, span, tallro::ITEM_ANY, nullptr,
                                                 tallro::wire::NO_CACHE_STAMP, 0);
          },
          key);
    }
    return true;
  }

  std::vector<std::uint8_t> closed() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

  int i_;
  std::int32_t day_;
  int fd_ = -1;
  std::vector<std::uint8_t> request_;
};

// How often the title, with its closing NUL, stands in the reply.
int occurrences(const std::vector<std::uint8_t>& reply, const std::string& title) {
  const std::string needle = title + std::string(1, '\0');
  int count = 0;
  auto at = reply.begin();
  while ((at = std::search(at, reply.end(), needle.begin(), needle.end())) != reply.end()) {
    ++count;
    at += static_cast<std::ptrdiff_t>(needle.size());
  }
  return count;
}

std::vector<tallro::systest::Invitee> everyOther(const LinkedSite& site) {
  std::vector<tallro::systest::Invitee> invitees;
  for (int i = 1; i < site.size(); ++i) invitees.push_back({site.name(i), 1});
  return invitees;
}

// Sends invitation `k` of the series `kind` through the organiser's client:
// its title, or "" when the server did not acknowledge it.
std::string sendInvitation(tallro::systest::ServerClient& organiser, const LinkedSite& site,
                           std::int32_t day, const char* kind, int k) {
  char title[48];
  std::snprintf(title, sizeof title, "%s-%03d-%04d", kind, site.size(), k);
  tallro::ItemList added;
  added.append(tallro::systest::invitation(title, day, site.name(0), everyOther(site)));
  if (tallro::wire::RemDbChange(organiser.db(), &added, nullptr, 0) != 0) return "";
  return title;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Figures {
  int domains = 0;
  std::vector<double> delays;  // seconds, one per invitation
  int sent = 0;
  int delivered = 0;        // the fewest any domain holds
  int duplicates = 0;       // held more than once, over all domains
  double sendSeconds = 0;   // sending the burst, every invitation acknowledged
  double burstSeconds = 0;  // from the first send until every domain held it all
  bool ok = false;
};

// Sends invitations one at a time and times each until every domain shows it.
bool measureDelays(const Settings& s, LinkedSite& site, std::int32_t day,
                   std::vector<std::unique_ptr<Watcher>>& watchers, Figures* f) {
  std::unique_ptr<tallro::systest::ServerClient> organiser = site.client(0);
  if (organiser == nullptr) return false;
  for (int k = 0; k < s.invitations; ++k) {
    const std::string title = sendInvitation(*organiser, site, day, "invite", k);
    if (title.empty()) return false;
    const Clock::time_point acknowledged = Clock::now();
    std::vector<bool> seen(site.size(), false);
    seen[0] = true;
    while (std::find(seen.begin(), seen.end(), false) != seen.end()) {
      if (Clock::now() - acknowledged > std::chrono::seconds(120)) return false;
      for (int i = 1; i < site.size(); ++i)
        if (!seen[i]) seen[i] = occurrences(watchers[i]->fetch(site), title) > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    f->delays.push_back(seconds(Clock::now() - acknowledged));
  }
  return true;
}

// Sends the burst, then waits until every domain holds every invitation of
// it, or the limit has passed.
bool measureBurst(const Settings& s, LinkedSite& site, std::int32_t day,
                  std::vector<std::unique_ptr<Watcher>>& watchers, Figures* f) {
  std::unique_ptr<tallro::systest::ServerClient> organiser = site.client(0);
  if (organiser == nullptr) return false;
  std::vector<std::string> titles;
  const Clock::time_point start = Clock::now();
  for (int k = 0; k < s.burst; ++k) {
    titles.push_back(sendInvitation(*organiser, site, day, "burst", k));
    if (titles.back().empty()) return false;
  }
  f->sent = s.burst;
  f->sendSeconds = seconds(Clock::now() - start);
  const int records = site.size();  // one per domain, each with the title
  for (;;) {
    int fewest = s.burst;
    int duplicates = 0;
    for (int i = 1; i < site.size(); ++i) {
      const std::vector<std::uint8_t> reply = watchers[i]->fetch(site);
      int held = 0;
      for (const std::string& title : titles) {
        const int items = occurrences(reply, title) / records;
        if (items > 0) ++held;
        if (items > 1) duplicates += items - 1;
      }
      fewest = std::min(fewest, held);
    }
    f->delivered = fewest;
    f->duplicates = duplicates;
    f->burstSeconds = seconds(Clock::now() - start);
    if (fewest == s.burst) return true;
    if (Clock::now() - start > std::chrono::seconds(s.burstLimit)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Figures run(const Settings& s, int n) {
  Figures f;
  f.domains = n;
  LinkedSite site(siteOf(n, s.users), "", "allowimmediateupdates: True\n");
  if (!site.start()) {
    std::fprintf(stderr, "linked_delivery: the servers did not start\n%s", site.logs().c_str());
    return f;
  }
  const std::int32_t day = tallro::systest::daysAhead(2);
  // Every watcher's session is opened before the organiser's client is made:
  // making a request's bytes sets this process's site key aside.
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < n; ++i) {
    watchers.push_back(std::make_unique<Watcher>(i, day));
    watchers.back()->fetch(site);
  }
  f.ok = measureDelays(s, site, day, watchers, &f) && measureBurst(s, site, day, watchers, &f);
  if (!f.ok) std::fprintf(stderr, "linked_delivery: N=%d failed\n%s", n, site.logs().c_str());
  return f;
}

// How many items of user 1 of domain i carry each title, read an hour at a
// time (a whole day of the backlog is more than one reply holds); none on a
// failure.
std::optional<std::map<std::string, int>> titlesOf(LinkedSite& site, int i, std::int32_t from,
                                                   int hours) {
  std::unique_ptr<tallro::systest::ServerClient> c = site.client(i);
  if (c == nullptr) return std::nullopt;
  std::map<std::string, int> seen;
  tallro::UserSet users;
  tallro::setbit(&users, 1);
  for (int h = 0; h < hours; ++h) {
    const tallro::TimeRange span{{from + h * 3600, 0, 0}, {from + (h + 1) * 3600, 0, 0}};
    tallro::wire::ListAnswer answer = tallro::wire::RemGetEventsWith(
        c->db(), users, span, tallro::ITEM_ANY, nullptr, tallro::wire::NO_CACHE_STAMP, 0);
    if (!answer.answered()) return std::nullopt;
    for (const tallro::Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      if (e->start.seconds >= span.start.seconds) ++seen[e->title];
  }
  return seen;
}

// The catch-up of a backlog: see the top of the file.
int runBacklog(const Settings& s) {
  LinkedSite site(siteOf(3, s.users), "", "allowimmediateupdates: True\ncheckinterval: 5\n");
  if (!site.start()) {
    std::fprintf(stderr, "linked_delivery: the servers did not start\n%s", site.logs().c_str());
    return 1;
  }
  const std::int32_t day = tallro::systest::daysAhead(2);
  // The meetings of its own the second domain holds, each under the identity
  // of one invitation of the backlog, by the invitation's number.
  std::map<int, std::pair<std::int32_t, std::int32_t>> twins;
  for (int t = 0; t < s.refused; ++t) {
    const int k =
        static_cast<int>((static_cast<std::int64_t>(t) * 2 + 1) * s.backlog / (2 * s.refused));
    tallro::ItemList own;
    own.append(tallro::systest::meeting("own meeting " + std::to_string(t), day + k * 6));
    own.first()->id = 880000 + t;
    if (!site.store(1, &own)) {
      std::fprintf(stderr, "linked_delivery: the second domain's meeting was not stored\n");
      return 1;
    }
    twins[k] = {own.first()->id, own.first()->created};
  }
  site.server(1).stop();
  // Ten a minute: an hour's items are one reply of some 700 KB.
  const int hours = (s.backlog + 599) / 600 + 1;
  const auto titleOf = [](int k) {
    std::string title = "backlog " + std::to_string(k) + " ";
    return title + std::string(240 - title.size(), 'q');
  };
  const Clock::time_point piling = Clock::now();
  for (int batch = 0; batch < s.backlog; batch += 500) {
    tallro::ItemList added;
    for (int k = batch; k < std::min(s.backlog, batch + 500); ++k) {
      std::unique_ptr<tallro::Event> item =
          tallro::systest::invitation(titleOf(k), day, site.name(0), everyOther(site));
      for (tallro::Event* r = item.get(); r != nullptr; r = r->nextCopy.get()) {
        r->start.seconds = day + k * 6;
        r->end.seconds = day + k * 6 + 1800;
        // Items are told apart by id and creation time: with one creation
        // time for all, two drawn ids alike would be one item.
        r->created = day - 30 * 86400 + k;
        r->modified = r->created;
        if (const auto twin = twins.find(k); twin != twins.end()) {
          r->id = twin->second.first;
          r->created = twin->second.second;
        }
      }
      added.append(std::move(item));
    }
    if (!site.store(0, &added)) {
      std::fprintf(stderr, "linked_delivery: the backlog was not stored\n");
      return 1;
    }
  }
  const double pileSeconds = seconds(Clock::now() - piling);
  const Clock::time_point back = Clock::now();
  if (!site.restart(1)) {
    std::fprintf(stderr, "linked_delivery: the stopped domain did not start again\n");
    return 1;
  }
  const double startSeconds = seconds(Clock::now() - back);
  // One sent at once after it is back, and the backlog.
  std::unique_ptr<tallro::systest::ServerClient> organiser = site.client(0);
  tallro::ItemList fresh;
  fresh.append(
      tallro::systest::invitation("after the backlog", day, site.name(0), everyOther(site)));
  for (tallro::Event* r = fresh.first(); r != nullptr; r = r->nextCopy.get()) {
    r->start.seconds = day + 30;
    r->end.seconds = day + 60;
  }
  const Clock::time_point sent = Clock::now();
  if (organiser == nullptr || tallro::wire::RemDbChange(organiser->db(), &fresh, nullptr, 0) != 0) {
    std::fprintf(stderr, "linked_delivery: the invitation after the backlog was not stored\n");
    return 1;
  }
  double freshSeconds = -1;
  double allSeconds = -1;
  int held = 0;
  int duplicates = 0;
  while (Clock::now() - back < std::chrono::seconds(s.burstLimit)) {
    const std::optional<std::map<std::string, int>> seen = titlesOf(site, 1, day, hours);
    if (seen) {
      if (freshSeconds < 0 && seen->count("after the backlog") != 0)
        freshSeconds = seconds(Clock::now() - sent);
      held = 0;
      duplicates = 0;
      for (int k = 0; k < s.backlog; ++k) {
        const auto found = seen->find(titleOf(k));
        if (found == seen->end()) continue;
        ++held;
        duplicates += found->second - 1;
      }
      if (held == s.backlog - s.refused && freshSeconds >= 0) {
        allSeconds = seconds(Clock::now() - back);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // How often the second domain refused an invitation of the first so far.
  const std::string log = site.tree(1).serverLog();
  int refusals = 0;
  for (std::size_t at = log.find("has the identity of another item"); at != std::string::npos;
       at = log.find("has the identity of another item", at + 1))
    ++refusals;
  std::printf("%8s %8s %8s %8s %10s %10s %11s %10s %9s\n", "backlog", "refused", "pile_s",
              "start_s", "caught_s", "delivered", "duplicates", "fresh_s", "refusals");
  std::printf("%8d %8d %8.1f %8.1f %10.1f %10d %11d %10.1f %9d\n", s.backlog, s.refused,
              pileSeconds, startSeconds, allSeconds, held, duplicates, freshSeconds, refusals);
  if (allSeconds < 0) std::fprintf(stderr, "%s", site.logs().c_str());
  return allSeconds < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parseSettings(argc, argv);
  if (s.backlog > 0) return runBacklog(s);
  std::printf("%-8s %10s %10s %10s   %6s %10s %11s %8s %9s\n", "domains", "median_s", "p90_s",
              "max_s", "burst", "delivered", "duplicates", "sent_s", "burst_s");
  for (int n : s.domains) {
    const Figures f = run(s, n);
    if (!f.ok || f.delays.empty()) {
      std::printf("%-8d failed\n", n);
      continue;
    }
    std::printf("%-8d %10.3f %10.3f %10.3f   %6d %10d %11d %8.1f %9.1f\n", n,
                quantile(f.delays, 0.5), quantile(f.delays, 0.9),
                *std::max_element(f.delays.begin(), f.delays.end()), f.sent, f.delivered,
                f.duplicates, f.sendSeconds, f.burstSeconds);
    std::fflush(stdout);
  }
  return 0;
}
