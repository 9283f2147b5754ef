/*
 * Encodes user lists, domain lists and group trees as sub-messages and decodes them again. Each
 * writer notes the buffer offset, writes a header, appends its items and then patches the length
 * into that header. The readers measure how far the offset has moved against the payload length
 * and build separate structures, which StoreReceivedUserList and InstallGroupTree later move into
 * a domain record under its write lock. Group trees are written and read by matching recursions:
 * the entry count inside a nested group's name tells the reader where that table ends, so both
 * sides must agree on which entries are counted.
 */
#include "protocol/directory_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "directory/groups.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"
#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"

namespace tallro {
namespace {

// A group's name, nested prefix included, as the group tree reader takes it.
constexpr std::size_t kGroupNameMax = GROUP_PATH_MAX + 1;
// The most entries a nested table's three-digit count can announce.
constexpr int kNestedMax = 999;

// The length runs from `start`, where the header itself begins, so it covers the header as well as
// the items. Call it only after the last item is in the buffer.
int patchLength(NetBuf* buf, std::size_t start, MsgHeader* header) {
  header->length = static_cast<std::uint32_t>(BufOffset(buf) - start);
  return PatchHeader(buf, start, *header);
}

// Signed, so that it compares directly with the signed payload lengths the readers are given.
std::int64_t consumedSince(const NetBuf* buf, std::size_t start) {
  return static_cast<std::int64_t>(BufOffset(buf)) - static_cast<std::int64_t>(start);
}

// The domain whose user ids a member node holds: the node's named domain when
// this process knows it, else the current one.
dbdom* nodeDomain(const DomainUserSet* node) {
  return node->domain.empty() ? nullptr : finddbdom(node->domain);
}

// Both the counting and the writing of entries rely on this one test. It also guarantees that an
// entry without a nested table has members, which putPlainGroup dereferences unchecked.
bool writable(const GroupEntry& entry) {
  return !entry.name.empty() && (entry.nested != nullptr || entry.members != nullptr);
}

// Holds a domain's group lock for reading until the end of the scope, so an early error return
// releases it too. A null domain or a domain without that lock is accepted and locks nothing.
class GroupReadLock {
 public:
  explicit GroupReadLock(dbdom* d) : lock_(d != nullptr ? d->locks[GROUP_LOCK].get() : nullptr) {
    if (lock_ != nullptr) sthread_rwlock_rdlock(lock_);
  }
  ~GroupReadLock() {
    if (lock_ != nullptr) sthread_rwlock_unlock(lock_);
  }
  GroupReadLock(const GroupReadLock&) = delete;
  GroupReadLock& operator=(const GroupReadLock&) = delete;

