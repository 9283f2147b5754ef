/*
 * Keeps the process's table of page layouts in memory and mirrors its changes to a personal and a
 * system text file. An edit looks the name up, checks the new layout, marks the file it belongs to
 * as changed, sorts the table and saves. Loading sends file records through that same add path,
 * with a loading flag that lifts the administrator check and suppresses marking and saving.
 * Queries go by name through findLayout and fall back to a neutral value. The table, cursor and
 * flags are plain globals without a lock, so calls must not overlap.
 */
#include "directory/print_layouts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "store/current_domain.h"
#include "store/database_files.h"
#include "store/item_changes.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

constexpr const char* kSystemLayoutsPath = "./db/database/layouts";
// The explicit length of 3 keeps the NUL in the set; built from the bare literal, the view would
// stop before it.
constexpr std::string_view kLineBreaks("\r\n\0", 3);

// Holds what differs between the built-in layouts; initLayouts sets the remaining fields alike for
// all of them.
struct Predefined {
  const char* name;
  double width;
  double height;
  double leftMargin;
  double topMargin;
  std::uint8_t landscape;
};

// Names here must be unique and at most LAYOUT_NAME_KEPT bytes: initLayouts ignores addLayout's
// result, so a duplicate would silently be missing.
constexpr Predefined kPredefined[] = {
    {"Letter", 7.4, 9.8, 0.5, 0.6, 0},
    {"Day Runner Entrepreneur", 7.3, 9.8, 0.6, 0.6, 0},
    {"Franklin Day Planner Portrait", 4.8, 8.0, 0.6, 2.3, 0},
    {"Day Runner Classic", 4.6, 7.6, 0.6, 2.7, 0},
    {"Day-Timer Running Mate", 3.0, 6.1, 0.6, 4.1, 0},
    {"Time Manager", 3.1, 6.2, 0.8, 4.0, 0},
    {"Day-Timer Sr. Pocket", 2.1, 4.2, 0.8, 6.0, 0},
    {"Franklin Day Planner Landscape", 7.5, 5.0, 0.5, 5.2, 1},
    {"Day-Timer Jr. Desktop", 7.5, 4.3, 0.5, 6.0, 0},
};

// Rows of the layout option table, in file order.
enum LayoutRow : std::size_t {
  // These values index the option table directly, so their order must match the rows of
  // layoutOptionDefaults. kLandscape must stay last, since the size checks use it as the highest
  // index.
  kTitle,
  kWidth,
  kHeight,
  kLeftMargin,
  kTopMargin,
  kFontSize,
  kHeaderStr,
  kFooterStr,
  kHeaderDate,
  kFooterDate,
  kSystemLayout,
  kPredefinedRow,
  kLandscape,
};

std::vector<PrintLayout> layouts;
std::size_t cursor = 0;
bool userDirty = false;    // a personal layout changed since the last save
bool systemDirty = false;  // a system layout changed since the last save
bool loading = false;      // layouts come from the built-in list or the files
// A file that is there but could not be read: its layouts are not in the
// table, so writing the table's would lose them.
bool userUnread = false;
// While set, saveLayouts refuses to write the system file; loadLayouts works it out again on each
// run.
bool systemUnread = false;

