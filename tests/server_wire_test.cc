// tallrod driven with raw bytes on loopback: framing, versions, magic
// numbers, announced lengths, unproven peers and the browser page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/site_key.h"
#include "store/database_domains.h"
#include "tests/server_process.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::systest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The resident memory of a process in KiB, from /proc; -1 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// True when the server closed the connection (reads end) before anything
// more came.
bool closedByServer(int fd) {
  std::uint8_t byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// One server on a fresh tree, the requests the tests send made by the client
// calls, and a record to parse replies with.
class ServerWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.startOnFreeOffset(tree_)) << tree_.earlyOutput() << tree_.serverLog();
    parser_ = newdbdom("");
    setdbdomname(parser_, "parser");
    connect_ = requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree_.siteKey());
    users_ = requestBytes([](dbdom* d) { wire::RemGetUsers(d, nullptr); }, tree_.siteKey());
    ASSERT_FALSE(connect_.empty());
    ASSERT_FALSE(users_.empty());
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    freedbdom(parser_);
    // Whatever the bytes were, the server is still serving and stops cleanly.
    if (server_.running()) {
      ServerClient client(server_, tree_);
      EXPECT_EQ(client.connect(), 0);
    }
    const int status = server_.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree_.serverLog();
  }

  int connection() {
    const int fd = connectLoopback(server_.port());
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

  // 0 when the connect request was accepted, -1 when it was refused (the
  // connect reply's flag); -9 for another reply.
  int connectFlag(const Bytes& reply) {
    // The captured request carries no session stamp of this server, so an
    // accepted one is answered with the new stamp (218).
    if (replyCode(reply) == wire::REPLY_NEW_STAMP) return 0;
    if (replyCode(reply) != 200) return -9;
    std::vector<MsgField> fields = testing::parsedMessage(parser_, reply);
    if (fields.size() < 3) return -9;
    const std::int32_t* flag = std::get_if<std::int32_t>(&fields[2].value);
    return flag != nullptr ? *flag : -9;
  }

  // A connection that proved the key, each with a fresh proof.
  int provenConnection() {
    const int fd = connection();
    EXPECT_TRUE(sendAll(fd, requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree_.siteKey())));
    EXPECT_EQ(connectFlag(readMessage(fd)), 0);
    return fd;
  }

  bool logHolds(const std::string& text) {
    return waitFor([&] { return tree_.serverLog().find(text) != std::string::npos; });
  }

  InstallationTree tree_;
  ServerProcess server_;
  dbdom* parser_ = nullptr;
  Bytes connect_;
  Bytes users_;
  std::vector<int> fds_;
};

TEST_F(ServerWireTest, AProvenPeerIsServedAndAnUnprovenOneIsRefused) {
  InstallationTree otherSite;
  struct Case {
    const char* name;
    std::optional<wire::SiteKey> key;
    int flag;
  };
  const Case cases[] = {
      {"the site key", tree_.siteKey(), 0},
      {"no proof", std::nullopt, -1},
      {"another site's key", otherSite.siteKey(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connection();
    ASSERT_TRUE(sendAll(fd, requestBytes([](dbdom* d) { wire::RemConnect(d); }, c.key)));
    EXPECT_EQ(connectFlag(readMessage(fd)), c.flag);
    if (c.flag == 0) {
      ASSERT_TRUE(sendAll(fd, users_));
      EXPECT_EQ(replyCode(readMessage(fd)), 204);
    } else {
      EXPECT_TRUE(closedByServer(fd));
    }
  }
}

TEST_F(ServerWireTest, AProofIsAcceptedOnce) {
  const int first = connection();
  ASSERT_TRUE(sendAll(first, connect_));
  EXPECT_EQ(connectFlag(readMessage(first)), 0);
  // The same bytes again: a replayed nonce.
  const int replay = connection();
  ASSERT_TRUE(sendAll(replay, connect_));
  EXPECT_EQ(connectFlag(readMessage(replay)), -1);
  EXPECT_TRUE(closedByServer(replay));
}

TEST_F(ServerWireTest, RequestsBeforeTheConnectProofGetTheErrorReply) {
  const int fd = connection();
  ASSERT_TRUE(sendAll(fd, users_));
  EXPECT_EQ(replyCode(readMessage(fd)), wire::REPLY_ERROR);
  // Nothing was opened by it: the proof still opens the session afterwards.
  ASSERT_TRUE(sendAll(fd, connect_));
  EXPECT_EQ(connectFlag(readMessage(fd)), 0);
  ASSERT_TRUE(sendAll(fd, users_));
  EXPECT_EQ(replyCode(readMessage(fd)), 204);
}

TEST_F(ServerWireTest, SplitMessagesWaitForTheirRestAndJoinedOnesAreAllServed) {
  // The connect request a byte at a time, the header split in every place.
  const int fd = connection();
  for (std::uint8_t byte : connect_) ASSERT_TRUE(sendAll(fd, &byte, 1));
  EXPECT_EQ(connectFlag(readMessage(fd)), 0);
  // Three requests and half of a fourth in one write; then the rest.
  Bytes joined;
  for (int i = 0; i < 3; ++i) joined.insert(joined.end(), users_.begin(), users_.end());
  joined.insert(joined.end(), users_.begin(), users_.begin() + 7);
  ASSERT_TRUE(sendAll(fd, joined));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replyCode(readMessage(fd)), 204);
  }
  ASSERT_TRUE(sendAll(fd, Bytes(users_.begin() + 7, users_.end())));
  EXPECT_EQ(replyCode(readMessage(fd)), 204);
}

