// Test helpers: a domain user set made from user numbers, and its members as
// text ("4 5 ") to compare.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "directory/domain_user_sets.h"

namespace tallro::testing {

inline std::unique_ptr<DomainUserSet> usersOf(std::initializer_list<int> users) {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  for (const int u : users) setbit(&list->set, u);
  return list;
}

inline std::string members(const DomainUserSet* list) {
  std::string text;
  for (int u = 0; u < nbits(&list->set); ++u) {
    if (testbit(&list->set, u)) text += std::to_string(u) + " ";
  }
  return text;
}

}  // namespace tallro::testing