// Whether nothing is at the path (or a directory on its way is missing).
bool fileMissing(const std::string& path) {
  struct stat st;
  // Other errors, such as a denied search permission, do not count as missing: the file may exist,
  // and treating it as absent would allow overwriting it.
  return RStat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The loading test comes first, so system records can be loaded for a user who is no
// administrator, without looking at the login.
bool mayChangeSystemLayouts() { return loading || IsAdministrator(GetLoginUser()) != 0; }

bool holdsLineBreak(const std::string& text) {
  return text.find_first_of(kLineBreaks) != std::string::npos;
}

// A layout the table can hold as given (its name already cut).
bool acceptable(const PrintLayout& layout) {
  // An empty name would be neither a usable key nor a title that identifies the record in the
  // file.
  if (layout.name.empty()) return false;
  // Built-in layouts are never saved: one added later would be lost.
  if (layout.predefined && !loading) return false;
  // The file format keeps each value on one line, and fileText cuts at these characters, so
  // accepting them would lose the rest of the text on the next load.
  if (holdsLineBreak(layout.name) || holdsLineBreak(layout.headerStr) ||
      holdsLineBreak(layout.footerStr))
    return false;
  return !layout.systemLayout || mayChangeSystemLayouts();
}

// The cut must come before the lookup. Two names of 40 bytes that share their first 33 are the
// same key, and the second is then refused as taken.
PrintLayout withKeptName(const PrintLayout& layout) {
  PrintLayout kept = layout;
  if (kept.name.size() > LAYOUT_NAME_KEPT) kept.name.resize(LAYOUT_NAME_KEPT);
  return kept;
}

// Must run while the layout's kind can still be read, because the kind decides which of the two
// files is written.
void markChanged(const PrintLayout& layout) {
  if (loading || layout.predefined) return;
  (layout.systemLayout ? systemDirty : userDirty) = true;
}

// Saving after an accepted change: 0, or -1 when it could not be written.
int changed() {
  sortLayouts();
  return saveLayouts();
}

// Cuts at the first line end or NUL, then puts a backslash before every "#": the text "Plan #2"
// becomes "Plan \#2".
std::string fileText(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, text.find_first_of(kLineBreaks))) {
    if (c == '#') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Undoes fileText by dropping a backslash only when a "#" follows directly. "Plan \#2" gives "Plan
// #2", while "a\b" and a backslash at the end stay as they are.
std::string textOfFile(const std::optional<std::string>& value) {
  std::string out;
  if (!value) return out;
  for (std::size_t i = 0; i < value->size(); ++i) {
    if ((*value)[i] == '\\' && i + 1 < value->size() && (*value)[i + 1] == '#') continue;
    out.push_back((*value)[i]);
  }
  return out;
}

const char* flagText(std::uint8_t flag) { return flag ? "True" : "False"; }

std::uint8_t flagOf(const std::optional<std::string>& value) {
  return value && *value == "True" ? 1 : 0;
}

// strtod leaves `end` at the start when it finds no number, which gives 0. Text after a number is
// ignored, so "7.4in" reads as 7.4.
double lengthOf(const std::optional<std::string>& value) {
  if (!value) return 0;
  char* end = nullptr;
  const double length = std::strtod(value->c_str(), &end);
  return end == value->c_str() ? 0 : length;
}

std::int32_t fontSizeOf(const std::optional<std::string>& value) {
  if (!value) return 0;
  const long size = StrToLong(value->c_str());
  // A long can be wider than 32 bits; clamping turns 3000000000 into 2147483647 where a plain cast
  // would give an unrelated value.
  return static_cast<std::int32_t>(std::clamp<long>(size, INT_MIN, INT_MAX));
}

// The records of every layout that `wanted` picks, in table order.
template <typename Pick>
std::string layoutsText(Pick wanted) {
  std::string text;
  // One table serves all layouts. This works because layoutToOptions overwrites each of the 13
  // rows, so nothing carries over from the layout before.
  LayoutOptions table = layoutOptionDefaults();
  for (const PrintLayout& layout : layouts) {
    if (!wanted(layout)) continue;
    layoutToOptions(layout, table);
    AppendOptions(&text, table);
  }
  return text;
}

// Adds the layouts of a file's records; rows a record lacks keep the value
// of the record before.
void addLayoutRecords(std::string_view text, std::uint8_t system) {
  LayoutOptions table = layoutOptionDefaults();
  while (ReadOptionsText(&text, table, 0) > 0) {
    // The file a record came from decides its kind, not the record's own flags. addLayout's result
    // is ignored, so a record with a taken name or an unacceptable text is skipped and the rest
    // still load.
    PrintLayout layout = optionsToLayout(table);
    layout.predefined = 0;
    layout.systemLayout = system;
    addLayout(layout);
  }
}

}  // namespace

int addLayout(const PrintLayout& given) {
  // Works on its own copy, so `given` may even refer to an element of the table that push_back
  // moves.
  const PrintLayout layout = withKeptName(given);
  if (!acceptable(layout) || findLayout(layout.name.c_str()) != nullptr) return -1;
  try {
    layouts.push_back(layout);
  } catch (const std::bad_alloc&) {
    OutOfMem("addEntryToQ");
  }
  markChanged(layout);
  // A -1 from here means the save failed, not that the layout was refused: it is already in the
  // table and stays marked.
  return changed();
}

int modifyLayout(const char* oldName, const PrintLayout& given) {
  PrintLayout* old = findLayout(oldName);
  if (old == nullptr || old->predefined) return -1;
  // Checks the right to touch the old layout; acceptable checks the right to create the new one.
  // Turning a system layout into a personal one, or the reverse, therefore needs an administrator
  // either way.
  if (old->systemLayout && !mayChangeSystemLayouts()) return -1;
  const PrintLayout layout = withKeptName(given);
  if (!acceptable(layout)) return -1;
  const PrintLayout* holder = findLayout(layout.name.c_str());
  // Finding the layout itself is fine, as happens when an edit keeps the name; only another layout
  // with that name blocks the change.
  if (holder != nullptr && holder != old) return -1;
  // A layout that changes kind leaves one file and goes into the other.
  markChanged(*old);
  *old = layout;
  // Together with the mark for the old state, a change from personal to system marks both files,
  // so the record leaves one and appears in the other.
  markChanged(layout);
  return changed();
}

