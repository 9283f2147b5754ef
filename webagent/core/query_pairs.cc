/*
 * Cuts a query into decoded name and value strings, and reads numbers out of text without
 * overflow. splitQuery runs the whole path: views of the text are cut at "&", copied into a pair
 * at the separator, then cleaned in place. The other number readers build on queryNumber, which
 * works in 64 bits and clamps at the end.
 */
#include "webagent/core/query_pairs.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tallro::webagent {
namespace {

std::int32_t clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The pieces are views into the caller's text, which must outlive them. An empty text still gives
// one empty piece, and "a&&b" gives three.
std::vector<std::string_view> splitAtAmpersands(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    if (pieces.size() == QUERY_PAIR_MAX) break;
    const std::size_t end = text.find('&');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

bool splitNameValue(std::string_view text, std::string* name, std::string* value, char separator) {
  // Searching from index 1 keeps a leading separator in the name: "=a=b" gives "=a" and "b".
  const std::size_t at = text.size() > 1 ? text.find(separator, 1) : std::string_view::npos;
  if (at == std::string_view::npos) {
    name->clear();
    value->clear();
    return false;
  }
  name->assign(text.substr(0, at));
  value->assign(text.substr(at + 1));
  return true;
}

void trimValue(std::string* text) {
  const std::size_t last = text->find_last_not_of(' ');
  if (last != std::string::npos) {
    text->resize(last + 1);
  } else if (!text->empty()) {
    text->resize(1);
  }
}

void plusToBlank(std::string* text) {
  for (char& c : *text) {
    if (c == '+') c = ' ';
  }
}

std::int32_t queryNumber(std::string_view value) {
  const std::size_t start = value.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return 0;
  value.remove_prefix(start);
  bool negative = false;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  // For "007x" digits is 3 and significant 2, so only "7" is converted.
  const std::size_t digits = std::min(value.find_first_not_of("0123456789"), value.size());
  // Leading zeros carry nothing; more digits than that saturate.
  const std::size_t significant = std::min(value.find_first_not_of('0'), digits);
  constexpr std::size_t kMaxDigits = 12;
  std::int64_t magnitude = 0;
  if (digits - significant > kMaxDigits) {
    // Far outside 32 bits, so clamp32 yields the limit of either sign.
    magnitude = std::numeric_limits<std::int64_t>::max() / 2;
  } else {
    // Without digits the range is empty and magnitude keeps its 0.
    std::from_chars(value.data() + significant, value.data() + digits, magnitude);
  }
  return clamp32(negative ? -magnitude : magnitude);
}

std::int32_t queryNumberMinus(std::string_view value, std::int32_t offset) {
  return clamp32(static_cast<std::int64_t>(queryNumber(value)) - offset);
}

std::optional<std::int32_t> queryNumberIn(std::string_view value, std::int32_t low,
                                          std::int32_t high) {
  const std::int32_t n = queryNumber(value);
  if (n < low || n > high) return std::nullopt;
  return n;
}

std::vector<QueryPair> splitQuery(std::string_view text) {
  std::vector<QueryPair> pairs;
  for (const std::string_view piece : splitAtAmpersands(text)) {
    QueryPair& pair = pairs.emplace_back();
    splitNameValue(piece, &pair.name, &pair.value, '=');
    for (std::string* part : {&pair.name, &pair.value}) {
      trimValue(part);
      // Done before decoding, so that "%2B" ends as a plus sign and not as a blank.
      plusToBlank(part);
      urlDecode(part);
    }
  }
  return pairs;
}

}  // namespace tallro::webagent