TEST_F(ServerWireTest, BrokenHeadersCloseTheirConnectionAndNothingElse) {
  const int proven = provenConnection();
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    const char* logged;
  };
  const Case cases[] = {
      {"bad magic", 8, 0x12, "unrecognized protocol"},
      {"a zero message count", 1, 0, "unrecognized protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = connect_;
    bad[c.at] = c.value;
    const int fd = connection();
    ASSERT_TRUE(sendAll(fd, bad));
    EXPECT_TRUE(closedByServer(fd));
    EXPECT_TRUE(logHolds(c.logged)) << tree_.serverLog();
  }
  // Other connections are served on.
  ASSERT_TRUE(sendAll(proven, users_));
  EXPECT_EQ(replyCode(readMessage(proven)), 204);
}

TEST_F(ServerWireTest, AnIncompatibleVersionIsNotServed) {
  Bytes old = connect_;
  old[2] = 9;  // the sender's major version
  const int fd = connection();
  ASSERT_TRUE(sendAll(fd, old));
  EXPECT_TRUE(logHolds("Invalid version number")) << tree_.serverLog();
  // No session came of it: a request on the connection is refused.
  ASSERT_TRUE(sendAll(fd, users_));
  const Bytes reply = readMessage(fd);
  EXPECT_NE(replyCode(reply), 204);
}

