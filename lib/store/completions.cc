/*
 * Edits the completion and class arrays held by an Event, finding entries by linear scan. A
 * completion belongs to one user, while a class entry holds a bit set of users, so moving a user
 * between classes flips bits and taking back a completion erases an entry. The two carry functions
 * build on the smaller helpers: they first change the stored item, then copy its array back over
 * the new version. That order matters, because the new version is the source of the user's choice
 * until the copy replaces it.
 */
#include "store/completions.h"

#include <algorithm>
#include <new>
#include <utility>

#include "directory/display_classes.h"
#include "runtime/logging.h"
#include "store/item_record.h"
#include "store/name_tables.h"

namespace tallro {
namespace {

constexpr std::int32_t kHalfDay = 43200;

template <class T>
void release(CompactVector<T>* entries) {
  entries->clear();
}

// The range is read without a length check, so n must not exceed the entries behind the pointer; a
// negative n is turned away before it reaches the pointer arithmetic.
template <class T>
CompactVector<T> copyOf(const T* entries, int n, const char* caller) {
  CompactVector<T> copy;
  if (entries == nullptr || n < 1) return copy;
  try {
    copy.assign(entries, entries + n);
  } catch (const std::bad_alloc&) {
    OutOfMem(caller);
  }
  return copy;
}

bool isDisplayClass(const std::string& name) {
  return findDisplayClass(displayClassSets(), name.c_str()) != nullptr;
}

}  // namespace

void AddTodoCompletion(Event* item, const TimeValue& time, int user) {
  setbit(&item->accepted, user);
  const auto who = static_cast<std::int16_t>(user);
  for (TodoCompletion& entry : item->completions) {
    // A negative user marks a free slot. With entries for users 5 and -1, user 7 passes over the
    // first and overwrites the second.
    if (entry.user != who && entry.user >= 0) continue;
    entry.time = time;
    if (item->start.seconds > time.seconds) entry.time.seconds = item->end.seconds;
    entry.user = who;
    return;
  }
  TodoCompletion entry{who, time};
  // Only the seconds are replaced. With a start of 1000, a time of 900 is stored as 1000, while
  // 1000 or later is kept.
  if (item->start.seconds > time.seconds) entry.time.seconds = item->start.seconds;
  try {
    item->completions.push_back(entry);
  } catch (const std::bad_alloc&) {
    OutOfMem("AddTodoCompletion");
  }
}

// Only the array entry goes; the user's accepted bit stays as it was.
void removeTodoCompletion(Event* item, int user) {
  int at = findCompletion(item, user);
  if (at < 0) return;
  item->completions.erase(item->completions.begin() + at);
  if (item->completions.empty()) release(&item->completions);
}

// Compares the raw value, so asking for -1 finds the first free slot.
int findCompletion(const Event* item, int user) {
  for (std::size_t i = 0; i < item->completions.size(); ++i) {
    if (item->completions[i].user == user) return static_cast<int>(i);
  }
  return -1;
}

int countCompletions(const Event* item) {
  return static_cast<int>(
      std::count_if(item->completions.begin(), item->completions.end(),
                    [](const TodoCompletion& entry) { return entry.user >= 0; }));
}

int countChainCompletions(const Event* chain) {
  int n = 0;
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    n += countCompletions(copy);
  }
  return n;
}

void copyCompletion(TodoCompletion* target, const TodoCompletion* source) {
  target->user = source->user;
  target->time = source->time;
}

CompletionList dupCompletionlist(const TodoCompletion* entries, int n) {
  return copyOf(entries, n, "dupCompletionlist");
}

CompletionList newpCompletionlist(int n) {
  CompletionList entries;
  try {
    // Without the clamp, a negative n would become a huge size in the unsigned cast.
    entries.resize(static_cast<std::size_t>(std::max(n, 0)));
  } catch (const std::bad_alloc&) {
    OutOfMem("newpCompletionlist");
  }
  return entries;
}

void freeCompletionlist(CompletionList* entries) {
  if (entries != nullptr) release(entries);
}

void pruneCompletions(Event* chain) {
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    erase_if(copy->completions, [copy](const TodoCompletion& entry) {
      return !testbit(&copy->invitees, entry.user);
    });
    if (copy->completions.empty()) release(&copy->completions);
  }
}

