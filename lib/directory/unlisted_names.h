// What the files of a database hold for users its list marks '-' or lacks
// altogether. Such a user has no row in the name table, so the readers leave
// his lines, records and names out of what they build; the files keep them as
// read, through any other user's change, and he finds them again when his
// line is back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/item_record.h"

namespace tallro {

// One record of a text in the item text record form (readEvText), with its
// lines as they stand in the text: from its first '#' line to its last one,
// broken lines included, each with its line feed.
struct RecordText {
  std::unique_ptr<Event> record;  // null: nothing taken (a count line, say)
  std::string lines;
};

// Every record of the text as readEvText reads them one after another, with
// names looked up in the current database; none for an empty text.
std::vector<RecordText> readRecordTexts(std::string text);

// The value of the record's first line of `letter`; none when it has no such
// line or only an empty one.
std::optional<std::string> recordLineValue(std::string_view lines, char letter);

// The names of the record's `letter` user-set lines that no user of the
// current database has, in the order met, each once. "__ALL__" and the
// "(null)" a writer puts for a row without a name are no names. With
// `groupsRows`, a name whose row is a group's counts too.
std::vector<std::string> unlistedNames(std::string_view lines, char letter,
                                       bool groupsRows = false);

}  // namespace tallro
