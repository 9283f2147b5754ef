// Load driver for the web calendar behind lighttpd (started by
// scripts/bench-web.sh on a demo installation): the weekly, monthly and daily
// views and the item editor through the gateway and the web agent, beside a
// static file of the weekly view's size and the floor of any CGI (a C program
// linked with libc alone that writes a page of that size in one write), all
// from the same lighttpd in
// the same run. Each request is one HTTP/1.0 connection, timed from connect
// to the last byte.
//
//   web_load --port P --tree DIR [--requests N] [--login user:password:host]
//
// Three measures, each taking the pages in turn so that a drift of the
// machine's speed falls on all of them alike:
//   - latency with one client: median and 99th percentile of N fetches each;
//   - pages per second with 4 and with 16 clients at once;
//   - CPU time and page faults per run of the CGI program itself: the
//     gateway as the web server starts it (in its CGI directory, the weekly
//     view's query in QUERY_STRING, with the agent answering) against the
//     floor, from the rusage of each child.
// Without --login, or when no weekly view comes back, only the static file and
// the floor are measured, at --bytes (default 20000).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int port = 0;
  std::string tree;
  int requests = 200;
  std::size_t bytes = 20000;
  std::string login;  // user:password:host
};

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 exchange with lighttpd on 127.0.0.1; none when the connection
// fails.
std::optional<Reply> exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t sent = 0; ok && sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    ok = n > 0;
    if (ok) response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head = response.find("\r\n\r\n");
  if (!ok || head == std::string::npos || response.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  Reply reply;
  reply.status = std::atoi(response.c_str() + response.find(' ') + 1);
  reply.body = response.substr(head + 4);
  return reply;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string formEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An attribute value as the browser reads it: character references undone.
std::string htmlUnescape(const std::string& text) {
  static const std::regex kReference("&(#[0-9]+|#[xX][0-9a-fA-F]+|amp|lt|gt|quot|apos);");
  std::string out;
  auto last = text.begin();
  for (std::sregex_iterator at(text.begin(), text.end(), kReference), done; at != done; ++at) {
    out.append(last, text.begin() + at->position());
    const std::string name = (*at)[1];
    if (name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      out += static_cast<char>(std::strtol(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10));
    } else {
      out += name == "amp"    ? '&'
             : name == "lt"   ? '<'
             : name == "gt"   ? '>'
             : name == "quot" ? '"'
                              : '\'';
    }
    last = text.begin() + at->position() + at->length();
  }
  out.append(last, text.end());
  return out;
}

// The gateway links of a page, their character references undone.
std::vector<std::string> gatewayLinks(const std::string& page) {
  static const std::regex kHref("href=\"([^\"]*)\"");
  const std::string gateway = "/cgi-bin/webtaly.cgi?";
  std::vector<std::string> links;
  for (std::sregex_iterator at(page.begin(), page.end(), kHref), done; at != done; ++at) {
    std::string link = htmlUnescape((*at)[1]);
    if (link.compare(0, gateway.size(), gateway) == 0) links.push_back(std::move(link));
  }
  return links;
}

// The first link that names the page key (as "key=" at the start of the query
// or after an "&"); none without one.
std::optional<std::string> linkWithKey(const std::vector<std::string>& links,
                                       const std::string& key) {
  const std::string gateway = "/cgi-bin/webtaly.cgi?";
  for (const std::string& link : links)
    if (link.compare(gateway.size(), key.size() + 1, key + "=") == 0 ||
        link.find("&" + key + "=") != std::string::npos)
      return link;
  return std::nullopt;
}

// Logs in through the login form's fields and returns a link to the weekly
// view from the page that comes back; none without one.
std::optional<std::string> weeklyViewLink(const Options& o) {
  const std::size_t first = o.login.find(':');
  const std::size_t second = o.login.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  const std::string host = o.login.substr(second + 1);
  const std::string body = "cw=1&rpt=%2Ficons%2Ftallro&log=%2Flogin.html&dn=" + formEncode(host) +
                           "&un=" + formEncode(o.login.substr(0, first)) +
                           "&pw=" + formEncode(o.login.substr(first + 1, second - first - 1)) +
                           "&hn=" + formEncode(host);
  const std::optional<Reply> page =
      exchange(o.port,
               "POST /cgi-bin/webtaly.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  if (!page || page->status != 200) return std::nullopt;
  return linkWithKey(gatewayLinks(page->body), "cw");
}

// The weekly view's link with its page key swapped for another's: the same
// session and date, another page.
std::string withPageKey(std::string link, const std::string& key) {
  const std::string gateway = "/cgi-bin/webtaly.cgi?";
  std::size_t at =
      link.compare(gateway.size(), 3, "cw=") == 0 ? gateway.size() : link.find("&cw=") + 1;
  link.replace(at, 2, key);
  return link;
}

// A page to fetch, and its times.
struct Target {
  std::string label;
  std::string url;
  std::vector<double> latencies;  // ms, one client
  std::size_t bytes = 0;
  double pagesPerSecond[2] = {0, 0};  // with kClients[0] and kClients[1] clients
};

constexpr int kClients[2] = {4, 16};

// One fetch; false (reported) when it fails or does not answer 200.
bool fetch(int port, const Target& target, std::size_t* bytes, double* ms) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Reply> reply = exchange(port, get(target.url));
  const auto end = std::chrono::steady_clock::now();
  if (!reply || reply->status != 200) {
    std::fprintf(stderr, "%s: %s\n", target.label.c_str(),
                 reply ? ("status " + std::to_string(reply->status)).c_str() : "no answer");
    return false;
  }
  if (bytes != nullptr) *bytes = reply->body.size();
  if (ms != nullptr) *ms = std::chrono::duration<double, std::milli>(end - start).count();
  return true;
}

// `count` rounds of one fetch of each target in turn, after a few untimed ones.
bool measureLatency(int port, std::vector<Target>& targets, int count) {
  constexpr int kWarmUp = 10;
  for (int i = -kWarmUp; i < count; ++i) {
    for (Target& target : targets) {
      double ms = 0;
      if (!fetch(port, target, &target.bytes, &ms)) return false;
      if (i >= 0) target.latencies.push_back(ms);
    }
  }
  return true;
}

// Pages per second of `clients` clients fetching at once, `perClient` pages
// each; each target in turn, `rounds` times, the times added up.
bool measureThroughput(int port, std::vector<Target>& targets, int which, int perClient,
                       int rounds) {
  std::vector<double> seconds(targets.size(), 0);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      std::atomic<bool> failed{false};
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < kClients[which]; ++c)
        threads.emplace_back([&] {
          for (int i = 0; i < perClient && !failed; ++i)
            if (!fetch(port, targets[t], nullptr, nullptr)) failed = true;
        });
      for (std::thread& thread : threads) thread.join();
      if (failed) return false;
      seconds[t] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  for (std::size_t t = 0; t < targets.size(); ++t)
    targets[t].pagesPerSecond[which] =
        seconds[t] > 0 ? kClients[which] * perClient * rounds / seconds[t] : 0;
  return true;
}

