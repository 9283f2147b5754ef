/*
 * Keeps each domain's table of permission records in memory and works out from it whose calendars
 * a user may read, change, schedule or act for. Records enter through AddToDat, which puts a site
 * default in slot 0 with a derived record behind it and keeps the expected file size in step.
 * QueryPermUsers starts from those two records and then corrects the result owner by owner, unless
 * the server sent a computed answer. The checks on the login user test one bit of such a result,
 * while UserInDatSet looks only at one owner's own lists.
 */
#include "directory/permissions.h"

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "directory/permission_file.h"
#include "directory/session_identity.h"
#include "runtime/logging.h"
#include "runtime/thread_layer.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/name_tables.h"
#include "store/peer_features.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

int g_useServerPerms = 1;
// Running byte count of the records in their written form, against which acceptSize measures a new
// file; below 1 it accepts whatever size comes.
std::int64_t g_expectedSize = -1;

// The part of a record chain for a domain's database (the chain itself for a
// one-part chain or an unnamed domain); nullptr when no part names it.
Event* partForDomain(Event* chain, const dbdom* dom) {
  if (chain == nullptr) return nullptr;
  if (dom == nullptr || dom->name.empty()) return chain;
  return evfindcopyname(chain, dom->name.c_str());
}

// Running out of memory while the table grows is fatal.
void insertAt(dbdom* d, int slot, std::unique_ptr<Event> record) {
  try {
    d->dats.insert(d->dats.begin() + slot, std::move(record));
  } catch (const std::bad_alloc&) {
    OutOfMem("AddToDat");
  }
}

void removeAt(dbdom* d, int slot) { d->dats.erase(d->dats.begin() + slot); }

// The bounds check lets putSiteDefault ask about a slot that may lie past the end once the record
// before it is gone.
bool isDerivedAt(const dbdom* d, int slot) {
  return static_cast<std::size_t>(slot) < d->dats.size() && datAt(d, slot)->owner == -1;
}

// An owner with a non-empty list of its own for a right no longer follows the
// site defaults for it.
void dropFromDerived(Event* derived, const Event* record) {
  for (const Event* part = record; part != nullptr; part = part->nextCopy.get()) {
    dbdom* dom = part->database.empty() ? nullptr : finddbdom(part->database);
    // A part without a database, or with one not known here, counts for the home database.
    if (dom == nullptr) dom = homedbdom();
    Event* target = partForDomain(derived, dom);
    if (target == nullptr) continue;
    // If owner 7 lists a single reader, bit 7 leaves the derived readers, and a reader named only
    // by the site default no longer gets calendar 7. The scheduling list is not handled here,
    // since QueryPermUsers weighs it for each owner.
    if (countbits(&part->readers) != 0) clearbit(&target->readers, record->owner);
    if (countbits(&part->changers) != 0) clearbit(&target->changers, record->owner);
    if (countbits(&part->accepted) != 0) clearbit(&target->accepted, record->owner);
  }
}

// The site-default record goes first, wherever an older one stood, so that it
// takes effect; its derived record follows it.
void putSiteDefault(dbdom* d, std::unique_ptr<Event> record) {
  std::unique_ptr<Event> derived = MakeDefaultDat(d, record.get());
  int old = FindDat(d, OWNER_ALL);
  if (old >= 0) {
    g_expectedSize -= datRecordLength(datAt(d, old));
    removeAt(d, old);
    // With the old default in slot 0 and its derived record in slot 1, the first removal moves the
    // derived one to slot 0, so the same index is tested again. Its size needs no subtraction
    // because datRecordLength gives 0 for a negative owner.
    if (isDerivedAt(d, old)) removeAt(d, old);
  }
  g_expectedSize += datRecordLength(record.get());
  // Owners stored before the site default are struck from the new derived record here; AddToDat
  // does the same for those that come later, so the order of arrival does not matter.
  for (const std::unique_ptr<Event>& other : d->dats) {
    if (other->owner >= 0 && other->owner != OWNER_ALL) dropFromDerived(derived.get(), other.get());
  }
  insertAt(d, 0, std::move(record));
  insertAt(d, 1, std::move(derived));
}

