/*
 * Pairs each parsed item record with the raw '#' lines it came from, and picks values and unlisted
 * user names out of those lines. readRecordTexts cuts the text at the stream positions before and
 * after each read; the lines it keeps are in the form recordLineValue and unlistedNames take. Both
 * of these undo line breaks through joinedLines before selecting lines by letter. unlistedNames
 * looks names up in the current database domain, so that domain must be the one the lines belong
 * to.
 */
#include "directory/unlisted_names.h"

#include <algorithm>
#include <cstdio>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

constexpr std::string_view kNoRowName = "(null)";

// The part of a record's span that holds its '#' lines: the reader also takes
// the blank lines before them and the line that ends the record.
std::string recordLines(std::string_view span) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  bool broken = false;  // the line before ended in a break: this one goes on
  for (std::size_t at = 0; at < span.size();) {
    const std::size_t feed = span.find('\n', at);
    const std::size_t next = feed == std::string_view::npos ? span.size() : feed + 1;
    const std::string_view line = span.substr(at, next - at);
    const bool inRecord = broken || line.starts_with('#');
    if (inRecord) {
      // Only record lines move begin and end, so blank lines around them fall away. In "\n#K
      // a\\\n\tb\n\n" begin becomes 1, and "\tb\n" is kept without a '#' because the line before
      // it set broken.
      if (begin == std::string_view::npos) begin = at;
      end = next;
    }
    broken = inRecord && (line.ends_with("\\\n") || line.ends_with("\\\r\n"));
    at = next;
  }
  if (begin == std::string_view::npos) return {};
  return std::string(span.substr(begin, end - begin));
}

// The record's lines as the reader takes them: line feeds (and a CR before
// one) dropped, broken lines joined without their break and the tab after it.
std::vector<std::string> joinedLines(std::string_view lines) {
  std::vector<std::string> joined;
  bool broken = false;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t feed = lines.find('\n', at);
    const std::size_t next = feed == std::string_view::npos ? lines.size() : feed + 1;
    std::string_view line = lines.substr(at, next - at);
    at = next;
    // The order matters: the line feed goes first, then the CR, so that a break's backslash is
    // last when it is tested.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (broken && line.starts_with('\t')) line.remove_prefix(1);
    const bool breaks = line.ends_with('\\');
    if (breaks) line.remove_suffix(1);
    if (broken) {
      // broken is set only after a line was stored, so joined has a last element here. "#K
      // ann,\\\n\tbob\n" ends up as "#K ann,bob".
      joined.back().append(line);
    } else {
      joined.emplace_back(line);
    }
    broken = breaks;
  }
  return joined;
}

// The value of a line of `letter`, one blank or tab after the letter skipped.
bool lineValue(std::string_view line, char letter, std::string_view* value) {
  if (line.size() < 2 || line[0] != '#' || line[1] != letter) return false;
  *value = line.substr(2);
  if (value->starts_with(' ') || value->starts_with('\t')) value->remove_prefix(1);
  return true;
}

}  // namespace

std::vector<RecordText> readRecordTexts(std::string text) {
  std::vector<RecordText> records;
  if (text.empty()) return records;
  // The stream reads text's own buffer, so its positions are offsets into text, which must stay
  // unchanged until the stream is closed.
  std::FILE* stream = ::fmemopen(text.data(), text.size(), "r");
  if (stream == nullptr) return records;
  for (;;) {
    const long from = std::ftell(stream);
    std::unique_ptr<Event> record = readEvText(stream, nullptr);
    const long to = std::ftell(stream);
    // A null record alone does not end the loop, since a line that yields no record is still kept
    // with its text. Only null together with end of file or a read error does.
    if (!record && (std::feof(stream) || std::ferror(stream))) break;
    if (from < 0 || to < from) break;
    const std::string_view span = std::string_view(text).substr(
        static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    records.push_back(RecordText{std::move(record), recordLines(span)});
  }
  std::fclose(stream);
  return records;
}

std::optional<std::string> recordLineValue(std::string_view lines, char letter) {
  for (const std::string& line : joinedLines(lines)) {
    std::string_view value;
    if (!lineValue(line, letter, &value)) continue;
    // An empty first match settles the answer; later lines of the same letter are not looked at.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> unlistedNames(std::string_view lines, char letter, bool groupsRows) {
  const dbdom* d = curdbdom();
  // When groups stays null, every name that has a row counts as listed.
  const UserSet* groups = groupsRows && d != nullptr ? d->groupNames.get() : nullptr;
  std::vector<std::string> names;
  for (const std::string& line : joinedLines(lines)) {
    std::string_view value;
    if (!lineValue(line, letter, &value)) continue;
    while (!value.empty()) {
      // With only blanks left the search gives npos, and min turns that into the full size, so
      // value empties and the loop ends.
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      const std::size_t comma = value.find(',');
      const std::string name(value.substr(0, comma));
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      if (name.empty() || name == ALL_USERS_NAME || name == kNoRowName) continue;
      const std::int32_t row = useridbyname(name.c_str());
      // A row of 0 or more means the name is listed, unless the caller asked for groups and the
      // row's bit is set there.
      if (row >= 0 && !(groups != nullptr && testbit(groups, row))) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

}  // namespace tallro
