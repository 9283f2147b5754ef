/*
 * Pins the exact markup that the form control writers put on a page. Each test hands expectPages a
 * table whose rows hold a case name, a callable that writes one control, and the text expected
 * from it. Labels passed as markup come out unchanged, while names, values and area text are
 * expected as data that cannot end their attribute or element. The title field test also depends
 * on shared catalogue state, so it writes and opens a German catalogue first and switches language
 * only inside one row.
 */
#include "webagent/pages/form_inputs.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/message_catalogues.h"
#include "testsupport/catalogue_root.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::CatalogueRoot;
using tallro::testing::expectPages;

// A null value still gives value="", and a null password name gives quoted empty attributes
// instead of dropping them. Digits in a value become references too, so "& 7" is written as "&#38;
// &#55;", while the size and maxlength numbers stay plain.
TEST(FormInputsTest, TextAndPasswordInputs) {
  expectPages({
      {"text input", [] { genTextInput("<b>Name:</b>", "fds", 40, 100, "Ann Lee"); },
       "<b>Name:</b>\n<input type=\"text\" name=\"fds\" id=\"fds\" size=40 maxlength=100 "
       "value=\"Ann Lee\">\n"},
      {"no label, no value", [] { genTextInput(Markup(), "bun", 30, 100, nullptr); },
       "\n<input type=\"text\" name=\"bun\" id=\"bun\" size=30 maxlength=100 value=\"\">\n"},
      {"value is text",
       [] { genTextInput(Markup(), "fds", 40, 100, "\"><script>alert('x')</script> & 7"); },
       "\n<input type=\"text\" name=\"fds\" id=\"fds\" size=40 maxlength=100 "
       "value=\"&#34;&#62;&#60;script&#62;alert(&#39;x&#39;)&#60;/script&#62; &#38; &#55;\">\n"},
      {"password", [] { genPasswordInput("opw", 20, 64); },
       "<input type=password name=opw id=opw size=20 maxlength=64>"},
      {"password without name", [] { genPasswordInput(nullptr, 20, 64); },
       "<input type=password name=\"\" id=\"\" size=20 maxlength=64>"},
  });
}

// A size of -1 leaves its attribute out, but 0 is written: (-1, 3) gives only rows=3 and (0, 0)
// gives cols=0 rows=0. Without rows a blank remains before the closing bracket, and the expected
// text includes it.
TEST(FormInputsTest, TextAreas) {
  expectPages({
      {"both sizes", [] { genTextArea(70, 9, "abd", "line one\nline two"); },
       "<textarea wrap=physical name=abd id=abd cols=70 rows=9>line one\nline two</textarea>\n"},
      {"zero sizes written", [] { genTextArea(0, 0, "abd", ""); },
       "<textarea wrap=physical name=abd id=abd cols=0 rows=0></textarea>\n"},
      {"no columns", [] { genTextArea(-1, 3, "abd", nullptr); },
       "<textarea wrap=physical name=abd id=abd rows=3></textarea>\n"},
      {"no rows", [] { genTextArea(5, -1, "abd", "x"); },
       "<textarea wrap=physical name=abd id=abd cols=5 >x</textarea>\n"},
      {"text cannot close the area", [] { genTextArea(-1, -1, "abd", "</textarea><b>"); },
       "<textarea wrap=physical name=abd id=abd >&#60;/textarea&#62;&#60;b&#62;</textarea>\n"},
      {"no name", [] { genTextArea(-1, -1, nullptr, "x"); },
       "<textarea wrap=physical name=\"\" id=\"\" >x</textarea>\n"},
  });
}

