// HTML text: every special character escaped once, digits kept only where
// asked, and cuts that never leave a reference, a tag or a character open.
#include "net/html_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro {
namespace {

TEST(HtmlTextTest, EscapesEverySpecialCharacterOnce) {
  struct Case {
    const char* text;
    const char* escaped;
    const char* numbered;  // the digits kept
  } const cases[] = {
      {"", "", ""},
      {"a<b & 12", "a&#60;b &#38; &#49;&#50;", "a&#60;b &#38; 12"},
      {"<>&\"'#", "&#60;&#62;&#38;&#34;&#39;&#35;", "&#60;&#62;&#38;&#34;&#39;&#35;"},
      {"0123456789", "&#48;&#49;&#50;&#51;&#52;&#53;&#54;&#55;&#56;&#57;", "0123456789"},
      {"<script>alert('x')</script>", "&#60;script&#62;alert(&#39;x&#39;)&#60;/script&#62;",
       "&#60;script&#62;alert(&#39;x&#39;)&#60;/script&#62;"},
      {"<a href=\"x\" onclick='y'>", "&#60;a href=&#34;x&#34; onclick=&#39;y&#39;&#62;",
       "&#60;a href=&#34;x&#34; onclick=&#39;y&#39;&#62;"},
      // Plain text that looks like a reference is text: its & is escaped.
      {"&amp; &#38;", "&#38;amp; &#38;&#35;&#51;&#56;;", "&#38;amp; &#38;&#35;38;"},
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
      {"tab\tline\nend; %s", "tab\tline\nend; %s", "tab\tline\nend; %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escapedHtml(c.text), c.escaped);
    std::string numbered = "kept:";
    appendEscapedHtml(&numbered, c.text, HtmlDigits::kKept);
    EXPECT_EQ(numbered, std::string("kept:") + c.numbered);
  }
}

TEST(HtmlTextTest, ACutLeavesNothingOpen) {
  struct Case {
    const char* name;
    std::string html;
    std::size_t max;
    std::string kept;
  } const cases[] = {
      {"short enough: whole", "a<b>&#60;", 9, "a<b>&#60;"},
      {"plain text", "abcdef", 4, "abcd"},
      {"nothing", "abc", 0, ""},
      // A reference or a tag is kept when its end is the last byte kept...
      {"reference ends at the last byte kept", "ab&#60;cd", 7, "ab&#60;"},
      {"tag ends at the last byte kept", "ab<br>cd", 6, "ab<br>"},
      // ...and left out when its end is the first byte cut off, or later.
      {"reference ends at the cut", "ab&#60;cd", 6, "ab"},
      {"tag ends at the cut", "ab<br>cd", 5, "ab"},
      {"reference ends past the cut", "ab&#60;cd", 4, "ab"},
      {"tag ends past the cut", "ab<br>cd", 4, "ab"},
      {"reference starts at the cut", "ab&#60;cd", 2, "ab"},
      {"reference cut at its start", "ab&#60;cd", 3, "ab"},
      {"reference never ends", "ab&amp", 4, "ab"},
      {"tag never ends", "ab<b", 3, "ab"},
      {"a whole reference before an open tag", "&#60;<a href=x>", 8, "&#60;"},
      {"an open reference inside an open tag", "a<a href=\"?x=1&amp;y\">", 16, "a"},
      // A UTF-8 character is kept whole or not at all.
      {"two-byte character split", "a\xc3\xa9", 2, "a"},
      {"two-byte character whole", "a\xc3\xa9z", 3, "a\xc3\xa9"},
      {"four-byte character split", "a\xf0\x9f\x93\x85z", 4, "a"},
      {"character split after a reference", "&#60;\xc3\xa9", 6, "&#60;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.html.substr(0, htmlCutLength(c.html, c.max)), c.kept);
  }
}

}  // namespace
}  // namespace tallro
