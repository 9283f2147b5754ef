/*
 * Turns 32-bit numbers into short base-32 stamps and back, under a key that can be set. The clock
 * picks one of 32 variants, the last symbol of the stamp carries it, and reading uses that symbol,
 * so a stamp can be read at a later time. Clock and key are both shared state: tests fix the time
 * before making a stamp, and the fixture puts both back.
 */
#include "webagent/core/session_stamp.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>

#include "runtime/base32_scrambler.h"
#include "runtime/clock.h"

namespace tallro::webagent {
namespace {

// The variant follows the clock: stepping it walks through all 32.
class SessionStampTest : public ::testing::Test {
 protected:
  ~SessionStampTest() override {
    setClock({}, {});
    resetStampKey();
  }
  void setNow(std::int64_t now) {
    setClock([now] { return now; }, [](unsigned) {});
  }
};

TEST_F(SessionStampTest, EveryVariantReadsBack) {
  // The edges are one symbol's range (31, 32) and the sign bit (0x7FFFFFFF, 0x80000000), where a
  // signed or short conversion would show.
  const std::uint32_t numbers[] = {0, 1, 31, 32, 1234567890, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  std::set<std::string> stamps;
  std::set<char> variants;
  // 32 seconds in a row meet each variant once, whatever the starting second.
  for (std::int64_t now = 1000; now < 1000 + 32; ++now) {
    setNow(now);
    for (const std::uint32_t number : numbers) {
      SCOPED_TRACE(std::to_string(now) + " " + std::to_string(number));
      const std::string stamp = scrambleStamp(number);
      ASSERT_EQ(stamp.size(), STAMP_LENGTH);
      for (const char c : stamp) EXPECT_GE(b32value(static_cast<unsigned char>(c)), 0);
      EXPECT_EQ(unscrambleStamp(stamp), number);
      stamps.insert(stamp);
      variants.insert(stamp.back());
    }
  }
  EXPECT_EQ(variants.size(), 32u);
  // The same number looks different under each variant.
  EXPECT_EQ(stamps.size(), 32u * std::size(numbers));
}

// A symbol holds 5 bits, so 32 bits need seven symbols and the first five of the twelve stay zero.
// The sixth holds the top 2 bits, which are 3 for 0xFFFFFFFF.
TEST_F(SessionStampTest, NumberSymbolsHaveFiveLeadingZeros) {
  std::array<char, STAMP_LENGTH - 1> symbols{};
  ASSERT_EQ(b32encode(symbols, 0xFFFFFFFF, 0, symbols.size()), 0);
  EXPECT_EQ(std::string(symbols.data(), 5), std::string(5, b32symbol(0)));
  EXPECT_NE(symbols[5], b32symbol(0));
}

TEST_F(SessionStampTest, ChangedStampsReadOtherNumbers) {
  for (std::int64_t now = 5000; now < 5000 + 32; ++now) {
    setNow(now);
    const std::string stamp = scrambleStamp(1234567890);
    for (const char symbol : B32_ALPHABET) {
      // The stamp's own variant would read the number back correctly, so it is left out.
      if (symbol == stamp.back()) continue;
      std::string otherVariant = stamp;
      otherVariant.back() = symbol;
      EXPECT_NE(unscrambleStamp(otherVariant), 1234567890u) << stamp << " as " << otherVariant;
    }
  }
  setNow(5000);
  const std::string stamp = scrambleStamp(1234567890);
  // Lower case reads as upper case.
  std::string lower = stamp;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(unscrambleStamp(lower), 1234567890u);
}

TEST_F(SessionStampTest, TextsThatAreNoStampReadAsZero) {
  setNow(5000);
  const std::string stamp = scrambleStamp(1234567890);
  // The wrong texts are empty, one symbol short, one too long, or hold a character that is not
  // read as a symbol. Zero is also what a true stamp of 0 reads as, so the result alone does not
  // tell the two apart.
  const std::string cases[] = {"",
                               stamp.substr(0, 12),
                               stamp + "2",
                               "0" + stamp.substr(1),
                               stamp.substr(0, 6) + "I" + stamp.substr(7),
                               std::string(13, ' ')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(unscrambleStamp(text), 0u);
  }
}

TEST_F(SessionStampTest, TheKeyIsASetting) {
  EXPECT_EQ(DEFAULT_STAMP_KEY.size(), 42u);
  setNow(5000);
  const std::string underDefault = scrambleStamp(1234567890);
  ASSERT_EQ(setStampKey("another site's stamp key"), 0);
  // The clock still stands at 5000, so the variant is the same and only the key makes the stamps
  // differ.
  const std::string underOther = scrambleStamp(1234567890);
  EXPECT_NE(underOther, underDefault);
  EXPECT_EQ(unscrambleStamp(underOther), 1234567890u);
  EXPECT_NE(unscrambleStamp(underDefault), 1234567890u);
  // Keys the variants could turn into a NUL are refused; the key stays.
  EXPECT_EQ(setStampKey(""), -1);
  // A variant is XORed into each key byte, so byte 5 would become NUL under variant 5.
  EXPECT_EQ(setStampKey(std::string("ab\x05", 3)), -1);
  EXPECT_EQ(setStampKey("caf\xC3\xA9"), -1);
  EXPECT_EQ(unscrambleStamp(underOther), 1234567890u);
  resetStampKey();
  EXPECT_EQ(unscrambleStamp(underDefault), 1234567890u);
}

TEST_F(SessionStampTest, VariantKeys) {
  EXPECT_EQ(stampKeyForVariant(0), DEFAULT_STAMP_KEY);
  const std::string key = stampKeyForVariant(31);
  ASSERT_EQ(key.size(), DEFAULT_STAMP_KEY.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Variants change only the low five bits: 'a' (97) becomes 126 under variant 31. A byte of 32
    // or more keeps a higher bit and cannot become NUL.
    EXPECT_EQ(key[i] ^ 31, DEFAULT_STAMP_KEY[i]);
    EXPECT_NE(key[i], '\0');
  }
}

}  // namespace
}  // namespace tallro::webagent
