// Plain-text forms of an item: its originator, the date it is listed under,
// its type and role words, and a multi-line summary of the whole item.
#pragma once

#include <cstdint>
#include <string>

#include "store/item_record.h"

namespace tallro {

// "Event", "To-do", "Reminder" by type; "" for any other type or null.
const char* itemTypeWord(const Event* item);
// What an invitee is by type: "Invited", "Delegated", "Notified"; "" otherwise.
const char* itemRoleWord(const Event* item);

// The name shown for a user of the current database: his full name, else his
// user name. A row without a login is a name the items hold whom the users
// list marks '-' or lacks (or a row the table does not have): no user now,
// never a blank or "(null)".
std::string shownUserName(std::int32_t user);

// The owner of the first copy of the chain that has one (only the item itself
// when the main database is a standalone copy): the display name in the main
// database for a copy that names no database, an unknown one or the main one,
// else "<display name>@<alias>" looked up in the copy's database. "" when no
// copy has an owner. The current database is the same afterwards.
std::string originatorText(const Event* item);

// The local date (year since 1900, month 0-11, day from 0) the item is listed
// under for the user: a to-do under the user's completion time when he
// completed it, else under its end; an event or reminder under its start.
// Other types and null leave the outputs untouched.
void itemDisplayDate(const Event* item, int* year, int* month, int* day, std::int32_t user);

// 1 when the item lasts longer than one day (end - start above 86400 s).
int isMultiDay(const Event* item);

// The item as plain text: the type word and title, the creation time, the
// times or date, the originator, then per database the invitees under a
// heading with the role word. Texts from the item and the user tables are
// kept on their own lines: control characters in them read as blanks. ""
// for null.
std::string itemSummaryText(const Event* item);

}  // namespace tallro
