/*
 * Plays a scripted peer on one background thread that accepts loopback connections, cuts their
 * bytes into requests and answers from a queue of steps. The test's thread fills the queue and
 * reads the recorded requests, both guarded by mutex_, while the open connections belong to the
 * background thread alone. A step is taken the moment a request is complete, so it has to be
 * queued before the client sends. A byte in the wake pipe ends the thread's poll early when it
 * must stop or drop connections. Serving is serial: a slow reply holds up the other connections.
 */
#include "testsupport/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "testsupport/loopback_listener.h"

namespace tallro {

namespace {

constexpr int kBasePort = 3751;
constexpr std::size_t kHeaderSize = 12;
// A request announcing more than this is not waited for: it is recorded as it
// stands and its connection closed.
constexpr std::size_t kLargestRequest = 16u * 1024 * 1024;
// The longest a scripted write waits for the client to take bytes.
constexpr int kWriteLimitMs = 5000;
constexpr int kPollMs = 50;

// Reads bytes 4 to 7 as a big-endian number, so 00 00 01 2C gives 300. The caller must hold at
// least 8 bytes; serveInput checks for a full header first. Widening before the shift keeps a high
// first byte from overflowing int.
std::size_t announcedLength(const std::vector<std::uint8_t>& in) {
  return static_cast<std::size_t>(in[4]) << 24 | static_cast<std::size_t>(in[5]) << 16 |
         static_cast<std::size_t>(in[6]) << 8 | in[7];
}

}  // namespace

ScriptedServer::ScriptedServer() {
  listener_ = testing::listenOnFreeOffset(kBasePort, &offset_);
  if (listener_ < 0) {
    ADD_FAILURE() << "ScriptedServer: no free port offset";
    return;
  }
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
  }
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptors are closed, because it polls them until it leaves
// run(). After a constructor that found no port there is no thread to join.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

std::string ScriptedServer::hostText() const { return "127.0.0.1:" + std::to_string(offset_); }

void ScriptedServer::addStep(Step step) {
  std::lock_guard<std::mutex> hold(mutex_);
  script_.push_back(std::move(step));
}

void ScriptedServer::reply(std::vector<std::uint8_t> bytes) {
  Step step;
  step.kind = StepKind::kReply;
  step.bytes = std::move(bytes);
  addStep(std::move(step));
}

void ScriptedServer::replyThenClose(std::vector<std::uint8_t> bytes) {
  Step step;
  step.kind = StepKind::kReplyClose;
  step.bytes = std::move(bytes);
  addStep(std::move(step));
}

void ScriptedServer::replyInPieces(std::vector<std::uint8_t> bytes, std::size_t piece,
                                   int pauseMs) {
  Step step;
  step.kind = StepKind::kPieces;
  step.bytes = std::move(bytes);
  // A piece of 0 would keep the sending loop in serveInput from ever advancing.
  step.piece = piece == 0 ? 1 : piece;
  step.pauseMs = pauseMs;
  addStep(std::move(step));
}

// A default Step is already of the quiet kind.
void ScriptedServer::stayQuiet() { addStep(Step{}); }

void ScriptedServer::closeAfterRequest() {
  Step step;
  step.kind = StepKind::kClose;
  addStep(std::move(step));
}

void ScriptedServer::dropConnections() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    dropRequested_ = true;
  }
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
  // Wait (bounded) until the thread has closed them, so the caller's next
  // step meets a closed connection.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < limit) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The thread clears the flag only after closing the connections, under this same lock, so a
      // cleared flag means they are closed.
      if (!dropRequested_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::vector<std::uint8_t>> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

int ScriptedServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return accepted_;
}

bool ScriptedServer::waitForRequests(std::size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(mutex_);
  // The count is tested before waiting, so requests that came in earlier satisfy it at once.
  return received_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return requests_.size() >= n; });
}

// Sleeps in slices of at most 10 ms and looks at stop_ between them, so a long scripted pause does
// not hold up the destructor.
bool ScriptedServer::pause(int ms) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < limit) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stop_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
  }
  return true;
}

bool ScriptedServer::writeAll(int fd, const std::uint8_t* data, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteLimitMs);
  while (n > 0) {
    // The socket is non-blocking, so a send may take only part of the data. MSG_NOSIGNAL turns a
    // vanished client into an error return instead of a SIGPIPE that would end the test process.
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      n -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // The deadline counts from the start of the whole write, but is looked at only when a send
    // makes no progress.
    if (std::chrono::steady_clock::now() >= limit) return false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stop_) return false;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kPollMs);
  }
  return true;
}

