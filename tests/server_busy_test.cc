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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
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

// The descriptors the process holds open.
int openDescriptors(pid_t pid) {
  std::error_code ignored;
  int count = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

// Every regular file under `dir` whose text holds `needle`: true when one does.
bool anyFileHolds(const std::string& dir, const std::string& needle) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored)) continue;
    std::ifstream in(it->path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// While a long request runs: a storm of SIGHUP, SIGCHLD of no child of the
// server's, clients that connect, are told to come back and go away; then
// SIGTERM. The server keeps no descriptor of the clients that went, serves on
// until the request is done, then stops cleanly: the held change written, the
// lock gone.
TEST(ServerBusyTest, SignalsAndPassingClientsDuringALongRequest) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 3600\n");
  const int farOffset = pickFreeOffset();
  SilentServer far(wire::BASE_PORT + farOffset);
  ASSERT_TRUE(far.listening());
  const int offset = pickFreeOffset();
  tree.writeDomains({{"main", offset}, {"far", farOffset}}, "main");
  ServerProcess server;
  ASSERT_TRUE(server.start(tree, offset)) << tree.earlyOutput() << tree.serverLog();
  const std::int32_t week = 1700006400;
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    added.append(meeting("held through the storm", week + 3600));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
  }

  const int asking = provenConnection(server, tree);
  ASSERT_GE(asking, 0) << tree.serverLog();
  const int contactsBefore = far.accepted();
  const Bytes askFar =
      requestBytes([](dbdom* d) { wire::RemCheckRemoteDom(d, "far", 4242); }, tree.siteKey());
  ASSERT_TRUE(sendAll(asking, askFar));
  ASSERT_TRUE(waitFor([&] { return far.accepted() > contactsBefore; })) << tree.serverLog();
  const int descriptorsBefore = openDescriptors(server.pid());

  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(server.signal(SIGHUP));
    if (i % 10 == 0) {
      EXPECT_TRUE(server.signal(SIGCHLD));
    }
  }
  const Bytes connect = requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree.siteKey());
  std::vector<int> passing;
  for (int i = 0; i < 5; ++i) {
    const int fd = connectLoopback(server.port(), 60);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, connect));
    passing.push_back(fd);
  }
  for (int fd : passing) {
    EXPECT_EQ(replyCode(readMessage(fd)), wire::REPLY_BUSY) << tree.serverLog();
    ::close(fd);
  }
  // One more at most: the server's contact with far, which it makes again
  // after each of its time-outs, may have been between two connections when
  // the descriptors were first counted.
  EXPECT_TRUE(waitFor([&] { return openDescriptors(server.pid()) <= descriptorsBefore + 1; }))
      << openDescriptors(server.pid()) << " > " << descriptorsBefore << " + 1";

  EXPECT_TRUE(server.signal(SIGTERM));
  EXPECT_TRUE(server.running());
  far.release();
  EXPECT_EQ(replyCode(readMessage(asking)), wire::ReplyCode(wire::CHECKREM_REQ))
      << tree.serverLog();
  ::close(asking);
  const std::optional<int> status = server.waitExit(kStopLimit);
  ASSERT_TRUE(status.has_value()) << tree.serverLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << tree.serverLog();
  EXPECT_FALSE(tree.exists("db/database/locks/server1"));
  EXPECT_TRUE(anyFileHolds(tree.path("db/database/events"), "held through the storm"));
  const std::string log = tree.serverLog();
  EXPECT_NE(log.find("dumping state info"), std::string::npos) << log;
  EXPECT_NE(log.find("caught SIGTERM; stopping server"), std::string::npos) << log;
}

}  // namespace
}  // namespace tallro::systest
