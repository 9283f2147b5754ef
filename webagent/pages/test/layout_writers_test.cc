/*
 * Compares the exact markup written by the small layout helpers with literal text. Most cases pair
 * a label, a writer call and the expected output in one expectPages list, while helpers that
 * return or fill a value are checked directly. The icon root is state shared between requests of
 * the process, so each icon case sets it before writing and the test puts it back at the end.
 */
#include "webagent/pages/layout_writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webagent/core/request_environment.h"
#include "webagent/testsupport/page_capture.h"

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

// src and alt are pasted in unchanged, so a case must pass them already escaped and with the root
// in front.
std::string iconPage(const std::string& src, const std::string& alt, const std::string& titleHtml) {
  return "<!-- BEGINNING OF ICON WITH TITLE -->\n<table border=0 cellspacing=0 cellpadding=0>\n"
         "<tr><td><img src=\"" +
         src + "\" alt=\"" + alt + "\"></td>\n<td>&nbsp;&nbsp; </td>\n<td>" + titleHtml +
         "</td>\n</tr></table>\n<!-- END OF ICON WITH TITLE -->\n";
}

// The image comes from the request's image root, which takes only a relative
// path or an http(s) URL; the title is markup the page put together.
TEST(LayoutWritersTest, IconWithTitle) {
  // A digit in the image name is expected as a character reference: "2" has code 50, so
  // browse2.gif becomes browse&#50;.gif.
  expectPages({
      {"default root",
       [] {
         setIconRoot("");
         genIconWithTitle("browse2.gif", "<b><h3>Browse</h3></b>");
       },
       iconPage("/icons/tallro/browse&#50;.gif", "Browse", "<b><h3>Browse</h3></b>")},
      {"http root",
       [] {
         setIconRoot("/img/icons");
         genIconWithTitle("find2.gif", "<b><h3>Find &amp; go</h3></b>");
       },
       iconPage("/img/icons/find&#50;.gif", "Find", "<b><h3>Find &amp; go</h3></b>")},
      {"script root refused",
       [] {
         // A refused root leaves the default one in force, hence /icons/tallro/ in the expected
         // page.
         setIconRoot("javascript:alert(1)");
         genIconWithTitle("goto2.gif", "");
       },
       iconPage("/icons/tallro/goto&#50;.gif", "Go To", "")},
      {"image name is text",
       [] {
         setIconRoot("");
         // The quote must come out as &#34;, or it would end the src attribute. This name has no
         // known alt text, so alt is empty.
         genIconWithTitle("x\" onerror=\"y", Markup());
       },
       iconPage("/icons/tallro/x&#34; onerror=&#34;y", "", "")},
  });
  setIconRoot("");
}

TEST(LayoutWritersTest, BlankPaddingIsAPlainTextLabel) {
  std::vector<std::string> labels = {"a"};
  appendBlankPadding(&labels, 3);
  appendBlankPadding(&labels, 0);
  // One blank is the two-byte UTF-8 no-break space C2 A0, so 3 gives six bytes. A width of 0 still
  // appends an empty label.
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "\xc2\xa0\xc2\xa0\xc2\xa0", ""}));
}

}  // namespace
}  // namespace tallro::webagent
