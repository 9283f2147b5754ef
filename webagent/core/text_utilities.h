// Small text operations used around the request records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallro::webagent {

// The most occurrences findAllOccurrences and strReplaceAll handle.
inline constexpr std::size_t TEXT_OCCURRENCE_MAX = 1024;

// Appends text to *holder.
void strAppendAlloc(std::string* holder, std::string_view text);
// The positions of the pattern in the text, searched left to right without
// overlapping, at most TEXT_OCCURRENCE_MAX; their count. None for an empty pattern.
std::size_t findAllOccurrences(std::vector<std::size_t>* positions, std::string_view text,
                               std::string_view pattern);
// *out := the text with every occurrence (as findAllOccurrences finds them)
// replaced; the count replaced.
std::size_t strReplaceAll(std::string* out, std::string_view text, std::string_view pattern,
                          std::string_view replacement);
// *out := the text with its first occurrence replaced; the position after the
// inserted text, npos (and a copy) when there is none.
std::size_t strReplaceFirst(std::string* out, std::string_view text, std::string_view pattern,
                            std::string_view replacement);
// ASCII letters to lower case, in place.
void strToLower(std::string* text);
// True when every character is white space (so also for an empty text).
bool isBlankText(std::string_view text);
// The position of the first occurrence, npos when none.
std::size_t findSubstring(std::string_view text, std::string_view pattern);

}  // namespace tallro::webagent