// The set of a record that holds the right of `mode`; nullptr for no mode.
UserSet Event::*setOfMode(int mode) {
  // The item's sets carry other meanings in a permission record: a user in `declined` may schedule
  // the owner, and one in `accepted` may act as his agent.
  switch (mode) {
    case DAT_READ:
      return &Event::readers;
    case DAT_CHANGE:
      return &Event::changers;
    case DAT_SCHEDULE:
      return &Event::declined;
    case DAT_AGENT:
      return &Event::accepted;
    case DAT_NO_CONFLICT:
      return &Event::invitees;
    default:
      return nullptr;
  }
}

// Rights a user is granted by being a member of the record's set.
bool isMemberRight(int mode) { return mode == DAT_READ || mode == DAT_CHANGE || mode == DAT_AGENT; }

// A change query is not widened here, yet MayWriteCalendar still reaches the resources, because it
// also asks for the agent set.
void addAdministratorResources(UserSet* result, const dbdom* d, std::int32_t user, int mode) {
  if ((mode == DAT_READ || mode == DAT_AGENT) && IsAdministrator(user) && d->resources)
    orbits(result, d->resources.get());
}

// A null asker makes QueryPermUsers take the home database's parts.
UserSet wrapperQuery(dbdom* d, std::int32_t user, int mode) {
  return QueryPermUsers(d, user, mode, UseServerPerms(d) ? d : nullptr);
}

}  // namespace

// The index is not checked, and the pointer is borrowed: it ends when the slot is replaced or the
// table freed.
Event* datAt(const dbdom* d, int i) { return d->dats[static_cast<std::size_t>(i)].get(); }

int FindDat(const dbdom* d, std::int32_t owner) {
  if (d == nullptr) return -1;
  for (std::size_t i = 0; i < d->dats.size(); ++i) {
    if (d->dats[i] != nullptr && d->dats[i]->owner == owner) return static_cast<int>(i);
  }
  return -1;
}

// Only a miss in a remote domain whose server computes permissions causes a load. The slot is
// searched again afterwards because the load may have changed the table.
int FindDatLoading(dbdom* d, std::int32_t owner, int load) {
  int slot = FindDat(d, owner);
  if (slot >= 0 || !load || d == nullptr) return slot;
  if (UseServerPerms(d) && isRemoteDom(d) && !isserverdb(d)) {
    int changed = 0;
    LoadDatPerms(d, &changed, owner);
  }
  return FindDat(d, owner);
}

Event* GetUserDat(std::int32_t user) {
  dbdom* d = curdbdom();
  int slot = FindDatLoading(d, user, 1);
  return slot >= 0 ? datAt(d, slot) : nullptr;
}

std::unique_ptr<Event> GetUserDatCopy(std::int32_t user) { return evdup(GetUserDat(user)); }

void AddToDat(dbdom* d, const Event* record) {
  if (record == nullptr || d == nullptr) return;
  // The table stores this copy, so the caller keeps ownership of its record.
  std::unique_ptr<Event> copy = evdup(record);
  frontCopyForDb(d, copy.get());
  // The served database keeps only records of its own.
  if (isserverdb(d) && !copy->database.empty() && !d->name.empty() && copy->database != d->name)
    return;
  if (copy->owner == OWNER_ALL) {
    putSiteDefault(d, std::move(copy));
    return;
  }
  // The pointer stays good after `copy` is moved into the table, since only ownership changes
  // hands.
  Event* stored = copy.get();
  int slot = FindDat(d, copy->owner);
  if (slot >= 0) {
    // The old length goes out before the new one is added: replacing 120 bytes by 150 raises the
    // expectation by 30. Once the old record is overwritten its length can no longer be taken.
    g_expectedSize -= datRecordLength(datAt(d, slot));
    d->dats[static_cast<std::size_t>(slot)] = std::move(copy);
  } else {
    insertAt(d, static_cast<int>(d->dats.size()), std::move(copy));
  }
  g_expectedSize += datRecordLength(stored);
  if (stored->owner >= 0 && isDerivedAt(d, 1) && datAt(d, 0)->owner == OWNER_ALL)
    dropFromDerived(datAt(d, 1), stored);
}