// What one run of a CGI program cost: its CPU time and page faults.
struct RunCost {
  double cpuMs = 0;
  long faults = 0;
};

// Runs the program as the web server does (in its directory, the query in
// QUERY_STRING, GET) with its output thrown away; none when it fails.
std::optional<RunCost> runCgi(const std::string& directory, const std::string& program,
                              const std::string& query) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    const std::string queryString = "QUERY_STRING=" + query;
    char* envp[] = {const_cast<char*>(queryString.c_str()), const_cast<char*>("REQUEST_METHOD=GET"),
                    const_cast<char*>("GATEWAY_INTERFACE=CGI/1.1"), nullptr};
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  RunCost cost;
  cost.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  cost.faults = usage.ru_minflt + usage.ru_majflt;
  return cost;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port")
      o->port = std::atoi(value);
    else if (name == "--tree")
      o->tree = value;
    else if (name == "--requests")
      o->requests = std::atoi(value);
    else if (name == "--bytes")
      o->bytes = std::strtoul(value, nullptr, 10);
    else if (name == "--login")
      o->login = value;
    else
      return false;
  }
  return argc % 2 == 1 && o->port > 0 && !o->tree.empty() && o->requests > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s --port P --tree DIR [--requests N] [--bytes N]"
                 " [--login user:password:host]\n",
                 argv[0]);
    return 2;
  }
  std::vector<Target> targets;
  std::string weeklyQuery;
  if (!o.login.empty()) {
    const std::optional<std::string> link = weeklyViewLink(o);
    if (!link) {
      std::fprintf(stderr, "the login gave no weekly view with a link to itself\n");
      return 1;
    }
    // Each link must lead to its page itself, not to an error page.
    const std::optional<Reply> week = exchange(o.port, get(*link));
    if (!week ||
        week->body.find("<title>Tallyra Dovecal: Weekly Calendar</title>") == std::string::npos) {
      std::fprintf(stderr, "%s did not give the weekly view\n", link->c_str());
      return 1;
    }
    weeklyQuery = link->substr(link->find('?') + 1);
    static const std::regex kNewMeeting("<a href=\"([^\"]*)\"[^>]*>\\s*<img[^>]*meeting2\\.gif",
                                        std::regex::icase);
    std::smatch editor;
    if (!std::regex_search(week->body, editor, kNewMeeting)) {
      std::fprintf(stderr, "the weekly view has no New Meeting link\n");
      return 1;
    }
    struct Page {
      const char* label;
      std::string url;
      const char* title;
    };
    const Page pages[] = {
        {"weekly view", *link, "Weekly Calendar"},
        {"monthly view", withPageKey(*link, "cm"), "Monthly Calendar"},
        {"daily view", withPageKey(*link, "cd"), "Daily Calendar"},
        {"editor (new meeting)", htmlUnescape(editor[1]), "Title Tab"},
    };
    for (const Page& page : pages) {
      const std::optional<Reply> reply = exchange(o.port, get(page.url));
      if (!reply || reply->body.find(std::string("<title>Tallyra Dovecal: ") + page.title +
                                     "</title>") == std::string::npos) {
        std::fprintf(stderr, "%s did not give the %s\n", page.url.c_str(), page.label);
        return 1;
      }
      targets.push_back(Target{page.label, page.url, {}, reply->body.size()});
    }
    o.bytes = week->body.size();
  }
  // The static file of the weekly view's size, written where lighttpd serves it.
  {
    std::ofstream file(o.tree + "/htdocs/bench-static.html", std::ios::trunc);
    file << std::string(o.bytes, 'x');
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s/htdocs/bench-static.html\n", o.tree.c_str());
      return 1;
    }
  }
  const std::string floorQuery = "bytes=" + std::to_string(o.bytes);
  targets.push_back(Target{"static file", "/bench-static.html", {}, 0});
  targets.push_back(Target{"CGI floor (C)", "/cgi-bin/floor.cgi?" + floorQuery, {}, 0});
  const Target& cgiFloor = targets.back();

  if (!measureLatency(o.port, targets, o.requests)) return 1;
  for (int which = 0; which < 2; ++which) {
    // About --requests pages per target and client count, in five rounds.
    const int rounds = 5;
    const int perClient = std::max(1, o.requests / (kClients[which] * rounds));
    if (!measureThroughput(o.port, targets, which, perClient, rounds)) return 1;
  }

  std::printf("lighttpd on 127.0.0.1:%d, HTTP/1.0, one connection a request, pages in turn\n",
              o.port);
  std::printf("%-22s %7s %9s %8s %7s %9s %9s %7s\n", "", "bytes", "median ms", "p99 ms", "x floor",
              "4 cl p/s", "16 cl p/s", "x floor");
  for (const Target& t : targets) {
    const double m = median(t.latencies);
    std::printf("%-22s %7zu %9.2f %8.2f %7.2f %9.1f %9.1f %7.2f\n", t.label.c_str(), t.bytes, m,
                percentile99(t.latencies), ratio(m, median(cgiFloor.latencies)),
                t.pagesPerSecond[0], t.pagesPerSecond[1],
                ratio(std::min(t.pagesPerSecond[0] / cgiFloor.pagesPerSecond[0],
                               t.pagesPerSecond[1] / cgiFloor.pagesPerSecond[1]),
                      1.0));
  }
  std::printf(
      "(x floor: median latency / the CGI floor's; pages/s, the lower of 4 and 16"
      " clients, / the CGI floor's)\n");

  if (!weeklyQuery.empty()) {
    // The CGI programs run directly, in turn, the agent answering the gateway.
    const std::string cgi = o.tree + "/cgi-bin";
    std::vector<double> gatewayCpu, floorCpu, gatewayFaults, floorFaults;
    for (int i = 0; i < o.requests; ++i) {
      const std::optional<RunCost> g = runCgi(cgi, cgi + "/webtaly.cgi", weeklyQuery);
      const std::optional<RunCost> t = runCgi(cgi, cgi + "/floor.cgi", floorQuery);
      if (!g || !t) {
        std::fprintf(stderr, "a CGI program run directly failed\n");
        return 1;
      }
      gatewayCpu.push_back(g->cpuMs);
      floorCpu.push_back(t->cpuMs);
      gatewayFaults.push_back(static_cast<double>(g->faults));
      floorFaults.push_back(static_cast<double>(t->faults));
    }
    const auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double x : v) sum += x;
      return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    std::printf("per run of the CGI program, %d runs each: %-10s %8s %8s\n", o.requests, "",
                "CPU ms", "faults");
    std::printf("  gateway (weekly view)  %34.3f %8.0f\n", mean(gatewayCpu), median(gatewayFaults));
    std::printf("  CGI floor (C)          %34.3f %8.0f\n", mean(floorCpu), median(floorFaults));
    std::printf("gateway CPU per request: %.2fx the CGI floor's\n",
                ratio(mean(gatewayCpu), mean(floorCpu)));
  } else {
    std::printf("the pages through the gateway: not measured (no --login)\n");
  }
  return 0;
}