void carryCompletion(int user, Event* newVersion, Event* stored) {
  if (stored->type == ITEM_TODO && !testbit(&stored->accepted, user)) {
    setbit(&stored->accepted, user);
  }
  // Sums bits per record, not distinct users: two records that invite the same single user give 2,
  // which passes the test below.
  int invitees = 0;
  for (const Event* copy = newVersion; copy != nullptr; copy = copy->nextCopy.get()) {
    invitees += countbits(&copy->invitees);
  }
  if (invitees <= 1 || newVersion->type != ITEM_TODO) return;
  if (findCompletion(newVersion, user) >= 0) {
    // The new version's own completion time is not used. A stored start of 1000 gives 44200, which
    // is past the start, so AddTodoCompletion keeps it unadjusted.
    TimeValue when = stored->start;
    when.seconds += kHalfDay;
    AddTodoCompletion(stored, when, user);
  } else {
    removeTodoCompletion(stored, user);
  }
  newVersion->completions =
      dupCompletionlist(stored->completions.data(), stored->completionCount());
}

// Does not look for an existing entry of that name; a caller that wants one entry per name
// searches first, as carryClass does.
ClassEntry* AddEventClass(Event* item, std::string_view name) {
  try {
    item->classes.push_back(ClassEntry{std::string(name), UserSet{}});
  } catch (const std::bad_alloc&) {
    OutOfMem("AddEventClass");
  }
  return &item->classes.back();
}

void addClassUserByName(ClassEntry* entry, const char* name) {
  std::int32_t user = useridbyname(name);
  if (user >= 0) setbit(&entry->users, user);
}

void freeClasslist(ClassList* entries) {
  if (entries != nullptr) release(entries);
}

ClassList dupClasslist(const ClassEntry* entries, int n) {
  return copyOf(entries, n, "dupClasslist");
}

ClassEntry* findClassByName(Event* item, const char* name) {
  if (name == nullptr) return nullptr;
  for (ClassEntry& entry : item->classes)
    if (entry.name == name && isDisplayClass(entry.name)) return &entry;
  return nullptr;
}

ClassEntry* findClassOfUser(Event* item, int user) {
  if (user < 0) return nullptr;
  for (ClassEntry& entry : item->classes)
    if (testbit(&entry.users, user) && isDisplayClass(entry.name)) return &entry;
  return nullptr;
}

std::optional<ClassEntry> singleClassFor(int user, const std::string& name) {
  if (name.empty() || !isDisplayClass(name)) return std::nullopt;
  ClassEntry entry{name, UserSet{}};
  setbit(&entry.users, user);
  return entry;
}

// Returns a copy, so the result outlives changes to the item's classes. When the owner's entry is
// chosen it comes with its whole user set, not narrowed to the asking user.
std::optional<ClassEntry> classOfUser(Event* item, int user, int useOwner,
                                      const std::string& defaultName) {
  if (const ClassEntry* own = findClassOfUser(item, user)) return *own;
  if (useOwner && item->owner >= 0) {
    const ClassEntry* owners = findClassOfUser(item, item->owner);
    if (owners != nullptr && isReferenceClass(owners->name.c_str())) return *owners;
  }
  if (!defaultName.empty()) return singleClassFor(user, defaultName);
  return std::nullopt;
}

// For example, stored Work holds users 3 and 4 and the new version files 3 under Home: both end
// with Work holding 4 and Home holding 3. A class left without users keeps its entry.
void carryClass(int user, Event* newVersion, Event* stored) {
  ClassEntry* storedEntry = findClassOfUser(stored, user);
  const ClassEntry* newEntry = findClassOfUser(newVersion, user);
  if (storedEntry == nullptr && newEntry == nullptr) return;
  // Must come before AddEventClass, whose append may move the array and leave storedEntry
  // dangling. If the class is unchanged, the bit is simply set again below.
  if (storedEntry != nullptr) clearbit(&storedEntry->users, user);
  if (newEntry != nullptr) {
    ClassEntry* target = findClassByName(stored, newEntry->name.c_str());
    if (target == nullptr) target = AddEventClass(stored, newEntry->name);
    setbit(&target->users, user);
  }
  newVersion->classes = dupClasslist(stored->classes.data(), stored->classCount());
}

// The result tells equal from different only; it gives no order to sort by.
int cmpClassEntry(const ClassEntry* a, const ClassEntry* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : -1;
  // An entry without a name matches any other nameless entry, whatever its users.
  if (a->name.empty() || b->name.empty()) return a->name.empty() && b->name.empty() ? 0 : -1;
  if (a->name != b->name || diffbits(&a->users, &b->users)) return -1;
  return 0;
}

int cmpClasslist(const Event* a, const Event* b) {
  if (a->classes.size() != b->classes.size()) return -1;
  for (std::size_t i = 0; i < a->classes.size(); ++i) {
    if (cmpClassEntry(&a->classes[i], &b->classes[i]) != 0) return -1;
  }
  return 0;
}

}  // namespace tallro