 private:
  RwLock* lock_;
};

int putPlainGroup(NetBuf* buf, const GroupEntry& entry) {
  if (PutTextItem(buf, TAG('a'), entry.name, kGroupNameMax) < 0) return -1;
  if (!peerAtLeast(buf, 3)) {
    CurrentDomainScope scope(nodeDomain(entry.members.get()));
    return PutUserSetItem(buf, TAG('b'), &entry.members->set);
  }
  // The node count goes ahead of the nodes because the reader has no other sign of where one
  // group's members end and the next group's name begins.
  std::int32_t nodes = 0;
  for (const DomainUserSet* n = entry.members.get(); n != nullptr; n = n->next.get()) ++nodes;
  if (StuffBuf(buf, &nodes, 4, 4, TAG('m')) < 0) return -1;
  for (const DomainUserSet* n = entry.members.get(); n != nullptr; n = n->next.get()) {
    // The scope is renewed for each node, since user ids only have meaning within the domain they
    // belong to.
    CurrentDomainScope scope(nodeDomain(n));
    if (PutTextItem(buf, TAG('a'), n->domain, ITEM_TEXT_MAX) < 0 ||
        PutUserSetItem(buf, TAG('b'), &n->set) < 0)
      return -1;
  }
  return 0;
}

// The entries of a table at that depth that are written, at most kNestedMax.
int writableCount(const GroupTable* table, int depth) {
  // Returns 0 in exactly the case where putEntries writes nothing for depth, so a group at the
  // deepest level whose table lies beyond the limit is announced as "_$$000" and followed by no
  // entries. With 1200 writable entries the result is 999, and putEntries then stops after 999.
  if (table == nullptr || depth > GROUP_TREE_DEPTH_MAX) return 0;
  int n = 0;
  for (const GroupEntry& entry : table->entries) n += writable(entry) ? 1 : 0;
  return std::min(n, kNestedMax);
}

// Writes the first `limit` writable entries of a table at that depth.
int putEntries(NetBuf* buf, const GroupTable* table, int limit, int depth) {
  if (table == nullptr || depth > GROUP_TREE_DEPTH_MAX) return 0;
  int written = 0;
  for (const GroupEntry& entry : table->entries) {
    if (written == limit) break;
    if (!writable(entry)) continue;
    ++written;
    if (entry.nested == nullptr) {
      if (putPlainGroup(buf, entry) < 0) return -1;
      continue;
    }
    const int count = writableCount(entry.nested.get(), depth + 1);
    char prefix[16];
    // The count is padded to three digits because the reader strips a fixed six characters: 12
    // entries in "Sales" give "_$$012Sales". The cap of 999 keeps the number from growing to a
    // fourth digit.
    std::snprintf(prefix, sizeof prefix, "_$$%.3d", count);
    UserSet empty;
    if (PutTextItem(buf, TAG('a'), prefix + entry.name, kGroupNameMax) < 0 ||
        PutUserSetItem(buf, TAG('b'), &empty) < 0 ||
        putEntries(buf, entry.nested.get(), count, depth + 1) < 0)
      return -1;
  }
  return 0;
}

int installTable(dbdom* d, GroupTablePtr* slot, const ReceivedGroupTable& received) {
  int added = 0;
  // Also done before the loop because the clean-up at the end dereferences the slot even when no
  // group was received.
  GrowGroupArray(slot);
  for (const ReceivedGroup& group : received.groups) {
    GrowGroupArray(slot);
    // Fetched again after each GrowGroupArray call instead of being kept across it.
    GroupTable* table = slot->get();
    const int i = GroupTableCount(table);
    AddGroupTableCount(table, 1);
    added += PutGroupEntry(d, group.name.c_str(), table, i + 1, group.members.get(), -1);
    if (group.nested == nullptr) continue;
    // The entry is looked up by name, not assumed to sit at i, before its nested table is
    // attached.
    const int j = GroupIndexByName(table, group.name.c_str());
    if (j < 0) continue;
    // The nested result is dropped, so the sum returned covers this table's own groups only.
    installTable(d, GroupSubTableSlot(table, j), *group.nested);
  }
  std::vector<GroupEntry>& entries = (*slot)->entries;
  // The table count is raised before PutGroupEntry fills the entry, so entries left without a name
  // are removed here. Doing it after the loop keeps the indexes used above from shifting.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const GroupEntry& e) { return e.name.empty(); }),
                entries.end());
  return added;
}

}  // namespace

int PutUserListSub(dbdom* /*dom*/, NetBuf* buf, const UserList* list, std::uint16_t type,
                   const char* domainName) {
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, type);
  if (WriteHeader(buf, header) < 0) return -1;
  if (list != nullptr) {
    if (type == SUB_DOMAIN_USER_LIST &&
        PutTextItem(buf, TAG('a'), domainName != nullptr ? domainName : "", DIRECTORY_TEXT_MAX) < 0)
      return -1;
    for (const UserListEntry& entry : list->entries) {
      for (const std::string* text : {&entry.name, &entry.login, &entry.mail, &entry.fullname})
        if (PutTextItem(buf, TAG('a'), *text, DIRECTORY_TEXT_MAX) < 0) return -1;
    }
  }
  return patchLength(buf, start, &header);
}

int ReadUserListSub(NetBuf* buf, std::int64_t payloadLength, int hasName, ReceivedUserList* out) {
  const std::size_t start = BufOffset(buf);
  out->domain.clear();
  out->list.reset();
  // A payload holding only the domain name ends at the next length test with success and a null
  // list, which differs from a list without entries.
  if (hasName && payloadLength > 0 &&
      ReadTextItem(buf, DIRECTORY_TEXT_MAX, &out->domain, nullptr) < 0)
    return -1;
  if (consumedSince(buf, start) >= payloadLength) return 0;
  std::unique_ptr<UserList> list = NewUserList();
  while (consumedSince(buf, start) < payloadLength) {
    std::string texts[4];
    for (std::string& text : texts)
      if (ReadTextItem(buf, DIRECTORY_TEXT_MAX, &text, nullptr) < 0) return -1;
    NewUlistEntry(nullptr, list.get(), texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                  texts[3].c_str(), 0, -1);
  }
  // Handed over only once every entry was read, so a failure leaves out->list null, though
  // out->domain may already be set.
  out->list = std::move(list);
  return 0;
}

