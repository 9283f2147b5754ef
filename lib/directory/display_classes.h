// Display classes: named presentation styles (colour, font family, point size,
// screen density, purpose) that users file calendar items under. Three sets
// are kept: the reference classes of the database ("refclassdef"), the user's
// copy of them ("sysclassdef" in the personal directory, reconciled with the
// reference set on load) and the user's own classes ("classdef"), with four
// lists of the values a class may take.
//
// Class file: one attribute per line, "name*attribute:<blanks>value". The
// attributes are color, family, density, pointSize and purpose (exact case).
//
// No program loads the classes yet: until initDisplayClasses runs (or a table
// is set) there is no table, no class is found and no name is a reference class.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallro {

// One class; an absent field is none (the writer leaves its line out).
struct DisplayClass {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> family;
  std::optional<std::string> pointSize;  // decimal text
  std::optional<std::string> density;    // decimal text, screen dots per inch
  std::optional<std::string> purpose;    // free text
};

// A class set in file order; it owns its classes.
using DisplayClassList = std::vector<DisplayClass>;
// The values offered for one attribute.
using ClassValueList = std::vector<std::string>;

struct DisplayClassTable {
  DisplayClassList reference;  // refclassdef of the database
  DisplayClassList system;     // sysclassdef, holding exactly the reference names
  DisplayClassList user;       // classdef
  ClassValueList colors;
  ClassValueList families;
  ClassValueList pointSizes;
  ClassValueList densities;
  // The personal file was there but could not be read: the set lacks its
  // classes, so it is never written over that file.
  bool userUnread = false;
  bool systemUnread = false;
};

// Attribute selectors of collectClassValues.
inline constexpr int CLASS_COLOR = 1;
inline constexpr int CLASS_FAMILY = 3;
inline constexpr int CLASS_POINT_SIZE = 4;
inline constexpr int CLASS_DENSITY = 6;

// Makes the process's own table when there is none, then loads it.
void initDisplayClasses();
// (Re)loads the table in use (nothing without one): built-in value lists, the
// user's classes with their defaults, the reference classes, and the system
// classes reconciled with them and given their defaults. A missing or
// unreadable file gives an empty set.
void loadDisplayClasses();
// The table in use, null while there is none. setDisplayClassSets puts another
// in place (null: none); the caller keeps that table alive while it is in use.
DisplayClassTable* displayClassSets();
void setDisplayClassSets(DisplayClassTable* table);
// The class of that name: user classes first, then system, then reference.
// Null for a null table or name, or when none has the name.
const DisplayClass* findDisplayClass(const DisplayClassTable* table, const char* name);
// 1 when there is a table and its reference classes hold the name, else 0.
int isReferenceClass(const char* name);
// Empties the sets and value lists of the table in use (nothing without one).
void freeDisplayClasses();

// HOME followed by "/.tallyra/classdef" / "/.tallyra/sysclassdef"; none
// without HOME.
std::optional<std::string> userClassdefPath();
std::optional<std::string> sysClassdefPath();

// The whole text of a class file: with `local` set the plain file at `path`,
// else the database file (through the main database's server when it is
// remote). None when it cannot be read.
std::optional<std::string> readClassdefFile(const std::string& path, int local);
// Replaces the file by the text of the set (an empty set: an empty file),
// through a new file renamed over the old one. 0, or -1 with the old file
// whole: also when the set has classes but none of them can be written, or
// when `path` is a personal file the table in use could not read; through a
// server kChangeUnanswered (store/item_changes.h) when it was sent the text
// and never answered. No program calls it.
int writeClassdefFile(const std::string& path, const DisplayClassList& classes, int local);

// The classes of a file's text, in the order their names first appear. A line
// with an unknown attribute is skipped; a line without "*" after the name, ":"
// after the attribute, or a value, ends the parse.
DisplayClassList parseClassdefs(std::string_view text);
// Sets one attribute of the named class, which is appended to the set when it
// is new. The class, valid until the set changes; null for an unknown
// attribute (nothing is added then).
DisplayClass* setClassAttribute(DisplayClassList* classes, std::string_view name,
                                std::string_view attribute, std::string_view value);
DisplayClass newDisplayClass();

// The first class whose name equals `name`; null for a null name or none.
const DisplayClass* findClassByName(const DisplayClassList& classes, const char* name);
// Its index, -1 when absent or for a null name.
int indexOfDisplayClass(const DisplayClassList& classes, const char* name);
// 1 when a class of the same name as `wanted` is in the set, else 0.
int hasDisplayClassNamed(const DisplayClassList& classes, const DisplayClass& wanted);

DisplayClass dupDisplayClass(const DisplayClass& displayClass);
DisplayClassList dupDisplayClassList(const DisplayClassList& classes);
// Appends a copy and returns it (valid until the set changes).
DisplayClass& appendDisplayClass(DisplayClassList* classes, const DisplayClass& displayClass);
// Removes the class at `index`, the others keeping their order; 0, or -1 for
// an index outside the set.
int removeDisplayClass(DisplayClassList* classes, int index);
// 0 when all six fields are equal (two absent fields are equal), else -1.
int compareDisplayClass(const DisplayClass& a, const DisplayClass& b);
// 0 when both sets hold equal classes in the same order, else -1.
int compareDisplayClassLists(const DisplayClassList& a, const DisplayClassList& b);

// Gives every absent attribute its default: Black, helvetica, 12, 75 and an
// empty purpose.
void fillClassDefaults(DisplayClassList* classes);
// With a non-empty reference set: appends a copy of every reference class the
// system set lacks, then drops every system class the reference set lacks.
void reconcileSystemClasses(DisplayClassList* system, const DisplayClassList& reference);
// Appends every value of the selected attribute (CLASS_*) that the list does
// not hold yet, in class order.
void collectClassValues(const DisplayClassList& classes, ClassValueList* values, int selector);
// Index of the text in the list, -1 when absent.
int indexOfClassValue(const ClassValueList& values, std::string_view text);
// Appends the text unless present; returns its index.
int addClassValue(ClassValueList* values, std::string_view text);

// Appends an empty line and the class's set attributes, one line each, in the
// order color, family, density, pointSize, purpose. A class whose name could
// not be read back as itself (empty, or holding "*", a line end or a NUL) is
// not written; a value is cut at its first line end or NUL, so that no value
// can make lines of its own.
void formatDisplayClass(std::string* out, const DisplayClass& displayClass);
std::string formatDisplayClasses(const DisplayClassList& classes);

}  // namespace tallro
