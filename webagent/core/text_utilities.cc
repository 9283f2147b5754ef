/*
 * Searches and rewrites text held in standard strings, with plain byte comparison and no
 * locale-aware matching of patterns. strReplaceAll builds on findAllOccurrences, so the two share
 * its limit and its handling of an empty pattern.
 */
#include "webagent/core/text_utilities.h"

#include <algorithm>
#include <cctype>

namespace tallro::webagent {

void strAppendAlloc(std::string* holder, std::string_view text) { holder->append(text); }

std::size_t findAllOccurrences(std::vector<std::size_t>* positions, std::string_view text,
                               std::string_view pattern) {
  positions->clear();
  // An empty pattern matches everywhere and would never move the search forward.
  if (pattern.empty()) return 0;
  // Resuming behind the whole match keeps matches apart: "aa" in "aaaa" is found at 0 and 2, not
  // at 1.
  for (std::size_t at = text.find(pattern);
       at != std::string_view::npos && positions->size() < TEXT_OCCURRENCE_MAX;
       at = text.find(pattern, at + pattern.size())) {
    positions->push_back(at);
  }
  return positions->size();
}

std::size_t strReplaceAll(std::string* out, std::string_view text, std::string_view pattern,
                          std::string_view replacement) {
  std::vector<std::size_t> positions;
  findAllOccurrences(&positions, text, pattern);
  std::string result;
  std::size_t from = 0;
  for (const std::size_t at : positions) {
    result.append(text.substr(from, at - from)).append(replacement);
    from = at + pattern.size();
  }
  // Copies what follows the last match, including any occurrences beyond the limit, which stay
  // unreplaced.
  result.append(text.substr(from));
  *out = std::move(result);
  return positions.size();
}

std::size_t strReplaceFirst(std::string* out, std::string_view text, std::string_view pattern,
                            std::string_view replacement) {
  // The position is taken before *out is written. Replacing "-" by "::" in "a-b" finds 1 and
  // returns 1 + 2 = 3, where a next search can start.
  const std::size_t at = pattern.empty() ? std::string_view::npos : text.find(pattern);
  out->assign(text);
  if (at == std::string_view::npos) return std::string::npos;
  out->replace(at, pattern.size(), replacement);
  return at + replacement.size();
}

void strToLower(std::string* text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isBlankText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::size_t findSubstring(std::string_view text, std::string_view pattern) {
  return text.find(pattern);
}

}  // namespace tallro::webagent
