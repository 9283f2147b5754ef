// Markup: what each way of making it does with the text given to it.
#include "webagent/core/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace tallro::webagent {
namespace {

// Text becomes Markup only through the makers: no constructor takes text
// that is not a literal of the program. (An array filled while running does
// not compile either: the MarkupCompiles tests of CMakeLists.txt.)
static_assert(!std::is_constructible_v<Markup, std::string>);
static_assert(!std::is_constructible_v<Markup, std::string_view>);
static_assert(!std::is_constructible_v<Markup, const char*>);
static_assert(!std::is_constructible_v<Markup, char*>);
static_assert(!std::is_convertible_v<std::string, Markup>);

// Markup is not text: it does not turn into text, even when asked, so it
// cannot be escaped again or written where text goes.
static_assert(!std::is_convertible_v<Markup, std::string_view>);
static_assert(!std::is_convertible_v<Markup, std::string>);
static_assert(!std::is_convertible_v<Markup, const char*>);
static_assert(!std::is_constructible_v<std::string_view, Markup>);
static_assert(!std::is_constructible_v<std::string, Markup>);

template <typename T>
concept Escapable = requires(const T& value) {
  htmlEscape(value);
};
static_assert(Escapable<std::string> && Escapable<std::string_view> && Escapable<const char*>);
static_assert(!Escapable<Markup>, "htmlEscape(htmlEscape(text)) escapes twice");

TEST(MarkupTest, EachMakerEscapesItsTextOnce) {
  const std::string hostile = "<img src=x onerror=\"a('1')\">&#60;";
  struct Case {
    const char* name;
    Markup made;
    const char* markup;
  } cases[] = {
      {"literal", Markup("<b>7</b>"), "<b>7</b>"},
      {"format: text escaped, markup and numbers as they are",
       formatMarkup("<td width=%d%%>%s%s</td>", 40, hostile, Markup("<br>")),
       "<td width=40%>&#60;img src=x onerror=&#34;a(&#39;&#49;&#39;)&#34;&#62;&#38;&#35;&#54;&#48;;"
       "<br></td>"},
      {"format: flags, width and size", formatMarkup("%04d|%-3i|%zu", 7, 5, std::size_t{12}),
       "0007|5  |12"},
      {"format: a null text is empty", formatMarkup("[%s]", static_cast<const char*>(nullptr)),
       "[]"},
      {"numbered text keeps its digits", numberedText("March 2, <2026>"),
       "March 2, &#60;2026&#62;"},
      {"message: named references and breaks", messageMarkup("a<b>\r\n\"c\" & 'd'"),
       "a&lt;b&gt;<br><br>&quot;c&quot; &amp; 'd'"},
      {"catalogue text filled", fillMessage("Field \"%s\" <%s>", {htmlEscape("<x>")}),
       "Field \"&#60;x&#62;\" &lt;&gt;"},
      {"joined", joinMarkup({htmlEscape("<"), Markup("<i>")}, ", "), "&#60;, <i>"},
      {"cut before a reference", cutMarkup(htmlEscape("ab<"), 4), "ab"},
      {"cut before a tag", cutMarkup(Markup("ab<br>cd"), 4), "ab"},
      {"cut before a reference that ends at the cut", cutMarkup(htmlEscape("ab<"), 6), "ab"},
      {"cut before a tag that ends at the cut", cutMarkup(Markup("ab<br>cd"), 5), "ab"},
      {"cut after a tag that ends before it", cutMarkup(Markup("ab<br>cd"), 6), "ab<br>"},
      {"cut before a split character", cutMarkup(Markup("a\xc3\xa9"), 2), "a"},
      {"short enough: whole", cutMarkup(Markup("a<b>"), 9), "a<b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.made, c.markup);
  }
}

TEST(MarkupTest, JoiningKeepsEachPiece) {
  Markup built = "<p>";
  built += htmlEscape("1<2");
  built += Markup();
  EXPECT_EQ(built + "</p>", "<p>&#49;&#60;&#50;</p>");
  EXPECT_TRUE(Markup().empty());
}

}  // namespace
}  // namespace tallro::webagent
