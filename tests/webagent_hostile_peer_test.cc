// webtalyd beside a local peer that tries to hold it: one message of
// thousands of requests, or a request whose large reply the peer never reads.
// An ordinary request is answered while that peer is still held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/hostile_peers.h"
#include "tests/server_process.h"
#include "tests/webagent_site.h"

namespace tallro::systest {
namespace {

// The help file is the whole body of the help page: a large reply. A few of
// them are more than the sockets hold (the send buffer grows to a few
// megabytes).
constexpr std::size_t kHelpBytes = 900 * 1024;
constexpr int kHelpRequests = 8;

class HostilePeerTest : public ThreeUserSiteTest {
 protected:
  HostilePeerTest() {
    tree_.writeFile("resources/En_US/wtalyhlp.html", std::string(kHelpBytes, 'h'));
  }
  ~HostilePeerTest() override {
    for (int fd : peers_) ::close(fd);
  }

  int peer(int fd) {
    peers_.push_back(fd);
    return fd;
  }
  static bool sendQuery(int fd, const std::string& query) {
    return sendAll(fd, framedRequests(query, 1));
  }
  // The page of the next reply on the socket; "<no reply>" when none came.
  static std::string nextPage(int fd) {
    WebPairArray pairs;
    if (WebSockReadPairs(fd, 20, &pairs, 1) != 0 || pairs.size() != 1) return "<no reply>";
    return pairs[0].value;
  }
  std::string ordinaryPage() { return page("cr=1"); }

  std::vector<int> peers_;
};

bool isCopyrightPage(const std::string& page) {
  return page.find("Tallyra Dovecal: Copyright") != std::string::npos;
}

// A peer that asks for large pages one message after the other and reads
// none: its replies have begun to arrive when the ordinary request comes, and
// are not out whole when that request has been answered, so the peer was
// still held. They all come whole once it reads.
TEST_F(HostilePeerTest, APeerThatReadsNoReplyHoldsUpNoOther) {
  start();
  const int idle = peer(connectLoopback(agent_.port(), 20));
  ASSERT_GE(idle, 0);
  for (int i = 0; i < kHelpRequests; ++i)
    ASSERT_TRUE(sendQuery(idle, "hp=1&un=alice&pw=alicepw&hn=" + host()));
  ASSERT_TRUE(waitFor([&] { return unreadBytes(idle) > 0; })) << tree_.agentLog();

  EXPECT_TRUE(isCopyrightPage(ordinaryPage()));
  EXPECT_LT(static_cast<std::size_t>(unreadBytes(idle)), kHelpRequests * kHelpBytes)
      << "the replies must be more than the sockets hold";

  for (int i = 0; i < kHelpRequests; ++i) {
    SCOPED_TRACE(i);
    const std::string help = nextPage(idle);
    EXPECT_NE(help.find(std::string(kHelpBytes, 'h')), std::string::npos)
        << "a reply came whole: " << help.size() << " bytes";
  }
  EXPECT_TRUE(sendQuery(idle, "cr=1"));
  EXPECT_TRUE(isCopyrightPage(nextPage(idle))) << "the connection serves on";
}

// A message of thousands of requests gets one error page, and the ordinary
// request is answered; the peer's next request is answered next, with no
// page of its message in between.
TEST_F(HostilePeerTest, AMessageOfManyRequestsHoldsUpNoOther) {
  start();
  const int busy = peer(connectLoopback(agent_.port(), 20));
  ASSERT_GE(busy, 0);
  const std::vector<std::uint8_t> message =
      framedRequests("cw=1&un=alice&pw=alicepw&hn=" + host(), 5000);
  ASSERT_TRUE(sendAll(busy, message));

  EXPECT_TRUE(isCopyrightPage(ordinaryPage()));
  const std::string refusal = nextPage(busy);
  EXPECT_NE(refusal.find("Incomplete query string"), std::string::npos) << refusal;
  ASSERT_TRUE(sendQuery(busy, "cr=1"));
  EXPECT_TRUE(isCopyrightPage(nextPage(busy)));
  EXPECT_NE(tree_.agentLog().find("a message of 5000 requests refused"), std::string::npos);
}

}  // namespace
}  // namespace tallro::systest
