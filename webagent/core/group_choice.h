// The group a group list sends back. The list shows a nested group behind its
// nesting marks ("-->", "---->", ...) but gives each option the group's own
// name as its value; a label with the marks (a page of an older agent, a
// link made by hand) still names the group after them.
#pragma once

#include <string>
#include <string_view>

namespace tallro {
struct GroupTable;
}

namespace tallro::webagent {

// The name of the group `sent` chooses in the table: `sent` itself when a
// group has that exact name, else, when it starts with nesting marks (one or
// more "-" and one ">"), what follows them; otherwise `sent`.
std::string chosenGroupName(const GroupTable* table, std::string_view sent);

}  // namespace tallro::webagent
