/*
 * Compares the exact HTML written by the select list generators with expected text. Each table
 * entry names a case, calls one generator and gives the page it must produce, and expectPages goes
 * through the entries. The cases cover preselection, missing values, the padding option at the end
 * of a list and the escaping of text. The padding width is shared by all generators and outlives a
 * call, so the fixture sets it back around each test.
 */
#include "webagent/pages/select_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webagent/core/select_pad_width.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::expectPages;

// The width is reset before and after, so a test that changes it can't alter the pages of the next
// one.
class SelectListsTest : public ::testing::Test {
 protected:
  SelectListsTest() { setSelectPadWidth(kStartSelectPadWidth); }
  ~SelectListsTest() override { setSelectPadWidth(kStartSelectPadWidth); }
};

const char* const kAbc[] = {"a", "b", "c"};
// A null value yields an option without a value attribute, for which a browser sends the label
// instead.
const char* const kXNoneZ[] = {"x", nullptr, "z"};

// An index outside the labels, such as -1, 3 or 1000 for three labels, selects nothing and is no
// error. Without a name, genSelect and genSelectWithSize write nothing at all, and genSelect does
// the same without labels, even when padding is asked for; genSizedSelect still draws an empty
// list.
TEST_F(SelectListsTest, OptionsAndPreselection) {
  expectPages({
      {"labels only", [] { genSelect("fld", 1, kAbc, {}, 0); },
       "<select size=1 name=\"fld\" id=\"fld\">\n<option>a\n<option "
       "selected>b\n<option>c\n</select>\n"},
      {"values, one absent", [] { genSelect("fld", 0, kAbc, kXNoneZ, 0); },
       "<select size=1 name=\"fld\" id=\"fld\">\n<option selected value=\"x\">a\n<option>b\n"
       "<option value=\"z\">c\n</select>\n"},
      {"selected option without value", [] { genSelect("fld", 1, kAbc, kXNoneZ, 0); },
       "<select size=1 name=\"fld\" id=\"fld\">\n<option value=\"x\">a\n<option selected>b\n"
       "<option value=\"z\">c\n</select>\n"},
      {"values shorter than labels",
       [] {
         // Options past the end of the values are treated like those with a null value, so b and c
         // get no attribute.
         const char* const values[] = {"x"};
         genSelect("fld", 2, kAbc, values, 0);
       },
       "<select size=1 name=\"fld\" id=\"fld\">\n<option value=\"x\">a\n<option>b\n<option "
       "selected>c\n"
       "</select>\n"},
      {"preselected -1", [] { genSelect("fld", -1, kAbc, {}, 0); },
       "<select size=1 name=\"fld\" id=\"fld\">\n<option>a\n<option>b\n<option>c\n</select>\n"},
      {"preselected one past the end", [] { genSelect("fld", 3, kAbc, {}, 0); },
       "<select size=1 name=\"fld\" id=\"fld\">\n<option>a\n<option>b\n<option>c\n</select>\n"},
      {"preselected far out", [] { genSelect("fld", 1000, kAbc, {}, 0); },
       "<select size=1 name=\"fld\" id=\"fld\">\n<option>a\n<option>b\n<option>c\n</select>\n"},
      {"no name", [] { genSelect(nullptr, 0, kAbc, {}, 0); }, ""},
      {"no labels", [] { genSelect("fld", 0, {}, kXNoneZ, 1); }, ""},
      {"with size, no name", [] { genSelectWithSize(nullptr, 0, kAbc, {}, 4, 0); }, ""},
      {"with size",
       [] {
         const char* const one[] = {"a"};
         // The size comes after the values here, while genSizedSelect takes it as its first
         // argument.
         genSelectWithSize("fld", 0, one, {}, 4, 0);
       },
       "<select size=4 name=\"fld\" id=\"fld\">\n<option selected>a\n</select>\n"},
      {"sized",
       [] {
         const char* const one[] = {"a"};
         genSizedSelect(8, "fsl", 0, one, {}, 0);
       },
       "<select size=8 name=\"fsl\" id=\"fsl\">\n<option selected>a\n</select>\n"},
      {"sized without options still draws the list", [] { genSizedSelect(8, "fsl", 0, {}, {}, 0); },
       "<select size=8 name=\"fsl\" id=\"fsl\">\n</select>\n"},
      {"multiple, flags shorter than labels",
       [] {
         // The third label has no flag and counts as not selected.
         const std::uint8_t flags[] = {1, 0};
         genMultiSelect(4, "m", flags, kAbc, {}, 0);
       },
       "<select size=4 name=\"m\" id=\"m\" multiple>\n<option selected>a\n<option>b\n<option>c\n"
       "</select>\n"},
      {"multiple with values",
       [] {
         // Any value other than 0 selects, as the 7 for c shows.
         const std::uint8_t flags[] = {0, 1, 7};
         genMultiSelect(3, "m", flags, kAbc, kXNoneZ, 0);
       },
       "<select size=3 name=\"m\" id=\"m\" multiple>\n<option value=\"x\">a\n<option selected>b\n"
       "<option selected value=\"z\">c\n</select>\n"},
      {"multiple without flags", [] { genMultiSelect(2, "m", {}, kAbc, {}, 0); },
       "<select size=2 name=\"m\" id=\"m\" "
       "multiple>\n<option>a\n<option>b\n<option>c\n</select>\n"},
  });
}

