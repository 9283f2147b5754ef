/*
 * Writes a number as base-32 symbols, scrambles them under a varied copy of one process-wide key,
 * and undoes this when reading. The same b32scramble call serves both directions, so a stamp reads
 * back only while stampKey holds what it held at making. The last symbol travels unscrambled,
 * since the reader needs it to rebuild the key.
 */
#include "webagent/core/session_stamp.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "runtime/base32_scrambler.h"
#include "runtime/clock.h"
#include "runtime/logging.h"

namespace tallro::webagent {
namespace {

constexpr std::size_t kNumberSymbols = STAMP_LENGTH - 1;
constexpr int kVariants = 32;
constexpr std::uint32_t kTestStampTime = 900000000;

std::string stampKey(DEFAULT_STAMP_KEY);

bool isPrintable(char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

int setStampKey(std::string_view key) {
  if (key.empty() || !std::all_of(key.begin(), key.end(), isPrintable)) return -1;
  stampKey.assign(key);
  return 0;
}

void resetStampKey() { stampKey.assign(DEFAULT_STAMP_KEY); }

std::string stampKeyForVariant(int variant) {
  std::string key = stampKey;
  // A variant of 0 to 31 touches only the low five bits, so a printable byte stays at 0x20 or
  // above: a blank under 31 becomes 0x3F.
  for (char& c : key) c = static_cast<char>(c ^ variant);
  return key;
}

std::string scrambleStamp(std::uint32_t number) {
  const auto variant =
      static_cast<int>((clockNow() + static_cast<std::int64_t>(getpid())) % kVariants);
  std::array<char, kNumberSymbols> symbols{};
  b32encode(symbols, number, 0, kNumberSymbols);
  std::string key = stampKeyForVariant(variant);
  std::string stamp;
  b32scramble(key, std::string_view(symbols.data(), symbols.size()), &stamp);
  stamp.push_back(b32symbol(static_cast<std::uint32_t>(variant)));
  return stamp;
}

std::uint32_t unscrambleStamp(std::string_view text) {
  if (text.size() != STAMP_LENGTH) return 0;
  // Symbols are checked before the key is built, because a negative value of the last one would be
  // taken as a variant.
  for (const char c : text) {
    if (b32value(static_cast<unsigned char>(c)) < 0) return 0;
  }
  std::string key = stampKeyForVariant(b32value(static_cast<unsigned char>(text.back())));
  std::string symbols;
  if (b32scramble(key, text.substr(0, kNumberSymbols), &symbols) != 0) return 0;
  return b32decode(symbols, 0, kNumberSymbols);
}

void printTestStamp() { outprintf("%s", scrambleStamp(kTestStampTime).c_str()); }

}  // namespace tallro::webagent
