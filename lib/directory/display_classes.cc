/*
 * Loads named display classes from three class files into one table, looks them up there, and
 * turns class sets into file text and back. A load goes from file text through parseClassdefs and
 * setClassAttribute into a set, then through defaults and reconciling, and last into the lists of
 * offered values. The file-scope pointer tableInUse is the shared state: loading, freeing and the
 * reference check do nothing useful while it is null, so initDisplayClasses or setDisplayClassSets
 * has to come first. The write side formats a set and replaces the file, but refuses a personal
 * file that the last load could not read.
 */
#include "directory/display_classes.h"

#include <new>
#include <utility>

#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/option_files.h"
#include "runtime/time_value.h"
#include "store/database_files.h"

namespace tallro {
namespace {

constexpr const char* kColors = "Black, White";
constexpr const char* kPointSizes = "8,10,12,14,18,24";
constexpr const char* kFamilies = "courier,helvetica,geneva,times";
constexpr const char* kDensities = "75,100";

DisplayClassTable processTable;
// Points at processTable or at a table owned by the caller of setDisplayClassSets; it is never
// deleted here.
DisplayClassTable* tableInUse = nullptr;

// The field an attribute names; null for any other attribute.
std::optional<std::string> DisplayClass::*attributeField(std::string_view attribute) {
  // The match is exact, so "Color" or "pointsize" names no field and setClassAttribute then drops
  // the line.
  if (attribute == "color") return &DisplayClass::color;
  if (attribute == "family") return &DisplayClass::family;
  if (attribute == "density") return &DisplayClass::density;
  if (attribute == "pointSize") return &DisplayClass::pointSize;
  if (attribute == "purpose") return &DisplayClass::purpose;
  return nullptr;
}

// Any number without a case, such as 2, gives null, and collectClassValues then adds nothing.
// Purpose has no selector because it is free text with no list of offered values.
std::optional<std::string> DisplayClass::*selectedField(int selector) {
  switch (selector) {
    case CLASS_COLOR:
      return &DisplayClass::color;
    case CLASS_FAMILY:
      return &DisplayClass::family;
    case CLASS_POINT_SIZE:
      return &DisplayClass::pointSize;
    case CLASS_DENSITY:
      return &DisplayClass::density;
  }
  return nullptr;
}

// A name the parser reads back as itself: it skips blanks, tabs and "*"
// before a name and ends the name at the next "*" or line end.
bool writableName(const std::optional<std::string>& name) {
  if (!name || name->empty()) return false;
  const char first = name->front();
  if (first == ' ' || first == '\t') return false;
  // The length 4 is given because the set contains a NUL, where a plain C string would end. A name
  // "a*b" would be written as "a*b*color:" and read back as class "a" with the unknown attribute
  // "b*color".
  return name->find_first_of(std::string_view("*\r\n\0", 4)) == std::string::npos;
}

// A value up to its first line end or NUL: the rest would make lines of its own.
std::string_view lineValue(const std::string& value) {
  // Without a line end find_first_of gives npos and the whole value stays; "Red\nx*color:Blue" is
  // cut to "Red".
  return std::string_view(value).substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
}

ClassValueList builtInValues(const char* text) { return SplitTokens(text, ","); }

// No path (there is no personal directory) counts as no file, as does a modification time of
// TIME_UNSET.
bool personalFileExists(const std::optional<std::string>& path) {
  return path && fileMtime(*path) != TIME_UNSET;
}

// Unlike readPersonalSet this does not tell an unreadable file from an empty one; both give an
// empty set.
DisplayClassList readClassSet(const std::string& path, int local) {
  std::optional<std::string> text = readClassdefFile(path, local);
  return text ? parseClassdefs(*text) : DisplayClassList{};
}

// A personal file's set; `unread` tells a file that is there but could not be
// read from one that is not there.
DisplayClassList readPersonalSet(const std::optional<std::string>& path, bool* unread) {
  *unread = false;
  if (!personalFileExists(path)) return {};
  std::optional<std::string> text = readClassdefFile(*path, 1);
  if (!text) {
    *unread = true;
    logmsg("%s cannot be read", path->c_str());
    return {};
  }
  return parseClassdefs(*text);
}

// Goes by the flags of the last load, and only for the two personal paths of the table in use. An
// absent path equals no string, so it matches nothing.
bool unreadPersonalFile(const std::string& path) {
  const DisplayClassTable* table = tableInUse;
  if (table == nullptr) return false;
  return (table->userUnread && path == userClassdefPath()) ||
         (table->systemUnread && path == sysClassdefPath());
}

void collectAllValues(DisplayClassTable* table, const DisplayClassList& classes) {
  collectClassValues(classes, &table->colors, CLASS_COLOR);
  collectClassValues(classes, &table->pointSizes, CLASS_POINT_SIZE);
  collectClassValues(classes, &table->families, CLASS_FAMILY);
  collectClassValues(classes, &table->densities, CLASS_DENSITY);
}

}  // namespace

void initDisplayClasses() {
  // A table already in use, even one set by a caller, is left as it is and not loaded again.
  if (tableInUse != nullptr) return;
  processTable = DisplayClassTable{};
  // Must come before the load, which works on tableInUse and returns at once when that is null.
  tableInUse = &processTable;
  loadDisplayClasses();
}

void loadDisplayClasses() {
  DisplayClassTable* table = tableInUse;
  if (table == nullptr) return;
  // The lists start again from the built-in values; otherwise a reload would go on offering values
  // of classes that are gone.
  table->colors = builtInValues(kColors);
  table->pointSizes = builtInValues(kPointSizes);
  table->families = builtInValues(kFamilies);
  table->densities = builtInValues(kDensities);
  table->system.clear();
  table->user.clear();

  const std::optional<std::string> userPath = userClassdefPath();
  table->user = readPersonalSet(userPath, &table->userUnread);
  fillClassDefaults(&table->user);
  collectAllValues(table, table->user);

  // The reference classes get no defaults and offer no values of their own.
  table->reference = readClassSet(DbPaths::get().refClassDef, 0);

  const std::optional<std::string> systemPath = sysClassdefPath();
  table->system = readPersonalSet(systemPath, &table->systemUnread);
  // Needs the reference set loaded above. It runs before the defaults and the collecting so that
  // classes copied from the reference set get both; this is how reference values still reach the
  // lists.
  reconcileSystemClasses(&table->system, table->reference);
  fillClassDefaults(&table->system);
  collectAllValues(table, table->system);
}

DisplayClassTable* displayClassSets() { return tableInUse; }

// Only switches the pointer: the new table is not loaded and the old one is not emptied.
void setDisplayClassSets(DisplayClassTable* table) { tableInUse = table; }

const DisplayClass* findDisplayClass(const DisplayClassTable* table, const char* name) {
  if (table == nullptr || name == nullptr) return nullptr;
  // The order decides between equal names: a user class hides a system or reference class of the
  // same name. The result points into the set and is lost when that set changes or is loaded
  // again.
  for (const DisplayClassList* set : {&table->user, &table->system, &table->reference}) {
    if (const DisplayClass* found = findClassByName(*set, name)) return found;
  }
  return nullptr;
}

int isReferenceClass(const char* name) {
  if (tableInUse == nullptr) return 0;
  return findClassByName(tableInUse->reference, name) != nullptr ? 1 : 0;
}

void freeDisplayClasses() {
  if (tableInUse == nullptr) return;
  DisplayClassTable* table = tableInUse;
  // Swapping with a temporary releases the storage, which clear() need not do. The table itself
  // stays in use with its unread flags, so loadDisplayClasses, not initDisplayClasses, fills it
  // again.
  for (DisplayClassList* set : {&table->reference, &table->system, &table->user})
    DisplayClassList().swap(*set);
  for (ClassValueList* values :
       {&table->colors, &table->families, &table->pointSizes, &table->densities})
    ClassValueList().swap(*values);
}

std::optional<std::string> userClassdefPath() {
  std::optional<std::string> dir = homedbdir();
  if (!dir) return std::nullopt;
  // Joined without a separator, so the directory text has to end with one.
  return *dir + "classdef";
}

std::optional<std::string> sysClassdefPath() {
  std::optional<std::string> dir = homedbdir();
  if (!dir) return std::nullopt;
  return *dir + "sysclassdef";
}

std::optional<std::string> readClassdefFile(const std::string& path, int local) {
  // A personal file is read at its own path: its separators are not a database's.
  if (local) return readFileText(path);
  return getDbFileText(path, 0);
}

int writeClassdefFile(const std::string& path, const DisplayClassList& classes, int local) {
  const std::string text = formatDisplayClasses(classes);
  // Classes without any text mean that no name was writable; going on would replace the file by an
  // empty one. When only some names are unwritable, the rest is written without them.
  if (!classes.empty() && text.empty()) return -1;
  // The set in memory lacks the classes of a file that could not be read, so writing it would lose
  // them.
  if (local && unreadPersonalFile(path)) {
    logmsg("%s was not read: not written", path.c_str());
    return -1;
  }
  if (local) return replaceFileText(path, text);
  return putDbFileText(path, text, 0);
}

DisplayClassList parseClassdefs(std::string_view text) {
  DisplayClassList classes;
  while (true) {
    // Skips blank lines and leading blanks in one step, including the empty line the writer puts
    // before each class.
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The line is taken off the text before it is examined, so each round moves forward and the
    // loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const size_t nameStart = line.find_first_not_of('*');
    const size_t star = nameStart == std::string_view::npos ? nameStart : line.find('*', nameStart);
    // A malformed line ends the whole parse, not just this line; the classes read so far are
    // returned.
    if (star == std::string_view::npos) break;
    const size_t attributeStart = line.find_first_not_of(':', star + 1);
    const size_t colon =
        attributeStart == std::string_view::npos ? attributeStart : line.find(':', attributeStart);
    if (colon == std::string_view::npos) break;
    // In "Work*color:\tRed" the star is at 4, the colon at 10 and the value starts at 12. With
    // nothing after the colon the value becomes an empty string, which counts as present, so
    // fillClassDefaults leaves it alone.
    const size_t valueStart = line.find_first_not_of(" \t", colon + 1);
    const std::string_view value =
        valueStart == std::string_view::npos ? std::string_view() : line.substr(valueStart);
    setClassAttribute(&classes, line.substr(nameStart, star - nameStart),
                      line.substr(attributeStart, colon - attributeStart), value);
  }
  return classes;
}

DisplayClass* setClassAttribute(DisplayClassList* classes, std::string_view name,
                                std::string_view attribute, std::string_view value) {
  std::optional<std::string> DisplayClass::*field = attributeField(attribute);
  // Checked before the search, so an unknown attribute cannot add a class that has only a name.
  if (field == nullptr) return nullptr;
  for (DisplayClass& existing : *classes) {
    if (existing.name && *existing.name == name) {
      // A repeated attribute overwrites the earlier one: the last line in the file wins, while the
      // class keeps its first position.
      existing.*field = std::string(value);
      return &existing;
    }
  }
  DisplayClass made = newDisplayClass();
  made.name = std::string(name);
  made.*field = std::string(value);
  return &appendDisplayClass(classes, made);
}

DisplayClass newDisplayClass() { return DisplayClass{}; }

const DisplayClass* findClassByName(const DisplayClassList& classes, const char* name) {
  const int at = indexOfDisplayClass(classes, name);
  return at < 0 ? nullptr : &classes[static_cast<size_t>(at)];
}

int indexOfDisplayClass(const DisplayClassList& classes, const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < classes.size(); ++i)
    if (classes[i].name && *classes[i].name == name) return static_cast<int>(i);
  return -1;
}