// Before the proof a peer may announce only what a connect request can need;
// a proven one up to 16 MiB.
TEST_F(ServerWireTest, AnAnnouncedLengthOverThePeersCapClosesTheConnection) {
  const int proven = provenConnection();
  struct Case {
    const char* name;
    bool proven;
    std::uint32_t length;
    const char* logged;
  };
  const Case cases[] = {
      {"unproven, one byte over 64 KiB", false, (64u << 10) + 1, "message length 65537 refused"},
      {"unproven, 16 MiB", false, 16u << 20, "message length 16777216 refused"},
      {"proven, one byte over 16 MiB", true, (16u << 20) + 1, "message length 16777217 refused"},
      {"4 GiB less one", false, 0xffffffffu, " on sock "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes big = users_;
    for (int i = 0; i < 4; ++i) big[4 + i] = static_cast<std::uint8_t>(c.length >> (24 - 8 * i));
    const int fd = c.proven ? provenConnection() : connection();
    ASSERT_TRUE(sendAll(fd, big));
    EXPECT_TRUE(closedByServer(fd));
    EXPECT_TRUE(logHolds(c.logged)) << tree_.serverLog();
  }
  ASSERT_TRUE(sendAll(proven, users_));
  EXPECT_EQ(replyCode(readMessage(proven)), 204);
}

// A proven peer that announces much and sends little holds little of the
// server's memory: room grows with what arrives.
TEST_F(ServerWireTest, AnnouncedLengthsMakeNoRoomBeforeTheBytesArrive) {
  const long before = residentKiB(server_.pid());
  ASSERT_GT(before, 0);
  constexpr int kPeers = 20;
  Bytes header = users_;
  for (int i = 0; i < 4; ++i)
    header[4 + i] = static_cast<std::uint8_t>((16u << 20) >> (24 - 8 * i));
  header.resize(2 * MSG_HEADER_SIZE);
  for (int i = 0; i < kPeers; ++i) ASSERT_TRUE(sendAll(provenConnection(), header));
  // Served after the headers above were read.
  const int probe = provenConnection();
  ASSERT_TRUE(sendAll(probe, users_));
  EXPECT_EQ(replyCode(readMessage(probe)), 204);
  // Far below the 320 MiB the headers announce.
  EXPECT_LT(residentKiB(server_.pid()) - before, 64 * 1024) << tree_.serverLog();
}

// A whole message too short for the header of its first sub-message gets the
// error reply, not silence, and the session goes on.
TEST_F(ServerWireTest, AMessageTooShortForItsFirstSubMessageGetsTheErrorReply) {
  const int fd = provenConnection();
  for (std::uint32_t length : {12u, 16u}) {
    SCOPED_TRACE(length);
    Bytes shortMessage(users_.begin(), users_.begin() + length);
    shortMessage[7] = static_cast<std::uint8_t>(length);
    ASSERT_TRUE(sendAll(fd, shortMessage));
    EXPECT_EQ(replyCode(readMessage(fd)), wire::REPLY_ERROR);
  }
  ASSERT_TRUE(sendAll(fd, users_));
  EXPECT_EQ(replyCode(readMessage(fd)), 204);
}

TEST_F(ServerWireTest, ABrowserGetsTheServerPage) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"GET /", {"GET / HTTP/1.0\r\n\r\n"}},
      {"GET / in pieces", {"G", "ET", " /index.html HTTP/1.1\r\nHost: x\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connection();
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(sendAll(fd, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      // Each piece its own read, as far as the loopback lets us.
      struct timespec pause {
        0, 20 * 1000 * 1000
      };
      ::nanosleep(&pause, nullptr);
    }
    std::string page;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) page.append(chunk, n);
    EXPECT_NE(page.find("Tallyra Server Configuration Tool"), std::string::npos) << page;
    // The form posts: the password never travels in a URL.
    EXPECT_NE(page.find("<form method=\"post\""), std::string::npos) << page;
  }
}

// The proof a client holding `key` sends at `offset` seconds from this
// machine's clock.
Bytes connectProofAt(const wire::SiteKey& key, std::int64_t offset) {
  tallro::testing::FakeClock clock(static_cast<std::int64_t>(std::time(nullptr)) + offset);
  return requestBytes([](dbdom* d) { wire::RemConnect(d); }, key);
}
Bytes connectProofAt(const InstallationTree& tree, std::int64_t offset) {
  return connectProofAt(tree.siteKey(), offset);
}

bool servedWith(const ServerProcess& server, const InstallationTree& tree, const Bytes& connect) {
  return servedWith(server, tree.siteKey(), connect);
}

// A proof captured from a session with the last server is refused by the
// next one, whatever the clock of the client that made it (before, one from
// a clock ahead of the server's was taken again); and a client whose clock
// is a minute behind is served by the next server at once. The tree is one
// whose server ran before and left its record of nonces, none in the window
// (as the tree lays it beside its key).
TEST(ServerRestartTest, ACapturedProofIsRefusedByTheNextServer) {
  const struct {
    const char* name;
    std::int64_t ahead;
  } cases[] = {{"a clock in step", 0}, {"a clock three seconds ahead", 3}};
  InstallationTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess first;
    ASSERT_TRUE(first.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    const Bytes connect = connectProofAt(tree, c.ahead);
    ASSERT_TRUE(servedWith(first, tree, connect)) << tree.serverLog();
    ASSERT_EQ(first.stop(), 0);

    ServerProcess next;
    ASSERT_TRUE(next.startOnFreeOffset(tree)) << tree.serverLog();
    const int replayed = connectLoopback(next.port());
    ASSERT_TRUE(sendAll(replayed, connect));
    EXPECT_EQ(replyCode(readMessage(replayed)), 200);
    EXPECT_TRUE(closedByServer(replayed)) << tree.serverLog();
    ::close(replayed);
    EXPECT_TRUE(servedWith(next, tree, connectProofAt(tree, -60))) << tree.serverLog();
    EXPECT_TRUE(servedWith(next, tree, connectProofAt(tree, 0))) << tree.serverLog();
  }
}

