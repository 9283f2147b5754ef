// User sets across linked databases: one node per domain, each holding a
// UserSet of that domain's user ids. The first node is normally the current
// domain's; the nodes after it stay sorted by domain name (nameless ones
// first, then strcmp order). A list whose first node is nameless is a list
// without domain names: every lookup then goes to its first node.
//
// A name is a database name; an empty name means "no name". Operations that
// take a domain context take a dbdom record; a null or nameless context, or a
// list without domain names, means the first node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/user_sets.h"

namespace tallro {

struct dbdom;
struct Event;

struct DomainUserSet {
  DomainUserSet() = default;
  // Frees the rest of the list too.
  ~DomainUserSet();
  DomainUserSet(const DomainUserSet&) = delete;
  DomainUserSet& operator=(const DomainUserSet&) = delete;

  UserSet set;                          // user ids of the node's domain
  std::string domain;                   // database name; empty: nameless
  std::unique_ptr<DomainUserSet> next;  // the following node
};

// A node with an empty set, named after the current domain context (nameless
// when there is none or it has no name).
std::unique_ptr<DomainUserSet> NewDomainUserSet();
void FreeDomainUserSet(std::unique_ptr<DomainUserSet> list);
// A deep copy; nullptr for nullptr.
std::unique_ptr<DomainUserSet> DupDomainUserSet(const DomainUserSet* list);

// The node of the domain `name`; the first node for a null or empty name.
// Walking the list, a nameless node ends the search: it is the answer when it
// is the first node, else there is none. nullptr when no node matches.
DomainUserSet* FindDomainUserSetNode(DomainUserSet* list, const char* name);
const DomainUserSet* FindDomainUserSetNode(const DomainUserSet* list, const char* name);
// The node found by FindDomainUserSetNode, else a new node for `name` appended
// to the list, after which the nodes after the first are sorted again.
// nullptr for a null list.
DomainUserSet* GetDomainUserSetNode(DomainUserSet* list, const char* name);
// For a null list, the current domain's own all-users set (nullptr without a
// current domain); for a null or nameless context or a list without domain
// names, the first node's set; else the set of the node named like the
// context, nullptr when there is none. The set stays the list's or the
// domain's.
const UserSet* DomainUserSetForCtx(DomainUserSet* list, const dbdom* ctx);
// A new list of one node named after the current domain holding all its users
// (empty without a current domain).
std::unique_ptr<DomainUserSet> GetAllUsersDomainSet();

// Membership of `user` in the context's node; 0 when the list has no such node.
int DomainUserSetHas(DomainUserSet* list, std::int32_t user, const dbdom* ctx);
// Adds `user` to the context's node, adding the node when it is missing.
void DomainUserSetAdd(DomainUserSet* list, std::int32_t user, const dbdom* ctx);
// Removes `user` from the context's node; nothing when there is none.
void DomainUserSetRemove(DomainUserSet* list, std::int32_t user, const dbdom* ctx);
// Total of the members of all nodes.
int DomainUserSetCount(const DomainUserSet* list);

// Set operations between lists, nodes matched by domain name. Both lists must
// be non-null.
//
// The destination's node of each source domain becomes a copy of the source's
// node (nodes added where missing), up to the source's first nameless node; a
// source without domain names is copied into the destination's first node.
void AssignDomainUserSet(DomainUserSet* destination, const DomainUserSet* source);
// The destination's node of each source domain (added where missing) takes
// the union with, or loses the members of, the source's node.
void DomainUserSetUnion(DomainUserSet* destination, const DomainUserSet* source);
void DomainUserSetMinus(DomainUserSet* destination, const DomainUserSet* source);
// Each destination node keeps only the members also in the source's node of
// its domain; destination nodes whose domain the source lacks are emptied.
void DomainUserSetIntersect(DomainUserSet* destination, const DomainUserSet* source);
// 1 when a node of b holds other members than a's node of the same domain.
// Every domain of b gets a node in a (empty when it was missing), so a must be
// a list the caller may change. Nodes only a has are not compared.
int DomainUserSetDiffers(DomainUserSet* a, const DomainUserSet* b);

// From an item and its chain of per-database copies into the list: when the
// item itself carries no database name (it is the copy in its own database),
// the list's first node becomes a copy of its set; else each copy that carries
// a database name is copied into the list's node of that name (added where
// missing). The invitees (W), readers (R) and changers (C) sets respectively.
void EventUsersToDomainSet(DomainUserSet* list, const Event* item);
void EventReadersToDomainSet(DomainUserSet* list, const Event* item);
void EventWritersToDomainSet(DomainUserSet* list, const Event* item);

// From the list into an item and its chain of per-database copies: a list
// without domain names sets the item's own set; else each named node sets the
// set of the item's copy for that domain, the copy being made where missing
// (evgetcopyname); nodes of domains not known here are passed over. The
// invitees (W), readers (R) and changers (C) sets respectively.
void DomainSetToEventUsers(const DomainUserSet* list, Event* item);
void DomainSetToEventReaders(const DomainUserSet* list, Event* item);
void DomainSetToEventWriters(const DomainUserSet* list, Event* item);

// Connects each named node's database that is reached through a server and
// has not been tried yet, and refreshes its data when it is more than 1800
// seconds old.
void ConnectDomainsOfSet(const DomainUserSet* list);

}  // namespace tallro
