/*
 * Writes HTML select lists to the reply stream. The public writers differ in the guards they apply
 * and in how they mark an option selected. They share one path, which writes the opening tag and
 * then loops over the labels, asking a passed-in test about each index. The labels set the number
 * of options; the values are matched to them by index.
 */
#include "webagent/pages/select_lists.h"

#include <cstddef>
#include <string_view>

#include "webagent/core/reply_streams.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {
namespace {

// Bounds the lookup so that `values` may be shorter than the labels: with three labels and one
// value, options 1 and 2 get null here and so no value attribute.
const char* valueAt(OptionTexts values, std::size_t i) {
  return i < values.size() ? values[i] : nullptr;
}

// The list's id is its name, by which a label names it.
void writeOpen(int size, const char* name, const char* multiple, const Markup& naming = {}) {
  replyPrintf("<select size=%d name=\"%s\" id=\"%s\"%s%s>\n", size, textOrEmpty(name),
              textOrEmpty(name), multiple, naming);
}

// The options, one per line, then the pad option and the end tag.
template <typename IsSelected>
void writeOptions(OptionTexts labels, OptionTexts values, int pad, IsSelected isSelected) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string_view label = textOrEmpty(labels[i]);
    const char* selected = isSelected(i) ? " selected" : "";
    if (const char* value = valueAt(values, i))
      replyPrintf("<option%s value=\"%s\">%s\n", selected, value, label);
    else
      replyPrintf("<option%s>%s\n", selected, label);
  }
  if (pad) {
    replyWrite("<option>");
    for (int i = 0; i < selectPadWidth(); ++i) replyWrite("&nbsp;");
    replyWrite("\n");
  }
  replyPrintf("</select>\n");
}

void writeSingle(int size, const char* name, int preselected, OptionTexts labels,
                 OptionTexts values, int pad, const Markup& naming = {}) {
  writeOpen(size, name, "", naming);
  writeOptions(labels, values, pad, [preselected](std::size_t i) {
    // The sign is tested before the cast, which would turn -1 into the largest std::size_t.
    return preselected >= 0 && i == static_cast<std::size_t>(preselected);
  });
}

}  // namespace

std::vector<const char*> textPointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  // c_str() points into the caller's strings, so the loop binds by reference; a copy would end
  // with its pass and leave the pointer dangling.
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

void genSelect(const char* name, int preselected, OptionTexts labels, OptionTexts values, int pad,
               const Markup& naming) {
  if (name == nullptr || labels.empty()) return;
  writeSingle(1, name, preselected, labels, values, pad, naming);
}

// Writes the list even without labels, then with at most the pad option, and turns a null name
// into an empty name and id.
void genSizedSelect(int size, const char* name, int preselected, OptionTexts labels,
                    OptionTexts values, int pad, const Markup& naming) {
  writeSingle(size, name, preselected, labels, values, pad, naming);
}

void genSelectWithSize(const char* name, int preselected, OptionTexts labels, OptionTexts values,
                       int size, int pad) {
  if (name == nullptr || labels.empty()) return;
  writeSingle(size, name, preselected, labels, values, pad);
}

void genMultiSelect(int size, const char* name, std::span<const std::uint8_t> selected,
                    OptionTexts labels, OptionTexts values, int pad, const Markup& naming) {
  writeOpen(size, name, " multiple", naming);
  writeOptions(labels, values, pad,
               [selected](std::size_t i) { return i < selected.size() && selected[i] != 0; });
}

}  // namespace tallro::webagent
