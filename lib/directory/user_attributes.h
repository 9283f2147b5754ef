// User attributes: the names a site may give its users (the first line of
// "db/database/attributes", separated by ','), each user's own list in the
// userinfo file (user_info.h), and the users that hold a set of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallro {

struct DomainUserSet;

// The path-table entry of the attributes file.
std::string AttributesFilePath();
// The first line of the attributes file, after loading the home domain's
// userinfo records; read here unless the home domain is remote, else from its
// server. "" when the file is missing; none when it could not be read.
std::optional<std::string> ReadAttributeNames();
// The attribute names (SplitTokens at ','); empty without a file, none when
// it could not be read.
std::optional<std::vector<std::string>> AttributeNameList();

// The user's attributes in the main domain as a list; empty when there are
// none, none when the records could not be read.
std::optional<std::vector<std::string>> UserAttributeList(std::int32_t user);
// The texts joined with ','; a null entry adds nothing but its separator.
std::string JoinAttributes(std::span<const char* const> names);

// A new set of the users of `users`, domain by domain, who hold every attribute
// of the ','-separated request (in the node's domain, the main one for a
// nameless node; nodes of domains not known here are passed over). nullptr
// when some domain's records could not be read.
std::unique_ptr<DomainUserSet> FindUsersWithAttributes(std::string_view request,
                                                       const DomainUserSet* users);
// 1 when every wanted name is among the held ones (also when none is wanted).
int HasAllAttributes(std::span<const std::string> held, std::span<const std::string> wanted);
// 1 when the text holds no ','.
int IsSingleAttribute(std::string_view text);

}  // namespace tallro
