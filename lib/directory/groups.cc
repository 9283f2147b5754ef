#include "directory/groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/system_calls.h"
#include "runtime/thread_layer.h"
#include "store/current_domain.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"

namespace tallro {

void GroupTableDeleter::operator()(GroupTable* table) const { delete table; }

namespace {

const char* allGroupName() { return catgets(processCatalogue(), 18, 2, "All"); }
const char* allGroupLookupName() { return catgets(processCatalogue(), 8, 3, "All"); }

// Whether a name that is no user's is that of a user taken out, as the users
// list tells: one it marks '-'. His row is his: a group of his name would make
// him a group. A name the list lacks was never a user's as far as anything
// here knows (a week naming a group holds a client's slip of old, as "All"):
// such a group keeps its name and row, whatever weeks name it.
bool takenOutUsersName(dbdom* d, const char* name) {
  return std::strcmp(name, allGroupName()) != 0 && UserListNames(CtxUserList(d), name);
}

GroupTablePtr newGroupTable() {
  GroupTablePtr table(new (std::nothrow) GroupTable);
  if (table == nullptr) OutOfMem("GrowGroupArray");
  return table;
}

// Holds the record's group lock for writing for the life of the scope.
class GroupWriteLock {
 public:
  explicit GroupWriteLock(dbdom* d) : lock_(d->locks[GROUP_LOCK].get()) { lockIfAny(lock_, true); }
  ~GroupWriteLock() { unlockIfAny(lock_); }
  GroupWriteLock(const GroupWriteLock&) = delete;
  GroupWriteLock& operator=(const GroupWriteLock&) = delete;

 private:
  RwLock* lock_;
};

// An open directory of the tree, with its descriptor taken from the budget.
class GroupDir {
 public:
  GroupDir(const GroupDir&) = delete;
  GroupDir& operator=(const GroupDir&) = delete;
  ~GroupDir() {
    ::closedir(dir_);
    FileDescriptorFree();
  }

  // Opens `path`; a symbolic link in its last component is followed only when
  // `follow` is set. nullptr with errno set when it cannot be opened.
  static std::unique_ptr<GroupDir> open(const std::string& path, bool follow) {
    FileDescriptorTake();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = sys().open(path.c_str(), flags, 0);
    if (fd < 0) {
      FileDescriptorFree();
      return nullptr;
    }
    struct stat st;
    if (sys().fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      FileDescriptorFree();
      errno = err;
      return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      FileDescriptorFree();
      errno = err;
      return nullptr;
    }
    return std::unique_ptr<GroupDir>(new GroupDir(dir, st.st_dev, st.st_ino));
  }

