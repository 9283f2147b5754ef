// Plain text written into HTML, and HTML cut to a length: what the web agent's
// pages and the gateway's own page both write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallro {

// Whether appendEscapedHtml writes the digits as references too.
enum class HtmlDigits {
  kEscaped,  // no digit of the text can extend a reference written before it
  kKept,     // text the program made with numbers in it (a date)
};

// Appends `text` with each of < > & " ' # (and the digits, unless kKept)
// written as "&#" + its code in two decimal digits + ";"; every other byte
// unchanged. Every reference ends with ";".
void appendEscapedHtml(std::string* out, std::string_view text,
                       HtmlDigits digits = HtmlDigits::kEscaped);
// The text escaped as appendEscapedHtml escapes it, digits included.
std::string escapedHtml(std::string_view text);

// How many bytes of `html`, at most `max`, to keep so that the cut splits
// neither a character reference ("&...;"), a tag ("<...>") nor a UTF-8
// character: one that would end at or past the cut is left out whole.
std::size_t htmlCutLength(std::string_view html, std::size_t max);

}  // namespace tallro
