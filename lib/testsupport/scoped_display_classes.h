// Test helper: a display-class table of the test's own in use for the life of
// a scope; the table that was in use comes back afterwards.
#pragma once

#include <initializer_list>
#include <string>

#include "directory/display_classes.h"

namespace tallro::testing {

class ScopedDisplayClasses {
 public:
  // User, system and reference classes of the given names (no attributes).
  ScopedDisplayClasses(std::initializer_list<const char*> user,
                       std::initializer_list<const char*> system = {},
                       std::initializer_list<const char*> reference = {})
      : previous_(displayClassSets()) {
    add(&table_.user, user);
    add(&table_.system, system);
    add(&table_.reference, reference);
    setDisplayClassSets(&table_);
  }
  ~ScopedDisplayClasses() { setDisplayClassSets(previous_); }
  ScopedDisplayClasses(const ScopedDisplayClasses&) = delete;
  ScopedDisplayClasses& operator=(const ScopedDisplayClasses&) = delete;

  DisplayClassTable& table() { return table_; }

 private:
  static void add(DisplayClassList* set, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      DisplayClass c;
      c.name = name;
      set->push_back(c);
    }
  }

  DisplayClassTable table_;
  DisplayClassTable* previous_;
};

}  // namespace tallro::testing