// Where the site default says who is granted a right, the derived record says whose calendars the
// grant covers: it starts with all users, and dropFromDerived strikes the owners who keep lists of
// their own.
std::unique_ptr<Event> MakeDefaultDat(dbdom* d, const Event* siteDefault) {
  (void)d;
  std::unique_ptr<Event> derived = evdup(siteDefault);
  if (!derived) return derived;
  sortevchain(derived.get());
  for (Event* part = derived.get(); part != nullptr; part = part->nextCopy.get()) {
    dbdom* dom = part->database.empty() ? maindbdom() : finddbdom(part->database);
    if (dom != nullptr) {
      const UserSet allUsers = GetAllUsers();
      const UserSet* all = &allUsers;
      copybits(&part->readers, all);
      copybits(&part->changers, all);
      copybits(&part->accepted, all);
      copybits(&part->declined, all);
    } else {
      freebits(&part->readers);
      freebits(&part->changers);
      freebits(&part->accepted);
      freebits(&part->declined);
    }
  }
  // This owner value is the mark isDerivedAt looks for.
  derived->owner = -1;
  return derived;
}

void FreeDats(dbdom* d) {
  if (d == nullptr) return;
  std::vector<std::unique_ptr<Event>>().swap(d->dats);
  // The kept names go with the table they were read with. readDats therefore stores its new ones
  // only after calling FreeDats, or they would be erased here.
  ForgetUnlistedDats(d);
  if (d == maindbdom()) g_expectedSize = -1;
}

void SetDatPerm(std::int32_t user, const Event* record) {
  dbdom* d = maindbdom();
  int slot = FindDatLoading(d, user, 1);
  if (slot < 0) {
    // An empty record is added first so that there is a slot to assign to; the search after it
    // does not load, which could change the table again.
    std::unique_ptr<Event> empty = evnew();
    empty->owner = user;
    AddToDat(d, empty.get());
    slot = FindDatLoading(d, user, 0);
    if (slot < 0) {
      logmsg("SetDatPerm: could not find dat entry");
      return;
    }
  }
  evassign(datAt(d, slot), record);
}

// In a permission record noteUnseen serves as a marker: MakeDatReplyList sets it to 1 on the
// record holding the server's computed sets.
Event* findComputedDat(const dbdom* d) {
  if (d == nullptr) return nullptr;
  for (const std::unique_ptr<Event>& record : d->dats) {
    if (record->noteUnseen == 1) return record.get();
  }
  return nullptr;
}

// The result holds the owners who give `user` the right, and `asking` selects the part of each
// chain that is read. Scheduling starts with everyone and loses owners, while the other rights
// start empty and gain them.
UserSet QueryPermUsers(dbdom* d, std::int32_t user, int mode, dbdom* asking) {
  UserSet result;
  if (d == nullptr) return result;
  if (mode == DAT_NO_CONFLICT) {
    asking = d;
  } else if (asking == nullptr) {
    asking = homedbdom();
  }
  const bool server = mainisserverdb() != 0;
  const std::int32_t loginUser = server ? -1 : GetLoginUser();
  // The scope is opened before GetAllUsers and the load, which both work on the current domain.
  CurrentDomainScope scope(d);
  if (mode == DAT_SCHEDULE) result = GetAllUsers();
  if (d->dats.empty()) {
    int changed = 0;
    LoadDatPerms(d, &changed, loginUser);
  }
  if (d->dats.empty()) {
    if (d == homedbdom()) addAdministratorResources(&result, d, user, mode);
    return result;
  }
  RwLock* lock = d->locks[DAT_LOCK].get();
  // The lock is taken only after the load, because readDats takes the same lock for writing and
  // would wait on a read lock held by its own caller.
  sthread_rwlock_rdlock(lock);
  if (d->dats.size() >= 2 && datAt(d, 0)->owner == OWNER_ALL) {
    const Event* site = partForDomain(datAt(d, 0), asking);
    const Event* derived = partForDomain(datAt(d, 1), asking);
    if (site != nullptr && derived != nullptr) {
      if (isMemberRight(mode)) {
        UserSet Event::*set = setOfMode(mode);
        // With user 5 among the site readers and derived readers {1, 3}, owner 2 having a list of
        // his own, the result starts as {1, 3}; the loop below adds 2 if his list names 5.
        if (testbit(&(site->*set), user)) copybits(&result, &(derived->*set));
      } else if (mode == DAT_SCHEDULE) {
        if (countbits(&derived->declined) != 0 && testbit(&site->declined, user)) {
          copybits(&result, &derived->declined);
        } else if (countbits(&derived->uninterested) != 0) {
          freebits(&result);
        }
      }
    }
  }
  Event* computed = nullptr;
  if (!server && UseServerPerms(d)) computed = findComputedDat(d);
  if (computed != nullptr) {
    // The server has already weighed defaults, owners and administrator resources, so its set
    // replaces what was gathered above and the owner loop is skipped.
    if (UserSet Event::*set = setOfMode(mode)) copybits(&result, &(computed->*set));
  } else {
    for (const std::unique_ptr<Event>& slot : d->dats) {
      Event* record = slot.get();
      const std::int32_t owner = record->owner;
      if (owner < 0 || owner == OWNER_ALL) continue;
      Event* part = partForDomain(record, asking);
      if (part == nullptr) continue;
      // The head of a chain counts only when the domain itself is asking and, except for the
      // no-conflict query, is the home database. Another asker needs a linked part of its own.
      if (part == record && (d != asking || (mode != DAT_NO_CONFLICT && asking != homedbdom())))
        continue;
      switch (mode) {
        case DAT_READ:
        case DAT_CHANGE:
        case DAT_AGENT:
          if (testbit(&(part->*setOfMode(mode)), user)) setbit(&result, owner);
          break;
        case DAT_SCHEDULE:
          // A non-empty list is a closed one: with {3, 4}, user 5 loses this owner, while user 3
          // keeps him unless `uninterested` has a member. For that set only the count matters, not
          // who is in it.
          if (countbits(&part->declined) != 0 && !testbit(&part->declined, user)) {
            clearbit(&result, owner);
          } else if (countbits(&part->uninterested) != 0) {
            clearbit(&result, owner);
          }
          break;
        case DAT_NO_CONFLICT:
          // The owner's own bit in his own set works as a switch here; the asking user plays no
          // part.
          if (testbit(&part->invitees, owner)) setbit(&result, owner);
          break;
        default:
          break;
      }
    }
    if (server ? asking == homedbdom() : d == homedbdom())
      addAdministratorResources(&result, d, user, mode);
  }
  sthread_rwlock_unlock(lock);
  return result;
}

