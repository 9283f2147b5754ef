#include "net/html_text.h"

#include <array>
#include <utility>

namespace tallro {

namespace {

using EscapedBytes = std::array<bool, 256>;

// Markup, both quotes and the hash: no text can read as part of a tag, an
// attribute's end or a reference.
constexpr EscapedBytes markupBytes() {
  EscapedBytes table{};
  for (const char c : std::string_view("<>&\"'#")) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr EscapedBytes markupAndDigitBytes() {
  EscapedBytes table = markupBytes();
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr EscapedBytes kMarkupBytes = markupBytes();
constexpr EscapedBytes kMarkupAndDigitBytes = markupAndDigitBytes();

}  // namespace

void appendEscapedHtml(std::string* out, std::string_view text, HtmlDigits digits) {
  const EscapedBytes& escaped =
      digits == HtmlDigits::kEscaped ? kMarkupAndDigitBytes : kMarkupBytes;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!escaped[byte]) {
      *out += c;
      continue;
    }
    // Every escaped byte has a two-digit code.
    const char reference[] = {'&', '#', static_cast<char>('0' + byte / 10),
                              static_cast<char>('0' + byte % 10), ';'};
    out->append(reference, sizeof reference);
  }
}

std::string escapedHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  appendEscapedHtml(&out, text);
  return out;
}

std::size_t htmlCutLength(std::string_view html, std::size_t max) {
  if (html.size() <= max) return html.size();
  std::size_t length = max;
  while (length > 0 && (static_cast<unsigned char>(html[length]) & 0xC0) == 0x80) --length;
  for (const auto& [open, close] : {std::pair{'&', ';'}, std::pair{'<', '>'}}) {
    if (length == 0) break;
    const std::size_t start = html.rfind(open, length - 1);
    if (start == std::string_view::npos) continue;
    // Kept only when its end is inside what is kept.
    const std::size_t end = html.find(close, start);
    if (end == std::string_view::npos || end >= length) length = start;
  }
  return length;
}

}  // namespace tallro
