#include "webagent/core/request_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/socket_pair.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/web_options.h"
#include "webagent/core/web_request.h"

namespace tallro::webagent {
namespace {

using tallro::testing::LogCapture;
using tallro::testing::SocketPair;

// Stands in for the page dispatcher.
void writeKind(WebRequest& request) { replyPrintf("page of kind %d", request.kind); }

void writeHugePage(WebRequest&) {
  const std::string chunk(64 * 1024, 'x');
  for (std::uint32_t written = 0; written <= WEB_MSG_MAX_BYTES; written += chunk.size())
    replyPrintf("%s", chunk.c_str());
}

class RequestLoopTest : public ::testing::Test {
 protected:
  ~RequestLoopTest() override {
    resetRequestEnvironment();
    setCatLanguage(nullptr);
  }

  // Serves the message and returns the pages the gateway's end received.
  std::vector<std::string> serve(const WebPairArray& message, PageWriter writer) {
    std::vector<std::string> pages;
    std::thread gateway([&] {
      for (std::size_t i = 0; i < message.size(); ++i) {
        WebPairArray reply;
        if (WebSockReadPairs(sockets_.fd[1], 10, &reply, 1) != 0 || reply.size() != 1) break;
        pages.push_back(reply[0].value);
      }
    });
    serveMessage(message, sockets_.fd[0], writer);
    gateway.join();
    return pages;
  }

  std::string serveOne(const std::string& query, PageWriter writer = writeKind) {
    const std::vector<std::string> pages = serve({WebPair{"", query}}, writer);
    return pages.empty() ? "<no reply>" : pages[0];
  }

  SocketPair sockets_;
};

// The frame-only kind needs no session set-up: it reaches the page writer.
TEST_F(RequestLoopTest, ADecodedQueryGetsItsPage) {
  EXPECT_EQ(serveOne("lh=1"), "page of kind 13");
}

// A failed decoding is answered with the error page it wrote; no page of the
// kind is written after it.
TEST_F(RequestLoopTest, AFailedDecodingIsAnsweredWithTheErrorPage) {
  const std::string page = serveOne("");
  EXPECT_NE(page.find("<h4>Incomplete query string</h4>"), std::string::npos) << page;
  EXPECT_EQ(page.find("page of kind"), std::string::npos);
}

TEST_F(RequestLoopTest, EachPairOfAMessageGetsItsOwnReply) {
  const std::vector<std::string> pages =
      serve({WebPair{"", "lh=1"}, WebPair{"", "cr=1"}}, writeKind);
  EXPECT_EQ(pages, (std::vector<std::string>{"page of kind 13", "page of kind 12"}));
}

int pagesWritten = 0;
void countPage(WebRequest& request) {
  ++pagesWritten;
  writeKind(request);
}

// A gateway that went away gets no more pages: the first failed send ends the
// message (each page may cost a login and calendar fetches).
TEST_F(RequestLoopTest, AFailedSendEndsTheMessage) {
  LogCapture log;
  sockets_.closePeer();
  pagesWritten = 0;
  const WebPairArray message(3, WebPair{"", "lh=1"});
  EXPECT_NE(serveMessage(message, sockets_.fd[0], countPage), 0);
  EXPECT_EQ(pagesWritten, 1);
}

// The browser gets an error page, not a connection that ends without a page.
TEST_F(RequestLoopTest, APageTooLargeIsReplacedByTheErrorPage) {
  LogCapture log;
  const std::string page = serveOne("lh=1", writeHugePage);
  EXPECT_NE(page.find("An error occurred processing your request:"), std::string::npos);
  EXPECT_LT(page.size(), 4096u);
}

// The next request starts from nothing of this one: no login link on its
// error pages, and its own language.
TEST_F(RequestLoopTest, NothingOfARequestStaysForTheNext) {
  serveOne("lh=1&log=/login.html&lan=De");
  EXPECT_EQ(loginPagePath(), "");
  EXPECT_STREQ(getCatLanguage(), "De");
  serveOne("lh=1");
  EXPECT_STREQ(getCatLanguage(), "En_US");
}

TEST_F(RequestLoopTest, DumpOutputPrintsEveryPageInTestMode) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  setOutStream(out);
  char name[] = "webtalyd", test[] = "-test", dump[] = "-dumpOutput";
  char* argv[] = {name, test, dump, nullptr};
  parseWebOptions(3, argv);
  serveOne("lh=1");
  resetWebOptions();
  serveOne("cr=1");
  setOutStream(nullptr);
  std::rewind(out);
  char text[64] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, n), "page of kind 13");
}

}  // namespace
}  // namespace tallro::webagent