UserSet GetReadableCalendars(dbdom* d, std::int32_t user) {
  return wrapperQuery(d, user, DAT_READ);
}
UserSet GetWritableCalendars(dbdom* d, std::int32_t user) {
  return wrapperQuery(d, user, DAT_CHANGE);
}
UserSet GetSchedulableCalendars(dbdom* d, std::int32_t user) {
  return wrapperQuery(d, user, DAT_SCHEDULE);
}
UserSet GetAgentCalendars(dbdom* d, std::int32_t user) { return wrapperQuery(d, user, DAT_AGENT); }
UserSet GetNoConflictUsers(dbdom* d, std::int32_t user) {
  return wrapperQuery(d, user, DAT_NO_CONFLICT);
}

int MayReadCalendar(std::int32_t user) {
  const std::int32_t login = GetLoginUser();
  if (login == user) return 1;
  const UserSet readable = GetReadableCalendars(curdbdom(), login);
  return testbit(&readable, user);
}

// An agent may write too, so the agent set is asked when the change set lacks the owner.
int MayWriteCalendar(std::int32_t user) {
  const std::int32_t login = GetLoginUser();
  if (login == user) return 1;
  const UserSet writable = GetWritableCalendars(curdbdom(), login);
  if (testbit(&writable, user)) return 1;
  const UserSet agentFor = GetAgentCalendars(curdbdom(), login);
  return testbit(&agentFor, user);
}

int IsAgentFor(std::int32_t user) {
  const std::int32_t login = GetLoginUser();
  if (login == user) return 1;
  const UserSet agentFor = GetAgentCalendars(curdbdom(), login);
  return testbit(&agentFor, user);
}

// There is no shortcut for the login user here, so his own scheduling settings bind him as well.
int MaySchedule(std::int32_t user) {
  const UserSet schedulable = GetSchedulableCalendars(curdbdom(), GetLoginUser());
  return testbit(&schedulable, user);
}

