/*
 * Builds, copies, searches and compares the popup entries that an item holds in its list. Entries
 * join the list through popupadd or popupappend and are then reached by name with popupfind or by
 * position. The plain position accessors index directly and rely on the caller for a valid index,
 * while the two functions that add a user by name check it first. No note file is opened or
 * changed here.
 */
#include "store/popup_entries.h"

#include <algorithm>
#include <cstring>

#include "store/name_tables.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

// The sign test comes before the cast, since a negative int would become a huge size_t.
bool validIndex(const PopupList* entries, int i) {
  return entries != nullptr && i >= 0 && static_cast<std::size_t>(i) < entries->size();
}

}  // namespace

std::unique_ptr<PopupEntry> newpopup() { return std::make_unique<PopupEntry>(); }

void clearpopup(PopupEntry* entry) { *entry = PopupEntry(); }

void freepopupfields(PopupEntry* entry) {
  if (entry != nullptr) clearpopup(entry);
}

void copypopup(PopupEntry* target, const PopupEntry& source) { *target = source; }

std::unique_ptr<PopupEntry> popupdup(const PopupEntry* entry) {
  if (entry == nullptr) return nullptr;
  return std::make_unique<PopupEntry>(*entry);
}

void popupadd(Event* item, const std::string& name, std::int32_t user) {
  PopupEntry entry;
  entry.name = name;
  // A negative user leaves both sets empty, so the entry starts with no one in them.
  if (user >= 0) {
    setbit(&entry.seen, user);
    setbit(&entry.recipients, user);
  }
  item->popups.push_back(std::move(entry));
}

void popupappend(Event* item, const PopupEntry& entry) { item->popups.push_back(entry); }

PopupList popuplistdup(const PopupList& entries, int n) {
  // Must precede the cast below: -1 would turn into a huge count and copy the whole list.
  if (n < 1) return {};
  std::size_t count = std::min(entries.size(), static_cast<std::size_t>(n));
  return PopupList(entries.begin(), entries.begin() + count);
}

PopupList newpopuplist(int n) {
  return PopupList(n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The result points into the item's own list, so edits through it change the item; with duplicate
// names the first entry wins.
PopupEntry* popupfind(Event* item, const char* name) {
  if (item == nullptr || name == nullptr || *name == '\0') return nullptr;
  for (PopupEntry& entry : item->popups)
    if (entry.name == name) return &entry;
  return nullptr;
}

const char* popupnthshown(const PopupList& entries, int n, int count) {
  int limit = std::min(count, static_cast<int>(entries.size()));
  for (int i = 0; i < limit; ++i) {
    if (!entries[i].shown) continue;
    // Only shown entries use up n: with shown flags 1, 0, 1 and n = 1, the first lowers n to 0 and
    // the third is returned. A negative n never matches.
    if (n-- == 0) return entries[i].name.c_str();
  }
  return nullptr;
}

int popupcountshown(const Event* item) {
  int count = 0;
  for (const PopupEntry& entry : item->popups)
    if (entry.shown == 1) ++count;
  return count;
}

const std::string& popupname(const PopupList& entries, int i) {
  return entries[i].name;
}

std::int32_t popupstamp(const PopupList& entries, int i) { return entries[i].stamp; }

void setpopupstamp(PopupList* entries, int i, std::int32_t stamp) {
  (*entries)[i].stamp = stamp;
}

void setpopupname(PopupEntry* entry, std::string name) { entry->name = std::move(name); }

UserSet* popupseenset(PopupList* entries, int i) { return &(*entries)[i].seen; }

UserSet* popuprecipientset(PopupList* entries, int i) {
  return &(*entries)[i].recipients;
}

void addpopupseen(PopupList* entries, int i, const char* name) {
  if (!validIndex(entries, i) || name == nullptr) return;
  addnametoset(&(*entries)[i].seen, name);
}

void addpopuprecipient(PopupList* entries, int i, const char* name) {
  if (!validIndex(entries, i) || name == nullptr) return;
  addnametoset(&(*entries)[i].recipients, name);
}

// Nonzero means different, not an order: differing recipients give 1 whichever way round the
// arguments are. The seen set, shown flag and stamp play no part.
int popupentrycmp(const PopupEntry& a, const PopupEntry& b) {
  if (diffbits(&a.recipients, &b.recipients)) return 1;
  bool hasA = !a.name.empty();
  bool hasB = !b.name.empty();
  if (hasA && hasB) return std::strcmp(a.name.c_str(), b.name.c_str());
  return hasA != hasB ? 1 : 0;
}

// Compares by position, so the same two differing entries in swapped order count as a difference.
int popuplistcmp(const Event* a, const Event* b) {
  if (a->popups.size() != b->popups.size()) return -1;
  for (std::size_t i = 0; i < a->popups.size(); ++i)
    if (popupentrycmp(a->popups[i], b->popups[i]) != 0) return -1;
  return 0;
}

}  // namespace tallro
