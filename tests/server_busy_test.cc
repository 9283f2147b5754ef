// tallrod's busy watchdog as a client sees it: while one request takes long,
// another client's request is answered with the busy reply (217), and served
// once the long request is done.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/client_exchange.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/request_codes.h"
#include "protocol/service_calls.h"
#include "protocol/transport.h"
#include "tests/server_process.h"
#include "testsupport/nested_dirs.h"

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
  const Bytes connect = requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree.siteKey(), -1,
                                     provedNameOf(tree, server));
  // Without a session stamp of this server the accepted connect is answered
  // with the new stamp.
  if (!sendAll(fd, connect) || replyCode(readMessage(fd)) != wire::REPLY_NEW_STAMP) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server with a linked domain "far" whose server keeps silent, so that a
// request that makes the server contact far runs long.
class ServerBusyTest : public ::testing::Test {
 protected:
  void startBesideASilentDomain(const std::string& options = "") {
    if (!options.empty()) tree_.writeOptions(options);
    const int farOffset = pickFreeOffset();
    far_ = std::make_unique<SilentServer>(wire::BASE_PORT + farOffset);
    ASSERT_TRUE(far_->listening());
    const int offset = pickFreeOffset();
    tree_.writeDomains({{"main", offset}, {"far", farOffset}}, "main");
    ASSERT_TRUE(server_.start(tree_, offset)) << tree_.earlyOutput() << tree_.serverLog();
  }

  // Request 124 names far with a stamp the server does not have: the server
  // refreshes its session with far, which keeps silent until released. The
  // connection the request went on, once far was contacted.
  void startLongRequest(int* asking) {
    *asking = provenConnection(server_, tree_);
    ASSERT_GE(*asking, 0) << tree_.serverLog();
    const int contactsBefore = far_->accepted();
    const Bytes askFar =
        requestBytes([](dbdom* d) { wire::RemCheckRemoteDom(d, "far", 4242); }, tree_.siteKey());
    ASSERT_TRUE(sendAll(*asking, askFar));
    ASSERT_TRUE(waitFor([&] { return far_->accepted() > contactsBefore; })) << tree_.serverLog();
  }

  // Far answers at last; the long request's reply arrives.
  void endLongRequest(int asking) {
    far_->release();
    EXPECT_EQ(replyCode(readMessage(asking)), wire::ReplyCode(wire::CHECKREM_REQ))
        << tree_.serverLog();
    ::close(asking);
  }

  InstallationTree tree_;
  std::unique_ptr<SilentServer> far_;
  ServerProcess server_;
};

