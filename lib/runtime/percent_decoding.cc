/*
 * Decodes "%XX" escapes in place; `out` never passes `in`, so no unread character is overwritten.
 */
#include "runtime/percent_decoding.h"

namespace tallro {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int hexPairValue(std::string_view text) {
  if (text.size() < 2) return -1;
  const int high = hexDigit(text[0]);
  const int low = hexDigit(text[1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

void urlDecode(std::string* text) {
  std::string& s = *text;
  std::size_t out = 0;
  for (std::size_t in = 0; in < s.size();) {
    // A '%' without two hexadecimal digits stays: "100%" is unchanged.
    const int byte = s[in] == '%' ? hexPairValue(std::string_view(s).substr(in + 1)) : -1;
    if (byte < 0) {
      s[out++] = s[in++];
      continue;
    }
    // A decoded zero byte is dropped: "a%00b" gives "ab".
    if (byte != 0) s[out++] = static_cast<char>(byte);
    in += 3;
  }
  s.resize(out);
}

}  // namespace tallro
