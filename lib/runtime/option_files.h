// Option files: lines of "name: value" read into a program's table of options,
// re-read when the file's modification time moves, and written back. Also the
// small text routines and value parsers those readers share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/file_stamp.h"

namespace tallro {

struct dbdom;  // database domain record

// OPTION_TYPES
inline constexpr std::int32_t OPTION_INT = 1;
inline constexpr std::int32_t OPTION_STRING = 2;
inline constexpr std::int32_t OPTION_BOOL = 3;
inline constexpr std::int32_t OPTION_REAL = 4;  // print layouts only

// Applies a row's value in the table's owner; value may be null.
using OptionSetter = void (*)(dbdom* domain, const char* value);

// One row of an option table. A table is a plain array of rows.
struct OptionEntry {
  const char* name = nullptr;        // as written in the file; matched without case
  std::optional<std::string> value;  // the current text; none = no value
  const char* secondName = nullptr;  // searched by FindOptionBySecondName
  std::int32_t type = -1;            // OPTION_TYPES
  OptionSetter setter = nullptr;     // called only by the owner
  std::int32_t changed = 0;          // 1 when the last read gave a new or different value
};

// Tables.
void InitOptionEntry(OptionEntry* row);
void CopyOptionEntry(OptionEntry* target, const OptionEntry& source);
// The rows own their texts from the start; this clears every changed flag and is
// done once on each table before its file is read.
void DupOptionValues(std::span<OptionEntry> table);
void FreeOptionValues(std::span<OptionEntry> table);
// The row whose name equals `name` without regard to case; nullptr when none.
OptionEntry* FindOption(std::span<OptionEntry> table, std::string_view name);
OptionEntry* FindOptionBySecondName(std::span<OptionEntry> table, std::string_view name);

// Reading. `whole` 0 stops at the end of a record (a line feed alone after at
// least one matching line); otherwise the whole input is read. Returns the
// number of lines that matched a row.
int ReadOptions(std::FILE* stream, std::span<OptionEntry> table, int whole);
// The same from a text in memory; `*text` is advanced past what was read.
int ReadOptionsText(std::string_view* text, std::span<OptionEntry> table, int whole);

// An options file is a few dozen lines: a larger one is no options file.
inline constexpr std::int64_t OPTIONS_FILE_MAX = std::int64_t{1} << 20;  // bytes

// Reads `path` whole when its stamp differs from `*last` (callers start from an
// unseen stamp and keep it between calls; forgetting it makes the next call
// read). A missing or empty file gives no values. `*changed` becomes 1 when the
// file was read, else 0. Returns the number of matching lines read; -1 when the
// file could not be opened, a read of it failed or it kept changing while read
// (no row then takes a value from it, *changed is 0 and the stamp is not
// remembered, so that the next call tries again). A pipe, a device or a folder
// at `path`, or a file over OPTIONS_FILE_MAX, is not read (nor read whole): -1
// is returned, and its stamp is remembered, so that it is told once and read
// when it changes. Each -1 is logged as "<path> could not be read: <why>".
int ReloadOptionsFile(const std::string& path, std::span<OptionEntry> table, FileStamp* last,
                      int* changed);

// Writing. Every row as "%s:\t%s\n", then "\n" ending the record; a row without
// a value is written with an empty one, and a value only up to its first CR
// or LF, so that no value can make a line or end a record. WriteOptions: 0, or -1 when the text
// could not be written or the stream's error flag is set (an earlier write
// failed); text still in the stream's buffer is the caller's to flush.
int WriteOptions(std::FILE* stream, std::span<const OptionEntry> table);
void AppendOptions(std::string* out, std::span<const OptionEntry> table);
// Replaces `path` by the rows (only the changed ones when `changedOnly` is
// non-zero), without the record end. The file is written beside the old one and
// renamed over it, so a failure leaves the old file whole. 0 or -1.
int WriteOptionsFile(const std::string& path, std::span<const OptionEntry> table, int changedOnly);

// client.opts of the main database.
inline constexpr const char* CLIENT_OPTIONS_PATH = "./db/database/client.opts";
std::span<OptionEntry> clientOptions();
// Reads the text of client.opts (as fetched from the database) into the client table.
int LoadClientOptionsText(std::string_view text);
// The row's value as a decimal number (0 when empty); -9999 when there is no such row.
long getClientOptionInt(std::string_view name);
// 1 when the row's value is "true" without regard to case, else 0.
int getClientOptionBool(std::string_view name);

// Value parsers.
int IsTrue(const char* text);        // exactly "true" without regard to case
long StrToLong(const char* text);    // leading decimal number, 0 when none
float StrToFloat(const char* text);  // leading floating-point number, 0 when none

// Text routines.
// Splits at any of `delimiters`; no empty tokens; leading blanks and tabs of a
// token are removed. A token of blanks and tabs only ends the split.
std::vector<std::string> SplitTokens(const char* text, const char* delimiters);
std::string lowerdup(std::string_view text);
std::string upperdup(std::string_view text);
// `text` without the blanks and tabs at both ends.
std::string_view strtrim(std::string_view text);
// First occurrence of `needle` in `text`; nullptr for a null text or none; `text`
// itself for a null needle.
const char* strfind(const char* text, const char* needle);

}  // namespace tallro