const UserList* StoreReceivedUserList(dbdom* d, std::unique_ptr<UserList> list) {
  // Without a list nothing is locked and neither the pending list nor the changed flag is touched.
  if (list == nullptr) return CtxUserList(d);
  RwLock* lock = d->locks[USERS_LOCK].get();
  if (lock != nullptr) sthread_rwlock_wrlock(lock);
  d->newUsers = std::move(list);
  const UserList* result = d->newUsers.get();
  const std::int32_t current = UserListCount(d->users.get());
  const std::int32_t received = UserListCount(d->newUsers.get());
  // The division truncates: with 50 current users, 10 received give 20 and pass, while 9 give 18
  // and are refused. With 101 current, 20 received give 19 and are refused. The 64-bit product
  // cannot overflow, and an empty current list skips the test, which also avoids dividing by zero.
  if (current > 0 && static_cast<std::int64_t>(received) * 100 / current < 20) {
    // The previous pending list was already replaced above, so a refusal leaves no pending list at
    // all.
    d->newUsers.reset();
    d->usersChanged = 0;
    logmsg("ERROR:remote users count for %s too small: %d:%d", d->name.c_str(), received, current);
    result = d->users.get();
  } else {
    d->usersChanged = SameUserList(d->users.get(), d->newUsers.get()) ? 0 : 1;
  }
  if (lock != nullptr) sthread_rwlock_unlock(lock);
  return result;
}

int PutDomainListSub(dbdom* /*dom*/, NetBuf* buf, const DomainTable* table, std::uint16_t type) {
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, type);
  if (WriteHeader(buf, header) < 0) return -1;
  if (table != nullptr) {
    for (const DomainRow& row : table->rows) {
      if (PutTextItem(buf, TAG('a'), row.name, DIRECTORY_TEXT_MAX) < 0 ||
          PutTextItem(buf, TAG('a'), row.host, DIRECTORY_TEXT_MAX) < 0 ||
          PutTextItem(buf, TAG('a'), row.alias, DIRECTORY_TEXT_MAX) < 0)
        return -1;
    }
  }
  return patchLength(buf, start, &header);
}

// The table is built locally and handed over at the end, so `out` is null after any failure. It is
// null after an empty payload as well, and only the return value tells the two apart.
int ReadDomainList(NetBuf* buf, std::int64_t payloadLength, std::unique_ptr<DomainTable>* out) {
  out->reset();
  if (payloadLength == 0) return 0;
  if (payloadLength < 0 || payloadLength > DOMAIN_LIST_MAX) return -1;
  const std::size_t start = BufOffset(buf);
  std::unique_ptr<DomainTable> table = newdomaintab();
  while (consumedSince(buf, start) < payloadLength) {
    std::string texts[3];
    for (std::string& text : texts)
      if (ReadTextItem(buf, DIRECTORY_TEXT_MAX, &text, nullptr) < 0) return -1;
    adddomainrow(table.get(), texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
  }
  *out = std::move(table);
  return 0;
}

int PutGroupTreeSub(dbdom* dom, NetBuf* buf) {
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, SUB_GROUP_TREE);
  if (WriteHeader(buf, header) < 0) return -1;
  {
    // Held while the tree is walked, because PutGroupTable takes no lock itself. The length is
    // patched after its release, as that touches only the buffer.
    GroupReadLock lock(dom);
    CurrentDomainScope scope(dom);
    if (dom != nullptr && PutGroupTable(dom, buf, dom->groups.get()) < 0) return -1;
  }
  return patchLength(buf, start, &header);
}

int PutGroupTable(dbdom* /*dom*/, NetBuf* buf, const GroupTable* table) {
  return putEntries(buf, table, GROUP_TREE_TOP_MAX, 0);
}

