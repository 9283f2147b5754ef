/*
 * Tests a path's slashes first, then its single bytes.
 */
#include "net/site_paths.h"

namespace tallro {

bool isSitePath(std::string_view path) {
  if (!path.starts_with('/') || path.find("//") != std::string_view::npos) return false;
  for (const char c : path) {
    // As signed char, UTF-8 bytes from 0x80 would count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') return false;
  }
  return true;
}

}  // namespace tallro