// A server started again at once serves a client at once: also when the
// first start made the site key and was stopped before any client came, since
// every start that trusts the record leaves it whole before the port opens.
// A record that cannot be trusted still refuses every fresh proof (the last
// server may have taken any proof dated up to a window past the start), and
// the log says so.
TEST(ServerRestartTest, AStartAfterAStopServesAtOnceUnlessTheRecordIsDamaged) {
  struct Case {
    const char* name;
    bool firstMakesTheKey;  // the tree starts without a key or a record
    bool clientFirst;       // a client is served before the stop
    bool damage;            // the record's end line is lost while no server runs
    bool served;
  };
  const Case cases[] = {
      {"the first start made the key, no client came", true, false, false, true},
      {"the first start made the key, a client came", true, true, false, true},
      {"a key laid with its record, no client came", false, false, false, true},
      {"the record without its end line", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    const std::string key = tree.path("db/database/server/site.key");
    const std::string record = tree.path("db/database/server/proof.nonces");
    if (c.firstMakesTheKey) {
      ASSERT_EQ(::unlink(key.c_str()), 0);
      ASSERT_EQ(::unlink(record.c_str()), 0);
    }
    ServerProcess server;
    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    const std::optional<wire::SiteKey> made = wire::readSiteKey(key);
    ASSERT_TRUE(made.has_value());
    if (c.clientFirst) {
      ASSERT_TRUE(servedWith(server, *made, connectProofAt(*made, 0)));
    }
    ASSERT_EQ(server.stop(), 0);
    if (c.damage) {
      std::string text = tree.readFile("db/database/server/proof.nonces");
      ASSERT_TRUE(text.ends_with("end 1\n")) << text;
      text.resize(text.size() - 6);
      tree.writeFile("db/database/server/proof.nonces", text);
    }

    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.serverLog();
    EXPECT_EQ(servedWith(server, *made, connectProofAt(*made, 0)), c.served) << tree.serverLog();
    const bool told = tree.serverLog().find("the nonces of earlier connect proofs are unknown") !=
                      std::string::npos;
    EXPECT_EQ(told, !c.served) << tree.serverLog();
  }
}

// The record of the nonces cannot be read nor written (a directory stands in
// its place): no proof is taken, and the log says why.
TEST(ServerRestartTest, NoSessionIsOpenedWhileItsProofCannotBeRecorded) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  ASSERT_TRUE(servedWith(server, tree, connectProofAt(tree, 0))) << tree.serverLog();
  ASSERT_EQ(server.stop(), 0);
  const std::string record = tree.path("db/database/server/proof.nonces");
  ASSERT_EQ(::unlink(record.c_str()), 0);
  ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);

  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.serverLog();
  EXPECT_FALSE(servedWith(server, tree, connectProofAt(tree, 0)));
  EXPECT_NE(tree.serverLog().find("proof.nonces: Is a directory"), std::string::npos)
      << tree.serverLog();
}

// The harness binds loopback's 127.0.0.1 only: another loopback address of
// the machine finds nothing there, unless every address is asked for.
TEST(ServerListenAddressTest, TheListenerBindsTheAddressItIsGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool reachedElsewhere;
  };
  const Case cases[] = {
      {"127.0.0.1", {}, false},
      {"every address", {"-listenAddress", "0.0.0.0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    ServerProcess server;
    ASSERT_TRUE(server.start(tree, pickFreeOffset(), c.extra)) << tree.earlyOutput();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    other.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other) == 0;
    ::close(fd);
    EXPECT_EQ(reached, c.reachedElsewhere);
    ServerClient client(server, tree);
    EXPECT_EQ(client.connect(), 0);
  }
}

}  // namespace
}  // namespace tallro::systest