// Unlike the password input, a checkbox lacking its name or value writes nothing at all.
TEST(FormInputsTest, CheckboxesAndRadioGroups) {
  // Label and value alternate, and the checked index counts pairs, not strings: 1 picks "No" with
  // value "1". The null label makes the third button appear without a label element. Index 3 is
  // one past the last pair, so like -1 it checks nothing. Being static, the array can be used by
  // the lambdas without a capture.
  static const char* const kPairs[] = {"Yes", "0", "No", "1", nullptr, "2"};
  expectPages({
      {"checked", [] { genCheckbox("cb", "on", 1); },
       "<input type=checkbox name=cb value=on checked>"},
      {"unchecked", [] { genCheckbox("cb", "on", 0); }, "<input type=checkbox name=cb value=on>"},
      {"no name", [] { genCheckbox(nullptr, "on", 1); }, ""},
      {"no value", [] { genCheckbox("cb", nullptr, 1); }, ""},
      {"value that would add an attribute", [] { genCheckbox("cb", "x onclick=y", 0); },
       "<input type=checkbox name=cb value=\"x onclick=y\">"},
      {"radio group with prefix",
       [] { genRadioGroup("<b>Response:&nbsp;&nbsp;</b>", "rsp", kPairs, 1); },
       "<b>Response:&nbsp;&nbsp;</b><label><input type=radio name=rsp value=&#48;>Yes</label>"
       "<label><input type=radio checked name=rsp value=&#49;>No</label>"
       "<input type=radio name=rsp value=&#50;>"},
      {"none checked, no prefix", [] { genRadioGroup(Markup(), "dof", kPairs, -1); },
       "<label><input type=radio name=dof value=&#48;>Yes</label>"
       "<label><input type=radio name=dof value=&#49;>No</label><input type=radio name=dof "
       "value=&#50;>"},
      {"checked past the end", [] { genRadioGroup(Markup(), "dof", kPairs, 3); },
       "<label><input type=radio name=dof value=&#48;>Yes</label>"
       "<label><input type=radio name=dof value=&#49;>No</label><input type=radio name=dof "
       "value=&#50;>"},
      {"labels and values are text",
       [] {
         // Both values need quotes: the blank in "a b" would end an unquoted value, and an empty
         // one would leave nothing after the equals sign.
         const char* const pairs[] = {"<i>Ja</i> & 'so'", "a b", "x", ""};
         genRadioGroup(Markup(), "rsp", pairs, 0);
       },
       "<label><input type=radio checked name=rsp value=\"a b\">&#60;i&#62;Ja&#60;/i&#62; &#38; "
       "&#39;so&#39;</label><label><input type=radio name=rsp value=\"\">x</label>"},
  });
}

TEST(FormInputsTest, TheTitleFieldHoldsTheTitleAsText) {
  CatalogueRoot root;
  root.write(
      "De", "$set 52\n" + [] {
        std::string lines;
        // Messages 1 to 17 are fillers; the title label is message 18 of set 52.
        for (int m = 1; m < 18; ++m) lines += std::to_string(m) + " x\n";
        // The literal is split because the hex escape would otherwise take the "be" that follows
        // as further digits.
        return lines +
               "18 Titel & \xc3\x9c"
               "berschrift:\n";
      }());
  catopen("tallro");
  expectPages({
      {"English", [] { genTitleField("Lunch <with> \"Ann\""); },
       "<label for=\"etl\" id=\"etl-label\"><b>Title:</b></label>\n<input type=\"text\" "
       "name=\"etl\" id=\"etl\" size=70 maxlength=100 "
       "value=\"Lunch &#60;with&#62; &#34;Ann&#34;\">\n"},
      {"German label escaped",
       [] {
         setCatLanguage("De");
         genTitleField(nullptr);
         // Clears the language again so that German does not carry over into later catalogue
         // lookups.
         setCatLanguage(nullptr);
       },
       "<label for=\"etl\" id=\"etl-label\"><b>Titel &#38; \xc3\x9c"
       "berschrift:</b></label>\n<input type=\"text\" name=\"etl\" id=\"etl\" size=70 "
       "maxlength=100 value=\"\">\n"},
  });
}

}  // namespace
}  // namespace tallro::webagent
