// Case folding of UTF-8 text for searches that ignore case.
#pragma once

#include <string>
#include <string_view>

namespace tallro {

// The text with every letter in lower case, by the C library's wide-character
// mapping (towlower of towupper, so that final sigma, long s and the like fold
// as their letter does) in a UTF-8 locale object used by the calling thread
// alone: the process's locale, and so how pages write numbers, stays as it
// is. Bytes that are no UTF-8 character are kept as they are. Where no UTF-8
// locale can be had, only ASCII letters are folded.
std::string foldCase(std::string_view text);

}  // namespace tallro
