// The comma-separated line format shared by the users file and the domains
// file: a ',' between a pair of double quotes does not end a field.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tallro {

// The end of the field that starts at `p` in `line`: the next unquoted ',' or,
// when there is none, the first '\n'; npos when the field has no end. A ','
// lying between a pair of double quotes is quoted: that pair is turned into two
// blanks in `line` and the search goes on after it. A pair that encloses no ','
// stays as written.
std::size_t FindFieldEnd(std::string& line, std::size_t p);

// Splits one line into at most `maxFields` fields, each trimmed of blanks and
// tabs and, when `maxLength` is not 0, cut to that many characters. A line that
// does not end in '\n' is taken as if it did, so the last line of a file
// without a final newline keeps its last field.
std::vector<std::string> splitCommaFields(std::string line, std::size_t maxFields,
                                          std::size_t maxLength);

// Splits a whole file text into lines without their '\n'; a last line without
// a newline is a line like the others. A CR at the end of a line is dropped.
std::vector<std::string> splitTextLines(const std::string& text);

}  // namespace tallro