  // The entry names in the order the directory gives them; false on a read error.
  bool names(std::vector<std::string>* out) {
    errno = 0;
    while (dirent* entry = ::readdir(dir_)) {
      out->emplace_back(entry->d_name);
      errno = 0;
    }
    return errno == 0;
  }

  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  GroupDir(DIR* dir, dev_t device, ino_t inode) : dir_(dir), device_(device), inode_(inode) {}
  DIR* dir_;
  dev_t device_;
  ino_t inode_;
};

// One reading of a tree.
struct GroupWalk {
  dbdom* d = nullptr;
  int personal = -1;
  std::string root;                              // the tree's root, resolved
  std::vector<std::pair<dev_t, ino_t>> walking;  // the directories being read, outermost first
  bool failed = false;                           // something of the tree could not be read
};

bool insideTree(const GroupWalk& walk, const std::string& resolved) {
  if (walk.root == "/") return true;
  return resolved == walk.root ||
         (resolved.size() > walk.root.size() && resolved.starts_with(walk.root) &&
          resolved[walk.root.size()] == '/');
}

std::optional<std::string> resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

std::string_view trimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The user that `text` (a full name or a user name) is in the record e; -1
// when it names none of its users (group names and removed users included).
std::int32_t memberId(dbdom* e, const std::string& text) {
  CurrentDomainScope scope(e);
  const UserSet* users = e->allUsers.get();
  std::int32_t id = useridbyalias(text.c_str());
  if (id >= 0 && testbit(users, id)) return id;
  id = useridbyname(text.c_str());
  if (id >= 0 && testbit(users, id)) return id;
  return -1;
}

// Adds the member of one trimmed line to `members`, the list of record d's
// group. Lines that name nobody, or a domain not known here, are skipped.
void addMember(dbdom* d, DomainUserSet* members, std::string_view line) {
  std::string name(line);
  dbdom* e = d;
  size_t at = line.rfind('@');
  if (at != std::string_view::npos) {
    name.assign(line.substr(0, at));
    std::string domain(line.substr(at + 1));
    e = finddbdomalias(domain);
    if (e == nullptr) e = finddbdom(domain);
    // A member meant for another database never lands on a local user of
    // the same name.
    if (e == nullptr) return;
    // Ids of two databases can share a list only through the nodes' names.
    if (e != d && (e->name.empty() || d->name.empty())) return;
  }
  std::int32_t id = memberId(e, name);
  if (id < 0) return;
  DomainUserSetAdd(members, id, e == d ? nullptr : e);
}

// Reads the members of the group file at `path` into `members`. False (and
// logged) when the file cannot be opened or read to its end.
bool readMembers(dbdom* d, const std::string& path, const std::string& shown,
                 DomainUserSet* members) {
  errno = 0;
  std::FILE* stream = openRegularForReading(path);
  if (stream == nullptr) {
    logmsg("cannot read group file %s: %s", shown.c_str(),
           errno != 0 ? errnotext(errno).c_str() : "not a regular file");
    return false;
  }
  std::string line;
  int got;
  while ((got = RFgetline(stream, line)) == 1) {
    // A last line without its line feed may still be being written.
    if (line.empty() || line.back() != '\n') continue;
    if (line.size() > GROUP_LINE_MAX) continue;
    line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string_view member = trimBlanks(line);
    if (member.empty()) continue;
    addMember(d, members, member);
  }
  int err = errno;
  Fclose(stream);
  if (got < 0) {
    logmsg("cannot read group file %s: %s", shown.c_str(), errnotext(err).c_str());
    return false;
  }
  return true;
}

std::unique_ptr<DomainUserSet> emptyMembers(const dbdom* d) {
  std::unique_ptr<DomainUserSet> members = NewDomainUserSet();
  members->domain = d != nullptr ? d->name : std::string();
  return members;
}

// Index of the entry named `name` among the first `count`; -1 when none.
int indexWithin(const GroupTable* table, const std::string& name, int count) {
  if (name.empty()) return -1;  // free entries have no name to find
  int n = std::min<int>(count, GroupTableCount(table));
  for (int i = 0; i < n; ++i) {
    if (table->entries[i].name == name) return i;
  }
  return -1;
}

// Opens a directory of the tree for reading into a nested table: not deeper
// than GROUP_DEPTH_MAX and not one already being read (a directory that holds
// itself through a link). nullptr (logged) otherwise.
std::unique_ptr<GroupDir> openNested(GroupWalk* walk, const std::string& path,
                                     const std::string& shown, int depth) {
  if (depth > GROUP_DEPTH_MAX) {
    logmsg("group directory %s is nested deeper than %d levels, skipped", shown.c_str(),
           GROUP_DEPTH_MAX);
    return nullptr;
  }
  std::unique_ptr<GroupDir> dir = GroupDir::open(path, false);
  if (dir == nullptr) {
    logmsg("cannot open group directory %s: %s", shown.c_str(), errnotext(errno).c_str());
    return nullptr;
  }
  for (const auto& [device, inode] : walk->walking) {
    if (device == dir->device() && inode == dir->inode()) {
      logmsg("group directory %s holds itself, skipped", shown.c_str());
      return nullptr;
    }
  }
  return dir;
}

// Reads the open directory `dir` (shown as `shown`, opened as `path`) into
// the table; the number of groups added at this level. Entries that this
// reading reserved and left free are dropped again.
int walkOpenDir(GroupWalk* walk, GroupTablePtr* table, GroupDir* dir, const std::string& shown,
                const std::string& path, int depth) {
  if (*table == nullptr) GrowGroupArray(table);
  GroupTable* t = table->get();
  const int start = GroupTableCount(t);
  walk->walking.emplace_back(dir->device(), dir->inode());
  std::vector<std::string> names;
  if (!dir->names(&names)) {
    logmsg("cannot read group directory %s: %s", shown.c_str(), errnotext(errno).c_str());
    walk->failed = true;
  }
  int added = 0;
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.' || name == "README") continue;
    const std::string entryShown = shown + "/" + name;
    if (entryShown.size() > GROUP_PATH_MAX) {
      logmsg("group path %s is longer than %zu characters, skipped", entryShown.c_str(),
             GROUP_PATH_MAX);
      walk->failed = true;
      continue;
    }
    std::string entryPath = path + "/" + name;
    struct stat st;
    if (sys().lstat(entryPath.c_str(), &st) != 0) {
      logmsg("cannot read group file %s: %s", entryShown.c_str(), errnotext(errno).c_str());
      walk->failed = true;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::optional<std::string> target = resolvedPath(entryPath);
      if (!target) {
        logmsg("cannot read group file %s: %s", entryShown.c_str(), errnotext(errno).c_str());
        walk->failed = true;
        continue;
      }
      if (!insideTree(*walk, *target)) {
        logmsg("group entry %s leads outside the group tree, skipped", entryShown.c_str());
        walk->failed = true;
        continue;
      }
      entryPath = *target;
      if (sys().stat(entryPath.c_str(), &st) != 0) {
        logmsg("cannot read group file %s: %s", entryShown.c_str(), errnotext(errno).c_str());
        walk->failed = true;
        continue;
      }
    }
    if ((st.st_mode & S_IRUSR) == 0) continue;

    GrowGroupArray(table);
    const int i = GroupTableCount(t);
    AddGroupTableCount(t, 1);
    if (!S_ISDIR(st.st_mode)) {
      std::unique_ptr<DomainUserSet> members = emptyMembers(walk->d);
      if (!readMembers(walk->d, entryPath, entryShown, members.get())) {
        walk->failed = true;
        continue;
      }
      added += PutGroupEntry(walk->d, name.c_str(), t, i + 1, members.get(), walk->personal);
      continue;
    }
    // A directory becomes a group only once it could be opened: a group
    // that could not be read is absent, never empty.
    std::unique_ptr<GroupDir> sub = openNested(walk, entryPath, entryShown, depth + 1);
    if (sub == nullptr) {
      walk->failed = true;
      continue;
    }
    std::unique_ptr<DomainUserSet> members = emptyMembers(walk->d);
    added += PutGroupEntry(walk->d, name.c_str(), t, i + 1, members.get(), walk->personal);
    // The entry of that name, also when it replaced an older one.
    int j = indexWithin(t, name, i + 1);
    if (j < 0) continue;
    GroupTablePtr* slot = GroupSubTableSlot(t, j);
    GrowGroupArray(slot);
    walkOpenDir(walk, slot, sub.get(), entryShown, entryPath, depth + 1);
  }
  walk->walking.pop_back();
  auto firstFree = std::remove_if(t->entries.begin() + start, t->entries.end(),
                                  [](const GroupEntry& e) { return e.name.empty(); });
  t->entries.erase(firstFree, t->entries.end());
  return added;
}

// Reads the tree at `directory` into the table. -1 when its root cannot be
// opened (logged; a missing root is not), else the groups added at the top.
int walkTree(GroupWalk* walk, GroupTablePtr* table, const std::string& directory) {
  // Links the site placed above the tree are its own; inside it, a link must
  // stay inside.
  std::optional<std::string> root = resolvedPath(directory);
  if (!root) {
    if (errno == ENOENT) return 0;
    logmsg("cannot open group directory %s: %s", directory.c_str(), errnotext(errno).c_str());
    walk->failed = true;
    return -1;
  }
  walk->root = *root;
  std::unique_ptr<GroupDir> dir = GroupDir::open(*root, true);
  if (dir == nullptr) {
    if (errno == ENOENT) return 0;
    logmsg("cannot open group directory %s: %s", directory.c_str(), errnotext(errno).c_str());
    walk->failed = true;
    return -1;
  }
  return walkOpenDir(walk, table, dir.get(), directory, *root, 0);
}

std::string groupTreeRoot() {
  std::string directory;
  PersonalFilesDir(&directory);
  return directory + "/groups";
}

bool sortsBefore(const GroupEntry& a, const GroupEntry& b) {
  if (a.name.empty() || b.name.empty()) return !a.name.empty() && b.name.empty();
  return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
}

// 1 when a's and b's members differ in some domain of either list.
bool membersDiffer(const DomainUserSet* a, const DomainUserSet* b) {
  std::unique_ptr<DomainUserSet> empty;
  auto orEmpty = [&empty](const DomainUserSet* list) -> const DomainUserSet* {
    if (list != nullptr) return list;
    if (empty == nullptr) empty = std::make_unique<DomainUserSet>();
    return empty.get();
  };
  std::unique_ptr<DomainUserSet> copyA = DupDomainUserSet(orEmpty(a));
  std::unique_ptr<DomainUserSet> copyB = DupDomainUserSet(orEmpty(b));
  return DomainUserSetDiffers(copyA.get(), orEmpty(b)) != 0 ||
         DomainUserSetDiffers(copyB.get(), orEmpty(a)) != 0;
}

void printMembers(const DomainUserSet* members) {
  for (const DomainUserSet* node = members; node != nullptr; node = node->next.get()) {
    dbdom* domain = node->domain.empty() ? nullptr : finddbdom(node->domain);
    CurrentDomainScope scope(domain);
    for (int i = 0; i < nbits(&node->set); ++i) {
      if (testbit(&node->set, i)) outprintf("%s, ", usernamebyid(i));
    }
  }
}

}  // namespace

