// Text, password and check inputs, text areas and radio groups of the web
// calendar's forms. Names, values and texts are plain texts, escaped here
// where they are written; a parameter ending in Html is markup, written as
// given (the caller escapes any text it puts into it). A null text is
// written as empty.
#pragma once

#include <span>

namespace tallro::webagent {

// labelHtml, a line feed, then a text input holding `value`.
void genTextInput(const char* labelHtml, const char* name, int size, int maxlength,
                  const char* value);
void genPasswordInput(const char* name, int size, int maxlength);
// A text area holding `text`; a negative columns or rows count leaves that
// attribute out.
void genTextArea(int columns, int rows, const char* name, const char* text);
// Nothing without a name or a value.
void genCheckbox(const char* name, const char* value, int checked);
// prefixHtml (when not null), then one radio input per (label, value) pair
// of `pairs`, the one at index `checked` checked, each followed by its label
// when the label is not null.
void genRadioGroup(const char* prefixHtml, const char* name, std::span<const char* const> pairs,
                   int checked);
// The item title input "etl" with its bold catalogue label "Title:".
void genTitleField(const char* title);

}  // namespace tallro::webagent
