// An ordinary request's latency at the web agent beside a local peer that
// tries to hold it.
//
// The driver starts the tallrod and webtalyd of this build on a fixture tree
// (three users; a help file of 900 KB, so that the help page is a large
// reply) and measures, one request after the other, the copyright page asked
// as the gateway asks (connect, one framed request, the whole reply):
//
//   alone      nothing else on the agent's port;
//   many       each round a new peer first sends one message of 5000 weekly
//              view requests (about 1 MB, each with a session token) and
//              reads nothing;
//   unread     each round a new peer first asks for 8 help pages, one message
//              after the other, and reads none of them (more than the sockets
//              hold); the request is sent once its first bytes have come.
//
// It prints the median, the 99th percentile and the largest latency of each
// in milliseconds.
//
//   hostile_peer_load [--rounds N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/latency_summary.h"
#include "directory/stored_passwords.h"
#include "tests/hostile_peers.h"
#include "tests/server_process.h"
#include "webagent/core/session_token.h"

namespace {

using Clock = std::chrono::steady_clock;
using tallro::systest::connectLoopback;
using tallro::systest::framedRequests;
using tallro::bench::LatencySummary;
using tallro::bench::summarize;

constexpr std::size_t kHelpBytes = 900 * 1024;
constexpr int kHelpRequests = 8;
constexpr int kManyRequests = 5000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "hostile_peer_load: %s\n", what);
  std::exit(1);
}

// Milliseconds until the copyright page came whole.
double ordinaryRequest(int port) {
  const Clock::time_point t0 = Clock::now();
  const std::optional<std::string> page = tallro::systest::agentPage(port, "cr=1");
  const Clock::time_point t1 = Clock::now();
  if (!page || page->find("Copyright") == std::string::npos) fail("no copyright page");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  tallro::systest::InstallationTree tree(
      {"alice,alice,,Alice Adams", "bob,bob,,Bob Brown", "carol,carol,,Carol Clark"});
  const std::string stored = *tallro::HashPassword("alicepw");
  tree.writeFile("db/database/userinfo", "\nalice:\tpasswd=" + stored + "\n");
  tree.writeFile("resources/En_US/wtalyhlp.html", std::string(kHelpBytes, 'h'));
  tallro::systest::ServerProcess server;
  tallro::systest::ServerProcess agent{tallro::systest::webtalydProgram()};
  if (!tallro::systest::startServerAndAgent(tree, &server, &agent))
    fail("the daemons did not start");
  const int port = agent.port();
  const std::string host = "localhost:" + std::to_string(agent.offset());
  // The peers log in with a session token, as every page after the first
  // does: the password's slow hash would measure only itself.
  const std::string session =
      "un=alice&hn=" + host + "&epw=" +
      tallro::webagent::makeSessionToken(tree.siteKey(), "alice", "", stored, std::time(nullptr));
  const std::vector<std::uint8_t> many = framedRequests("cw=1&" + session, kManyRequests);
  const std::vector<std::uint8_t> help = framedRequests("hp=1&" + session, 1);

  std::vector<double> alone;
  std::vector<double> besideMany;
  std::vector<double> besideUnread;
  for (int round = 0; round < rounds; ++round) {
    alone.push_back(ordinaryRequest(port));

    const int busy = connectLoopback(port, 20);
    if (busy < 0 || !tallro::systest::sendAll(busy, many)) fail("the many-request peer");
    besideMany.push_back(ordinaryRequest(port));
    ::close(busy);

    const int idle = connectLoopback(port, 20);
    if (idle < 0) fail("the unread peer");
    for (int i = 0; i < kHelpRequests; ++i)
      if (!tallro::systest::sendAll(idle, help)) fail("the unread peer's requests");
    if (!tallro::systest::waitFor([&] { return tallro::systest::unreadBytes(idle) > 0; }))
      fail("no reply began for the unread peer");
    besideUnread.push_back(ordinaryRequest(port));
    ::close(idle);
  }
  std::printf("ordinary request latency in ms over %d rounds (median / p99 / max):\n", rounds);
  const struct {
    const char* name;
    const std::vector<double>* samples;
  } rows[] = {{"alone", &alone}, {"beside many", &besideMany}, {"beside unread", &besideUnread}};
  for (const auto& row : rows) {
    const LatencySummary s = summarize(*row.samples);
    std::printf("  %-14s %8.2f %8.2f %8.2f\n", row.name, s.median, s.p99, s.max);
  }
  return 0;
}