int hasDisplayClassNamed(const DisplayClassList& classes, const DisplayClass& wanted) {
  // A class without a name is never found, so reconcileSystemClasses drops unnamed system classes.
  if (!wanted.name) return 0;
  return indexOfDisplayClass(classes, wanted.name->c_str()) >= 0 ? 1 : 0;
}

// Every field owns its text, so the copy shares nothing with the original.
DisplayClass dupDisplayClass(const DisplayClass& displayClass) { return displayClass; }

DisplayClassList dupDisplayClassList(const DisplayClassList& classes) { return classes; }

DisplayClass& appendDisplayClass(DisplayClassList* classes, const DisplayClass& displayClass) {
  try {
    classes->push_back(displayClass);
  } catch (const std::bad_alloc&) {
    OutOfMem("appendDisplayClass");
  }
  return classes->back();
}

int removeDisplayClass(DisplayClassList* classes, int index) {
  if (index < 0 || static_cast<size_t>(index) >= classes->size()) return -1;
  classes->erase(classes->begin() + index);
  return 0;
}

int compareDisplayClass(const DisplayClass& a, const DisplayClass& b) {
  // An absent field differs from an empty one: a class without a purpose no longer equals itself
  // once fillClassDefaults has set the purpose to "".
  const bool equal = a.name == b.name && a.color == b.color && a.family == b.family &&
                     a.pointSize == b.pointSize && a.density == b.density && a.purpose == b.purpose;
  return equal ? 0 : -1;
}

