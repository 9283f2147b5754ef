/*
 * Fills tables of option rows from "name: value" lines and writes them back. Streams and texts in
 * memory are each wrapped as a LineSource, so readOptionLines and applyOptionLine hold one grammar
 * for both. ReloadOptionsFile puts a stamp check before the read and works on a copy of the table;
 * the writers share appendRow. The client table is the state shared here: LoadClientOptionsText
 * fills it and the getClientOption functions read it, finding its built-in values until then.
 */
#include "runtime/option_files.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/file_stamp.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/time_value.h"

namespace tallro {
namespace {

// Reads of an options file that is being saved, before the call gives up.
constexpr int kOptionsReadTries = 3;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One line without its line feed; a carriage return before the line feed is
// dropped (RFgetline does so for streams). `hadNewline` tells a line feed
// alone from the end of the input.
struct Line {
  std::string text;
  bool hadNewline = false;
};

using LineSource = std::function<bool(Line*)>;

bool nextLineOf(std::FILE* stream, Line* line) {
  if (RFgetline(stream, line->text) <= 0) return false;
  line->hadNewline = line->text.back() == '\n';
  if (line->hadNewline) line->text.pop_back();
  return true;
}

// Advances the caller's view past the line feed. "a:1\r\nb:2" gives "a:1" with hadNewline set,
// then "b:2" without it; a carriage return not followed by a line feed stays.
bool nextLineOf(std::string_view* text, Line* line) {
  if (text->empty()) return false;
  size_t end = text->find('\n');
  line->hadNewline = end != std::string_view::npos;
  if (!line->hadNewline) end = text->size();
  line->text.assign(text->substr(0, end));
  text->remove_prefix(line->hadNewline ? end + 1 : end);
  if (line->hadNewline && !line->text.empty() && line->text.back() == '\r') line->text.pop_back();
  return true;
}

bool equalIgnoringCase(std::string_view a, const char* b) {
  if (b == nullptr) return false;
  size_t n = std::strlen(b);
  // `a` need not end in a zero byte, so the lengths are compared before strncasecmp may read n
  // characters of it.
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Applies one line of the grammar; true when it matched a row.
bool applyOptionLine(const std::string& line, std::span<OptionEntry> table) {
  size_t at = 0;
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at == line.size() || line[at] == '#' || line[at] == '!') return false;
  size_t colon = line.find(':', at);
  if (colon == std::string::npos) return false;
  // The name runs right up to the colon, so a blank before the colon counts as part of it.
  OptionEntry* row = FindOption(table, std::string_view(line).substr(at, colon - at));
  if (row == nullptr) return false;
  size_t start = colon + 1;
  while (start < line.size() && isBlank(line[start])) ++start;
  // `end` is past the colon, so line[end - 1] exists. An escaped '#' keeps its backslash and
  // trailing blanks stay: `a\#b #c` gives `a\#b` and one blank.
  size_t end = start;
  while (end < line.size() && !(line[end] == '#' && line[end - 1] != '\\')) ++end;
  std::string value = line.substr(start, end - start);
  // An equal value leaves the flag as it was, so flags add up over several reads until
  // DupOptionValues clears them.
  if (!row->value || *row->value != value) row->changed = 1;
  row->value = std::move(value);
  return true;
}

int readOptionLines(const LineSource& next, std::span<OptionEntry> table, int whole) {
  int matched = 0;
  Line line;
  while (next(&line)) {
    // Empty lines before the first match do not end a record. The one that does is consumed, so
    // the next call starts at the next record.
    if (!whole && matched > 0 && line.text.empty() && line.hadNewline) break;
    if (applyOptionLine(line.text, table)) ++matched;
  }
  return matched;
}

// A value goes up to its first CR or LF: what followed would read back as a
// line of its own (another row, or the end of the record).
void appendRow(std::string* out, const OptionEntry& row) {
  out->append(row.name ? row.name : "");
  out->append(":\t");
  if (row.value)
    out->append(std::string_view(*row.value).substr(0, row.value->find_first_of("\r\n")));
  out->push_back('\n');
}

// Name, starting value, second name, type, setter, changed. With null second names,
// FindOptionBySecondName matches none of these rows.
OptionEntry clientTable[] = {
    {"checkTime", "", nullptr, OPTION_INT, nullptr, 0},
    {"limitRecurring", "False", nullptr, OPTION_BOOL, nullptr, 0},
    {"requirePassword", "False", nullptr, OPTION_BOOL, nullptr, 0},
};

}  // namespace

void InitOptionEntry(OptionEntry* row) { *row = OptionEntry{}; }

void CopyOptionEntry(OptionEntry* target, const OptionEntry& source) { *target = source; }

void DupOptionValues(std::span<OptionEntry> table) {
  for (OptionEntry& row : table) row.changed = 0;
}

// The changed flags stay as they are. The next line read for a row marks it changed, since there
// is no value left to compare with.
void FreeOptionValues(std::span<OptionEntry> table) {
  for (OptionEntry& row : table) row.value.reset();
}

OptionEntry* FindOption(std::span<OptionEntry> table, std::string_view name) {
  for (OptionEntry& row : table)
    if (equalIgnoringCase(name, row.name)) return &row;
  return nullptr;
}

OptionEntry* FindOptionBySecondName(std::span<OptionEntry> table, std::string_view name) {
  for (OptionEntry& row : table)
    if (equalIgnoringCase(name, row.secondName)) return &row;
  return nullptr;
}

int ReadOptions(std::FILE* stream, std::span<OptionEntry> table, int whole) {
  return readOptionLines([stream](Line* line) { return nextLineOf(stream, line); }, table, whole);
}

int ReadOptionsText(std::string_view* text, std::span<OptionEntry> table, int whole) {
  return readOptionLines([text](Line* line) { return nextLineOf(text, line); }, table, whole);
}

int ReloadOptionsFile(const std::string& path, std::span<OptionEntry> table, FileStamp* last,
                      int* changed) {
  *changed = 0;
  const FileStamp now = fileStamp(path);
  if (!now.seen() || now == *last) return 0;
  std::string text;
  FileStamp stamp;
  const StampedRead result = readSettledFile(path, kOptionsReadTries, OPTIONS_FILE_MAX,
                                             SettleUntil::kSteady, &text, &stamp);
  if (result != StampedRead::kRead) {
    // Saved first, as building the strings below may change errno.
    const int err = errno;
    std::string why;
    if (result == StampedRead::kNotPlain) {
      why = "it is not a plain file (a pipe, a device or a folder), refused";
    } else if (result == StampedRead::kTooLarge) {
      why = "it is larger than " + std::to_string(OPTIONS_FILE_MAX) + " bytes, refused";
    } else if (result == StampedRead::kChanging) {
      why = "it changed at every read";
    } else {
      why = errnotext(err);
    }
    logmsg("%s could not be read: %s", path.c_str(), why.c_str());
    // Refused as it stands, and told once: its stamp is kept until it changes.
    // Nothing read, or only a file changing under the read: no row takes a
    // value from it, and the next call reads it again.
    if (result == StampedRead::kNotPlain || result == StampedRead::kTooLarge) *last = now;
    return -1;
  }
  // The stamp is not kept here, so an empty file is read again at the next call; the rows keep
  // their values.
  if (text.empty()) return 0;
  // Read into a copy, so that the table takes the file whole or not at all.
  std::vector<OptionEntry> read(table.begin(), table.end());
  std::string_view rest = text;
  const int matched = ReadOptionsText(&rest, read, 1);
  // Assigned row by row, so pointers to the table's rows stay good. Rows that the file does not
  // name get their old values back.
  std::copy(read.begin(), read.end(), table.begin());
  *last = stamp;
  *changed = 1;
  return matched;
}

void AppendOptions(std::string* out, std::span<const OptionEntry> table) {
  for (const OptionEntry& row : table) appendRow(out, row);
  out->push_back('\n');
}

int WriteOptions(std::FILE* stream, std::span<const OptionEntry> table) {
  std::string text;
  AppendOptions(&text, table);
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
  // A write that failed earlier dropped its data, and text taken into the
  // buffer after it does not make the stream whole.
  return std::ferror(stream) ? -1 : 0;
}

// The changed flags are not cleared here. With `changedOnly` set and no row changed, the new text
// is empty.
int WriteOptionsFile(const std::string& path, std::span<const OptionEntry> table, int changedOnly) {
  std::string text;
  for (const OptionEntry& row : table)
    if (!changedOnly || row.changed) appendRow(&text, row);
  return replaceFileText(path, text, ReplacedMode::kKeepOld);
}

std::span<OptionEntry> clientOptions() { return clientTable; }

// Clearing the flags first makes them tell what this text alone changed; rows it does not name
// keep their values.
int LoadClientOptionsText(std::string_view text) {
  DupOptionValues(clientTable);
  return ReadOptionsText(&text, clientTable, 1);
}

long getClientOptionInt(std::string_view name) {
  OptionEntry* row = FindOption(clientTable, name);
  if (row == nullptr) return -9999;
  if (!row->value) return 0;
  return StrToLong(lowerdup(*row->value).c_str());
}

int getClientOptionBool(std::string_view name) {
  OptionEntry* row = FindOption(clientTable, name);
  return row != nullptr && row->value && IsTrue(row->value->c_str());
}

int IsTrue(const char* text) { return text != nullptr && strcasecmp(text, "true") == 0; }

// strtol reads "15 min" as 15 and leaves `end` at `text` when there is no number. A number out of
// range gives LONG_MAX or LONG_MIN; errno, cleared before, is then ERANGE.
long StrToLong(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  return end == text ? 0 : value;
}

float StrToFloat(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  float value = std::strtof(text, &end);
  return end == text ? 0 : value;
}

// With "," the text "a, b,,c" gives "a", "b" and "c", while "a, ,b" gives just "a", as the token
// of one blank ends the loop. Null delimiters give the whole text as one token.
std::vector<std::string> SplitTokens(const char* text, const char* delimiters) {
  std::vector<std::string> tokens;
  if (text == nullptr) return tokens;
  std::string_view rest(text);
  std::string_view delims(delimiters ? delimiters : "");
  while (true) {
    size_t start = rest.find_first_not_of(delims);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(delims);
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    size_t first = token.find_first_not_of(" \t");
    if (first == std::string_view::npos) break;
    tokens.emplace_back(token.substr(first));
  }
  return tokens;
}

std::string lowerdup(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upperdup(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view strtrim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  // An empty view at the end of `text`. The result shares the storage of `text`, which must
  // outlive it.
  if (first == std::string_view::npos) return text.substr(text.size());
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const char* strfind(const char* text, const char* needle) {
  if (text == nullptr) return nullptr;
  if (needle == nullptr) return text;
  return std::strstr(text, needle);
}

}  // namespace tallro
