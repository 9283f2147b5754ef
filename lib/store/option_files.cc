/*
 * Reads "name: value" lines into tables of option rows and writes such tables back, alongside
 * small text helpers. A stream or a text in memory is wrapped as a source of lines, and one loop
 * feeds these to applyOptionLine, which finds the row, stores the value and marks a change.
 * Reading only ever sets that mark; DupOptionValues clears it, and WriteOptionsFile can use it to
 * write just the altered rows. The client options are one static table, which
 * LoadClientOptionsText fills and the getClientOption functions read.
 */
#include "store/option_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "store/hooks.h"
#include "store/time_value.h"

namespace tallro {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One line without its line feed; a carriage return before the line feed is
// dropped. `hadNewline` tells a line feed alone from the end of the input.
struct Line {
  std::string text;
  bool hadNewline = false;
};

using LineSource = std::function<bool(Line*)>;

void dropCarriageReturn(Line* line) {
  if (line->hadNewline && !line->text.empty() && line->text.back() == '\r') line->text.pop_back();
}

bool nextLineOf(std::FILE* stream, Line* line) {
  line->text.clear();
  line->hadNewline = false;
  int c;
  while ((c = std::getc(stream)) != EOF) {
    if (c == '\n') {
      line->hadNewline = true;
      break;
    }
    line->text.push_back(static_cast<char>(c));
  }
  // A last line without a line feed is still delivered; only an end with nothing before it stops
  // the reading.
  if (c == EOF && line->text.empty()) return false;
  dropCarriageReturn(line);
  return true;
}

bool nextLineOf(std::string_view* text, Line* line) {
  if (text->empty()) return false;
  size_t end = text->find('\n');
  line->hadNewline = end != std::string_view::npos;
  if (!line->hadNewline) end = text->size();
  line->text.assign(text->substr(0, end));
  // Moves the caller's own view forward, so that after the reading it starts at the first text not
  // consumed.
  text->remove_prefix(line->hadNewline ? end + 1 : end);
  dropCarriageReturn(line);
  return true;
}

bool equalIgnoringCase(std::string_view a, const char* b) {
  if (b == nullptr) return false;
  size_t n = std::strlen(b);
  // Lengths are compared first: a view need not end in a null, and strncasecmp alone would accept
  // a longer name that merely begins with b.
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Applies one line of the grammar; true when it matched a row.
bool applyOptionLine(const std::string& line, std::span<OptionEntry> table) {
  size_t at = 0;
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at == line.size() || line[at] == '#' || line[at] == '!') return false;
  size_t colon = line.find(':', at);
  if (colon == std::string::npos) return false;
  // The name keeps any blanks before the colon, so "checkTime :5" matches no row.
  OptionEntry* row = FindOption(table, std::string_view(line).substr(at, colon - at));
  if (row == nullptr) return false;
  size_t start = colon + 1;
  while (start < line.size() && isBlank(line[start])) ++start;
  // The value ends at the first '#' not preceded by a backslash, and the backslash stays in it:
  // "a: x\#y #z" gives "x\#y " with its trailing blank. start is at least 1, so looking one
  // character back stays inside the line.
  size_t end = start;
  while (end < line.size() && !(line[end] == '#' && line[end - 1] != '\\')) ++end;
  std::string value = line.substr(start, end - start);
  // Must run before the assignment, which would make old and new equal. A row with no value yet
  // counts as changed even when the new text is empty.
  if (!row->value || *row->value != value) row->changed = 1;
  row->value = std::move(value);
  return true;
}

int readOptionLines(const LineSource& next, std::span<OptionEntry> table, int whole) {
  int matched = 0;
  Line line;
  while (next(&line)) {
    // With whole zero, a blank line after the first match closes the block, while those before it
    // are skipped. From "checkTime:5\n\nrest" the blank line is consumed too and "rest" is left to
    // the caller.
    if (!whole && matched > 0 && line.text.empty() && line.hadNewline) break;
    // Counts lines, not rows: a name given twice counts 2, and the later value stays.
    if (applyOptionLine(line.text, table)) ++matched;
  }
  return matched;
}

// Modification time of a file of at least one byte, else TIME_UNSET.
std::int64_t mtimeOfNonEmpty(const std::string& path) {
  struct stat st;
  // An empty file is treated like a missing one, so a reload keeps the values already in the
  // table.
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 1) return TIME_UNSET;
  return st.st_mtime;
}