int compareDisplayClassLists(const DisplayClassList& a, const DisplayClassList& b) {
  if (a.size() != b.size()) return -1;
  for (size_t i = 0; i < a.size(); ++i)
    if (compareDisplayClass(a[i], b[i]) != 0) return -1;
  return 0;
}

void fillClassDefaults(DisplayClassList* classes) {
  for (DisplayClass& c : *classes) {
    // Only absent fields are filled. Afterwards all five attributes are present, so the writer
    // puts out a line for each.
    if (!c.color) c.color = "Black";
    if (!c.family) c.family = "helvetica";
    if (!c.pointSize) c.pointSize = "12";
    if (!c.density) c.density = "75";
    if (!c.purpose) c.purpose = "";
  }
}

void reconcileSystemClasses(DisplayClassList* system, const DisplayClassList& reference) {
  // An unreadable reference file also gives an empty set; without this return the erase below
  // would then drop every system class.
  if (reference.empty()) return;
  for (const DisplayClass& c : reference)
    if (!hasDisplayClassNamed(*system, c)) appendDisplayClass(system, c);
  // With reference A, B and system B, C the append gives B, C, A and this leaves B, A. A class
  // already in the system set keeps its own attributes; they are not refreshed from the reference.
  std::erase_if(
      *system, [&reference](const DisplayClass& c) { return !hasDisplayClassNamed(reference, c); });
}

