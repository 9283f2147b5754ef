// Per-user completions of a to-do and the display classes users file an item under.
//
// A to-do shared by several invitees keeps one completion per invitee, and
// every user files the item under his own class; when a changed version of an
// item replaces the stored one, only the acting user's completion and class
// are carried over, so that one user's edit keeps what the others recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compact_vector.h"
#include "runtime/time_value.h"
#include "store/user_sets.h"

namespace tallro {

struct Event;

struct TodoCompletion {
  std::int16_t user = -1;  // user index of the invitee who completed it; -1 = a free slot
  TimeValue time;          // when he completed it
};

struct ClassEntry {
  std::string name;  // class name
  UserSet users;     // users who file the item under this class
};

using CompletionList = CompactVector<TodoCompletion>;
using ClassList = CompactVector<ClassEntry>;

// Completions.

// Records the user's completion at `time` and adds him to the item's Y. The
// first entry of the user or free slot is reused, else an entry is appended.
// A time before the item's start becomes the item's end in a reused entry and
// the item's start in an appended one.
void AddTodoCompletion(Event* item, const TimeValue& time, int user);
// Removes the user's entry; the array is released when none is left. A user
// without an entry changes nothing.
void removeTodoCompletion(Event* item, int user);
// Index of the user's entry, -1 when none.
int findCompletion(const Event* item, int user);
// Entries with a user >= 0, on the item / over every record of the chain.
int countCompletions(const Event* item);
int countChainCompletions(const Event* chain);
void copyCompletion(TodoCompletion* target, const TodoCompletion* source);
// Copies of the first n entries; empty for null entries or n < 1.
CompletionList dupCompletionlist(const TodoCompletion* entries, int n);
// n free slots.
CompletionList newpCompletionlist(int n);
// Empties the array and releases its storage; null is ignored.
void freeCompletionlist(CompletionList* entries);
// On every record of the chain, removes the entries whose user is not one of
// that record's invitees (W).
void pruneCompletions(Event* chain);
// Carries the user's completion from a new version of an item into the stored
// one: the user joins a stored to-do's Y; when the new version is a to-do with
// more than one invitee over its chain, the stored version takes the user's
// completion (stamped 12 hours after the stored start) or loses it, as the new
// version has it or not, and the new version takes a copy of the stored
// version's completions.
void carryCompletion(int user, Event* newVersion, Event* stored);

// Classes.

// Appends an entry with the name and no users. The pointer is valid until the
// item's classes change.
ClassEntry* AddEventClass(Event* item, std::string_view name);
// Adds the user of that name in the current domain to the entry; a name
// unknown there is ignored.
void addClassUserByName(ClassEntry* entry, const char* name);
// Empties the array and releases its storage; null is ignored.
void freeClasslist(ClassList* entries);
// Copies of the first n entries; empty for null entries or n < 1.
ClassList dupClasslist(const ClassEntry* entries, int n);
// The lookups below count an entry only when a display class of its name is
// loaded (findDisplayClass over displayClassSets); without loaded classes
// they find nothing. Pointers are valid until the item's classes change.

// The entry of that name; null for a null name or none.
ClassEntry* findClassByName(Event* item, const char* name);
// The first entry that holds the user; null for a user below 0 or none.
ClassEntry* findClassOfUser(Event* item, int user);
// An entry filing only the user under the named class; none for an empty name
// or one that is no display class.
std::optional<ClassEntry> singleClassFor(int user, const std::string& name);
// The class the user sees the item under: his own entry; else, with
// `useOwner` set, the owner's entry when that class is a reference class;
// else the default class for him alone (singleClassFor); else none.
std::optional<ClassEntry> classOfUser(Event* item, int user, int useOwner,
                                      const std::string& defaultName);
// Carries the user's class from a new version of an item into the stored one:
// the stored version files him under the class the new version does (or none),
// and the new version takes a copy of the stored version's classes, so that
// the other users' classes come from the stored version. Nothing happens when
// neither version files him under a class.
void carryClass(int user, Event* newVersion, Event* stored);

// 0 when both are null, or when names and user sets are equal; else -1.
int cmpClassEntry(const ClassEntry* a, const ClassEntry* b);
// 0 when both items have the same entries in the same order; else -1.
int cmpClasslist(const Event* a, const Event* b);

}  // namespace tallro
