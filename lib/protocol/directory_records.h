// Directory data on the wire: a database's users (sub-messages 2, 8, 12), its
// linked domains (1) and its group tree (4).
//
// Readers only decode: what they hand back is installed into a domain record
// by whoever handles the message, through the Store / Install functions here,
// so that nothing arriving inside an ordinary request reaches the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/user_lists.h"
#include "protocol/net_buf.h"
#include "store/domains_file.h"

namespace tallro {

struct dbdom;
struct GroupTable;

// The longest text of a user list or domain list, its NUL included.
inline constexpr std::size_t DIRECTORY_TEXT_MAX = 128;
// The longest domain-list payload.
inline constexpr std::int64_t DOMAIN_LIST_MAX = 50000;
// The longest group-tree payload, and the most entries of its top level.
inline constexpr std::int64_t GROUP_TREE_MAX = 500000;
inline constexpr int GROUP_TREE_TOP_MAX = 8192;
// The deepest nesting of group tables taken from a message.
inline constexpr int GROUP_TREE_DEPTH_MAX = 16;

// User lists.
//
// Type 2 or 12, or 8 with the domain name first; per entry the name (with its
// '+' or '-' mark), login, mail address and full name. A null list is the
// header alone.
int PutUserListSub(dbdom* dom, NetBuf* buf, const UserList* list, std::uint16_t type,
                   const char* domainName);
struct ReceivedUserList {
  std::string domain;              // type 8: the domain the list belongs to
  std::unique_ptr<UserList> list;  // null: the payload held no list
};
// Decodes a user list of that payload length (the domain name first when
// hasName): 0, or -1 when a text cannot be read or exceeds its limit.
int ReadUserListSub(NetBuf* buf, std::int64_t payloadLength, int hasName, ReceivedUserList* out);
// Takes a received list as the domain's newly read one (EffectUserChanges
// installs it later) and sets its users-changed flag: the list the domain now
// goes by. No list: the current one. A list below 20% of a non-empty current
// list is refused with a logged warning, the current list staying in force.
const UserList* StoreReceivedUserList(dbdom* d, std::unique_ptr<UserList> list);

// Domain lists: per row name, host and alias.
int PutDomainListSub(dbdom* dom, NetBuf* buf, const DomainTable* table, std::uint16_t type);
// 0 (no table for an empty payload) or -1 for a payload above DOMAIN_LIST_MAX
// or an unreadable text. The caller installs the table (setdomaintab).
int ReadDomainList(NetBuf* buf, std::int64_t payloadLength, std::unique_ptr<DomainTable>* out);

// Group trees.
//
// Per entry in table order: a plain group as its name and its members (for a
// peer below x.3 one set, the first domain's; else the node count and per node
// the domain name and set); a nested table as the name "_$$" + the number of
// its entries in three digits + the group name, an empty set, then its
// entries. A group without members is left out, and so out of the count.
int PutGroupTreeSub(dbdom* dom, NetBuf* buf);
int PutGroupTable(dbdom* dom, NetBuf* buf, const GroupTable* table);

struct ReceivedGroupTable;
struct ReceivedGroup {
  std::string name;
  std::unique_ptr<DomainUserSet> members;
  std::unique_ptr<ReceivedGroupTable> nested;  // null: a plain group
};
struct ReceivedGroupTable {
  std::vector<ReceivedGroup> groups;
};
// Decodes a group tree with `dom` current: 0, or -1 for a payload outside
// 0..GROUP_TREE_MAX, an unreadable entry, or tables nested deeper than
// GROUP_TREE_DEPTH_MAX.
int ReadGroupTree(dbdom* dom, NetBuf* buf, std::int64_t payloadLength, ReceivedGroupTable* out);
int ReadGroupTable(dbdom* dom, NetBuf* buf, ReceivedGroupTable* table, std::int64_t consumedBefore,
                   std::int64_t payloadLength, int maxEntries, int depth);
// Replaces the domain's group table by the received one, entering the group
// names in its user name table: the number of top-level groups stored.
int InstallGroupTree(dbdom* d, const ReceivedGroupTable& tree);

// 1 when the text is longer than 3 characters and starts with "_$$" (*count =
// the number in the next three characters); the same for "_##".
int IsNestedGroupName(const char* text, std::size_t length, int* count);
int IsGroupMarkName(const char* text, std::size_t length);

}  // namespace tallro