int LoadUserGroups(dbdom* d) {
  if (d == nullptr) return -1;
  if (isRemoteDom(d)) {
    // The reply reader enters the received names afresh; a failed call keeps
    // the table and the names it had.
    UserSet previous;
    copybits(&previous, d->groupNames.get());
    freebits(d->groupNames.get());
    int received = RemLoadUserGroups(d);
    if (received < 0) {
      copybits(d->groupNames.get(), &previous);
      return -1;
    }
    d->systemGroupCount = static_cast<std::uint16_t>(received);
    d->groupCount = d->systemGroupCount;
    if (received == 0) return 0;
    SortGroupTable(d->groups.get(), 1, d->systemGroupCount - 1);
    return 0;
  }

  GroupWriteLock lock(d);
  // Group names become rows of this record's user name table.
  CurrentDomainScope scope(d);
  freebits(d->groupNames.get());
  std::unique_ptr<DomainUserSet> all = emptyMembers(d);
  copybits(&all->set, d->allUsers.get());
  FreeGroupTable(d, &d->groups);
  GrowGroupArray(&d->groups);
  AddGroupTableCount(d->groups.get(), 1);
  PutGroupEntry(d, allGroupName(), d->groups.get(), 1, all.get(), -1);

  GroupWalk walk;
  walk.d = d;
  walk.personal = -1;
  int added = walkTree(&walk, &d->groups, groupTreeRoot());
  d->systemGroupCount = static_cast<std::uint16_t>(std::max(added, 0) + 1);
  d->groupCount = d->systemGroupCount;
  const int systemEnd = GroupTableCount(d->groups.get());
  SortGroupTable(d->groups.get(), 1, systemEnd - 1);

  if (!iswebagentdb(d) && !isserverdb(d) && d == homedbdom() && !d->standalone) {
    GroupWalk personal;
    personal.d = d;
    personal.personal = GetEffectiveUser();
    int own = walkTree(&personal, &d->groups, groupTreeRoot());
    if (own > 0) {
      SortGroupTable(d->groups.get(), systemEnd, GroupTableCount(d->groups.get()) - systemEnd);
      d->groupCount = static_cast<std::uint16_t>(d->groupCount + own);
    }
    walk.failed = walk.failed || personal.failed;
  }
  return walk.failed ? -1 : 0;
}