// The entry for the start width has to come first, because the later ones change the width and
// don't put it back. The expected 35 spaces are the start width.
TEST_F(SelectListsTest, ThePadOptionFollowsTheBrowsersWidth) {
  const char* const one[] = {"a"};
  std::string pad13 = "<option>";
  for (int i = 0; i < 13; ++i) pad13 += "&nbsp;";
  std::string pad35 = "<option>";
  for (int i = 0; i < 35; ++i) pad35 += "&nbsp;";
  expectPages({
      {"width at start", [&] { genSelect("f", 0, one, {}, 1); },
       "<select size=1 name=\"f\" id=\"f\">\n<option selected>a\n" + pad35 + "\n</select>\n"},
      {"width 13",
       [&] {
         setSelectPadWidth(13);
         genSizedSelect(2, "f", -1, one, {}, 1);
       },
       "<select size=2 name=\"f\" id=\"f\">\n<option>a\n" + pad13 + "\n</select>\n"},
      {"multiple",
       [&] {
         // A width of 0 still adds the option, only with an empty label.
         setSelectPadWidth(0);
         genMultiSelect(2, "f", {}, one, {}, 1);
       },
       "<select size=2 name=\"f\" id=\"f\" multiple>\n<option>a\n<option>\n</select>\n"},
  });
}

// Labels, values and names are text: markup in them reaches the browser as
// characters, never as tags or attributes.
TEST_F(SelectListsTest, LabelsValuesAndNamesAreEscaped) {
  // Quotes, angle brackets, ampersands and apostrophes become numeric character references. The
  // digit in alert(1) is written as &#49; too, while brackets and slashes stay as they are.
  expectPages({
      {"script label and value",
       [] {
         const char* const labels[] = {"<script>alert(1)</script>"};
         const char* const values[] = {"\"><script>x</script>"};
         genSelect("f", 0, labels, values, 0);
       },
       "<select size=1 name=\"f\" id=\"f\">\n"
       "<option selected value=\"&#34;&#62;&#60;script&#62;x&#60;/script&#62;\">"
       "&#60;script&#62;alert(&#49;)&#60;/script&#62;\n</select>\n"},
      {"ampersand and quotes",
       [] {
         const char* const labels[] = {"Tom & Jerry", "it's \"so\""};
         const char* const values[] = {"a&b", "'"};
         genSizedSelect(2, "f", -1, labels, values, 0);
       },
       "<select size=2 name=\"f\" id=\"f\">\n<option value=\"a&#38;b\">Tom &#38; Jerry\n"
       "<option value=\"&#39;\">it&#39;s &#34;so&#34;\n</select>\n"},
      {"name",
       [] {
         const char* const labels[] = {"a"};
         // The name is written twice, as name and as id. Its quote is escaped in both, so it can't
         // end the attribute and start an onclick.
         genMultiSelect(1, "x\" onclick=\"y", {}, labels, {}, 0);
       },
       "<select size=1 name=\"x&#34; onclick=&#34;y\" id=\"x&#34; onclick=&#34;y\" "
       "multiple>\n<option>a\n</select>\n"},
      {"UTF-8 unchanged",
       [] {
         // Bytes above ASCII pass through unescaped. The hex escape ends before the r, which is no
         // hex digit; a letter from a to f there would become part of it.
         const char* const labels[] = {"M\xc3\xa4rz"};
         genSelect("f", -1, labels, {}, 0);
       },
       "<select size=1 name=\"f\" id=\"f\">\n<option>M\xc3\xa4rz\n</select>\n"},
  });
}

TEST(TextPointersTest, PointToTheTexts) {
  const std::vector<std::string> texts = {"one", "", "three"};
  const std::vector<const char*> pointers = textPointers(texts);
  ASSERT_EQ(pointers.size(), 3u);
  // For const char* EXPECT_EQ compares addresses, so this shows that the pointers lead into the
  // strings themselves and hold only as long as those do. The empty text gets a real pointer, not
  // null, which would mean a missing value in a list.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(pointers[i], texts[i].c_str());
}

}  // namespace
}  // namespace tallro::webagent
