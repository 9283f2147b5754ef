/*
 * Keeps the user ids of several linked databases apart in a linked list of per-domain sets, and
 * offers membership tests, set arithmetic and copying to and from events on it. Membership calls
 * pick a node from a domain context through nodeForCtx, while operations between lists match nodes
 * by name. Both rest on two lookups: FindDomainUserSetNode leaves the list as it is, and
 * GetDomainUserSetNode adds a missing node and sorts again, so an operation built on the second
 * can lengthen the list. Each node owns the one after it, so freeing the first frees the rest. The
 * current domain names a new list and supplies the answer for a null one.
 */
#include "directory/domain_user_sets.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/logging.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_refresh.h"
#include "store/item_record.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

std::string currentDomainName() {
  const dbdom* d = curdbdom();
  return d != nullptr ? d->name : std::string();
}

std::unique_ptr<DomainUserSet> newNode(std::string domain) {
  std::unique_ptr<DomainUserSet> node(new (std::nothrow) DomainUserSet);
  if (node == nullptr) OutOfMem("NewDomainUserSet");
  node->domain = std::move(domain);
  return node;
}

// Nameless nodes first (equal among themselves), then strcmp order.
bool sortsBefore(const std::unique_ptr<DomainUserSet>& a, const std::unique_ptr<DomainUserSet>& b) {
  // Two nameless nodes must yield false both ways, since std::stable_sort needs a strict ordering.
  if (a->domain.empty() || b->domain.empty()) return a->domain.empty() && !b->domain.empty();
  return std::strcmp(a->domain.c_str(), b->domain.c_str()) < 0;
}

// Sorts the nodes after the first; the first node stays where it is.
void sortAfterFirst(DomainUserSet* list) {
  std::vector<std::unique_ptr<DomainUserSet>> nodes;
  for (std::unique_ptr<DomainUserSet> node = std::move(list->next); node;) {
    // The successor has to be taken out before push_back moves node away. It also leaves each
    // collected node with an empty next, so the relinked list ends properly at its last node.
    std::unique_ptr<DomainUserSet> following = std::move(node->next);
    nodes.push_back(std::move(node));
    node = std::move(following);
  }
  std::stable_sort(nodes.begin(), nodes.end(), sortsBefore);
  DomainUserSet* tail = list;
  for (auto& node : nodes) {
    tail->next = std::move(node);
    tail = tail->next.get();
  }
}

// The list must not be null; callers check that first.
bool withoutNames(const DomainUserSet* list) { return list->domain.empty(); }

// The node a membership operation works on; nullptr when the list has none.
DomainUserSet* nodeForCtx(DomainUserSet* list, const dbdom* ctx, bool add) {
  // With add unset a missing domain gives nullptr and the list stays unchanged, so queries and
  // removals never create nodes.
  if (list == nullptr) return nullptr;
  if (ctx == nullptr || ctx->name.empty() || withoutNames(list)) return list;
  return add ? GetDomainUserSetNode(list, ctx->name.c_str())
             : FindDomainUserSetNode(list, ctx->name.c_str());
}

// The member pointer selects which of the event's sets is read, so one routine serves invitees,
// readers and changers.
void eventSetToDomainSet(DomainUserSet* list, const Event* item, UserSet Event::*set) {
  if (list == nullptr || item == nullptr) return;
  // An item without a database name settles the matter alone: its nextCopy chain is not visited.
  if (item->database.empty()) {
    copybits(&list->set, &(item->*set));
    return;
  }
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->database.empty()) continue;
    copybits(&GetDomainUserSetNode(list, copy->database.c_str())->set, &(copy->*set));
  }
}

// The list's sets onto the item's copies: a list without domain names sets the
// item itself; else each named node sets the copy for its domain, made where
// missing. Domains that are not known here are passed over.
void domainSetToEventSet(const DomainUserSet* list, Event* item, UserSet Event::*set) {
  if (list == nullptr || item == nullptr) return;
  if (list->domain.empty()) {
    copybits(&(item->*set), &list->set);
    return;
  }
  // Copies for domains that the list does not name keep the set they had.
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    if (node->domain.empty()) continue;
    Event* copy = evgetcopyname(item, node->domain.c_str());
    if (copy == nullptr) continue;
    copybits(&(copy->*set), &node->set);
  }
}

}  // namespace