int EnsureUserGroups(dbdom* d) {
  if (d == nullptr || isserverdb(d) || d->groups != nullptr) return 0;
  CurrentDomainScope scope(d);
  return LoadUserGroups(d);
}

const DomainUserSet* FindGroupMembers(const GroupTable* table, const char* name) {
  if (table == nullptr || table->entries.empty() || name == nullptr) return nullptr;
  if (std::strcmp(name, allGroupLookupName()) == 0) return table->entries[0].members.get();
  for (const GroupEntry& entry : table->entries) {
    // Free entries hold nothing; the groups after them are still searched.
    if (entry.name.empty()) continue;
    if (const DomainUserSet* found = FindGroupMembers(entry.nested.get(), name)) return found;
    if (entry.name == name) return entry.members.get();
  }
  return nullptr;
}

const DomainUserSet* FindGroupMembersOrNull(const GroupTable* table, const char* name) {
  return FindGroupMembers(table, name);
}

int PutGroupEntry(dbdom* d, const char* name, GroupTable* table, int count,
                  const DomainUserSet* members, int personal) {
  if (name == nullptr || *name == '\0' || table == nullptr) return 0;
  int i = indexWithin(table, name, count);
  if (i >= 0) {
    GroupEntry& entry = table->entries[i];
    if (d != nullptr && personal >= 0 && i < d->systemGroupCount) --d->systemGroupCount;
    entry.members = DupDomainUserSet(members);
    entry.nested.reset();
    return 0;
  }
  const int n = std::min<int>(count, GroupTableCount(table));
  for (i = 0; i < n && !table->entries[i].name.empty(); ++i) {
  }
  if (i == n) return 0;
  if (d != nullptr) {
    CurrentDomainScope scope(d);
    // The group's row would be the user's own: the user would count as a group.
    std::int32_t user = useridbyname(name);
    if (user >= 0 && testbit(d->allUsers.get(), user)) {
      logmsg("group %s has the name of a user, skipped", name);
      return 0;
    }
    if (takenOutUsersName(d, name)) {
      logmsg("group %s has the name of a user taken out, skipped", name);
      return 0;
    }
    std::int32_t row = useridbynameadd(name);
    if (row >= 0 && d->groupNames != nullptr) setbit(d->groupNames.get(), row);
  }
  GroupEntry& entry = table->entries[i];
  entry.name = name;
  entry.members = DupDomainUserSet(members);
  entry.nested.reset();
  return 1;
}

