#include "webagent/pages/layout_writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::expectPages;

std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

TEST(LayoutWritersTest, Pieces) {
  expectPages({
      {"five breaks", [] { genBreaks(5); }, "<br><br><br><br><br>\n"},
      {"no break", [] { genBreaks(0); }, "\n"},
      {"many breaks", [] { genManyBreaks(); }, repeat("<br>\n", 30)},
      {"comment", [] { genComment("BEGINNING OF DB FILTER"); },
       "<!-- BEGINNING OF DB FILTER -->\n"},
      {"a comment cannot be closed early", [] { genComment("x --> <script>"); },
       "<!-- x --&#62; &#60;script&#62; -->\n"},
      {"spacer", [] { genSpacer(4); },
       "<table border=0 cellspacing=0 cellpadding=4><tr><td></td></tr></table>"},
  });
  EXPECT_EQ(formatSpacer(0),
            "<table border=0 cellspacing=0 cellpadding=0><tr><td></td></tr></table>");
}

TEST(LayoutWritersTest, BlankPaddingIsAPlainTextLabel) {
  std::vector<std::string> labels = {"a"};
  appendBlankPadding(&labels, 3);
  appendBlankPadding(&labels, 0);
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "\xc2\xa0\xc2\xa0\xc2\xa0", ""}));
}

}  // namespace
}  // namespace tallro::webagent