// Each move assignment in the loop detaches the successor before the old node is deleted, so that
// node's own destructor finds nothing left to unlink.
DomainUserSet::~DomainUserSet() {
  // Unlink node by node so that a long list is not freed by deep recursion.
  std::unique_ptr<DomainUserSet> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

std::unique_ptr<DomainUserSet> NewDomainUserSet() { return newNode(currentDomainName()); }

void FreeDomainUserSet(std::unique_ptr<DomainUserSet> list) { list.reset(); }

std::unique_ptr<DomainUserSet> DupDomainUserSet(const DomainUserSet* list) {
  std::unique_ptr<DomainUserSet> copy;
  // tail points at the slot that the next node goes into, first the result itself and then each
  // next in turn. The source order is kept, so no sorting is needed.
  std::unique_ptr<DomainUserSet>* tail = &copy;
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    *tail = newNode(node->domain);
    copybits(&(*tail)->set, &node->set);
    tail = &(*tail)->next;
  }
  return copy;
}

const DomainUserSet* FindDomainUserSetNode(const DomainUserSet* list, const char* name) {
  if (list == nullptr) return nullptr;
  if (name == nullptr || *name == '\0') return list;
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    // Example: in the list "a", "", "c", a search for "c" stops at the nameless second node and
    // gives nullptr.
    if (node->domain.empty()) return node == list ? node : nullptr;
    if (node->domain == name) return node;
  }
  return nullptr;
}

DomainUserSet* FindDomainUserSetNode(DomainUserSet* list, const char* name) {
  // The static_cast selects the const overload; without it this function would call itself
  // forever. Casting const away is sound because the caller passed a mutable list.
  return const_cast<DomainUserSet*>(
      FindDomainUserSetNode(static_cast<const DomainUserSet*>(list), name));
}

DomainUserSet* GetDomainUserSetNode(DomainUserSet* list, const char* name) {
  if (list == nullptr) return nullptr;
  // A null or empty name already finds the first node here, so no nameless node is ever appended
  // below.
  if (DomainUserSet* node = FindDomainUserSetNode(list, name)) return node;
  DomainUserSet* tail = list;
  while (tail->next) tail = tail->next.get();
  tail->next = newNode(name != nullptr ? name : "");
  // The pointer is taken before sorting and stays valid, because sorting moves the owning pointers
  // and not the nodes. Example: adding "e" to "m", "c", "x" gives "m", "c", "e", "x", with "m"
  // still first.
  DomainUserSet* added = tail->next.get();
  sortAfterFirst(list);
  return added;
}

const UserSet* DomainUserSetForCtx(DomainUserSet* list, const dbdom* ctx) {
  if (list == nullptr) return GetDomainAllUsers(curdbdom());
  DomainUserSet* node = nodeForCtx(list, ctx, false);
  return node != nullptr ? &node->set : nullptr;
}

std::unique_ptr<DomainUserSet> GetAllUsersDomainSet() {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  list->set = GetAllUsers();
  return list;
}

int DomainUserSetHas(DomainUserSet* list, std::int32_t user, const dbdom* ctx) {
  DomainUserSet* node = nodeForCtx(list, ctx, false);
  return node != nullptr ? testbit(&node->set, user) : 0;
}

void DomainUserSetAdd(DomainUserSet* list, std::int32_t user, const dbdom* ctx) {
  if (DomainUserSet* node = nodeForCtx(list, ctx, true)) setbit(&node->set, user);
}

void DomainUserSetRemove(DomainUserSet* list, std::int32_t user, const dbdom* ctx) {
  if (DomainUserSet* node = nodeForCtx(list, ctx, false)) clearbit(&node->set, user);
}

// Ids belong to their domain, so id 5 present in two nodes counts as 2.
int DomainUserSetCount(const DomainUserSet* list) {
  int count = 0;
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    count += countbits(&node->set);
  }
  return count;
}

