// A browser query split into its name/value pairs.
//
// The query is name=value pairs joined by "&". It is split first and unescaped
// after, so an encoded "&" or "=" stays inside its value; it is trimmed before
// it is unescaped, so an encoded trailing blank stays too. Bytes of 128 and up
// pass unchanged: they are UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/percent_decoding.h"

namespace tallro::webagent {

// Pieces of a query beyond this many are dropped.
inline constexpr std::size_t QUERY_PAIR_MAX = 2048;

struct QueryPair {
  std::string name;
  std::string value;
};

// The pairs of the query, in query order, at most QUERY_PAIR_MAX: each piece
// between "&" split at its first "=" that is not its first character (a piece
// without one gives an empty name and value), both parts trimmed, then "+"
// turned into blanks and percent escapes decoded.
std::vector<QueryPair> splitQuery(std::string_view text);

// The pieces between "&", at most QUERY_PAIR_MAX.
std::vector<std::string_view> splitAtAmpersands(std::string_view text);
// Splits at the first separator that is not the first character; false, with
// both parts empty, when there is none.
bool splitNameValue(std::string_view text, std::string* name, std::string* value, char separator);
// Drops trailing blanks, leaving one of a text that is only blanks.
void trimValue(std::string* text);
void plusToBlank(std::string* text);
// The escapes are decoded as the gateway decodes them.
using ::tallro::hexPairValue;
using ::tallro::urlDecode;

// The number at the start of a value as the forms send it: blanks skipped, an
// optional sign, decimal digits up to the first other character; 0 when there
// is none. A number beyond 32 bits is taken as the nearest 32-bit value.
std::int32_t queryNumber(std::string_view value);
// queryNumber(value) - offset, held within 32 bits (day - 1, year - 1900).
std::int32_t queryNumberMinus(std::string_view value, std::int32_t offset);
// queryNumber(value) when it lies within [low, high]; none otherwise, so that
// a caller keeps what it had rather than reckon with a number from outside.
std::optional<std::int32_t> queryNumberIn(std::string_view value, std::int32_t low,
                                          std::int32_t high);

}  // namespace tallro::webagent