int deleteLayout(const char* name) {
  PrintLayout* layout = findLayout(name);
  if (layout == nullptr || layout->predefined) return -1;
  if (layout->systemLayout && !mayChangeSystemLayouts()) return -1;
  // Marked before the erase, since afterwards the reference would denote the next element or none.
  markChanged(*layout);
  layouts.erase(layouts.begin() + (layout - layouts.data()));
  return changed();
}

void initLayouts() {
  // A filled table is left alone, so repeated calls neither reload the files nor discard changes.
  if (!layouts.empty()) return;
  const bool wasLoading = loading;
  // Needed for the built-in entries: acceptable refuses predefined layouts outside loading. It
  // also keeps each addLayout from saving a table that is only partly filled.
  loading = true;
  for (const Predefined& p : kPredefined) {
    PrintLayout layout;
    layout.name = p.name;
    layout.width = p.width;
    layout.height = p.height;
    layout.leftMargin = p.leftMargin;
    layout.topMargin = p.topMargin;
    layout.footerDate = 1;
    layout.systemLayout = 1;
    layout.predefined = 1;
    layout.landscape = p.landscape;
    addLayout(layout);
  }
  // Runs after the built-in layouts so that they hold their names first; a file record called
  // "Letter" is then left out.
  loadLayouts();
  loading = wasLoading;
}

// The two files are handled independently: a failed personal write is remembered in `result` and
// the system file is still tried. A file's dirty flag survives its own failure, so the next save
// tries again.
int saveLayouts() {
  if (loading) return 0;
  int result = 0;
  if (userDirty) {
    const std::optional<std::string> path = userLayoutsPath();
    const std::string text =
        layoutsText([](const PrintLayout& l) { return !l.predefined && !l.systemLayout; });
    if (userUnread) {
      logmsg("%s was not read: not written", path ? path->c_str() : "layouts");
      result = -1;
    } else if (path && replaceFileText(*path, text) == 0) {
      userDirty = false;
    } else {
      result = -1;
    }
  }
  // Only an administrator's changes reach the system file.
  if (systemDirty && IsAdministrator(GetLoginUser())) {
    if (systemUnread) {
      logmsg("%s was not read: not written", systemLayoutsPath().c_str());
      return -1;
    }
    const std::string text =
        layoutsText([](const PrintLayout& l) { return !l.predefined && l.systemLayout; });
    // Returning here skips the reset of systemDirty, so the change stays marked. The unanswered
    // code is passed on only when the personal part went well; otherwise the plain -1 wins.
    if (const int put = putDbFileText(systemLayoutsPath(), text, 0); put != 0)
      return result == 0 && put == kChangeUnanswered ? put : -1;
  }
  systemDirty = false;
  return result;
}

void loadLayouts() {
  const bool wasLoading = loading;
  loading = true;
  // Personal records are added before system ones, so on a name clash the personal layout stays
  // and the system one is left out.
  if (const std::optional<std::string> path = userLayoutsPath()) {
    const std::optional<std::string> text = readFileText(*path);
    if (text) addLayoutRecords(*text, 0);
    userUnread = !text && !fileMissing(*path);
  }
  const std::optional<std::string> text = getDbFileText(systemLayoutsPath(), 0);
  if (text && !text->empty()) addLayoutRecords(*text, 1);
  // A remote server answers an empty text for a file it does not have.
  dbdom* main = maindbdom();
  const bool remote = main != nullptr && isRemoteDom(main);
  // No text from a remote server counts as unread, as the local disk says nothing about its files.
  // Locally, a file that does not exist is fine and may be created by a later save.
  systemUnread = !text && (remote || !fileMissing(dbpath(systemLayoutsPath())));
  loading = wasLoading;
}

// `out` is left untouched when the name is unknown.
int getLayout(const char* name, PrintLayout* out) {
  const PrintLayout* layout = findLayout(name);
  if (layout == nullptr) return -1;
  *out = *layout;
  return 0;
}

double layoutWidth(const char* name) {
  const PrintLayout* l = findLayout(name);
  return l != nullptr ? l->width : 0.0;
}

double layoutHeight(const char* name) {
  const PrintLayout* l = findLayout(name);
  return l != nullptr ? l->height : 0.0;
}

double layoutLeftMargin(const char* name) {
  const PrintLayout* l = findLayout(name);
  return l != nullptr ? l->leftMargin : 0.0;
}

