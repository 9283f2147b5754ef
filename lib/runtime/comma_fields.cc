/*
 * Cuts text into lines, and a line into trimmed comma-separated fields. splitCommaFields asks
 * FindFieldEnd for the end of each field and must cut the field after that call, because the
 * search may blank out quotes in the line. It works on its own copy, so the caller's line keeps
 * its quotes.
 */
#include "runtime/comma_fields.h"

#include <string_view>

#include "runtime/option_files.h"

namespace tallro {

std::size_t FindFieldEnd(std::string& line, std::size_t p) {
  for (;;) {
    std::size_t comma = line.find(',', p);
    if (comma == std::string::npos) return line.find('\n', p);
    std::size_t open = line.find('"', p);
    std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    // A quote without a partner protects nothing. In "a,b",c the pair encloses the first comma, so
    // both quotes become blanks and the search resumes behind them, ending at the second comma.
    if (close == std::string::npos || comma < open || close < comma) return comma;
    line[open] = ' ';
    line[close] = ' ';
    p = close + 1;
  }
}

std::vector<std::string> splitCommaFields(std::string line, std::size_t maxFields,
                                          std::size_t maxLength) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::vector<std::string> fields;
  std::size_t p = 0;
  while (fields.size() < maxFields) {
    std::size_t end = FindFieldEnd(line, p);
    if (end == std::string::npos) break;
    std::string_view field = strtrim(std::string_view(line).substr(p, end - p));
    // Cutting after the trim means blanks around the field, including those left by quotes, do not
    // use up the length.
    if (maxLength != 0 && field.size() > maxLength) field = field.substr(0, maxLength);
    fields.emplace_back(field);
    // A comma just before the newline still yields a last, empty field.
    if (line[end] == '\n') break;
    p = end + 1;
  }
  return fields;
}

std::vector<std::string> splitTextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t p = 0;
  // Text ending in a newline gives no extra empty line, and empty text gives no lines.
  while (p < text.size()) {
    std::size_t nl = text.find('\n', p);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(p, end - p);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  return lines;
}

}  // namespace tallro
