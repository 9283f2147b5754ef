/*
 * Resolves a submitted group name, trying it as sent before cutting off nesting marks.
 */
#include "webagent/core/group_choice.h"

#include "directory/groups.h"

namespace tallro::webagent {

std::string chosenGroupName(const GroupTable* table, std::string_view sent) {
  std::string name(sent);
  if (FindGroupMembers(table, name.c_str()) != nullptr) return name;
  const std::size_t marks = sent.find_first_not_of('-');
  // For "-->Sales", marks is 2 and "Sales" remains.
  if (marks == 0 || marks == std::string_view::npos || sent[marks] != '>') return name;
  return std::string(sent.substr(marks + 1));
}

}  // namespace tallro::webagent
