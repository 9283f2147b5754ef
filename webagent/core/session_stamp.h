// The session stamp: the time of a session's last activity as pages carry it
// in the query key ets. The number travels as 13 base-32 symbols: 12 carry it
// through the keyed scrambler, the 13th names one of 32 variants of the key,
// chosen per stamp. The stamp marks the time only; it grants nothing: the
// session token decides who the user is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallro::webagent {

inline constexpr std::size_t STAMP_LENGTH = 13;
// The built-in stamp key: 42 printable characters, one of them a blank.
inline constexpr std::string_view DEFAULT_STAMP_KEY = "Kq7vR2 mW9x#Tz4L!pB8nYc3Hf%J6dGs5Qa=V1eUk0";

// The installation's stamp key (default DEFAULT_STAMP_KEY). 0, or -1 with the
// key kept for an empty key or one holding a byte outside printable ASCII
// (the variants must not turn a key byte into NUL). Stamps read back only
// under the key they were made with.
int setStampKey(std::string_view key);
void resetStampKey();

// The stamp key with every character XORed with the variant (0-31).
std::string stampKeyForVariant(int variant);

// The 13-symbol stamp of the number, under the variant (clock + process id)
// modulo 32.
std::string scrambleStamp(std::uint32_t number);
// The number of a stamp; 0 (which no inactivity check accepts) for a text that
// is not 13 symbols of the alphabet.
std::uint32_t unscrambleStamp(std::string_view text);

// Prints the stamp of one fixed time on standard output.
void printTestStamp();

}  // namespace tallro::webagent
