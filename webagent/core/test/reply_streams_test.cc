// Reply streams: writers that escape, streams that grow past any fixed size, what one
// reply sends (an empty page too), a page over the cap reported instead of
// dropped, and a fresh table for the next request.
#include "webagent/core/reply_streams.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>

#include "net/gateway_message.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/socket_pair.h"

namespace tallro::webagent {
namespace {

using testing::LogCapture;
using testing::SocketPair;

// Each test starts and ends without a stream table, whatever a test before
// it left unsent.
class ReplyStreamsTest : public ::testing::Test {
 protected:
  ReplyStreamsTest() { discardReplyStreams(); }
  ~ReplyStreamsTest() override { sendReplyStreams(sockets_.fd[0]); }

  // Sends the streams to the peer's end and returns what the peer read
  // meanwhile (a page may be larger than the socket holds).
  WebPairArray sendAndReceive(int* sent = nullptr) {
    WebPairArray pairs;
    int read = -99;
    std::thread peer([&] { read = WebSockReadPairs(sockets_.fd[1], 10, &pairs, 1); });
    const int result = sendReplyStreams(sockets_.fd[0]);
    if (result != 0) ::shutdown(sockets_.fd[0], SHUT_WR);  // the peer reads end of file
    peer.join();
    if (sent != nullptr) *sent = result;
    EXPECT_EQ(read, result == 0 ? 0 : -1);
    return pairs;
  }

  SocketPair sockets_;
};

TEST_F(ReplyStreamsTest, WritersAppendMarkupAsItIsAndTextEscaped) {
  ASSERT_NE(openReplyStream(""), nullptr);
  replyPrintf("<td title=\"%s\">", "x");
  replyPrintfEscaped("%s <%d>", "Tom & Jerry's", 7);
  replyPrintf("%s", Markup("</td>"));
  replyWrite("<b>%s 100%</b>");
  replyWrite({"<i>", "%d", "", "</i>"});
  const WebPairArray pairs = sendAndReceive();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].value,
            "<td title=\"x\">Tom &#38; Jerry&#39;s &#60;&#55;&#62;</td><b>%s 100%</b><i>%d</i>");
}

// A long note or title reaches the page whole, through either writer and
// through many small writes alike.
TEST_F(ReplyStreamsTest, StreamsGrowPastAnyFixedSize) {
  const std::string note(100000, 'n');
  const std::string title(50000, 't');
  ASSERT_NE(openReplyStream(""), nullptr);
  replyPrintf("<p>%s</p>", note.c_str());
  replyPrintfEscaped("%s", title.c_str());
  std::string letters;
  for (int i = 0; i < 20000; ++i) {
    letters += static_cast<char>('a' + i % 26);
    replyText(std::string_view(&letters.back(), 1));
  }
  const WebPair* page = findReplyStream("", 0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->value.size(), 7 + note.size() + title.size() + letters.size());
  const WebPairArray pairs = sendAndReceive();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].value.substr(0, 3 + note.size() + 4), "<p>" + note + "</p>");
  EXPECT_EQ(pairs[0].value.substr(7 + note.size(), title.size()), title);
  EXPECT_EQ(pairs[0].value.substr(7 + note.size() + title.size()), letters);
}

TEST_F(ReplyStreamsTest, AnEmptyStreamStillProducesAReply) {
  ASSERT_NE(openReplyStream(""), nullptr);
  int sent = -99;
  const WebPairArray pairs = sendAndReceive(&sent);
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].name, "");
  EXPECT_EQ(pairs[0].value, "");
}

TEST_F(ReplyStreamsTest, StreamsGoOutInOrderOfFirstUseAndTheNextRequestStartsEmpty) {
  ASSERT_NE(openReplyStream(""), nullptr);
  replyPrintf("page ");
  ASSERT_STREQ(openReplyStream("side.htm"), "side.htm");
  replyPrintf("side");
  selectReplyStream("");
  replyPrintf("more");
  const WebPairArray pairs = sendAndReceive();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].name, "");
  EXPECT_EQ(pairs[0].value, "page more");
  EXPECT_EQ(pairs[1].name, "side.htm");
  EXPECT_EQ(pairs[1].value, "side");

  EXPECT_EQ(findReplyStream("", 0), nullptr);
  replyPrintf("dropped: no table");
  ASSERT_NE(openReplyStream(""), nullptr);
  const WebPairArray next = sendAndReceive();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].value, "");
}

