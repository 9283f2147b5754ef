// Test helper: how often a log or a page holds a piece of text.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallro::testing {

// The places `part` starts in `text`, overlapping ones included.
inline std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

}  // namespace tallro::testing
