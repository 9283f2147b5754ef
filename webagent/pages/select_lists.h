// Select lists of the web calendar's forms. The browser sends the field name
// and the chosen option's value (its label when it has none) back as the
// query of the next request, so the templates are part of the interface.
//
// Labels and values are plain texts (UTF-8), escaped here where they are
// written. A null value entry, an entry past the end of `values`, or an empty
// `values` writes an option without a value attribute. A null label or name
// is written as empty. Each list has the id of its name, for its label
// (fieldLabel).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "webagent/core/markup.h"

namespace tallro::webagent {

using OptionTexts = std::span<const char* const>;

// Pointers to the texts of `texts`, valid while `texts` is unchanged.
std::vector<const char*> textPointers(const std::vector<std::string>& texts);

// With `pad` non-zero a list ends with one more option of selectPadWidth()
// times "&nbsp;". `preselected` outside the options marks none selected.

// "<select size=1 name=...>"; nothing at all without a name or labels. The
// attributes `naming` (partNaming) go after the name and id; so do those of
// the lists below with a `naming`.
void genSelect(const char* name, int preselected, OptionTexts labels, OptionTexts values, int pad,
               const Markup& naming = {});
// "<select size=<size> name=...>".
void genSizedSelect(int size, const char* name, int preselected, OptionTexts labels,
                    OptionTexts values, int pad, const Markup& naming = {});
// As genSizedSelect; nothing at all without a name or labels.
void genSelectWithSize(const char* name, int preselected, OptionTexts labels, OptionTexts values,
                       int size, int pad);
// "<select size=<size> name=... multiple>": option i is selected when
// selected[i] is non-zero (an entry past the end of `selected` is not).
void genMultiSelect(int size, const char* name, std::span<const std::uint8_t> selected,
                    OptionTexts labels, OptionTexts values, int pad, const Markup& naming = {});

}  // namespace tallro::webagent