double layoutTopMargin(const char* name) {
  const PrintLayout* l = findLayout(name);
  return l != nullptr ? l->topMargin : 0.0;
}

std::int32_t layoutFontSize(const char* name) {
  const PrintLayout* l = findLayout(name);
  return l != nullptr ? l->fontSize : 0;
}

// An empty text comes back as an empty string, which lets a caller tell it from an unknown layout;
// layoutHeader gives none for both.
std::optional<std::string> layoutHeaderStr(const char* name) {
  const PrintLayout* l = findLayout(name);
  if (l == nullptr) return std::nullopt;
  return l->headerStr;
}

std::optional<std::string> layoutFooterStr(const char* name) {
  const PrintLayout* l = findLayout(name);
  if (l == nullptr) return std::nullopt;
  return l->footerStr;
}

std::optional<std::string> layoutHeader(const char* name) {
  const PrintLayout* l = findLayout(name);
  if (l == nullptr || l->headerStr.empty()) return std::nullopt;
  return l->headerStr;
}

std::optional<std::string> layoutFooter(const char* name) {
  const PrintLayout* l = findLayout(name);
  if (l == nullptr || l->footerStr.empty()) return std::nullopt;
  return l->footerStr;
}

namespace {

// A flag of the named layout; 0 when there is none.
std::uint8_t layoutFlag(const char* name, std::uint8_t PrintLayout::*flag) {
  const PrintLayout* l = findLayout(name);
  return l != nullptr ? l->*flag : 0;
}

}  // namespace

std::uint8_t layoutHeaderDateFlag(const char* name) {
  return layoutFlag(name, &PrintLayout::headerDate);
}

std::uint8_t layoutFooterDateFlag(const char* name) {
  return layoutFlag(name, &PrintLayout::footerDate);
}

std::uint8_t layoutSystemFlag(const char* name) {
  return layoutFlag(name, &PrintLayout::systemLayout);
}

std::uint8_t layoutPredefinedFlag(const char* name) {
  return layoutFlag(name, &PrintLayout::predefined);
}

std::uint8_t layoutLandscapeFlag(const char* name) {
  return layoutFlag(name, &PrintLayout::landscape);
}

// Reduces the stored byte to 0 or 1, as a caller may have stored another value: a flag of 2 gives
// 1.
int layoutHeaderDate(const char* name) { return layoutHeaderDateFlag(name) != 0 ? 1 : 0; }

int layoutFooterDate(const char* name) { return layoutFooterDateFlag(name) != 0 ? 1 : 0; }

int canModifyLayout(const char* name) {
  const PrintLayout* l = findLayout(name);
  // The predefined test must come before the system test, because built-in layouts are also marked
  // as system layouts and an administrator would otherwise get 1.
  if (l == nullptr || l->predefined) return 0;
  if (!l->systemLayout) return 1;
  return IsAdministrator(GetLoginUser()) != 0 ? 1 : 0;
}

void resetLayoutCursor() { cursor = 0; }

// The cursor is a slot number, not tied to a layout. With the cursor at 2, deleting slot 0 moves
// the next layout to slot 1 and the walk passes over it, so reset the cursor after an edit.
std::optional<std::string> nextLayoutName() {
  if (cursor >= layouts.size()) return std::nullopt;
  return layouts[cursor++].name;
}

PrintLayout newLayout() { return PrintLayout{}; }

// Sizes, margins, font size and flags keep their values.
void clearLayout(PrintLayout* layout) {
  layout->name.clear();
  layout->headerStr.clear();
  layout->footerStr.clear();
}

PrintLayout dupLayout(const PrintLayout& layout) { return layout; }

// A linear search by exact bytes. The pointer leads into the vector, and even an edit that adds
// nothing may move another layout under it through sorting.
PrintLayout* findLayout(const char* name) {
  if (name == nullptr) return nullptr;
  for (PrintLayout& layout : layouts)
    if (layout.name == name) return &layout;
  return nullptr;
}

// The first rule that tells the two apart decides. A predefined "Time Manager" goes before a
// system "A4" because kind counts before name, and "Zoo" goes before "apple" because bytes are
// compared.
int compareLayouts(const PrintLayout& a, const PrintLayout& b) {
  if (a.name.empty() != b.name.empty()) return a.name.empty() ? 1 : -1;
  const bool aLetter = a.name == "Letter";
  const bool bLetter = b.name == "Letter";
  if (aLetter != bLetter) return aLetter ? -1 : 1;
  if (a.predefined != b.predefined) return a.predefined ? -1 : 1;
  if (a.systemLayout != b.systemLayout) return a.systemLayout ? -1 : 1;
  const int byName = a.name.compare(b.name);
  return byName < 0 ? -1 : (byName > 0 ? 1 : 0);
}

