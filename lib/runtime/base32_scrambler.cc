/*
 * Writes numbers as base-32 symbols, reads them back, and scrambles byte strings by XOR with a key
 * that changes at every step. bytescramble checks the key once, then runs bytescramblestep over
 * the input, passing the key position from one byte to the next. b32scramble puts the same pass
 * between two conversions, symbols to values and results to symbols.
 */
#include "runtime/base32_scrambler.h"

namespace tallro {
namespace {

constexpr unsigned kBitsPerSymbol = 5;
constexpr std::uint32_t kSymbolMask = 0x1F;

bool usableKey(const std::string& key) {
  return !key.empty() && key.find('\0') == std::string::npos;
}

}  // namespace

char b32symbol(std::uint32_t value) { return B32_ALPHABET[value & kSymbolMask]; }

int b32upper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

int b32value(int c) {
  const int upper = b32upper(c);
  // Rejects values outside ASCII before the cast to char, so a byte such as 0xE9 cannot turn into
  // another character.
  if (upper <= 0 || upper > 0x7F) return -1;
  const std::size_t at = B32_ALPHABET.find(static_cast<char>(upper));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int b32encode(std::span<char> buffer, std::uint32_t number, std::size_t offset, std::size_t n) {
  // Subtracts instead of testing offset + n, which could wrap around for a huge n.
  if (offset > buffer.size() || n > buffer.size() - offset) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    // Symbol i from the end carries bits 5i and up; a shift past 31 gives zeros.
    const std::size_t shift = kBitsPerSymbol * i;
    // Shifting a 32-bit value by 32 or more is undefined, and i = 7 already asks for 35. For
    // example, 100 with n = 2 gives 100 & 31 = 4 and 100 >> 5 = 3, written as "56".
    const std::uint32_t bits = shift < 32 ? number >> shift : 0;
    buffer[offset + n - 1 - i] = b32symbol(bits);
  }
  return 0;
}

std::uint32_t b32decode(std::string_view text, std::size_t offset, std::size_t n) {
  std::uint32_t number = 0;
  for (std::size_t i = offset; i < text.size() && i - offset < n; ++i) {
    number =
        number * 32 + static_cast<std::uint32_t>(b32value(static_cast<unsigned char>(text[i])));
  }
  return number;
}

void bytescramblestep(std::string& key, std::uint8_t input, std::uint8_t* output,
                      std::size_t* position) {
  const std::size_t length = key.size();
  const std::size_t p = *position;
  // A one-byte key wraps onto itself, so q equals p there.
  const std::size_t q = p + 1 == length ? 0 : p + 1;
  const auto k = static_cast<std::uint8_t>(key[p]);
  // From position 1 on, this is the first byte as already advanced in the current round.
  const auto first = static_cast<std::uint8_t>(key[0]);
  *output = static_cast<std::uint8_t>(input ^ k ^ static_cast<std::uint8_t>(first * p) ^
                                      BYTESCRAMBLE_XOR);
  auto advanced =
      static_cast<std::uint8_t>(k + (static_cast<std::uint8_t>(key[q]) ^ BYTESCRAMBLE_KEY_XOR));
  // Keeps the key free of NULs between steps: k = 0x80 with a next byte of 0xBC adds 0x80 and
  // wraps to 0, which is stored as 1.
  if (advanced == 0) advanced = 1;
  key[p] = static_cast<char>(advanced);
  *position = q;
}

int bytescramble(std::string& key, std::string_view input, std::string* output) {
  if (!usableKey(key)) return -1;
  // Built aside because input may view the string behind output.
  std::string result(input.size(), '\0');
  std::size_t position = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::uint8_t out = 0;
    bytescramblestep(key, static_cast<std::uint8_t>(input[i]), &out, &position);
    result[i] = static_cast<char>(out);
  }
  *output = std::move(result);
  return 0;
}

int b32scramble(std::string& key, std::string_view input, std::string* output) {
  if (!usableKey(key)) return -1;
  std::string values(input.size(), '\0');
  for (std::size_t i = 0; i < input.size(); ++i) {
    values[i] = static_cast<char>(b32value(static_cast<unsigned char>(input[i])));
  }
  if (bytescramble(key, values, &values) != 0) return -1;
  // XOR works bit by bit, so dropping the upper three bits loses nothing of a 5-bit value.
  for (char& c : values) c = b32symbol(static_cast<std::uint8_t>(c));
  *output = std::move(values);
  return 0;
}

}  // namespace tallro
