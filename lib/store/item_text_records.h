// The item text record format: the week files, the permission file, the
// notification sets and the default alarms keep items as blocks of lines
// "#<letter>\t<value>\n" ended by an empty line. A value too long for one line
// goes on after a backslash at the end of the line and a tab at the start of
// the next.
//
// Names in a record are resolved in the current domain; a J or j line that
// names a known database makes that domain current for the rest of the
// record. The readers and writers put the caller's current domain back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/time_value.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

// Where the writers send their text: returns a negative number when the text
// could not be written (else the bytes taken). The stream is the writer's
// argument, handed through untouched.
using TextPrinter = std::function<int(std::FILE* stream, std::string_view text)>;

// Writes to the stream; -1 on a short write or when the stream's error flag
// is set (an earlier write to it failed).
int filePrinter(std::FILE* stream, std::string_view text);
// Writes to the log (the stream is not used).
int logPrinter(std::FILE* stream, std::string_view text);
// A printer that writes nothing and adds the length of each text to *count,
// which must outlive the printer.
TextPrinter countingPrinter(std::int64_t* count);
// A printer that appends each text to *out, which must outlive the printer.
TextPrinter stringPrinter(std::string* out);

// An owner as the item text names it: "__ALL__" for OWNER_ALL, the user name
// in the current database, "(null)" for no such user.
const char* ownerName(std::int32_t owner);

// One record (not its copy chain) with its ending empty line. The start line
// is written against `base` (null: in full). Text values are written up to
// their first CR or LF and without a trailing backslash, so no value can
// make or join record lines; the record itself is not changed.
// 0, or -1 when any line failed.
int writeEvText(std::FILE* stream, const Event* item, const TimeValue* base,
                const TextPrinter& print);

// What of one record (not its copy chain) the week file would not give back
// as it is; null when the record reads back whole. Every text must come back
// whole from its line (no line break or NUL, no backslash at its end; a note
// name also no blank or tab, a class name no colon and not empty), and every
// user the record names (its owner, the user sets of its lines, the users of
// its alarms, completions, notes and classes) must be a user of the database
// its names are resolved in: the one its J line names when known, else the
// main database, where a name the week files hold (a user marked '-' or one
// the list lacks, entered by WeekText) reads back too, a group's never.
// Cleared note entries (no name) and classes without members are not
// written, so they are not looked at.
const char* unkeptField(const Event* record);

// A value its line gives back whole: lineSafe leaves it as it is, the reader
// does not stop at a NUL in it, nor at one of `stops`.
bool keptOnLine(std::string_view text, std::string_view stops = {});
// An owner that an O line names so that it reads back as him: OWNER_ALL, or
// a user of the current database.
bool keptOwner(std::int32_t owner);
// Which of a record's user sets (W, Y, N, X, R, C) has a member that is no
// user of the current database, and so would not read back; null when none.
const char* unkeptUserSet(const Event* record);

// Whether two copy chains hold the same in everything the week files keep:
// record by record, the text writeEvText writes.
bool sameStoredChains(const Event* a, const Event* b);

// Reads the next record into a new record; null at the end of the stream, when
// no line of the record set anything, or when its last line has no line feed.
// *count (when given) becomes 1, or the value of a count line "#n", which ends
// reading with null. Lines of any length are read.
// Alarms: an A line ("<lead>,<interval>") serves every later V line of the
// record, an E line only the next one; each V line naming a known user sets
// that user's alarm (SetUserAlarm). A V line before any A line sets nothing.
std::unique_ptr<Event> readEvText(std::FILE* stream, int* count);

// The lines of one alarm as the record writer writes each entry of an item:
// "#A\t<lead>,<interval>", "#E\t<text>" when there is a text, then "#V\t<user
// name>" (never "__ALL__"). Nothing for an entry whose user has no name in the
// current domain. 0, or -1 when the print failed.
int writeAlarmText(std::FILE* stream, const AlarmEntry& alarm, const TextPrinter& print);

