// Numbers as short base-32 texts, and the keyed byte scrambler.
//
// The alphabet is the digits 2 to 9 and the capital letters without I and O; a
// symbol's value is its position in B32_ALPHABET. Symbols are read without
// regard to case and written in upper case.
//
// The scrambler XORs each byte with a stream drawn from a key that it advances
// as it goes. The stream does not depend on the data, so a second run with the
// same starting key over its own output gives the input back. A run changes
// the key it is given (no key byte ever becomes NUL): callers pass a scratch
// copy for every run. It hides a value from casual reading; it is no cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tallro {

inline constexpr std::string_view B32_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// The scrambler's two constants. Data scrambled here reads back only with the
// same constants, so they never change.
inline constexpr std::uint8_t BYTESCRAMBLE_XOR = 0xA5;      // mixed into every output byte
inline constexpr std::uint8_t BYTESCRAMBLE_KEY_XOR = 0x3C;  // mixed into each key advance

// The symbol of the value's low 5 bits.
char b32symbol(std::uint32_t value);
// The upper-case form of a lower-case ASCII letter, else the character.
int b32upper(int c);
// The value of a symbol (either case), -1 for a character outside the alphabet.
int b32value(int c);

// Writes n symbols of `number` at buffer[offset..], most significant first: the
// last carries the lowest 5 bits, each before it the next 5. Bits beyond 5n are
// dropped; symbols above bit 31 are zeros. No terminator. 0, or -1 with nothing
// written when the buffer is too short.
int b32encode(std::span<char> buffer, std::uint32_t number, std::size_t offset, std::size_t n);
// Reads n symbols from text[offset..]: from 0, number = number * 32 + value, in
// 32-bit arithmetic; a character outside the alphabet adds -1 unreported.
// Symbols past the end of the text are not there to read.
std::uint32_t b32decode(std::string_view text, std::size_t offset, std::size_t n);

// Scrambles the bytes of `input` into *output (which may be the input's own
// string) with the scratch key. 0, or -1 (nothing written) for a key that is
// empty or holds a NUL.
int bytescramble(std::string& key, std::string_view input, std::string* output);
// One step of bytescramble at *position (below key.size()), which it advances.
void bytescramblestep(std::string& key, std::uint8_t input, std::uint8_t* output,
                      std::size_t* position);
// Turns the symbols of `input` into their values, scrambles those bytes with the
// scratch key and writes the symbol of each result's low 5 bits into *output
// (which may be the input's own string). 0 or -1 as bytescramble.
int b32scramble(std::string& key, std::string_view input, std::string* output);

}  // namespace tallro