void sortLayouts() {
  std::stable_sort(layouts.begin(), layouts.end(), [](const PrintLayout& a, const PrintLayout& b) {
    return compareLayouts(a, b) < 0;
  });
}

// A new row needs the same position here and in LayoutRow, a larger LayoutOptions, and a line in
// both conversion functions.
LayoutOptions layoutOptionDefaults() {
  return {{
      {"title", "", nullptr, OPTION_STRING, nullptr, 0},
      {"width", "0", nullptr, OPTION_REAL, nullptr, 0},
      {"height", "0", nullptr, OPTION_REAL, nullptr, 0},
      {"leftMargin", "0", nullptr, OPTION_REAL, nullptr, 0},
      {"topMargin", "0", nullptr, OPTION_REAL, nullptr, 0},
      {"fontSize", "0", nullptr, OPTION_INT, nullptr, 0},
      {"headerStr", "", nullptr, OPTION_STRING, nullptr, 0},
      {"footerStr", "", nullptr, OPTION_STRING, nullptr, 0},
      {"headerDate", "False", nullptr, OPTION_BOOL, nullptr, 0},
      {"footerDate", "False", nullptr, OPTION_BOOL, nullptr, 0},
      {"systemLayout", "False", nullptr, OPTION_BOOL, nullptr, 0},
      {"predefined", "False", nullptr, OPTION_BOOL, nullptr, 0},
      {"landscape", "False", nullptr, OPTION_BOOL, nullptr, 0},
  }};
}

void layoutToOptions(const PrintLayout& layout, std::span<OptionEntry> table) {
  // A table without all 13 rows is left unchanged rather than written past its end.
  if (table.size() <= kLandscape) return;
  table[kTitle].value = fileText(layout.name);
  // "%f" gives six decimals, so 7.4 is stored as "7.400000".
  table[kWidth].value = formatText("%f", layout.width);
  table[kHeight].value = formatText("%f", layout.height);
  table[kLeftMargin].value = formatText("%f", layout.leftMargin);
  table[kTopMargin].value = formatText("%f", layout.topMargin);
  table[kFontSize].value = formatText("%d", layout.fontSize);
  table[kHeaderStr].value = fileText(layout.headerStr);
  table[kFooterStr].value = fileText(layout.footerStr);
  table[kHeaderDate].value = flagText(layout.headerDate);
  table[kFooterDate].value = flagText(layout.footerDate);
  table[kSystemLayout].value = flagText(layout.systemLayout);
  table[kPredefinedRow].value = flagText(layout.predefined);
  table[kLandscape].value = flagText(layout.landscape);
}

PrintLayout optionsToLayout(std::span<const OptionEntry> table) {
  PrintLayout layout = newLayout();
  // A short table yields a layout with an empty name, which addLayout refuses.
  if (table.size() <= kLandscape) return layout;
  layout.name = textOfFile(table[kTitle].value);
  layout.width = lengthOf(table[kWidth].value);
  layout.height = lengthOf(table[kHeight].value);
  layout.leftMargin = lengthOf(table[kLeftMargin].value);
  layout.topMargin = lengthOf(table[kTopMargin].value);
  layout.fontSize = fontSizeOf(table[kFontSize].value);
  layout.headerStr = textOfFile(table[kHeaderStr].value);
  layout.footerStr = textOfFile(table[kFooterStr].value);
  layout.headerDate = flagOf(table[kHeaderDate].value);
  layout.footerDate = flagOf(table[kFooterDate].value);
  layout.systemLayout = flagOf(table[kSystemLayout].value);
  layout.predefined = flagOf(table[kPredefinedRow].value);
  layout.landscape = flagOf(table[kLandscape].value);
  return layout;
}

std::optional<std::string> userLayoutsPath() {
  const std::optional<std::string> dir = homedbdir();
  if (!dir) return std::nullopt;
  // The personal directory is private; a failure shows when the file is written.
  makeFolder(*dir, 0700);
  // The name is appended without a separator, so the directory text has to end in a slash.
  return *dir + "layouts";
}

std::string systemLayoutsPath() { return kSystemLayoutsPath; }

void resetLayoutsForTesting() {
  // Swapping with an empty vector also releases the storage, which clear would keep.
  std::vector<PrintLayout>().swap(layouts);
  cursor = 0;
  userDirty = false;
  systemDirty = false;
  loading = false;
  userUnread = false;
  systemUnread = false;
}

}  // namespace tallro
