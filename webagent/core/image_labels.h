// The labels of the pages' images: the alt text of every image and image
// button, so that a reader who does not see the image (a screen reader, a
// browser without images) still learns what it shows or does. Labels are
// texts of the message catalogue (set 64) in the current language.
#pragma once

#include <string_view>

#include "webagent/core/markup.h"

namespace tallro::webagent {

inline constexpr int IMAGE_LABEL_SET = 64;

// The label of an image of the pages, by its file name as the pages name it
// ("setperm.gif", "/today.gif"; a leading folder is ignored). Empty for the
// spacer that only holds a place, and for a name that is not an image of the
// pages. Valid for the life of the process; plain text (escape it).
const char* imageLabel(std::string_view image);
// The image's alt attribute, alt="<label>" escaped: a label the catalogue
// gives in another language than English carries its own lang, since the
// page's text and the images' drawn words are English.
Markup imageAlt(std::string_view image);

// The editor's tabs, in the order of its tab bar.
inline constexpr int EDITOR_TAB_COUNT = 5;

// The label of the editor's tab at that place of the bar (0 Title, 1
// Participants, 2 Notes, 3 Recurring, 4 Permission); empty for another place.
// Valid for the life of the process; plain text (escape it).
const char* editorTabLabel(int tab);
// Its alt attribute, as imageAlt writes it.
Markup editorTabAlt(int tab);

// The Security page's tabs, in the order of its tab bar.
inline constexpr int SECURITY_TAB_COUNT = 2;

// The label of the Security page's tab at that place of the bar (0
// Permissions, 1 Password); empty for another place. Valid for the life of
// the process; plain text (escape it).
const char* securityTabLabel(int tab);
// Its alt attribute, as imageAlt writes it.
Markup securityTabAlt(int tab);

}  // namespace tallro::webagent
