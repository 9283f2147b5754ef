/*
 * Writes the input elements of the web forms into the current reply stream. The writers keep no
 * state, so the order of calls is the order on the page. Most pass names through attributeValue
 * because their formats put no quotes around them, while genTextInput has the quotes in its
 * format.
 */
#include "webagent/pages/form_inputs.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/message_catalogues.h"
#include "webagent/core/reply_streams.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {

void genTextInput(const Markup& label, const char* name, int size, int maxlength,
                  const char* value) {
  replyPrintf("%s\n<input type=\"text\" name=\"%s\" id=\"%s\" size=%d maxlength=%d value=\"%s\">\n",
              label, textOrEmpty(name), textOrEmpty(name), size, maxlength, textOrEmpty(value));
}

// Takes no value, so the box starts empty.
void genPasswordInput(const char* name, int size, int maxlength) {
  const Markup field = attributeValue(textOrEmpty(name));
  replyPrintf("<input type=password name=%s id=%s size=%i maxlength=%i>", field, field, size,
              maxlength);
}

void genTextArea(int columns, int rows, const char* name, const char* text) {
  const Markup field = attributeValue(textOrEmpty(name));
  replyPrintf("<textarea wrap=physical name=%s id=%s ", field, field);
  // Zero counts as given and is written.
  if (columns >= 0) replyPrintf("cols=%i ", columns);
  if (rows >= 0) replyPrintf("rows=%i", rows);
  replyPrintf(">%s</textarea>\n", textOrEmpty(text));
}

// Any checked other than 0 ticks the box. It gets no id, so a label for it has to enclose it.
void genCheckbox(const char* name, const char* value, int checked) {
  if (name == nullptr || value == nullptr) return;
  replyPrintf("<input type=checkbox name=%s value=%s%s>", attributeValue(name),
              attributeValue(value), checked ? " checked" : "");
}

void genRadioGroup(const Markup& prefix, const char* name, std::span<const char* const> pairs,
                   int checked) {
  replyWrite(prefix);
  const Markup field = attributeValue(textOrEmpty(name));
  // Labels sit at even places and values at odd ones, so i / 2 is the pair's index: with four
  // entries and checked 1, the pair at i = 2 is checked. A last label without a value is skipped.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // The sign is tested before the cast; a negative index leaves all buttons off.
    const bool isChecked = checked >= 0 && i / 2 == static_cast<std::size_t>(checked);
    // The label holds its radio button, which it names.
    if (pairs[i]) replyWrite("<label>");
    replyPrintf("<input type=radio %sname=%s value=%s>", isChecked ? "checked " : "", field,
                attributeValue(textOrEmpty(pairs[i + 1])));
    if (pairs[i]) {
      replyText(pairs[i]);
      replyWrite("</label>");
    }
  }
}

// The label finds its box by the name etl, which both calls must share.
void genTitleField(const char* title) {
  genTextInput(
      fieldLabel("etl", formatMarkup("<b>%s</b>", catgets(processCatalogue(), 52, 18, "Title:"))),
      "etl", 70, 100, title);
}

}  // namespace tallro::webagent
