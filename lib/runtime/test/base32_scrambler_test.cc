/*
 * Pins the base-32 encoder and decoder and the two key-driven scramblers to fixed outputs, and
 * checks that each can be undone. Scrambling is its own inverse when both runs start from the same
 * key. Because a run changes the key string it is given, the tests set a fresh copy before the
 * next one.
 */
#include "runtime/base32_scrambler.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>

namespace tallro {
namespace {

TEST(Base32Test, EncodeWritesFixedSymbols) {
  struct Case {
    std::uint32_t number;
    std::size_t n;
    std::string want;
  };
  // Each symbol carries five bits, the lowest five in the last place, with '2' standing for 0 and
  // 'Z' for 31. So 32 is 1 * 32 + 0 and gives "32". 0xFFFFFFFF fills six symbols with 30 bits, and
  // the two bits left over make 3, written '5'.
  const Case cases[] = {
      {0, 4, "2222"},
      {31, 2, "2Z"},
      {32, 2, "32"},
      {33, 1, "3"},                       // bits beyond 5n are dropped
      {0xFFFFFFFFu, 12, "222225ZZZZZZ"},  // symbols above bit 31 are zeros
      {0x80000000u, 7, "4222222"},        // the top bit alone
      {1234567890u, 12, "2222236TE2QL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::array<char, 16> buffer{};
    // The dots make a stray write visible on either side. The longest case ends before index 13,
    // inside the 16 characters.
    buffer.fill('.');
    ASSERT_EQ(b32encode(buffer, c.number, 1, c.n), 0);
    EXPECT_EQ(std::string(buffer.data() + 1, c.n), c.want);
    EXPECT_EQ(buffer[0], '.');        // nothing before the offset
    EXPECT_EQ(buffer[1 + c.n], '.');  // and no terminator after the symbols
  }
}

TEST(Base32Test, EncodeIntoTooShortBufferWritesNothing) {
  std::array<char, 4> buffer{'.', '.', '.', '.'};
  // Offset 2 plus 3 symbols needs five places where there are four. An offset past the end is
  // refused even with nothing to write, while 2 plus 2 fits exactly.
  EXPECT_EQ(b32encode(buffer, 7, 2, 3), -1);
  EXPECT_EQ(b32encode(buffer, 7, 5, 0), -1);
  EXPECT_EQ(std::string(buffer.data(), 4), "....");
  EXPECT_EQ(b32encode(buffer, 7, 2, 2), 0);
  EXPECT_EQ(std::string(buffer.data(), 4), "..29");
}

TEST(Base32Test, ValuesOfCharacters) {
  struct Case {
    int c;
    int want;
  };
  // 0xC1 is 'A' with bit 7 set and 0x17A is 'z' plus 0x100, so a lookup that dropped the high bits
  // of its argument would wrongly accept them.
  const Case cases[] = {
      {'2', 0},  {'9', 7},  {'A', 8},  {'a', 8},   {'H', 15}, {'J', 16},  {'N', 20},
      {'P', 21}, {'Z', 31}, {'z', 31}, {'O', -1},  {'o', -1}, {'I', -1},  {'i', -1},
      {'1', -1}, {'0', -1}, {' ', -1}, {'\0', -1}, {-1, -1},  {0xC1, -1}, {0x17A, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(b32value(c.c), c.want);
  }
  // Going up to 63 runs through the alphabet twice, which shows that b32symbol looks only at the
  // low five bits: 32 gives '2' again.
  for (std::uint32_t v = 0; v < 64; ++v) {
    EXPECT_EQ(b32value(b32symbol(v)), static_cast<int>(v % 32)) << v;
  }
  EXPECT_EQ(b32upper('q'), 'Q');
  EXPECT_EQ(b32upper('Q'), 'Q');
  EXPECT_EQ(b32upper('7'), '7');
}

TEST(Base32Test, DecodeReadsWhatEncodeWrote) {
  const std::uint32_t numbers[] = {0, 1, 31, 32, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 1234567890u};
  for (const std::uint32_t number : numbers) {
    SCOPED_TRACE(number);
    std::array<char, 12> buffer{};
    // Twelve symbols have room for 60 bits, so any 32-bit number survives the round trip.
    ASSERT_EQ(b32encode(buffer, number, 0, 12), 0);
    const std::string text(buffer.data(), buffer.size());
    EXPECT_EQ(b32decode(text, 0, 12), number);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(b32decode(lower, 0, 12), number);
  }
}

TEST(Base32Test, DecodeOfOddTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t offset;
    std::size_t n;
    std::uint32_t want;
  };
  // Seven 'Z' symbols carry 35 bits, of which the top three fall off. Places past the end add no
  // zeros: "3" read as four symbols is 1, not 1 shifted up by 15 bits.
  const Case cases[] = {
      {"offset skips symbols", "ZZ32", 2, 2, 32},
      {"outside the alphabet adds -1", "3O", 0, 2, 31},  // 1 * 32 - 1
      {"a lone bad symbol", "1", 0, 1, 0xFFFFFFFFu},
      {"32-bit arithmetic wraps", "ZZZZZZZ", 0, 7, 0xFFFFFFFFu},
      {"past the end is not read", "3", 0, 4, 1},
      {"offset past the end", "3", 5, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b32decode(c.text, c.offset, c.n), c.want);
  }
}

// The stored form of old passwords depends on every bit of the scrambler:
// these outputs must never change.
TEST(ByteScrambleTest, FixedVectors) {
  struct Case {
    std::string key;
    std::string input;
    std::string want;
    std::string keyAfter;
  };
  // Each input byte advances one key byte. "A" changes just the first of the twelve, and
  // "password" the first eight; with the key "k" the same byte is advanced eight times.
  const Case cases[] = {
      {"Wq3%Ry!8Kd&z", "password", "\x82\x11\xad\x1f\x10\x87\x2e\x85",
       "\xa4\x80\x4c\x93\x97\x96\x25\xaf\x4b\x64\x26\x7a"},
      {"Wq3%Ry!8Kd&z", "", "", "Wq3%Ry!8Kd&z"},
      {"Wq3%Ry!8Kd&z", "A", "\xb3", "\xa4q3%Ry!8Kd&z"},
      {"k", "password", "\xbe\x06\x16\x6a\xee\xf6\xeb\xfd", "\x3c"},
      {"key", "password", "\xbe\x65\x27\x12\x22\x0f\x8d\x13", "\x25\xe2\xd7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.input);
    std::string key = c.key;
    std::string out;
    ASSERT_EQ(bytescramble(key, c.input, &out), 0);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(key, c.keyAfter);
  }
}

TEST(ByteScrambleTest, SecondRunWithFreshKeyRestoresInput) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const std::string keys[] = {"Wq3%Ry!8Kd&z", "k", "\x01", "\xff\xfe",
                              "a longer key of many bytes"};
  // The last input is 768 bytes long, so every key is gone through many times, and it contains NUL
  // bytes, so the length cannot come from a terminator.
  const std::string inputs[] = {"", "x", "Secret 12:=#,", allBytes + allBytes + allBytes};
  for (const std::string& startKey : keys) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(startKey + " / " + std::to_string(input.size()));
      std::string key = startKey;
      std::string scrambled;
      ASSERT_EQ(bytescramble(key, input, &scrambled), 0);
      EXPECT_EQ(scrambled.size(), input.size());
      if (!input.empty() && startKey == "Wq3%Ry!8Kd&z") {
        EXPECT_NE(key, startKey);  // the scratch key moved on
      }
      // A NUL in the key would make the next call refuse it, as UnusableKeyIsRefused shows.
      EXPECT_EQ(key.find('\0'), std::string::npos);
      std::string again = startKey;
      ASSERT_EQ(bytescramble(again, scrambled, &scrambled), 0);  // in place
      EXPECT_EQ(scrambled, input);
      EXPECT_EQ(again, key);  // the key stream does not depend on the data
    }
  }
}

TEST(ByteScrambleTest, OneByteKeyAdvancesByItsXorWithTheConstant) {
  // Starts at 1 because a key may not contain NUL.
  for (int k = 1; k < 256; ++k) {
    SCOPED_TRACE(k);
    std::string key(1, static_cast<char>(k));
    std::size_t position = 0;
    std::uint8_t out = 0;
    bytescramblestep(key, 0x42, &out, &position);
    EXPECT_EQ(out, 0x42 ^ k ^ BYTESCRAMBLE_XOR);  // k[0] * 0 adds nothing at position 0
    // A key of one byte wraps at once, so the position returns to 0 after the step.
    EXPECT_EQ(position, 0u);
    int advanced = (k + (k ^ BYTESCRAMBLE_KEY_XOR)) & 0xFF;
    if (advanced == 0) advanced = 1;  // a key byte never becomes NUL
    EXPECT_EQ(static_cast<std::uint8_t>(key[0]), advanced);
  }
}

TEST(ByteScrambleTest, UnusableKeyIsRefused) {
  // The explicit length matters: built from the literal alone, the string would stop at the NUL
  // and become "a", a usable key. A refusal must leave both the output and the key as they were.
  for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
    std::string key = bad;
    std::string out = "untouched";
    EXPECT_EQ(bytescramble(key, "data", &out), -1);
    EXPECT_EQ(b32scramble(key, "2345", &out), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(key, bad);
  }
}

TEST(B32ScrambleTest, FixedVectorsAndRoundTrip) {
  struct Case {
    std::string input;
    std::string want;
  };
  // As '2' counts 0, the first ten symbols of the first result show the mask itself. Its second
  // symbol is 'J', 16; in the next case '3', 1, stands there and gives 16 ^ 1 = 17, 'K'.
  const Case cases[] = {
      {"2222222222ZZ", "LJYE9AW3G7NE"},
      {"23456789ABCD", "LKWH5FU88E3S"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string key = "Wq3%Ry!8Kd&z";
    std::string out;
    ASSERT_EQ(b32scramble(key, c.input, &out), 0);
    EXPECT_EQ(out, c.want);
    std::string lower = c.input;  // symbols read in either case
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The run before has advanced the key, so it must be set back or the result would differ.
    key = "Wq3%Ry!8Kd&z";
    ASSERT_EQ(b32scramble(key, lower, &lower), 0);
    EXPECT_EQ(lower, c.want);
    key = "Wq3%Ry!8Kd&z";
    ASSERT_EQ(b32scramble(key, out, &out), 0);  // in place
    EXPECT_EQ(out, c.input);
  }
}

}  // namespace
}  // namespace tallro