// Site defaults are not applied, so an empty list gives 0 here even where QueryPermUsers would
// grant the right through the default.
int UserInDatSet(std::int32_t owner, std::int32_t user, int mode) {
  if (curdbdom() == homedbdom() && user == owner) return 1;
  Event* part = partForDomain(GetUserDat(owner), homedbdom());
  // Modes 0 to 3 name the R, C, N and Y sets, as the query modes do.
  if (part == nullptr || mode < DAT_READ || mode > DAT_AGENT) return 0;
  // The range check above keeps out modes for which setOfMode returns a null member pointer.
  return testbit(&(part->*setOfMode(mode)), user);
}

int DatAllowsRead(std::int32_t owner, std::int32_t user) { return UserInDatSet(owner, user, 0); }
int DatAllowsWrite(std::int32_t owner, std::int32_t user) { return UserInDatSet(owner, user, 1); }
int DatAllowsSchedule(std::int32_t owner, std::int32_t user) {
  return UserInDatSet(owner, user, 2);
}
int DatAllowsAgent(std::int32_t owner, std::int32_t user) { return UserInDatSet(owner, user, 3); }

// A zero flag overrules whatever the server supports, and a null domain asks for the flag alone.
int UseServerPerms(dbdom* d) {
  if (!g_useServerPerms) return 0;
  if (d == nullptr) return g_useServerPerms;
  return hasProtocol16(d);
}

void SetUseServerPerms(int flag) { g_useServerPerms = flag; }

std::unique_ptr<ItemList> MakeDatReplyList(dbdom* d, std::int32_t user, const char* domainName,
                                           int omit, const char* userName) {
  auto list = std::make_unique<ItemList>();
  dbdom* named = domainName != nullptr ? finddbdom(domainName) : nullptr;
  if (userName != nullptr && named != nullptr) {
    CurrentDomainScope scope(named);
    // The name is looked up in the asker's own domain and replaces the number passed in.
    user = useridbyname(userName);
  }
  if (omit || d == nullptr) return list;
  // Without a known user and domain nothing can be computed, so the reply carries copies of the
  // whole table.
  if (user < 0 || named == nullptr) {
    for (const std::unique_ptr<Event>& record : d->dats) list->append(evdup(record.get()));
    return list;
  }
  std::unique_ptr<Event> computed = evnew();
  // These sets and the modes below run in parallel and must agree with setOfMode, through which
  // the receiving QueryPermUsers reads them back. A new right needs an entry in both arrays and a
  // higher loop count.
  UserSet* sets[] = {&computed->readers, &computed->changers, &computed->accepted,
                     &computed->declined, &computed->invitees};
  const int modes[] = {DAT_READ, DAT_CHANGE, DAT_AGENT, DAT_SCHEDULE, DAT_NO_CONFLICT};
  for (int i = 0; i < 5; ++i) *sets[i] = QueryPermUsers(d, user, modes[i], named);
  computed->noteUnseen = 1;
  computed->workMark = 100;
  list->append(std::move(computed));
  int slot = FindDat(d, user);
  if (slot >= 0) {
    std::unique_ptr<Event> own = evdup(datAt(d, slot));
    // Empty lists follow the site defaults, which only the first record can hold.
    const Event* site = datAt(d, 0)->owner == OWNER_ALL ? datAt(d, 0) : nullptr;
    if (site != nullptr) {
      if (countbits(&own->readers) == 0) copybits(&own->readers, &site->readers);
      if (countbits(&own->changers) == 0) copybits(&own->changers, &site->changers);
      if (countbits(&own->accepted) == 0) copybits(&own->accepted, &site->accepted);
      if (countbits(&own->declined) == 0) copybits(&own->declined, &site->declined);
    }
    own->workMark = 100;
    list->append(std::move(own));
  }
  return list;
}

// AddToDat stores copies, so the list is freed on return. A domain served here is left alone, its
// table coming from its own file.
void ApplyReceivedDats(dbdom* d, std::unique_ptr<ItemList> list) {
  if (!list || d == nullptr || isserverdb(d)) return;
  for (Event* record = list->first(); record != nullptr; record = list->next(record)) {
    // A received derived default gives way to the one derived here.
    if (record->owner < 0 && !d->dats.empty()) continue;
    AddToDat(d, record);
  }
}

// With 1000 expected, acceptSize refuses 799 bytes, which come to 79 percent in whole numbers, and
// accepts 800.
std::int64_t expectedDatSize() { return g_expectedSize; }
void setExpectedDatSize(std::int64_t size) { g_expectedSize = size; }

}  // namespace tallro
