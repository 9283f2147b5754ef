// Mail notice templates: the subject and body texts of the notices, read from
// the "mailmsg" file of the database (per language) and expanded for one item.
//
// File grammar: entries "<key>:<text>", blanks, tabs and line feeds before an
// entry skipped. A line feed (or carriage return) right after the ':' is
// skipped; anything else there, a blank too, belongs to the text. The text
// runs up to the first empty line; at the end of the file a last line feed is
// dropped. Entries with a key other than the 18 below are skipped.
//
// Codes in a text: %% a '%', %s and %e the start and end ("%I:%M%p %b %d, %Y",
// local time), %t the title, %o the owner's display name, %i the invitees, %r
// the readers ("All" for a public item), %w the changers, %n a line feed; any
// other code (for now %p, the popup notes, too), and a '%' that ends the text,
// gives nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

// Notice kinds; MAIL_NEW_OR_CHANGED is decided per item against its old version.
enum MailKind : int {
  MAIL_NEW = 1,
  MAIL_CHANGED = 2,
  MAIL_DELETED = 3,
  MAIL_NEW_OR_CHANGED = 4,
};

// The 18 texts by item type (1-3), kind (1-3) and part (subject, body).
inline constexpr std::size_t MAIL_TEMPLATE_SLOTS = 18;
using MailTemplateTable = std::array<std::optional<std::string>, MAIL_TEMPLATE_SLOTS>;

// The slot of a text, or -1 for a type or kind without one.
int mailTemplateSlot(int type, int kind, bool body);
// The file's key of a slot ("NewEventSubject", ...).
const char* mailTemplateKey(std::size_t slot);

// Parses a template file's text into a table (slots without an entry stay empty).
MailTemplateTable parseMailTemplates(std::string_view text);

// The whole text of the first template file found: root/LANG/name, then
// root/<language part of LANG>/name, then root/name (database-relative paths
// read as getDbFileText reads them). None when there is no such file.
std::optional<std::string> readMailTemplateFile(const std::string& root, const std::string& name,
                                                int local);
// Reads and parses the database's template file into the process's table. A
// missing file leaves every slot empty, and the built-in texts in force.
void loadMailTemplates();

// Loads the table on first use, then sets the subject and body to the
// expansions of the item type's texts for the kind (none where the table has
// no text). `user` is the user the notice is composed for.
void mailTemplateText(const Event* item, int kind, std::optional<std::string>* subject,
                      std::optional<std::string>* body, std::int32_t user);

// The template expanded for the item; none for no template. Names are looked
// up in the database of each part of the item (the main one for a part
// without a known database name).
std::optional<std::string> expandMailTemplate(const std::string* text, const Event* item,
                                              std::int32_t user);

// Appends the members' names as userSetText writes them (full names where
// known, ", " between them; with `lineBreaks` a line feed before a name that
// would pass column 78 of the text's last line). Returns the offset at which
// the appended part starts.
std::size_t appendUserNames(std::string* text, const UserSet* set, int lineBreaks);

// Test seam: forget the loaded table, so the next notice reads the file again.
void ResetMailTemplatesForTesting();

}  // namespace tallro
