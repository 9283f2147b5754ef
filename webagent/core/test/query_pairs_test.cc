/*
 * Pins down how a query string becomes name and value pairs, and how the values are then read as
 * numbers. Splitting comes first, then trimming, then decoding, so an escaped separator or blank
 * survives as text. Number reading never fails outright: text without leading digits counts as 0
 * and values too large are held at the 32-bit limits. The range check turns such results into "no
 * number" when they fall outside its bounds.
 */
#include "webagent/core/query_pairs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tallro::webagent {
namespace {

// Shows the pairs as one string, so a single comparison covers their number, order and content; an
// empty pair appears as "[|]".
std::string joined(const std::vector<QueryPair>& pairs) {
  std::string text;
  for (const QueryPair& p : pairs) text += "[" + p.name + "|" + p.value + "]";
  return text;
}

TEST(QueryPairsTest, SplitsTrimsAndUnescapes) {
  struct Case {
    const char* query;
    std::string expected;
  };
  // A piece without a usable separator still yields an empty pair, so "a&&b=1" gives three. A
  // value of blanks alone is trimmed to one blank, not to nothing. In "%%41" the first "%" has no
  // two hex digits after it and stays, and reading goes on at the next character, giving "%A".
  const Case cases[] = {
      {"cw=1&un=ann&hn=h", "[cw|1][un|ann][hn|h]"},
      {"un=a%2Bb+c", "[un|a+b c]"},
      // Split before decoding: encoded separators stay in the value.
      {"un=a%26b%3Dc", "[un|a&b=c]"},
      {"un=a=b", "[un|a=b]"},
      // The separator is the first "=" that is not the first character.
      {"=x", "[|]"},
      {"=a=b", "[=a|b]"},
      {"cw", "[|]"},
      {"a&&b=1", "[|][|][b|1]"},
      {"", "[|]"},
      // Trimmed before decoding: raw trailing blanks go, encoded ones stay.
      {"un=ann   ", "[un|ann]"},
      {"un=ann%20", "[un|ann ]"},
      {"un=ann++", "[un|ann  ]"},
      {"un=   ", "[un| ]"},
      {"un  =x", "[un|x]"},
      // Percent escapes: two hex digits of either case; anything else stays.
      {"un=%41%62%6a", "[un|Abj]"},
      {"un=a%zzb", "[un|a%zzb]"},
      {"un=100%", "[un|100%]"},
      {"un=%4", "[un|%4]"},
      {"un=%41%", "[un|A%]"},
      {"un=%%41", "[un|%A]"},
      {"un=%4g1", "[un|%4g1]"},
      // An escaped NUL is dropped; bytes of 128 and up are text.
      {"un=a%00b", "[un|ab]"},
      {"un=%C3%A9", "[un|\xC3\xA9]"},
      {"un=%A0x%A0", "[un|\xA0x\xA0]"},
      {"un=\xC2\xA0", "[un|\xC2\xA0]"},
      {"%75%6e=ann", "[un|ann]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(joined(splitQuery(c.query)), c.expected);
  }
}

TEST(QueryPairsTest, PiecesBeyondTheLimitAreDropped) {
  std::string query;
  // Leaves room for exactly one more piece, so "un=last" fills the final place.
  for (std::size_t i = 0; i < QUERY_PAIR_MAX - 1; ++i) query += "x=1&";
  const std::vector<QueryPair> full = splitQuery(query + "un=last");
  ASSERT_EQ(full.size(), QUERY_PAIR_MAX);
  EXPECT_EQ(full.back().name, "un");
  // Here "x=1" takes the final place and "un=late" is dropped, so the last name is "x".
  const std::vector<QueryPair> over = splitQuery(query + "x=1&un=late");
  ASSERT_EQ(over.size(), QUERY_PAIR_MAX);
  EXPECT_EQ(over.back().name, "x");
}

TEST(QueryPairsTest, HexPairValue) {
  struct Case {
    const char* text;
    int expected;
  };
  // Only the first two characters count, so "A0rest" gives 0xA0. The failure value -1 lies outside
  // 0 to 255 and cannot be mistaken for a byte.
  const Case cases[] = {{"41", 0x41}, {"fF", 0xFF}, {"0a", 10}, {"4", -1},
                        {"", -1},     {"g1", -1},   {"1g", -1}, {"A0rest", 0xA0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hexPairValue(c.text), c.expected);
  }
}

TEST(QueryPairsTest, QueryNumbers) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* text;
    std::int32_t number;
    std::int32_t minus1900;
  };
  // The number is held at the limits before the subtraction: 2147483648 becomes 2147483647, then
  // 2147481747. At the lower end the subtraction would overflow, so the result stays at the
  // minimum.
  const Case cases[] = {
      {"1998", 1998, 98},
      {"-1", -1, -1901},
      {"+7", 7, -1893},
      {"  12x", 12, -1888},
      {"", 0, -1900},
      {"abc", 0, -1900},
      {"-", 0, -1900},
      {"0000000000000000000042", 42, -1858},
      {"2147483647", kMax, kMax - 1900},
      {"2147483648", kMax, kMax - 1900},
      {"99999999999999999999999999", kMax, kMax - 1900},
      {"-2147483648", kMin, kMin},
      {"-99999999999999999999999999", kMin, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(queryNumber(c.text), c.number);
    EXPECT_EQ(queryNumberMinus(c.text, 1900), c.minus1900);
  }
}

TEST(QueryPairsTest, NumbersWithinARange) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> number;  // within 1..31
  } const cases[] = {
      {"1", 1},
      {"31", 31},
      {"0", std::nullopt},
      {"32", std::nullopt},
      {"-1", std::nullopt},
      {"2147483647", std::nullopt},
      {"-2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"x7", std::nullopt},
      {" 7x", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(queryNumberIn(c.text, 1, 31), c.number);
  }
}

}  // namespace
}  // namespace tallro::webagent