void GrowGroupArray(GroupTablePtr* table) {
  if (*table == nullptr) {
    *table = newGroupTable();
  }
  std::vector<GroupEntry>& entries = (*table)->entries;
  if (entries.size() % 2 != 0) return;
  try {
    entries.reserve(entries.size() + 2);
  } catch (const std::bad_alloc&) {
    OutOfMem("GrowGroupArray");
  }
}

void FreeGroupTable(dbdom* d, GroupTablePtr* table) {
  if (table != nullptr) table->reset();
  if (d != nullptr) d->groupCount = 0;
}

int LoadGroupDir(dbdom* d, int personal) {
  GroupWalk walk;
  walk.d = d;
  walk.personal = personal;
  return walkTree(&walk, &d->groups, groupTreeRoot());
}

int WalkGroupDir(dbdom* d, GroupTablePtr* table, const std::string& directory, int personal) {
  GroupWalk walk;
  walk.d = d;
  walk.personal = personal;
  return walkTree(&walk, table, directory);
}

int ReadGroupFile(dbdom* d, GroupTable* table, int count, const std::string& path, int personal) {
  if (table == nullptr) return 0;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  if (sys().lstat(path.c_str(), &st) != 0) {
    logmsg("cannot read group file %s: %s", path.c_str(), errnotext(errno).c_str());
    return 0;
  }
  std::unique_ptr<DomainUserSet> members = emptyMembers(d);
  if (!S_ISDIR(st.st_mode) && !readMembers(d, path, path, members.get())) return 0;
  return PutGroupEntry(d, name.c_str(), table, count, members.get(), personal);
}