// The first user name met since the last call, in a record read in the main
// database, that could not be entered in its name table (storeduserid): the
// record read holds less than the stored one. None when there was none; the
// call forgets it.
std::optional<std::string> takeUnkeptUserName();

// The raw text of the record last read by readEvText (up to 40960 bytes);
// none when it is empty.
std::optional<std::string> lastEvTextRecord();

// "0x<seconds>", then " @0x<zone>" and " %0x<dst>" as 32-bit words, then a
// line feed. With a base, a value in the base's zone and without daylight
// saving is written as the seconds alone; else the zone follows, and the
// daylight word when it is not 0 or differs from the base's.
int writeTimeValue(std::FILE* stream, const TimeValue* value, const TimeValue* base,
                   const TextPrinter& print);
// Reads the form above into *value (zone 480 and dst 0 when not given) and
// returns the number of parts found: 1, 2 or 3.
int readTimeValue(const char* text, TimeValue* value);

// The line `prefix` (e.g. "#W\t") and the members' names joined by ",", broken
// after a comma once past column 60; "__ALL__" when the members are exactly
// the current domain's users. An empty set writes nothing. 0 or -1.
int writeUserSet(std::FILE* stream, std::string_view prefix, const UserSet* set,
                 const TextPrinter& print);
// As writeUserSet, with names no user here has (kept as a file gave them)
// after the members, on the same line; the line is written when either is
// there.
int writeUserSetWith(std::FILE* stream, std::string_view prefix, const UserSet* set,
                     std::span<const std::string> unlisted, const TextPrinter& print);

// The head of a week file: its start and end in full, and an empty line.
int writeWeekHeader(std::FILE* stream, const TimeRange* week, const TextPrinter& print);
// Reads a week head. The caller fills in the expected start and end seconds;
// on success (0) the range takes the zone and daylight words of the file.
// -1 for a missing, repeated or mismatching line or an unknown letter.
int readWeekHeader(std::FILE* stream, TimeRange* week);
// A week file's whole text in memory, read as readWeekHeader and readEvText
// read a stream of it: the same records, counts and raw record text, but for
// the user names the main database's table lacks (a user the list marks '-'
// or no longer has): entered there (storeduserid), where readEvText leaves
// them out, so that the week is written back with them. The text is cut up
// in place as it is read and must outlive the reader.
class WeekText {
 public:
  WeekText(char* begin, char* end) : at_(begin), end_(end) {}
  int readHeader(TimeRange* week);
  std::unique_ptr<Event> readRecord(int* count);

 private:
  char* at_;
  char* end_;
};
// The trailer of a week file: "#n\t<count>\n" and an empty line.
int writeCountLine(std::FILE* stream, int count, const TextPrinter& print);

// Length in bytes of a permission record chain in the permission-file form;
// 0 when the first record has no owner. The caller's current domain is
// current again afterwards.
std::int64_t writeDatRecord(const Event* chain);

// "r" opens through openForReading, "w" through openRegularForWriting (*fd,
// when given, receives the descriptor), and when that fails for a missing
// directory makes the directory (mode 0700) and tries once more; another mode
// opens nothing (EINVAL).
std::FILE* openEvFile(const std::string& path, const char* mode, int* fd = nullptr);
// Fclose; always 0.
int closeEvFile(std::FILE* stream);

// Display text of a user set: `prefix`, then the members' full names (the
// user name when there is none) separated by ", "; with `wrap`, a line feed
// goes before a name that would take the line past 78 columns. Empty for an
// empty set; members without a row are left out.
std::string userSetText(std::string_view prefix, const UserSet* set, int wrap);
// The same with the user names, never wrapped.
std::string userSetNames(std::string_view prefix, const UserSet* set);

// A text value as it may go on a record line: up to its first CR or LF, and
// without trailing backslashes, any of which would join the next line to it.
std::string_view lineSafe(std::string_view text);
// An alarm text as its E line may hold it: also up to its first NUL, where a
// reader would stop.
std::string_view alarmTextSafe(std::string_view text);

}  // namespace tallro