void collectClassValues(const DisplayClassList& classes, ClassValueList* values, int selector) {
  std::optional<std::string> DisplayClass::*field = selectedField(selector);
  if (field == nullptr) return;
  for (const DisplayClass& c : classes)
    if (c.*field) addClassValue(values, *(c.*field));
}

int indexOfClassValue(const ClassValueList& values, std::string_view text) {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == text) return static_cast<int>(i);
  return -1;
}

int addClassValue(ClassValueList* values, std::string_view text) {
  // The comparison is exact, so values that differ only in case or blanks become separate entries.
  const int at = indexOfClassValue(*values, text);
  if (at >= 0) return at;
  try {
    values->emplace_back(text);
  } catch (const std::bad_alloc&) {
    OutOfMem("addClassValue");
  }
  return static_cast<int>(values->size()) - 1;
}

void formatDisplayClass(std::string* out, const DisplayClass& displayClass) {
  if (!writableName(displayClass.name)) return;
  const std::string& name = *displayClass.name;
  out->push_back('\n');
  const std::pair<const char*, const std::optional<std::string>*> lines[] = {
      {"color", &displayClass.color},     {"family", &displayClass.family},
      {"density", &displayClass.density}, {"pointSize", &displayClass.pointSize},
      {"purpose", &displayClass.purpose},
  };
  for (const auto& [attribute, value] : lines) {
    // Only an absent value is left out; an empty one still gets its line and is read back as
    // empty.
    if (!*value) continue;
    // The text is a view that may stop before the end of the string, so it is printed with an
    // explicit length.
    const std::string_view text = lineValue(**value);
    *out += formatText("%s*%s:\t%.*s\n", name.c_str(), attribute, static_cast<int>(text.size()),
                       text.data());
  }
}

// The result is empty both for an empty set and for one without a writable name; writeClassdefFile
// tells the two apart by looking at the set.
std::string formatDisplayClasses(const DisplayClassList& classes) {
  std::string text;
  for (const DisplayClass& c : classes) formatDisplayClass(&text, c);
  return text;
}

}  // namespace tallro
