// tallrod's busy watchdog as a client sees it: while one request takes long,
// another client's request is answered with the busy reply (217), and served
// once the long request is done.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/client_exchange.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/request_codes.h"
#include "protocol/transport.h"
#include "tests/server_process.h"

namespace tallro::systest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A server of a linked domain that takes every connection and never answers
// until it is released; then it closes them all and stops listening, so that
// the calls waiting on it end at once.
class SilentServer {
 public:
  explicit SilentServer(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, SOMAXCONN) == 0;
    if (listening_) thread_ = std::thread([this] { run(); });
  }
  ~SilentServer() {
    release();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool listening() const { return listening_; }
  int accepted() const { return accepted_.load(); }
  void release() { released_.store(true); }

 private:
  void run() {
    std::vector<pollfd> set{{listener_, POLLIN, 0}};
    while (!released_.load()) {
      if (::poll(set.data(), set.size(), 20) <= 0) continue;
      if (set[0].revents & POLLIN) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          set.push_back({fd, POLLIN, 0});
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < set.size(); ++i) {
        if ((set[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::uint8_t sink[4096];
        ::recv(set[i].fd, sink, sizeof sink, MSG_DONTWAIT);  // read and forget
      }
    }
    for (std::size_t i = 1; i < set.size(); ++i) ::close(set[i].fd);
    ::close(listener_);
    listener_ = -1;
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> released_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A connection to the server that proved the tree's key; -1 on failure.
int provenConnection(const ServerProcess& server, const InstallationTree& tree) {
  const int fd = connectLoopback(server.port(), 60);
  if (fd < 0) return -1;
  const Bytes connect = requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree.siteKey());
  // Without a session stamp of this server the accepted connect is answered
  // with the new stamp.
  if (!sendAll(fd, connect) || replyCode(readMessage(fd)) != wire::REPLY_NEW_STAMP) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServerBusyTest, ALongRequestMakesASecondClientReceiveTheBusyReply) {
  InstallationTree tree;
  const int farOffset = pickFreeOffset();
  SilentServer far(wire::BASE_PORT + farOffset);
  ASSERT_TRUE(far.listening());
  const int offset = pickFreeOffset();
  tree.writeDomains({{"main", offset}, {"far", farOffset}}, "main");
  ServerProcess server;
  ASSERT_TRUE(server.start(tree, offset)) << tree.earlyOutput() << tree.serverLog();

  const int waiting = provenConnection(server, tree);
  const int asking = provenConnection(server, tree);
  ASSERT_GE(waiting, 0) << tree.serverLog();
  ASSERT_GE(asking, 0) << tree.serverLog();

  // Request 124 names the linked domain with a stamp the server does not
  // have: the server refreshes its session with far, which keeps silent.
  const int contactsBefore = far.accepted();
  const Bytes askFar =
      requestBytes([](dbdom* d) { wire::RemCheckRemoteDom(d, "far", 4242); }, tree.siteKey());
  ASSERT_TRUE(sendAll(asking, askFar));
  ASSERT_TRUE(waitFor([&] { return far.accepted() > contactsBefore; })) << tree.serverLog();

  // Meanwhile another client's request gets the busy reply, and nothing else.
  const Bytes users = requestBytes([](dbdom* d) { wire::RemGetUsers(d, nullptr); }, tree.siteKey());
  ASSERT_TRUE(sendAll(waiting, users));
  EXPECT_EQ(replyCode(readMessage(waiting)), wire::REPLY_BUSY) << tree.serverLog();

  // The long request ends; both clients are served.
  far.release();
  EXPECT_EQ(replyCode(readMessage(asking)), wire::ReplyCode(wire::CHECKREM_REQ))
      << tree.serverLog();
  ASSERT_TRUE(sendAll(waiting, users));
  EXPECT_EQ(replyCode(readMessage(waiting)), wire::ReplyCode(wire::GETUSERS_REQ))
      << tree.serverLog();
  ::close(waiting);
  ::close(asking);
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree.serverLog();
}

}  // namespace
}  // namespace tallro::systest
