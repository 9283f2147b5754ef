// The number reader of the text formats: sign, then hexadecimal ("0x"/"0X"),
// octal (leading "0") or decimal digits, in 32 bits.
#pragma once

#include <cstdint>

namespace tallro {

// An optional "-" or "+", then "0x" or "0X" and hexadecimal digits, or "0" and
// octal digits, or decimal digits. Leading blanks are not skipped; reading
// stops at the first character that does not belong (0 when none does). The
// value wraps in 32 bits; a minus sign negates it. The octal reader takes
// 8 and 9 as digits too, at base 8. A null text reads as 0.
std::int32_t parseNumber(const char* text);

// The digit loops: digits from the start of `text` up to the first other
// character, wrapping in 32 bits.
std::int32_t parseOctal(const char* text);
std::int32_t parseDecimal(const char* text);
std::int32_t parseHex(const char* text);

}  // namespace tallro
