// Feeds arbitrary bytes to the bits wire form reader of user sets; whatever it
// accepts must write back and read again to the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/logging.h"
#include "store/user_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = [] {
    std::FILE* f = std::fopen("/dev/null", "w");
    tallro::setLogStream(f);
    return f;
  }();
  (void)sink;
  tallro::UserSet set;
  int used = tallro::readnetbits(data, size, &set);
  if (used < 0) return 0;
  if (static_cast<std::size_t>(used) > size) std::abort();
  std::vector<std::uint8_t> out;
  if (tallro::writenetbits(&out, &set) < 0) std::abort();  // anything read fits the form
  tallro::UserSet again;
  if (tallro::readnetbits(out.data(), out.size(), &again) < 0) std::abort();
  if (tallro::diffbits(&set, &again)) std::abort();
  return 0;
}