// What a request wrote and never sent is dropped whole: nothing is open
// afterwards, so there is nothing to send.
TEST_F(ReplyStreamsTest, ADiscardedTableLeavesNothingToSend) {
  ASSERT_NE(openReplyStream(""), nullptr);
  replyPrintf("a page never sent");
  ASSERT_NE(openReplyStream("note"), nullptr);
  discardReplyStreams();
  EXPECT_EQ(findReplyStream("", 0), nullptr);
  EXPECT_EQ(findReplyStream("note", 0), nullptr);
  EXPECT_EQ(sendReplyStreams(sockets_.fd[0]), -ESRCH);
}

TEST_F(ReplyStreamsTest, TextForAStreamNeverOpenedIsDropped) {
  ASSERT_NE(openReplyStream(""), nullptr);
  replyPrintf("kept");
  selectReplyStream("never.htm");
  replyPrintf("dropped");
  replyPrintfEscaped("dropped");
  replyWrite("dropped");
  EXPECT_EQ(findReplyStream("never.htm", 0), nullptr);
  // Opened later under the current name, the stream takes what follows.
  ASSERT_STREQ(openReplyStream("never.htm"), "never.htm");
  replyWrite("late");
  selectReplyStream("");
  replyWrite(" and more");
  const WebPairArray pairs = sendAndReceive();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].value, "kept and more");
  EXPECT_EQ(pairs[1].value, "late");
}

TEST_F(ReplyStreamsTest, TwentyStreamsAtMost) {
  for (std::size_t i = 0; i < REPLY_STREAM_SLOTS; ++i)
    ASSERT_NE(openReplyStream("s" + std::to_string(i)), nullptr) << i;
  replyPrintf("last");
  EXPECT_EQ(openReplyStream("one too many"), nullptr);
  EXPECT_EQ(findReplyStream("one too many", 1), nullptr);
  replyPrintf(" still");  // the previous stream stays current
  EXPECT_EQ(findReplyStream("s19", 0)->value, "last still");
  EXPECT_STREQ(openReplyStream("s3"), "s3");  // an open name is found again
  EXPECT_EQ(sendAndReceive().size(), REPLY_STREAM_SLOTS);
}

// A page over the cap is reported, not sent in part nor dropped in silence:
// the loop answers with the error page on the same connection.
TEST_F(ReplyStreamsTest, APageOverTheCapIsReportedAndTheErrorPageFollows) {
  ASSERT_NE(openReplyStream(""), nullptr);
  const std::string chunk(4096, 'x');
  for (std::size_t written = 0; written <= WEB_MSG_MAX_BYTES; written += chunk.size())
    replyPrintf("%s", chunk.c_str());
  LogCapture log;
  EXPECT_EQ(sendReplyStreams(sockets_.fd[0]), -EMSGSIZE);
  EXPECT_NE(log.text().find("exceeds"), std::string::npos);
  EXPECT_EQ(findReplyStream("", 0), nullptr);

  ASSERT_NE(openReplyStream(""), nullptr);
  replyPrintf("error page");
  const WebPairArray pairs = sendAndReceive();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].value, "error page") << "nothing of the large page went out first";
}

TEST_F(ReplyStreamsTest, AFailedSendIsReported) {
  EXPECT_EQ(sendReplyStreams(sockets_.fd[0]), -ESRCH) << "no stream open";
  ASSERT_NE(openReplyStream(""), nullptr);
  replyPrintf("page");
  sockets_.closePeer();
  LogCapture log;
  EXPECT_EQ(sendReplyStreams(sockets_.fd[0]), EPIPE);
  EXPECT_EQ(findReplyStream("", 0), nullptr) << "the table is freed all the same";
}

TEST(TempHtmlNameTest, IsAFreshNameUnderTmp) {
  const std::string name = tempHtmlName();
  EXPECT_TRUE(std::regex_match(name, std::regex("/tmp/[0-9a-f]{8}\\.htm"))) << name;
}

}  // namespace
}  // namespace tallro::webagent
