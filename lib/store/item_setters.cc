/*
 * Fills single fields of an item record from text values. Numeric fields all go through one
 * checked decimal reader, user names go through the current domain's name table, and times are
 * copied from values already parsed. Because names resolve against the current domain, the caller
 * has to select the item's database before setting its users or owner.
 */
#include "store/item_setters.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "store/name_tables.h"

namespace tallro {
namespace {

// Reads a decimal number that fits T into *out; -1 leaves *out alone.
template <typename T>
int scanNumber(const char* text, T* out) {
  if (text == nullptr) return -1;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number.
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  // Only a missing number fails here; text after the digits is ignored, so "12abc" gives 12.
  if (end == text || errno == ERANGE) return -1;
  // Checked before the cast, which would otherwise change the value: 3000000000 fits long long but
  // is refused for a 32-bit field.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return -1;
  *out = static_cast<T>(value);
  return 0;
}

}  // namespace

void evsettitle(Event* chain, const char* text) {
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    copy->title = text == nullptr ? "" : text;
  }
}

void evsetdbname(Event* item, const char* text) { item->database = text == nullptr ? "" : text; }

void evsetstart(Event* item, const TimeValue* value) { CopyTimeValue(&item->start, value); }

void evsetend(Event* item, const TimeValue* value) { CopyTimeValue(&item->end, value); }

// Changes the type alone, so the record reader can call it even when the title is empty.
void evsetreminder(Event* item, const char*) { item->type = ITEM_REMINDER; }

void evsettodo(Event* item, const char*) { item->type = ITEM_TODO; }

int evsetpriority(Event* item, const char* text) { return scanNumber(text, &item->priority); }

int evsetstate(Event* item, const char* text) { return scanNumber(text, &item->xdbState); }

int evsetid(Event* item, const char* text) { return scanNumber(text, &item->id); }

int evsetmodified(Event* item, const char* text) { return scanNumber(text, &item->modified); }

int evsetdeadline(Event* item, const char* text) { return scanNumber(text, &item->deadline); }

int evsetcreated(Event* item, const char* text) { return scanNumber(text, &item->created); }

int evsetseriesstart(Event* item, const char* text) { return scanNumber(text, &item->seriesStart); }

int evsetseriesend(Event* item, const char* text) { return scanNumber(text, &item->seriesEnd); }

int scanint(const char* text, int* out) { return scanNumber(text, out); }

void evaddinvitee(Event* item, const char* name) { addnametoset(&item->invitees, name); }

void evaddaccepted(Event* item, const char* name) { addnametoset(&item->accepted, name); }

void evadddeclined(Event* item, const char* name) { addnametoset(&item->declined, name); }

void evadduninterested(Event* item, const char* name) { addnametoset(&item->uninterested, name); }

void evaddreader(Event* item, const char* name) { addnametoset(&item->readers, name); }

void evaddchanger(Event* item, const char* name) { addnametoset(&item->changers, name); }

void evsetownername(Event* item, const char* name) {
  item->owner = useridbyname(name);
  // The lookup comes first, so the all-users word counts only when no row matches it.
  if (item->owner < 0 && name != nullptr && std::strcmp(name, ALL_USERS_NAME) == 0) {
    item->owner = OWNER_ALL;
  }
}

int useridinto(const char* name, int* out) {
  *out = useridbyname(name);
  // Unlike scanint, a failed lookup still overwrites *out.
  return *out;
}

}  // namespace tallro
