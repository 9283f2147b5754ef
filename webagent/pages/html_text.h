// Text prepared for the page: attribute values of the unquoted templates and
// small text helpers of the writers.
#pragma once

#include <string>
#include <string_view>

#include "webagent/core/markup.h"

namespace tallro::webagent {

// The text, or "" for null.
inline std::string_view textOrEmpty(const char* text) { return text ? text : ""; }

// The text escaped (htmlEscape) for an attribute written without quotes, as
// in "name=%s". A text that would end the unquoted value early (empty, or
// holding a blank, a line end, a form feed, "=" or a back quote) is written
// between double quotes, so it stays one attribute value.
Markup attributeValue(std::string_view text);

// Naming the controls for a screen reader. The writers of select lists, text
// boxes and text areas give each control the id of its field name, so a
// label names it by that name.

// The visible text `text` as the label of the control of field `field`:
// <label for="field" id="field-label">text</label>.
Markup fieldLabel(std::string_view field, const Markup& text);
// The attributes that name one part of a group of controls (the month of a
// date) after the group's visible label, fieldLabel of `labelField`, then the
// part's own name `part`, which shows nothing of its own: aria-labelledby of
// that label and the control itself (field `self`), and aria-label `part`.
Markup partNaming(std::string_view labelField, std::string_view self, std::string_view part);

// The names of the parts of a group of controls, which show no text of their
// own; the catalogue's, in the current language.
enum class FieldPart { kMonth = 1, kDay, kYear, kHour, kMinute, kAmPm, kFilter };
const char* fieldPartName(FieldPart part);

// The text with its first character in upper case (ASCII only), cut to 255
// bytes without splitting a UTF-8 character.
std::string capitalizeFirst(std::string_view text);

}  // namespace tallro::webagent
