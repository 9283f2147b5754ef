// A calendar server stand-in for client tests: it listens on loopback, reads
// whole requests by the length their outer header announces, records them, and
// answers each with the next step of a script. It runs on its own thread and
// bounds every wait, so a test that goes wrong fails instead of hanging.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/net_buf.h"

namespace tallro {

class ScriptedServer {
 public:
  // Listens on 127.0.0.1, port 3751 + offset, for a free offset in 2000..9999.
  ScriptedServer();
  // Stops the thread and closes every connection.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int offset() const { return offset_; }
  // "127.0.0.1:<offset>", what a domain record's host takes.
  std::string hostText() const;

  // The script: one step per whole request received, in order, whatever the
  // connection. When the script has run out the connection is closed after
  // the request was read.
  void reply(std::vector<std::uint8_t> bytes);
  // Writes `piece` bytes at a time with `pauseMs` between them.
  void replyInPieces(std::vector<std::uint8_t> bytes, std::size_t piece, int pauseMs);
  // Writes the bytes, then closes the connection (a reply cut short).
  void replyThenClose(std::vector<std::uint8_t> bytes);
  void stayQuiet();          // reads the request and answers nothing
  void closeAfterRequest();  // reads the request, then closes the connection

  // Closes every open connection now (a server that went away between two
  // requests); the listener stays.
  void dropConnections();

  // Every whole request received, in order.
  std::vector<std::vector<std::uint8_t>> requests() const;
  int connectionsAccepted() const;
  // True once n requests were received, false after timeoutMs without.
  bool waitForRequests(std::size_t n, int timeoutMs) const;

 private:
  enum class StepKind { kReply, kReplyClose, kPieces, kQuiet, kClose };
  struct Step {
    StepKind kind = StepKind::kQuiet;
    std::vector<std::uint8_t> bytes;
    std::size_t piece = 0;
    int pauseMs = 0;
  };
  struct Connection {
    int fd = -1;
    std::vector<std::uint8_t> input;  // bytes received, not yet a whole request
  };

  void run();
  void addStep(Step step);
  // False when the connection is to be closed.
  bool serveInput(Connection* c);
  bool writeAll(int fd, const std::uint8_t* data, std::size_t n);
  bool pause(int ms);  // false when the server is stopping

  int listener_ = -1;
  int offset_ = 0;
  int wakeRead_ = -1;  // a pipe that wakes the thread for dropConnections and stop
  int wakeWrite_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::deque<Step> script_;
  std::vector<std::vector<std::uint8_t>> requests_;
  int accepted_ = 0;
  bool stop_ = false;
  bool dropRequested_ = false;
  std::thread thread_;
};

// The bytes of the message held in a buffer (after validateMsg: the length its
// outer header announces), for building scripted replies with the protocol's
// own writers.
inline std::vector<std::uint8_t> heldBytes(NetBuf* buf) {
  std::size_t n = buf->held;
  if (buf->data.size() >= 8) {
    const std::uint8_t* h = buf->data.data();
    const std::size_t announced = static_cast<std::size_t>(h[4]) << 24 |
                                  static_cast<std::size_t>(h[5]) << 16 |
                                  static_cast<std::size_t>(h[6]) << 8 | h[7];
    if (announced >= 12 && announced <= buf->data.size()) n = announced;
  }
  n = std::min(n, buf->data.size());
  return std::vector<std::uint8_t>(buf->data.begin(),
                                   buf->data.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace tallro