// Replaces `path` by `text`: a new file beside it (exclusive, unpredictable
// name), every write and the close checked, fsync, rename over the old one.
// A failure removes the new file and leaves the old one as it was. 0 or -1.
int replaceFileWithText(const std::string& path, std::string_view text) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Kept in the same directory, so that rename stays within one file system: "conf/opts" gives
  // "conf/.opts.XXXXXX".
  std::string temp = dir + "." + base + ".XXXXXX";
  FileDescriptorTake();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    FileDescriptorFree();
    return -1;
  }
  bool ok = true;
  struct stat old;
  // mkostemp gives access to the owner alone. An existing regular file's mode is carried over; a
  // file that is new keeps the narrow one.
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  const char* data = text.data();
  size_t left = text.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closed even after a failure, and before the rename, so that an error reported only at close
  // leaves the old file in place.
  if (::close(fd) != 0) ok = false;
  FileDescriptorFree();
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // unlink may overwrite errno, and the caller is to see the error of the step that failed.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

void appendRow(std::string* out, const OptionEntry& row) {
  out->append(row.name ? row.name : "");
  // The reader skips the tab as a blank. A row without a value is written as its name alone and
  // reads back as an empty value, not as none.
  out->append(":\t");
  if (row.value) out->append(*row.value);
  out->push_back('\n');
}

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

int ReloadOptionsFile(const std::string& path, std::span<OptionEntry> table, std::int64_t* lastTime,
                      int* changed) {
  std::int64_t mtime = mtimeOfNonEmpty(path);
  // The time must move past *lastTime: a file replaced by one with an older time counts as
  // unchanged and is not opened.
  if (mtime == TIME_UNSET || mtime <= *lastTime) {
    *changed = 0;
    return 0;
  }
  *lastTime = mtime;
  *changed = 1;
  FileDescriptorTake();
  std::FILE* stream = std::fopen(path.c_str(), "r");
  if (stream == nullptr) {
    FileDescriptorFree();
    return -1;
  }
  int matched = ReadOptions(stream, table, 1);
  std::fclose(stream);
  FileDescriptorFree();
  return matched;
}

void AppendOptions(std::string* out, std::span<const OptionEntry> table) {
  for (const OptionEntry& row : table) appendRow(out, row);
  // This blank line ends the block for a reader called with whole zero.
  out->push_back('\n');
}

int WriteOptions(std::FILE* stream, std::span<const OptionEntry> table) {
  std::string text;
  AppendOptions(&text, table);
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
  return 0;
}

// Unlike AppendOptions, this adds no blank line at the end. With changedOnly set and no row
// marked, the file is replaced by an empty one.
int WriteOptionsFile(const std::string& path, std::span<const OptionEntry> table, int changedOnly) {
  std::string text;
  for (const OptionEntry& row : table)
    if (!changedOnly || row.changed) appendRow(&text, row);
  return replaceFileWithText(path, text);
}

std::span<OptionEntry> clientOptions() { return clientTable; }

int LoadClientOptionsText(std::string_view text) {
  // Earlier marks are cleared first, so that they show what this text altered. Options the text
  // does not name keep their values.
  DupOptionValues(clientTable);
  return ReadOptionsText(&text, clientTable, 1);
}

long getClientOptionInt(std::string_view name) {
  OptionEntry* row = FindOption(clientTable, name);
  // -9999 tells a name the table lacks from a row without a value or with text that is no number,
  // both of which give 0.
  if (row == nullptr) return -9999;
  if (!row->value) return 0;
  return StrToLong(lowerdup(*row->value).c_str());
}

int getClientOptionBool(std::string_view name) {
  OptionEntry* row = FindOption(clientTable, name);
  // IsTrue compares the whole text, so "TRUE" counts, but "1" or "true " with a trailing blank
  // does not.
  return row != nullptr && row->value && IsTrue(row->value->c_str());
}

int IsTrue(const char* text) { return text != nullptr && strcasecmp(text, "true") == 0; }

long StrToLong(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // strtol leaves end at the start when it finds no digits; "12ab" gives 12.
  return end == text ? 0 : value;
}

float StrToFloat(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  float value = std::strtof(text, &end);
  return end == text ? 0 : value;
}

// Runs of delimiters make no empty tokens, and only a token's leading blanks are cut: with "," the
// text ",,a , b" gives "a " and "b". Without delimiters the text is one token.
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
  // The cast matters for bytes above 127: a plain char may hold them as negative values, for which
  // tolower is undefined.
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
  // A text of blanks gives an empty view at its end. Every result points into the caller's text,
  // which must outlive it.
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
