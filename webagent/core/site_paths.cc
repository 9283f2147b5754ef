/*
 * Checks the opening, then each byte as unsigned, so bytes from 0x80 up pass.
 */
#include "webagent/core/site_paths.h"

namespace tallro::webagent {

bool isSitePath(std::string_view path) {
  if (path.size() < 1 || path[0] != '/' || path.substr(0, 2) == "//") return false;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return false;
  }
  return true;
}

}  // namespace tallro::webagent