TEST_F(ServerBusyTest, ALongRequestMakesASecondClientReceiveTheBusyReply) {
  startBesideASilentDomain();
  if (HasFatalFailure()) return;
  const int waiting = provenConnection(server_, tree_);
  ASSERT_GE(waiting, 0) << tree_.serverLog();
  int asking = -1;
  startLongRequest(&asking);
  if (HasFatalFailure()) return;

  // Meanwhile another client's request gets the busy reply, and nothing else.
  const Bytes users =
      requestBytes([](dbdom* d) { wire::RemGetUsers(d, nullptr); }, tree_.siteKey());
  ASSERT_TRUE(sendAll(waiting, users));
  EXPECT_EQ(replyCode(readMessage(waiting)), wire::REPLY_BUSY) << tree_.serverLog();

  // The long request ends; both clients are served.
  endLongRequest(asking);
  ASSERT_TRUE(sendAll(waiting, users));
  EXPECT_EQ(replyCode(readMessage(waiting)), wire::ReplyCode(wire::GETUSERS_REQ))
      << tree_.serverLog();
  ::close(waiting);
  const int status = server_.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree_.serverLog();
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
TEST_F(ServerBusyTest, SignalsAndPassingClientsDuringALongRequest) {
  startBesideASilentDomain("writedelay: 3600\n");
  if (HasFatalFailure()) return;
  const std::int32_t week = 1700006400;
  {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    added.append(meeting("held through the storm", week + 3600));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
  }
  int asking = -1;
  startLongRequest(&asking);
  if (HasFatalFailure()) return;
  const int descriptorsBefore = openDescriptors(server_.pid());

  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(server_.signal(SIGHUP));
    if (i % 10 == 0) {
      EXPECT_TRUE(server_.signal(SIGCHLD));
    }
  }
  const Bytes connect = requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree_.siteKey(), -1,
                                     provedNameOf(tree_, server_));
  std::vector<int> passing;
  for (int i = 0; i < 5; ++i) {
    const int fd = connectLoopback(server_.port(), 60);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, connect));
    passing.push_back(fd);
  }
  for (int fd : passing) {
    EXPECT_EQ(replyCode(readMessage(fd)), wire::REPLY_BUSY) << tree_.serverLog();
    ::close(fd);
  }
  // One more at most: the server's contact with far, which it makes again
  // after each of its time-outs, may have been between two connections when
  // the descriptors were first counted.
  EXPECT_TRUE(waitFor([&] { return openDescriptors(server_.pid()) <= descriptorsBefore + 1; }))
      << openDescriptors(server_.pid()) << " > " << descriptorsBefore << " + 1";

  EXPECT_TRUE(server_.signal(SIGTERM));
  EXPECT_TRUE(server_.running());
  endLongRequest(asking);
  const std::optional<int> status = server_.waitExit(kStopLimit);
  ASSERT_TRUE(status.has_value()) << tree_.serverLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << tree_.serverLog();
  EXPECT_FALSE(tree_.exists("db/database/locks/server1"));
  EXPECT_TRUE(anyFileHolds(tree_.path("db/database/events"), "held through the storm"));
  const std::string log = tree_.serverLog();
  EXPECT_NE(log.find("dumping state info"), std::string::npos) << log;
  EXPECT_NE(log.find("caught SIGTERM; stopping server"), std::string::npos) << log;
}

// Making directories resolved every prefix of the path again: with 1,000
// levels on the disk, a request for 1,100 held the server for minutes, every
// other client was told it was busy and SIGTERM waited for the end. A path
// that deep is now refused at once with the error reply, and the stop that
// follows is obeyed.
TEST(ServerPathRequests, ADeepPathHoldsNoServerAndAStopIsObeyed) {
  InstallationTree tree;
  std::filesystem::create_directories(tree.path("db/deep"));
  ASSERT_TRUE(testing::makeNestedDirs(tree.path("db/deep"), 1000));
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const int asking = provenConnection(server, tree);
  const int other = provenConnection(server, tree);
  ASSERT_GE(asking, 0) << tree.serverLog();
  ASSERT_GE(other, 0) << tree.serverLog();
  auto nested = [](int levels) {
    std::string path = "db/deep";
    for (int level = 0; level < levels; ++level) path += "/d";
    return path;
  };
  const std::string deep = nested(1100);
  const Bytes makeDeep = requestBytes([&](dbdom* d) { wire::RemMkDir(d, deep); }, tree.siteKey());
  ASSERT_TRUE(sendAll(asking, makeDeep));

  // The stop comes once the server took the request: its answer is there, or
  // another client is told the server is busy with it.
  const Bytes users = requestBytes([](dbdom* d) { wire::RemGetUsers(d, nullptr); }, tree.siteKey());
  EXPECT_TRUE(waitFor([&] {
    pollfd answered{asking, POLLIN, 0};
    if (::poll(&answered, 1, 0) == 1) return true;
    return sendAll(other, users) && replyCode(readMessage(other)) == wire::REPLY_BUSY;
  })) << tree.serverLog();
  EXPECT_TRUE(server.signal(SIGTERM));
  const std::optional<int> status = server.waitExit(kStopLimit);
  ASSERT_TRUE(status.has_value()) << tree.serverLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << tree.serverLog();
  EXPECT_EQ(replyCode(readMessage(asking)), wire::REPLY_ERROR) << tree.serverLog();
  EXPECT_FALSE(std::filesystem::exists(tree.path(nested(1001))));
  ::close(asking);
  ::close(other);
}

}  // namespace
}  // namespace tallro::systest
