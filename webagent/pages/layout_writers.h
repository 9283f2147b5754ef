// Small layout pieces of the pages: line breaks, comments, spacer tables,
// an icon with its title, and the filler label that keeps a list wide.
#pragma once

#include <string>
#include <vector>

#include "webagent/core/markup.h"

namespace tallro::webagent {

// n times "<br>", then a line feed.
void genBreaks(int n);
// Thirty "<br>" lines.
void genManyBreaks();
// "<!-- text -->" and a line feed; the text is escaped.
void genComment(const char* text);
// An empty borderless table with that cell padding.
void genSpacer(int cellPadding);
// The text genSpacer writes.
Markup formatSpacer(int cellPadding);
// The image under the request's image root, a blank cell, and the title.
void genIconWithTitle(const char* image, const Markup& title);
// A drawn tab bar, `image` under the image root, as one image button a tab:
// each shows its part of the bar, is named by alt(i) (its alt attribute), and by its field name
// (jmp0, jmp1, ...) says which tab it opens when pressed with the keyboard,
// at 0,0. Tab `current` is marked as the page shown.
void genTabBarButtons(const Markup& image, int count, int current, Markup (*alt)(int));
// Appends a label of n no-break spaces (plain text: U+00A0 in UTF-8, which a
// browser shows, and sends back when chosen, as it does "&nbsp").
void appendBlankPadding(std::vector<std::string>* labels, int n);

}  // namespace tallro::webagent
