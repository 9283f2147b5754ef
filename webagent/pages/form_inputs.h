// Text, password and check inputs, text areas and radio groups of the web
// calendar's forms. Names, values and texts are plain texts, escaped here
// where they are written; Markup is written as given. A null text is written
// as empty. Each text box, password box and text area has the id of its
// name, for its label (fieldLabel).
#pragma once

#include <span>

#include "webagent/core/markup.h"

namespace tallro::webagent {

// The label, a line feed, then a text input holding `value`.
void genTextInput(const Markup& label, const char* name, int size, int maxlength,
                  const char* value);
void genPasswordInput(const char* name, int size, int maxlength);
// A text area holding `text`; a negative columns or rows count leaves that
// attribute out.
void genTextArea(int columns, int rows, const char* name, const char* text);
// Nothing without a name or a value.
void genCheckbox(const char* name, const char* value, int checked);
// The prefix, then one radio input per (label, value) pair of `pairs`, the
// one at index `checked` checked, each followed by its label when the label
// is not null, in one <label> element that names it.
void genRadioGroup(const Markup& prefix, const char* name, std::span<const char* const> pairs,
                   int checked);
// The item title input "etl" with its bold catalogue label "Title:", which
// names it.
void genTitleField(const char* title);

}  // namespace tallro::webagent