void SortGroupTable(GroupTable* table, int first, int n) {
  if (table == nullptr || n <= 0) return;
  const int count = GroupTableCount(table);
  first = std::max(first, 0);
  const int end = std::min(first + n, count);
  if (first >= end) return;
  auto begin = table->entries.begin();
  std::stable_sort(begin + first, begin + end, sortsBefore);
  for (int i = first; i < end; ++i) {
    GroupTable* nested = table->entries[i].nested.get();
    SortGroupTable(nested, 0, GroupTableCount(nested));
  }
}

const char* GroupEntryName(const GroupEntry* entry) {
  if (entry == nullptr || entry->name.empty()) return nullptr;
  return entry->name.c_str();
}

const GroupEntry* NextGroupEntry(const GroupTable* table, const GroupEntry* entry) {
  if (table == nullptr || entry == nullptr || table->entries.empty()) return nullptr;
  const GroupEntry* first = table->entries.data();
  const GroupEntry* last = first + table->entries.size() - 1;
  if (entry < first || entry >= last) return nullptr;
  return entry + 1;
}

GroupTablePtr* GroupSubTableSlot(GroupTable* table, int index) {
  if (table == nullptr || index < 0 || index >= GroupTableCount(table)) return nullptr;
  return &table->entries[index].nested;
}

int GroupTableCount(const GroupTable* table) {
  return table != nullptr ? static_cast<int>(table->entries.size()) : 0;
}

void AddGroupTableCount(GroupTable* table, int n) {
  if (table == nullptr) return;
  const int count = std::max(GroupTableCount(table) + n, 0);
  try {
    table->entries.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    OutOfMem("GrowGroupArray");
  }
}

GroupEntry* GroupEntryAt(GroupTable* table, int index) {
  if (table == nullptr || index < 0 || index >= GroupTableCount(table)) return nullptr;
  return &table->entries[index];
}

int GroupIndexByName(const GroupTable* table, const char* name) {
  if (name == nullptr) return -1;
  return indexWithin(table, name, GroupTableCount(table));
}

const char* GroupNameAt(const dbdom* d, int index) {
  if (d == nullptr || index < 0 || index >= d->groupCount) return nullptr;
  if (index >= GroupTableCount(d->groups.get())) return nullptr;
  return GroupEntryName(&d->groups->entries[index]);
}

int GetSystemGroupCount(const dbdom* d) { return d != nullptr ? d->systemGroupCount : 0; }

int SameGroupTable(const GroupTable* a, const GroupTable* b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  auto named = [](const GroupTable* t) {
    std::vector<const GroupEntry*> entries;
    for (const GroupEntry& e : t->entries) {
      if (!e.name.empty()) entries.push_back(&e);
    }
    return entries;
  };
  std::vector<const GroupEntry*> left = named(a);
  std::vector<const GroupEntry*> right = named(b);
  if (left.size() != right.size()) return 0;
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i]->name != right[i]->name) return 0;
    if (membersDiffer(left[i]->members.get(), right[i]->members.get())) return 0;
    if (!SameGroupTable(left[i]->nested.get(), right[i]->nested.get())) return 0;
  }
  return 1;
}

void DumpGroupTable(const GroupTable* table, int indent) {
  if (table == nullptr) return;
  for (const GroupEntry& entry : table->entries) {
    if (entry.name.empty()) continue;
    outprintf("%*sfor %s: ", indent, "", entry.name.c_str());
    printMembers(entry.members.get());
    outnewline();
    DumpGroupTable(entry.nested.get(), indent + 2);
  }
}

}  // namespace tallro
