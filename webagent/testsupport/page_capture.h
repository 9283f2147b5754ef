// Test helper: the web agent's page stream "" opened and made current for
// the life of a scope, and what the writers put into it; the stream table
// is gone again after the scope.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/socket_pair.h"
#include "webagent/core/reply_streams.h"

namespace tallro::testing {

// How often `piece` stands in `text` (overlapping finds counted).
inline std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

class PageCapture {
 public:
  PageCapture() {
    webagent::openReplyStream("");
    take();
  }
  // The table goes as it came: a table left open would take the pages of
  // later tests, and a later reply would carry them.
  ~PageCapture() {
    take();
    SocketPair nobody;
    webagent::sendReplyStreams(nobody.fd[0]);
  }
  PageCapture(const PageCapture&) = delete;
  PageCapture& operator=(const PageCapture&) = delete;

  // The text written since the last take, which is then forgotten.
  std::string take() {
    webagent::selectReplyStream("");
    std::string text;
    if (WebPair* page = webagent::findReplyStream("", 0)) text.swap(page->value);
    return text;
  }
};

// A writer and the exact page text it must write.
struct PageCase {
  const char* name;
  std::function<void()> write;
  std::string page;
};

inline void expectPages(const std::vector<PageCase>& cases) {
  PageCapture capture;
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(capture.take(), c.page);
  }
}

}  // namespace tallro::testing