// Nodes that only the destination has are left alone. Example: a{1}, c{3} assigned from a{2}, b{4}
// becomes a{2}, b{4}, c{3}.
void AssignDomainUserSet(DomainUserSet* destination, const DomainUserSet* source) {
  if (destination == nullptr || source == nullptr) return;
  if (withoutNames(source)) {
    copybits(&destination->set, &source->set);
    return;
  }
  for (const DomainUserSet* node = source; node != nullptr && !node->domain.empty();
       node = node->next.get()) {
    copybits(&GetDomainUserSetNode(destination, node->domain.c_str())->set, &node->set);
  }
}

void DomainUserSetUnion(DomainUserSet* destination, const DomainUserSet* source) {
  if (destination == nullptr) return;
  for (const DomainUserSet* node = source; node != nullptr; node = node->next.get()) {
    // A nameless source node has an empty name and therefore merges into the destination's first
    // node.
    orbits(&GetDomainUserSetNode(destination, node->domain.c_str())->set, &node->set);
  }
}

void DomainUserSetMinus(DomainUserSet* destination, const DomainUserSet* source) {
  if (destination == nullptr) return;
  for (const DomainUserSet* node = source; node != nullptr; node = node->next.get()) {
    // A domain that only the source has still gains an empty node: a{1,2} minus a{2}, b{7} leaves
    // a{1}, b{}.
    andnotbits(&GetDomainUserSetNode(destination, node->domain.c_str())->set, &node->set);
  }
}

void DomainUserSetIntersect(DomainUserSet* destination, const DomainUserSet* source) {
  // A null source leaves the destination untouched instead of emptying it.
  if (destination == nullptr || source == nullptr) return;
  for (const DomainUserSet* node = source; node != nullptr; node = node->next.get()) {
    if (DomainUserSet* match = FindDomainUserSetNode(destination, node->domain.c_str())) {
      andbits(&match->set, &node->set);
    }
  }
  // The second pass handles domains the first could not match. Their nodes stay in the list with
  // an empty set: a{1,2}, c{3} intersected with a{2,5}, b{4} gives a{2}, c{}.
  for (DomainUserSet* node = destination; node != nullptr; node = node->next.get()) {
    if (FindDomainUserSetNode(source, node->domain.c_str()) == nullptr) freebits(&node->set);
  }
}

int DomainUserSetDiffers(DomainUserSet* a, const DomainUserSet* b) {
  if (a == nullptr) return 0;
  int differs = 0;
  for (const DomainUserSet* node = b; node != nullptr; node = node->next.get()) {
    // The loop goes on after a difference is found, so that a receives a node for each domain of
    // b. The test is one-sided: with a as x{1}, y{2} and b as x{1} the result is 0, but swapped it
    // is 1. A full comparison needs both directions, as membersDiffer in groups.cc does on copies.
    if (diffbits(&GetDomainUserSetNode(a, node->domain.c_str())->set, &node->set)) differs = 1;
  }
  return differs;
}

void EventUsersToDomainSet(DomainUserSet* list, const Event* item) {
  eventSetToDomainSet(list, item, &Event::invitees);
}

void EventReadersToDomainSet(DomainUserSet* list, const Event* item) {
  eventSetToDomainSet(list, item, &Event::readers);
}

void EventWritersToDomainSet(DomainUserSet* list, const Event* item) {
  eventSetToDomainSet(list, item, &Event::changers);
}

void DomainSetToEventUsers(const DomainUserSet* list, Event* item) {
  domainSetToEventSet(list, item, &Event::invitees);
}

void DomainSetToEventReaders(const DomainUserSet* list, Event* item) {
  domainSetToEventSet(list, item, &Event::readers);
}

void DomainSetToEventWriters(const DomainUserSet* list, Event* item) {
  domainSetToEventSet(list, item, &Event::changers);
}

void ConnectDomainsOfSet(const DomainUserSet* list) {
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    if (node->domain.empty()) continue;
    dbdom* d = finddbdom(node->domain);
    // A domain already connected is passed over before the refresh too, and one with
    // connectionAttempted set is not tried again here even if it is not connected.
    if (d == nullptr || !isRemoteDom(d) || d->connected || d->connectionAttempted) continue;
    // The refresh runs only when RemConnect returns 0; any other result moves on to the next node
    // without reporting it to the caller.
    if (RemConnect(d) == 0) refreshDbIfStale(d, 1800);
  }
}

}  // namespace tallro
