/*
 * Pins the markup of hidden fields from three writers: one field, parallel lists of names and
 * values, and one name repeated over a list. They treat a null value differently: the single
 * writer drops the value attribute, the pair writer skips the field, and the repeating writer
 * keeps it with an empty value.
 */
#include "webagent/pages/hidden_fields.h"

#include <gtest/gtest.h>

#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::expectPages;

TEST(HiddenFieldsTest, NamesAndValuesAreText) {
  // Names and values match by index. The null beside "hn" drops only that field, so "ds" still
  // gets "3x11x125"; with a span of one value, writing stops after "ix".
  static const char* const kNames[] = {"ix", "hn", "ds", "un"};
  static const char* const kValues[] = {"12", nullptr, "3x11x125", "a\"b<c>&'d"};
  // The null entry keeps its place, so three entries give three fields in order.
  static const char* const kRepeated[] = {"first", nullptr, "<x>"};
  // The comparison includes blanks: a single field with a value has one after "name=", a paired
  // field after "value=".
  expectPages({
      {"name and value", [] { genHidden("un", "ann"); },
       "<input type=hidden name= \"un\" value=\"ann\">\n"},
      {"name only", [] { genHidden("ep", nullptr); }, "<input type=hidden name=\"ep\">\n"},
      {"nothing without a name", [] { genHidden(nullptr, "x"); }, ""},
      {"escaped", [] { genHidden("a\"b", "\"><script>alert(1)</script>"); },
       "<input type=hidden name= \"a&#34;b\" value=\"&#34;&#62;&#60;script&#62;alert(&#49;)"
       "&#60;/script&#62;\">\n"},
      {"pairs with values only", [] { genHiddenPairs(kNames, kValues); },
       "<input type=hidden name=\"ix\" value= \"&#49;&#50;\">\n"
       "<input type=hidden name=\"ds\" value= \"&#51;x&#49;&#49;x&#49;&#50;&#53;\">\n"
       "<input type=hidden name=\"un\" value= \"a&#34;b&#60;c&#62;&#38;&#39;d\">\n"},
      {"pairs: fewer values than names",
       [] { genHiddenPairs(kNames, std::span<const char* const>(kValues, 1)); },
       "<input type=hidden name=\"ix\" value= \"&#49;&#50;\">\n"},
      {"repeated", [] { genHiddenRepeated("hix", kRepeated); },
       "<input type=hidden name=\"hix\" value=\"first\">\n"
       "<input type=hidden name=\"hix\" value=\"\">\n"
       "<input type=hidden name=\"hix\" value=\"&#60;x&#62;\">\n"},
      {"repeated, none", [] { genHiddenRepeated("hix", {}); }, ""},
  });
}

}  // namespace
}  // namespace tallro::webagent
