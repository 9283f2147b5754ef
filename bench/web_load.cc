// Load driver for the web calendar behind lighttpd (started by
// scripts/bench-web.sh on a demo installation): the weekly view through the
// gateway and the web agent, beside a static file of the same size and a
// trivial CGI program that prints a page of the same size (the floor of any
// CGI), all from the same lighttpd in the same run. Each request is one HTTP
// connection, timed from connect to the last byte; the driver reports the
// median and the 99th percentile of each.
//
//   web_load --port P --tree DIR [--requests N] [--login user:password:host]
//
// With --login the driver logs in once through the gateway and then fetches
// the weekly view's own link (which carries the session, not the password)
// again and again; without it, or when no weekly view comes back, the other
// two are measured at --bytes (default 20000) and the weekly view is skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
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

// Logs in through the login form's fields and returns the weekly view's link
// from the page that comes back (its &amp; undone); none without one.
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
  static const std::regex kLink("href=\"(/cgi-bin/webtaly\\.cgi\\?(?:[^\"]*&amp;)?cw=[^\"]*)\"");
  std::smatch match;
  if (!std::regex_search(page->body, match, kLink)) return std::nullopt;
  std::string link = match[1];
  for (std::size_t at; (at = link.find("&amp;")) != std::string::npos;) link.replace(at, 5, "&");
  return link;
}

struct Figures {
  double medianMs = 0;
  double p99Ms = 0;
  std::size_t bytes = 0;
};

// `count` timed fetches after a few untimed ones; none when one fails or
// does not answer 200.
std::optional<Figures> measure(int port, const std::string& target, int count) {
  constexpr int kWarmUp = 10;
  std::vector<double> times;
  Figures figures;
  for (int i = -kWarmUp; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Reply> reply = exchange(port, get(target));
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s: %s\n", target.c_str(),
                   reply ? ("status " + std::to_string(reply->status)).c_str() : "no answer");
      return std::nullopt;
    }
    figures.bytes = reply->body.size();
    if (i >= 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  figures.medianMs = times[times.size() / 2];
  figures.p99Ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return figures;
}

void report(const char* what, const Figures& f) {
  std::printf("%-24s %9zu %11.2f %9.2f\n", what, f.bytes, f.medianMs, f.p99Ms);
}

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
  std::optional<Figures> weekly;
  if (!o.login.empty()) {
    const std::optional<std::string> link = weeklyViewLink(o);
    if (!link) {
      std::fprintf(stderr, "the login gave no weekly view with a link to itself\n");
      return 1;
    }
    weekly = measure(o.port, *link, o.requests);
    if (!weekly) return 1;
    o.bytes = weekly->bytes;
  }
  // The static file of the same size, written where lighttpd serves it.
  {
    std::ofstream file(o.tree + "/htdocs/bench-static.html", std::ios::trunc);
    file << std::string(o.bytes, 'x');
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s/htdocs/bench-static.html\n", o.tree.c_str());
      return 1;
    }
  }
  const std::optional<Figures> fixed = measure(o.port, "/bench-static.html", o.requests);
  const std::optional<Figures> trivial =
      measure(o.port, "/cgi-bin/trivial.cgi?bytes=" + std::to_string(o.bytes), o.requests);
  if (!fixed || !trivial) return 1;

  std::printf("%d requests each, one connection at a time, lighttpd on 127.0.0.1:%d\n", o.requests,
              o.port);
  std::printf("%-24s %9s %11s %9s\n", "", "bytes", "median ms", "p99 ms");
  if (weekly) report("weekly view (gateway)", *weekly);
  report("static file", *fixed);
  report("trivial CGI", *trivial);
  if (weekly) {
    std::printf("weekly view median: %.2fx the trivial CGI's\n",
                trivial->medianMs > 0 ? weekly->medianMs / trivial->medianMs : 0.0);
  } else {
    std::printf("weekly view: not measured (no webtalyd)\n");
  }
  return 0;
}
