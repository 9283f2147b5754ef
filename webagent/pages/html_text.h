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

// The text with its first character in upper case (ASCII only), cut to 255
// bytes without splitting a UTF-8 character.
std::string capitalizeFirst(std::string_view text);

}  // namespace tallro::webagent
