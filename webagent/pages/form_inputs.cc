#include "webagent/pages/form_inputs.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/message_catalogues.h"
#include "webagent/core/reply_streams.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {

void genTextInput(const char* labelHtml, const char* name, int size, int maxlength,
                  const char* value) {
  replyPrintf("%s\n<input type=\"text\" name=\"%s\" size=%d maxlength=%d value=\"%s\">\n",
              labelHtml ? labelHtml : "", htmlEscape(textOrEmpty(name)).c_str(), size, maxlength,
              htmlEscape(textOrEmpty(value)).c_str());
}

void genPasswordInput(const char* name, int size, int maxlength) {
  replyPrintf("<input type=password name=%s size=%i maxlength=%i>",
              attributeValue(textOrEmpty(name)).c_str(), size, maxlength);
}

void genTextArea(int columns, int rows, const char* name, const char* text) {
  replyPrintf("<textarea wrap=physical name=%s ", attributeValue(textOrEmpty(name)).c_str());
  if (columns >= 0) replyPrintf("cols=%i ", columns);
  if (rows >= 0) replyPrintf("rows=%i", rows);
  replyPrintf(">%s</textarea>\n", htmlEscape(textOrEmpty(text)).c_str());
}

void genCheckbox(const char* name, const char* value, int checked) {
  if (name == nullptr || value == nullptr) return;
  replyPrintf("<input type=checkbox name=%s value=%s%s>", attributeValue(name).c_str(),
              attributeValue(value).c_str(), checked ? " checked" : "");
}

void genRadioGroup(const char* prefixHtml, const char* name, std::span<const char* const> pairs,
                   int checked) {
  if (prefixHtml) replyPrintf("%s", prefixHtml);
  const std::string field = attributeValue(textOrEmpty(name));
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const bool isChecked = checked >= 0 && i / 2 == static_cast<std::size_t>(checked);
    replyPrintf("<input type=radio %sname=%s value=%s>", isChecked ? "checked " : "", field.c_str(),
                attributeValue(textOrEmpty(pairs[i + 1])).c_str());
    if (pairs[i]) replyPrintf("%s", htmlEscape(pairs[i]).c_str());
  }
}

void genTitleField(const char* title) {
  const std::string labelHtml =
      "<b>" + htmlEscape(catgets(processCatalogue(), 52, 18, "Title:")) + "</b>";
  genTextInput(labelHtml.c_str(), "etl", 70, 100, title);
}

}  // namespace tallro::webagent