bool ScriptedServer::serveInput(Connection* c) {
  // One read can bring several requests or part of one. With 30 bytes held and announced lengths
  // of 12 and 20, the first is served and the other 18 bytes stay for the next read.
  while (c->input.size() >= kHeaderSize) {
    const std::size_t length = announcedLength(c->input);
    const bool malformed = length < kHeaderSize || length > kLargestRequest;
    if (!malformed && c->input.size() < length) return true;  // wait for the rest
    // With an unusable length the next request's start is unknown, so everything held is taken as
    // one request.
    const std::size_t take = malformed ? c->input.size() : length;
    std::vector<std::uint8_t> request(c->input.begin(),
                                      c->input.begin() + static_cast<std::ptrdiff_t>(take));
    c->input.erase(c->input.begin(), c->input.begin() + static_cast<std::ptrdiff_t>(take));
    Step step;
    bool haveStep = false;
    {
      // The lock covers only the recording and the taking of a step. It must be released before
      // the switch, since writeAll and pause lock mutex_ themselves.
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(std::move(request));
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
        haveStep = true;
      }
    }
    received_.notify_all();
    if (malformed || !haveStep) return false;
    switch (step.kind) {
      case StepKind::kReply:
        if (!writeAll(c->fd, step.bytes.data(), step.bytes.size())) return false;
        break;
      case StepKind::kReplyClose:
        writeAll(c->fd, step.bytes.data(), step.bytes.size());
        return false;
      case StepKind::kPieces:
        for (std::size_t at = 0; at < step.bytes.size(); at += step.piece) {
          // No pause comes before the first piece: 10 bytes in pieces of 4 go out as 4, 4 and 2
          // with two pauses.
          if (at > 0 && !pause(step.pauseMs)) return false;
          const std::size_t n = std::min(step.piece, step.bytes.size() - at);
          if (!writeAll(c->fd, step.bytes.data() + at, n)) return false;
        }
        break;
      case StepKind::kQuiet:
        break;
      case StepKind::kClose:
        return false;
    }
  }
  return true;
}

void ScriptedServer::run() {
  std::vector<Connection> connections;
  auto closeAll = [&] {
    for (Connection& c : connections) ::close(c.fd);
    connections.clear();
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stop_) break;
      if (dropRequested_) {
        closeAll();
        dropRequested_ = false;
      }
    }
    std::vector<pollfd> polled;
    // The order matters below: entry 0 is the listener, entry 1 the wake pipe, and connection i
    // sits at entry i + 2.
    polled.push_back({listener_, POLLIN, 0});
    polled.push_back({wakeRead_, POLLIN, 0});
    for (const Connection& c : connections) polled.push_back({c.fd, POLLIN, 0});
    // The timeout makes the loop look at the flags again even if no wake byte arrives.
    if (::poll(polled.data(), polled.size(), kPollMs) < 0 && errno != EINTR) break;
    if (polled[1].revents != 0) {
      char drain[64];
      // The pipe is non-blocking, so this ends once it is empty; bytes left in it would make each
      // following poll return at once.
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    if (polled[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        connections.push_back(Connection{fd, {}});
        std::lock_guard<std::mutex> hold(mutex_);
        ++accepted_;
      }
    }
    // Connections accepted in this pass have no poll entry yet; they are read next pass.
    const std::size_t polledConnections = polled.size() - 2;
    std::vector<bool> keep(connections.size(), true);
    for (std::size_t i = 0; i < polledConnections; ++i) {
      // Hang-ups and errors show up here too without being asked for, and the recv below then
      // tells which it is.
      if (polled[i + 2].revents == 0) continue;
      Connection& c = connections[i];
      std::uint8_t chunk[4096];
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c.input.insert(c.input.end(), chunk, chunk + n);
        keep[i] = serveInput(&c);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        keep[i] = false;
      }
    }
    // Closed connections are sorted out only after the loop, so the indexes shared by polled, keep
    // and connections stay matched during it.
    std::vector<Connection> kept;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (keep[i]) {
        kept.push_back(std::move(connections[i]));
      } else {
        ::close(connections[i].fd);
      }
    }
    connections = std::move(kept);
  }
  closeAll();
}

}  // namespace tallro
