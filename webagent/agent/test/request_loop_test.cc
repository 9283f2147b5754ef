#include "webagent/agent/request_loop.h"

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
#include "webagent/editor/web_request.h"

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
  // A page that a test before this one wrote and never sent is not ours.
  RequestLoopTest() { discardReplyStreams(); }
  ~RequestLoopTest() override {
    resetRequestEnvironment();
    setCatLanguage(nullptr);
  }

  // Serves the message and returns the pages the gateway's end received.
  std::vector<std::string> serve(const WebPairArray& message, PageWriter writer) {
    std::vector<std::string> pages;
    std::thread gateway([&] {
      WebPairArray reply;
      if (WebSockReadPairs(sockets_.fd[1], 10, &reply, 1) == 0 && reply.size() == 1)
        pages.push_back(reply[0].value);
    });
    serveMessage(message, sockets_.fd[0], writer);
    gateway.join();
    // Whatever else was sent is there by now.
    char byte;
    if (::recv(sockets_.fd[1], &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) pages.push_back("<more>");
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

int pagesWritten = 0;
void countPage(WebRequest& request) {
  ++pagesWritten;
  writeKind(request);
}

// One message is one request: a message of many would hold the loop for all
// of them. It gets one error page, and none of its requests is served.
TEST_F(RequestLoopTest, AMessageOfMoreThanOneRequestGetsOneErrorPage) {
  LogCapture log;
  pagesWritten = 0;
  const std::vector<std::string> pages = serve(WebPairArray(5000, WebPair{"", "lh=1"}), countPage);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].find("<h4>Incomplete query string</h4>"), std::string::npos) << pages[0];
  EXPECT_EQ(pagesWritten, 0);
  EXPECT_NE(log.text().find("a message of 5000 requests refused"), std::string::npos);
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
