// Print layouts: the page a calendar is printed on (printable area, margins,
// font size, header and footer texts, where the date goes, orientation). The
// process keeps one table of named layouts, sorted: nine predefined layouts
// for common paper organizers (never saved, never changed), the system
// layouts of the database ("./db/database/layouts", changed only by an
// administrator) and the user's personal layouts ("layouts" in the personal
// directory). Each change is saved at once.
//
// Layout file: one option-file record per layout, the 13 rows of the layout
// option table in order ("name:\tvalue"), then an empty line. A "#" in a text
// is written as "\#" (the option reader ends a value at a bare "#").
//
// No program uses the layouts yet: the table stays empty until initLayouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/option_files.h"

namespace tallro {

struct PrintLayout {
  std::string name;               // title and key; empty for none
  double width = 0;               // inches, the printable area
  double height = 0;              // inches
  double leftMargin = 0;          // inches
  double topMargin = 0;           // inches
  std::int32_t fontSize = 0;      // 0 in every predefined layout
  std::string headerStr;          // empty for none
  std::string footerStr;          // empty for none
  std::uint8_t headerDate = 0;    // 1 = the date is printed in the header
  std::uint8_t footerDate = 0;    // 1 = the date is printed in the footer
  std::uint8_t systemLayout = 0;  // 1 = a system layout of the database
  std::uint8_t predefined = 0;    // 1 = built in
  std::uint8_t landscape = 0;     // 1 = landscape orientation
};

// A longer name is cut to this many characters.
inline constexpr std::size_t LAYOUT_NAME_KEPT = 33;

// Editing. Each returns 0, or -1 when refused, and then changes nothing:
// a name that is empty, taken by another layout or unknown (as the case may
// be), a predefined layout (or one marked predefined), a system layout while the login user is no
// administrator, or a name, header or footer holding a line end or NUL. A
// change that was made but could not be saved also gives -1: it stays in the
// table and the next save writes it. One sent to the server of a remote
// database that never answered gives kChangeUnanswered (store/item_changes.h)
// and stays marked all the same. No program edits or saves layouts.

// Adds the layout (its name cut to LAYOUT_NAME_KEPT characters), sorts, saves.
int addLayout(const PrintLayout& layout);
// Replaces the layout named `oldName` by `layout` (renaming it), sorts, saves;
// the files of both its old and its new kind are written again.
int modifyLayout(const char* oldName, const PrintLayout& layout);
// Removes the layout, saves.
int deleteLayout(const char* name);
// With an empty table: the predefined layouts, then loadLayouts.
void initLayouts();
// Writes the personal file when a personal layout changed (fails without
// HOME), and the system file when a system layout changed and the login user
// is an administrator; each through a new file renamed over the old one, and
// the one whether or not the other could be written. 0, or -1 (the changes of
// a file not written stay marked for the next save); kChangeUnanswered when
// only the system file went unanswered by the server. A file that is there but
// could not be loaded is never written: its layouts would be lost.
int saveLayouts();
// Adds the layouts of the personal file, then those of the system file
// (through the main database's server when it is remote). A layout whose name
// is taken is left out; loading marks nothing as changed.
void loadLayouts();

// Queries by exact name; an unknown name gives the value after "unknown".
// A copy of the layout; 0, unknown -1.
int getLayout(const char* name, PrintLayout* out);
double layoutWidth(const char* name);       // unknown 0.0
double layoutHeight(const char* name);      // unknown 0.0
double layoutLeftMargin(const char* name);  // unknown 0.0
double layoutTopMargin(const char* name);   // unknown 0.0
std::int32_t layoutFontSize(const char* name);
// The stored text; unknown none.
std::optional<std::string> layoutHeaderStr(const char* name);
std::optional<std::string> layoutFooterStr(const char* name);
// The text, none when it is empty or the name unknown.
std::optional<std::string> layoutHeader(const char* name);
std::optional<std::string> layoutFooter(const char* name);
// The stored flag bytes; unknown 0.
std::uint8_t layoutHeaderDateFlag(const char* name);
std::uint8_t layoutFooterDateFlag(const char* name);
std::uint8_t layoutSystemFlag(const char* name);
std::uint8_t layoutPredefinedFlag(const char* name);
std::uint8_t layoutLandscapeFlag(const char* name);
// 1 when the flag byte is not 0; unknown 0.
int layoutHeaderDate(const char* name);
int layoutFooterDate(const char* name);
// 0 for a predefined layout or an unknown name, 1 for a personal one; for a
// system layout 1 when the login user is an administrator.
int canModifyLayout(const char* name);
// Walks the names in table order: resetLayoutCursor starts at the first,
// nextLayoutName gives the next one, none after the last.
void resetLayoutCursor();
std::optional<std::string> nextLayoutName();

// Records.
PrintLayout newLayout();  // every field zero or empty
// The name becomes empty, the header and footer texts too.
void clearLayout(PrintLayout* layout);
PrintLayout dupLayout(const PrintLayout& layout);
// The layout of that name in the table, valid until the table changes; null
// for a null name or none.
PrintLayout* findLayout(const char* name);
// Below 0 when `a` goes first: a layout without a name goes last, "Letter"
// first, then predefined, system and personal layouts, each by name (bytes).
int compareLayouts(const PrintLayout& a, const PrintLayout& b);
void sortLayouts();

// The layout option table: title, width, height, leftMargin, topMargin,
// fontSize, headerStr, footerStr, headerDate, footerDate, systemLayout,
// predefined, landscape, with their default values.
using LayoutOptions = std::array<OptionEntry, 13>;
LayoutOptions layoutOptionDefaults();
// Fills the table's values from the layout: lengths "%f", fontSize "%d",
// flags "True" or "False"; texts cut at a line end or NUL, "#" as "\#".
void layoutToOptions(const PrintLayout& layout, std::span<OptionEntry> table);
// A layout from the table's values: lengths and fontSize read as numbers (0
// when none), a flag 1 only for exactly "True", "\#" read as "#".
PrintLayout optionsToLayout(std::span<const OptionEntry> table);

// The personal file: HOME followed by "/.tallyra/layouts", the directory
// made with mode 0700 when missing; none without HOME.
std::optional<std::string> userLayoutsPath();
// "./db/database/layouts", a database path.
std::string systemLayoutsPath();

// Test seam: an empty table, nothing changed, the cursor at the start.
void resetLayoutsForTesting();

}  // namespace tallro