// Digits are read until the first other character, three at most: "_$$012Sales" gives 12, "_$$7ab"
// gives 7, and "_$$abc" still counts as nested with 0.
int IsNestedGroupName(const char* text, std::size_t length, int* count) {
  if (text == nullptr || length <= 3 || std::strncmp(text, "_$$", 3) != 0) return 0;
  int n = 0;
  for (std::size_t i = 3; i < 6 && i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    n = n * 10 + (text[i] - '0');
  if (count != nullptr) *count = n;
  return 1;
}

int IsGroupMarkName(const char* text, std::size_t length) {
  return text != nullptr && length > 3 && std::strncmp(text, "_##", 3) == 0 ? 1 : 0;
}

// After -1, `out` may still hold the groups decoded before the failure.
int ReadGroupTree(dbdom* dom, NetBuf* buf, std::int64_t payloadLength, ReceivedGroupTable* out) {
  out->groups.clear();
  if (payloadLength < 0 || payloadLength > GROUP_TREE_MAX) return -1;
  CurrentDomainScope scope(dom);
  return ReadGroupTable(dom, buf, out, 0, payloadLength, GROUP_TREE_TOP_MAX, 0);
}

// `payloadLength` is that of the whole tree at every level, and `consumedBefore` is what had been
// read of it when this table began. If a nested table starts after 300 bytes and has read 200, its
// loop compares 500 with the payload length. A table ends at `maxEntries` or at the end of the
// payload, whichever comes first, and a shorter table than announced is not an error.
int ReadGroupTable(dbdom* dom, NetBuf* buf, ReceivedGroupTable* table, std::int64_t consumedBefore,
                   std::int64_t payloadLength, int maxEntries, int depth) {
  const std::size_t start = BufOffset(buf);
  // A table nested too deep is refused once it holds an entry.
  if (depth > GROUP_TREE_DEPTH_MAX && maxEntries > 0 && consumedBefore < payloadLength) return -1;
  int entries = 0;
  while (consumedBefore + consumedSince(buf, start) < payloadLength && entries < maxEntries) {
    ReceivedGroup group;
    if (ReadTextItem(buf, kGroupNameMax, &group.name, nullptr) < 0) return -1;
    if (!peerAtLeast(buf, 3)) {
      group.members = NewDomainUserSet();
      if (GetUserSetItem(buf, &group.members->set) < 0) return -1;
    } else {
      std::int32_t nodes = 0;
      std::uint32_t length = 0;
      // The item's length is checked before reading, so that only a four-byte count is taken as
      // the number of nodes.
      PeekTag(buf, &length);
      if (length != 4 || ReadBuf(buf, &nodes, 4, 4, 1) < 0) return -1;
      DomainUserSet* last = nullptr;
      // A count of zero or less reads no node and leaves the group's members null.
      for (std::int32_t i = 0; i < nodes; ++i) {
        auto node = std::make_unique<DomainUserSet>();
        if (ReadTextItem(buf, ITEM_TEXT_MAX, &node->domain, nullptr) < 0) return -1;
        {
          CurrentDomainScope nodeScope(nodeDomain(node.get()));
          if (GetUserSetItem(buf, &node->set) < 0) return -1;
        }
        // The raw pointer is taken before ownership moves into the list, so the next node can be
        // appended without walking the chain.
        DomainUserSet* added = node.get();
        if (last == nullptr)
          group.members = std::move(node);
        else
          last->next = std::move(node);
        last = added;
      }
    }
    ++entries;
    int count = 0;
    if (IsNestedGroupName(group.name.c_str(), group.name.size(), &count)) {
      // Removes the mark and the three digits, "_$$012Sales" becoming "Sales"; a name shorter than
      // six characters becomes empty.
      group.name.erase(0, std::min<std::size_t>(6, group.name.size()));
      group.nested = std::make_unique<ReceivedGroupTable>();
      if (ReadGroupTable(dom, buf, group.nested.get(), consumedBefore + consumedSince(buf, start),
                         payloadLength, count, depth + 1) < 0)
        return -1;
    }
    table->groups.push_back(std::move(group));
  }
  return 0;
}

// The old tree is freed and the new one built under a single write lock, so holders of the read
// lock see one or the other, not a half-filled table. An empty tree therefore clears the domain's
// groups.
int InstallGroupTree(dbdom* d, const ReceivedGroupTable& tree) {
  RwLock* lock = d->locks[GROUP_LOCK].get();
  if (lock != nullptr) sthread_rwlock_wrlock(lock);
  FreeGroupTable(d, &d->groups);
  int added = 0;
  {
    // Group names become rows of this record's user name table.
    CurrentDomainScope scope(d);
    added = installTable(d, &d->groups, tree);
  }
  if (lock != nullptr) sthread_rwlock_unlock(lock);
  return added;
}

}  // namespace tallro
