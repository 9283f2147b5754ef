// Builders of item records and user sets for the item tests, and what the
// tests compare them by.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro::testing {

inline UserSet setOf(std::initializer_list<int> members) {
  UserSet s;
  for (int m : members) setbit(&s, m);
  return s;
}
inline UserSet setOf(const std::vector<int>& members) {
  UserSet s;
  for (int m : members) setbit(&s, m);
  return s;
}

// The members of a set in increasing order (none for null).
inline std::vector<int> membersOf(const UserSet* set) {
  std::vector<int> out;
  for (int i = 0; set != nullptr && i < nbits(set); ++i)
    if (testbit(set, i)) out.push_back(i);
  return out;
}
inline std::vector<int> membersOf(const UserSet& set) { return membersOf(&set); }

// The titles of a list's items in list order (none for null).
inline std::vector<std::string> titlesOf(const ItemList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const Event* e = list->first(); e != nullptr; e = list->next(e)) out.push_back(e->title);
  return out;
}
inline std::vector<std::string> titlesOf(const ItemList& list) { return titlesOf(&list); }

// A record with every copied field set to a value derived from `seed`.
inline std::unique_ptr<Event> filledRecord(int seed) {
  std::unique_ptr<Event> e = evnew();
  e->type = ITEM_TODO;
  e->priority = static_cast<std::int16_t>(-1);
  e->title = "title " + std::to_string(seed);
  e->owner = seed;
  e->id = 1000 + seed;
  e->invitees = setOf({seed, seed + 20});
  e->start = {1700000000 + seed, 480, -60};
  e->end = {1700003600 + seed, 480, -60};
  e->accepted = setOf({seed + 1});
  e->declined = setOf({seed + 2});
  e->seen = setOf({seed + 3});
  e->readers = setOf({seed + 4});
  e->changers = setOf({seed + 5});
  e->uninterested = setOf({seed + 6});
  e->extraSet = setOf({seed + 7});
  e->popups.push_back({"popupnotes/1/2.a0000" + std::to_string(seed), 1, 1700000100 + seed,
                       setOf({seed}), setOf({seed + 1})});
  e->alarms.push_back({seed, 15, 5, "wake " + std::to_string(seed)});
  e->repeat = {3, 1, 2, 10};
  e->completions.push_back({static_cast<std::int16_t>(seed), {1700000200 + seed, 480, 0}});
  e->classes.push_back({"class " + std::to_string(seed), setOf({seed})});
  e->database = "db" + std::to_string(seed);
  e->modified = 1700000300 + seed;
  e->deadline = 1700000400 + seed;
  e->seriesStart = 1699920000;
  e->seriesEnd = 1700179199;
  e->created = 1690000000 + seed;
  e->changedElsewhere = 1;
  e->workMark = 2;
  e->xdbState = XDB_FORWARDED;
  e->noteReadable = 1;
  e->noteUnseen = 0;
  return e;
}

// Appends `copy` after the last record of `chain` and returns it.
inline Event* appendCopy(Event* chain, std::unique_ptr<Event> copy) {
  Event* last = chain;
  while (last->nextCopy) last = last->nextCopy.get();
  copy->head = chain;
  last->nextCopy = std::move(copy);
  return last->nextCopy.get();
}

inline int chainLength(const Event* chain) {
  int n = 0;
  for (; chain != nullptr; chain = chain->nextCopy.get()) ++n;
  return n;
}

}  // namespace tallro::testing
