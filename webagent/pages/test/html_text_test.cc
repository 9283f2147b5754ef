#include "webagent/pages/html_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro::webagent {
namespace {

TEST(HtmlTextTest, UnquotedAttributeValuesStayOneValue) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"rsp", "rsp"},
      {"0", "&#48;"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"x>y", "x&#62;y"},
      {"a=b", "\"a=b\""},
      {"`x", "\"`x\""},
      {"tab\there", "\"tab\there\""},
      {"line\nend", "\"line\nend\""},
      {"feed\fx", "\"feed\fx\""},
      {"cr\rx", "\"cr\rx\""},
      {"\" onclick=\"y", "\"&#34; onclick=&#34;y\""},
      {"it's", "it&#39;s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attributeValue(c.text), c.written);
  }
}

// A label ties itself to its control by the field's name, which the control
// carries as its id; a name that would end the attribute stays inside it.
TEST(HtmlTextTest, LabelsAndPartsNameTheirControlByItsField) {
  struct Case {
    Markup written;
    const char* expected;
  } cases[] = {
      {fieldLabel("etl", "<b>Title:</b>"),
       "<label for=\"etl\" id=\"etl-label\"><b>Title:</b></label>"},
      {fieldLabel("a\" onfocus=\"x", "T"),
       "<label for=\"a&#34; onfocus=&#34;x\" id=\"a&#34; onfocus=&#34;x-label\">T</label>"},
      {partNaming("stm", "std", "Day"), " aria-labelledby=\"stm-label std\" aria-label=\"Day\""},
      {partNaming("shr", "sap", "<AM> & \"PM\""),
       " aria-labelledby=\"shr-label sap\" aria-label=\"&#60;AM&#62; &#38; &#34;PM&#34;\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(HtmlTextTest, CapitalizeFirst) {
  struct Case {
    std::string text;
    std::string capitalized;
  } cases[] = {
      {"monday", "Monday"},
      {"Monday", "Monday"},
      {"", ""},
      {"1st", "1st"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // only ASCII letters change
      {std::string(300, 'a'), "A" + std::string(254, 'a')},
      // The cut at 255 bytes would split the two-byte character at 254-255.
      {std::string(254, 'b') + "\xc3\xa9" + "x", "B" + std::string(253, 'b')},
      {std::string(253, 'b') + "\xc3\xa9" + "x", "B" + std::string(252, 'b') + "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(capitalizeFirst(c.text), c.capitalized);
  }
}

}  // namespace
}  // namespace tallro::webagent
