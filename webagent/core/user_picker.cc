/*
 * Keeps the state behind a list of users from which an item's invitees are picked. setPickerItem
 * binds the item and settles the database and group; chooseDatabase, chooseGroup and
 * chooseStatusFilter then replace groupMembers or filterMembers. rebuildRows runs the status
 * filter, intersects the two lists into shownUsers and, when asked for a full rebuild, turns the
 * result into rows. The row accessors read those stored rows, while toggleUser and chooseAllShown
 * change the item itself, so a newly invited user shows as chosen only after the next full
 * rebuild.
 */
#include "webagent/core/user_picker.h"

#include <algorithm>
#include <ctime>

#include "directory/attendee_status.h"
#include "directory/groups.h"
#include "directory/session_identity.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/option_files.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_refresh.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/todo_states.h"
#include "webagent/core/database_names.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {

// Members are looked for up to this index; a set that claims more is wrong.
constexpr std::int32_t kLastUserIndex = 1000;

std::string allLabel() { return catgets(processCatalogue(), 7, 1, "All"); }
// This text is also a key: chooseStatusFilter recognises the matched users by comparing the
// current label with it, so both must come from the same catalogue entry.
std::string matchedLabel() { return catgets(processCatalogue(), 8, 26, "Matched"); }

// All users of the database, as a one-node list named after it.
std::unique_ptr<DomainUserSet> allUsersOf(dbdom* database) {
  // GetAllUsersDomainSet takes no database, so the one wanted has to be made current for the call.
  CurrentDomainScope scope(database);
  return GetAllUsersDomainSet();
}

// Falls back to a new list when the duplicate is null, so callers can pass the result on without a
// check.
std::unique_ptr<DomainUserSet> copyOrEmpty(const DomainUserSet* list) {
  std::unique_ptr<DomainUserSet> copy = DupDomainUserSet(list);
  return copy ? std::move(copy) : NewDomainUserSet();
}

// Bits are added to what the caller already has there and never cleared; a null pointer means the
// caller does not want them.
void report(std::uint32_t* flags, std::uint32_t bits) {
  if (flags != nullptr) *flags |= bits;
}

void notifyChanged(UserPicker& picker) {
  if (picker.changed)
    picker.changed(picker.owner, picker.item, picker.currentUser, picker.itemKind, 0, 0, 0);
}

// The result points into the list, so it must not be kept once that list is replaced. A null list
// or a list without a node for the database gives null.
const UserSet* nodeSet(const DomainUserSet* list, const dbdom* database) {
  if (list == nullptr) return nullptr;
  const DomainUserSet* node =
      FindDomainUserSetNode(list, database != nullptr ? database->name.c_str() : nullptr);
  return node != nullptr ? &node->set : nullptr;
}

// A missing list or node counts as not containing the user, so a picker without fixedUsers or
// filterSet holds nobody back.
bool inNode(const DomainUserSet* list, std::int32_t user, const dbdom* database) {
  const UserSet* set = nodeSet(list, database);
  return set != nullptr && testbit(set, user) != 0;
}

// The row's database of a node's name: the main one for none or an unknown one.
dbdom* databaseNamed(const std::string& name) {
  dbdom* database = name.empty() ? nullptr : finddbdom(name);
  return database != nullptr ? database : maindbdom();
}

// The group of the `getDefaultGroupName` hook when the database has it, else
// all users.
void selectDefaultGroup(UserPicker& picker) {
  const std::string name = getDefaultGroupName();
  const DomainUserSet* members = nullptr;
  // An empty name skips the lookup, as does a database whose groups are not loaded; both end with
  // all users.
  if (!name.empty() && picker.database != nullptr && picker.database->groups)
    members = FindGroupMembersOrNull(picker.database->groups.get(), name.c_str());
  if (members != nullptr) {
    picker.groupName = name;
    picker.groupMembers = copyOrEmpty(members);
  } else {
    picker.groupName = allLabel();
    picker.groupMembers = allUsersOf(picker.database);
  }
}

// Grows in whole steps and never shrinks, so rowCount, not the vector's size, says how many rows
// are valid. Growing can move the rows, so a reference to one must be taken afterwards.
void growRows(UserPicker& picker, std::int32_t count) {
  while (static_cast<std::int32_t>(picker.rows.size()) < count)
    picker.rows.resize(picker.rows.size() + PICKER_ROW_STEP);
}

// The bound is rowCount because entries beyond it may be spare or left from an earlier, longer
// list.
const PickerRow* rowAt(const UserPicker& picker, std::int32_t index) {
  if (index < 0 || index >= picker.rowCount) return nullptr;
  return &picker.rows[static_cast<std::size_t>(index)];
}

// The item's invitees as a list, the item's copy for the database changed
// through it.
void changeInvitees(UserPicker& picker, dbdom* database, std::int32_t user, bool add) {
  // The list is read from the item afresh for each change, so no second copy of the invitees has
  // to be kept in step.
  std::unique_ptr<DomainUserSet> invitees = NewDomainUserSet();
  EventUsersToDomainSet(invitees.get(), picker.item);
  if (add) {
    DomainUserSetAdd(invitees.get(), user, database);
  } else {
    DomainUserSetRemove(invitees.get(), user, database);
  }
  DomainSetToEventUsers(invitees.get(), picker.item);
}

bool fixed(const UserPicker& picker, std::int32_t user, const dbdom* database) {
  return inNode(picker.fixedUsers.get(), user, database);
}

// Case-insensitive search of `text` in the names; -1 when none holds it.
std::int32_t findTyped(const std::string& text, const std::vector<std::string>& names,
                       const std::vector<std::string>& altNames) {
  // Only the names are lowered here, so the text must arrive in lower case. A non-empty
  // alternative name replaces the plain one: with names "Ann", "Bob" and alternatives "", "Rob",
  // the text "ro" gives 1 but "bob" gives -1. The alternatives may be fewer than the names.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = i < altNames.size() && !altNames[i].empty() ? altNames[i] : names[i];
    if (lowerdup(name).find(text) != std::string::npos) return static_cast<std::int32_t>(i);
  }
  return -1;
}

}  // namespace

std::unique_ptr<UserPicker> newUserPicker(void* owner, PickerChangeCallback changed,
                                          PickerMessageCallback message) {
  auto picker = std::make_unique<UserPicker>();
  picker->owner = owner;
  picker->changed = std::move(changed);
  picker->message = std::move(message);
  picker->database = maindbdom();
  // The group and the filter each get a list of their own, since rebuildRows passes both to the
  // status filters and a shared one would tie them together.
  picker->groupMembers = allUsersOf(picker->database);
  picker->filterMembers = allUsersOf(picker->database);
  picker->filterLabel = allLabel();
  picker->groupName = allLabel();
  return picker;
}

// Takes ownership, so the caller has to move its pointer in and is left with null.
void freeUserPicker(std::unique_ptr<UserPicker> picker) { picker.reset(); }

std::string rowLabel(const UserPicker& picker, std::int32_t index) {
  const PickerRow* row = rowAt(picker, index);
  if (row == nullptr || row->user < 0) return std::string();
  // A user index means something only within its database, and userdisplayname takes no database,
  // so the row's own is made current first.
  CurrentDomainScope scope(databaseNamed(row->database));
  const char* name = userdisplayname(row->user);
  return name != nullptr ? name : "";
}

// Gives the letter stored by the last full rebuild, not one worked out from the item's present
// state; an index out of range gives a blank.
std::uint8_t rowStatusLetter(const UserPicker& picker, std::int32_t index) {
  const PickerRow* row = rowAt(picker, index);
  return row != nullptr ? row->status : ' ';
}

std::uint32_t rowFlags(const UserPicker& picker, std::int32_t index) {
  const PickerRow* row = rowAt(picker, index);
  return row != nullptr ? row->flags : 0;
}

std::int32_t rowUser(const UserPicker& picker, std::int32_t index) {
  const PickerRow* row = rowAt(picker, index);
  return row != nullptr ? row->user : -1;
}

// An index out of range leads to the main database, the same answer as for a row without a
// database name.
dbdom* rowDatabase(const UserPicker& picker, std::int32_t index) {
  const PickerRow* row = rowAt(picker, index);
  return databaseNamed(row != nullptr ? row->database : std::string());
}

// Reads the bits of the item's copy for this database. No item, no copy or a user who is not
// invited there gives a blank, whatever other bits are set for him. Each letter goes through the
// userRowFlag hook, which may change it.
std::uint8_t rowStatus(dbdom* database, Event* item, std::int32_t user) {
  Event* copy = item != nullptr ? evfinddbcopy(item, database) : nullptr;
  if (copy == nullptr || !testbit(&copy->invitees, user)) return userRowFlag(' ');
  const bool yes = testbit(&copy->accepted, user) != 0;
  const bool no = testbit(&copy->declined, user) != 0;
  switch (copy->type) {
    case ITEM_EVENT:
      // Having both bits is tested first, because either single test below would also be true and
      // hide the 'M'.
      if (yes && no) return userRowFlag('M');
      if (yes) return userRowFlag('Y');
      if (no) return userRowFlag('N');
      if (testbit(&copy->uninterested, user)) return userRowFlag('U');
      break;
    case ITEM_TODO:
      // A to-do's letter comes from its completion state, so the accepted and declined bits read
      // above play no part.
      if (isTodoComplete(copy, user, nullptr, item)) return userRowFlag('Y');
      break;
    case ITEM_REMINDER:
      if (yes) return userRowFlag('S');
      break;
    default:
      break;
  }
  return userRowFlag(' ');
}

void setPickerItem(UserPicker& picker, Event* item, std::int32_t argument,
                   std::int32_t currentUser, std::int32_t itemKind, bool keepDatabase) {
  picker.item = item;
  picker.itemArgument = argument;
  picker.currentUser = currentUser;
  picker.itemKind = itemKind;
  EnsureUserGroups(picker.database);
  // Without keepDatabase the picker returns to the login database and forgets the matched users;
  // with it, the database chosen earlier stays.
  if (!keepDatabase) {
    picker.matchedUsers = NewDomainUserSet();
    picker.database = logindbdom();
    if (item == nullptr || item->start.seconds == TIME_UNSET || item->end.seconds == TIME_UNSET)
      picker.resetSet = NewDomainUserSet();
  }
  // With keepDatabase and an unchanged database, the chosen group and filter survive the new item.
  // chooseDatabase does not update lastListed, so the first call after a switch still resets both.
  if (picker.database != picker.lastListed || !keepDatabase) {
    picker.lastListed = picker.database;
    picker.filterMembers = allUsersOf(picker.database);
    picker.filterLabel = allLabel();
    selectDefaultGroup(picker);
  }
}

void toggleUser(UserPicker& picker, std::int32_t user, dbdom* database, std::uint32_t* flags) {
  // Users in filterSet cannot be toggled, and this check comes before any change to the other
  // rows.
  if (inNode(picker.filterSet.get(), user, database)) return;
  // For these item kinds choosing one user drops the other chosen rows of the same database. With
  // user 4 chosen, toggling user 7 there removes 4 first and then adds 7. Rows of other databases
  // are left alone.
  if (picker.itemKind >= PICKER_SINGLE_FIRST && picker.itemKind <= PICKER_SINGLE_LAST &&
      picker.item != nullptr) {
    const dbdom* same = database != nullptr ? database : maindbdom();
    for (std::int32_t i = 0; i < picker.rowCount; ++i) {
      PickerRow& row = picker.rows[static_cast<std::size_t>(i)];
      // Both sides are resolved to a database before comparing, so an empty name and a null
      // pointer each stand for the main one.
      if (row.user == user || (row.flags & ROW_CHOSEN) == 0 || databaseNamed(row.database) != same)
        continue;
      changeInvitees(picker, database, row.user, false);
      // Cleared together with the invitation because the rows are not rebuilt here; a flag left
      // set would make the next toggle remove this user again.
      row.flags &= ~static_cast<std::uint32_t>(ROW_CHOSEN);
    }
  }
  if (user < 0 || picker.item == nullptr || fixed(picker, user, database)) return;
  std::unique_ptr<DomainUserSet> invitees = NewDomainUserSet();
  EventUsersToDomainSet(invitees.get(), picker.item);
  // Whether to add or remove is decided from the item's invitees and not from ROW_CHOSEN, so it
  // also works for a user who has no row.
  changeInvitees(picker, database, user, !DomainUserSetHas(invitees.get(), user, database));
  report(flags, PICKER_TOGGLED);
}

void chooseStatusFilter(UserPicker& picker, const char* label, std::uint32_t* /*flags*/) {
  // A null label keeps the current one and applies it again.
  if (label != nullptr) picker.filterLabel = label;
  // The matched users are copied, so later filtering of filterMembers leaves matchedUsers whole
  // for the next time that label is chosen. For other labels the list starts empty, and
  // rebuildRows passes it to the status filter along with the label.
  picker.filterMembers = picker.filterLabel == matchedLabel()
                             ? copyOrEmpty(picker.matchedUsers.get())
                             : NewDomainUserSet();
  notifyChanged(picker);
}

dbdom* chooseDatabase(UserPicker& picker, const std::string& nameOrAlias, std::uint32_t* flags) {
  dbdom* database = findNamedDatabase(nameOrAlias);
  // An unknown name gives null, and the current database is returned as it is; neither changes the
  // picker or reports a flag.
  if (database == nullptr || database == picker.database) return database;
  picker.database = database;
  if (database != maindbdom()) {
    const std::int32_t interval = getRemoteCheckInterval();
    // An unset time is tested first so that it never enters the subtraction. With an interval of
    // 900 seconds, data 900 seconds old still counts as fresh and data 901 seconds old as stale.
    const bool stale = database->refreshed == TIME_UNSET ||
                       static_cast<std::int64_t>(std::time(nullptr)) - database->refreshed >
                           interval;
    // A connected and fresh database skips the connection attempt; stale data asks for one even if
    // the database is marked as connected.
    if ((!database->connected || stale) && RemConnect(database) != 0) {
      if (picker.message) {
        const std::string& shown = database->alias.empty() ? database->name : database->alias;
        const std::string text =
            formatText(catgets(processCatalogue(), 8, 12,
                               "Cannot connect to server for\nremote database %s."),
                       shown.c_str());
        picker.message(picker.owner, text.c_str());
      }
      // Marked as not connected so that choosing this database again makes a new attempt, and the
      // picker goes on with the login database.
      database->connected = 0;
      picker.database = logindbdom();
      report(flags, PICKER_FELL_BACK);
    } else {
      refreshDbIfStale(database, interval);
    }
  }
  // The lists are built from picker.database, which is the login database after a failed
  // connection. The return value still names the database asked for, so the caller learns of the
  // fallback from PICKER_FELL_BACK.
  picker.groupMembers = allUsersOf(picker.database);
  picker.filterMembers = allUsersOf(picker.database);
  picker.groupName = allLabel();
  picker.filterLabel = allLabel();
  report(flags, PICKER_DATABASE_CHANGED);
  return database;
}

void chooseGroup(UserPicker& picker, const std::string& groupName) {
  CurrentDomainScope scope(picker.database);
  EnsureUserGroups(picker.database);
  const DomainUserSet* members =
      picker.database != nullptr && picker.database->groups
          ? FindGroupMembersOrNull(picker.database->groups.get(), groupName.c_str())
          : nullptr;
  // A group the database does not have selects all users, and the name becomes the "All" label so
  // that it agrees with the members.
  if (members != nullptr) {
    picker.groupMembers = copyOrEmpty(members);
    picker.groupName = groupName;
  } else {
    picker.groupMembers = allUsersOf(picker.database);
    picker.groupName = allLabel();
  }
  // Until the next rebuildRows the shown users are the whole group, without the status filter. The
  // callback comes last so that it finds the new group in place.
  picker.shownUsers = copyOrEmpty(picker.groupMembers.get());
  notifyChanged(picker);
}

// With add set, invites everyone shown or, if they all are invited already, removes them, and the
// flag tells which was done. Without add the item is not changed and the flag only tells whether
// all are invited.
void chooseAllShown(UserPicker& picker, bool add, std::uint32_t* flags) {
  Event* copy = picker.item != nullptr ? evfinddbcopy(picker.item, picker.database) : nullptr;
  if (copy == nullptr) return;
  UserSet shown;
  if (const UserSet* set = nodeSet(picker.shownUsers.get(), picker.database)) copybits(&shown, set);
  // Users who cannot be toggled are left out of the comparison: with 1, 2 and 3 shown and 3 in
  // filterSet, inviting 1 and 2 is enough to count as all.
  if (const UserSet* set = nodeSet(picker.filterSet.get(), picker.database)) andnotbits(&shown, set);
  UserSet invited;
  copybits(&invited, &copy->invitees);
  // Invitees who are not shown must not count, or a single one outside the group would make the
  // sets differ.
  if (const UserSet* set = nodeSet(picker.shownUsers.get(), picker.database)) andbits(&invited, set);
  // The count keeps an empty list from passing as fully invited, since two empty sets are equal.
  const bool allInvited = !diffbits(&shown, &invited) && countbits(&shown) > 0;
  if (allInvited) {
    if (add) {
      andnotbits(&copy->invitees, &shown);
      // Fixed users are put back after the removal. filterSet is taken out last, so it decides for
      // a user in both sets.
      if (const UserSet* set = nodeSet(picker.fixedUsers.get(), picker.database))
        orbits(&copy->invitees, set);
      if (const UserSet* set = nodeSet(picker.filterSet.get(), picker.database))
        andnotbits(&copy->invitees, set);
      report(flags, PICKER_ALL_REMOVED);
    } else {
      report(flags, PICKER_ALL_ADDED);
    }
  } else if (add) {
    orbits(&copy->invitees, &shown);
    if (const UserSet* set = nodeSet(picker.filterSet.get(), picker.database))
      andnotbits(&copy->invitees, set);
    report(flags, PICKER_ALL_ADDED);
  } else {
    report(flags, PICKER_ALL_REMOVED);
  }
}

void typeAheadFind(UserPicker& picker, std::string text, const std::vector<std::string>& names,
                   const std::vector<std::string>& altNames,
                   const std::vector<std::string>& names2,
                   const std::vector<std::string>& altNames2, std::int32_t* index,
                   std::uint32_t* flags) {
  const auto length = static_cast<std::int32_t>(text.size());
  // Searches only when the text has grown, so deleting does not move the selection: going from
  // "an" back to "a" just records length 1, and typing "an" again searches. The length is stored
  // even when no search follows.
  const bool search = length > 0 && length > picker.typedLength;
  picker.typedLength = length;
  if (!search) return;
  const std::string typed = lowerdup(text);
  // The first list has precedence, and PICKER_FOUND_IN_FIRST tells the caller which list the index
  // belongs to. With no match in either, *index keeps its value.
  if (const std::int32_t at = findTyped(typed, names, altNames); at >= 0) {
    if (index != nullptr) *index = at;
    report(flags, PICKER_FOUND_IN_FIRST);
  } else if (const std::int32_t at2 = findTyped(typed, names2, altNames2); at2 >= 0) {
    if (index != nullptr) *index = at2;
  }
}

void setFixedUsers(UserPicker& picker, const DomainUserSet* list) {
  // A copy is stored, so the caller keeps its own list; a null list leaves nobody fixed.
  picker.fixedUsers = copyOrEmpty(list);
}

void setFilterSet(dbdom* database, UserPicker& picker, const UserSet& set) {
  if (!picker.filterSet) picker.filterSet = NewDomainUserSet();
  CurrentDomainScope scope(database);
  // Only this database's node is overwritten; the bits held for other databases stay.
  DomainUserSet* node = GetDomainUserSetNode(picker.filterSet.get(),
                                             database != nullptr ? database->name.c_str() : nullptr);
  if (node != nullptr) copybits(&node->set, &set);
}

void rotateFilterSets(dbdom* database, UserPicker& picker, const UserSet& set,
                      const DomainUserSet* /*list*/) {
  if (!picker.secondCurrent) picker.secondCurrent = NewDomainUserSet();
  // Must come before the new bits are copied in, or the earlier state would be lost. Rows show the
  // two states as ROW_SECOND_WAS and ROW_SECOND_NOW.
  picker.secondPrevious = DupDomainUserSet(picker.secondCurrent.get());
  CurrentDomainScope scope(database);
  DomainUserSet* node = GetDomainUserSetNode(
      picker.secondCurrent.get(), database != nullptr ? database->name.c_str() : nullptr);
  if (node != nullptr) copybits(&node->set, &set);
}

void setMatchedUsers(UserPicker& picker, std::unique_ptr<DomainUserSet> set) {
  picker.filterLabel = matchedLabel();
  // Copied before the set is moved away below; afterwards set is null.
  picker.filterMembers = copyOrEmpty(set.get());
  picker.matchedUsers = std::move(set);
}

// Appends to both columns without clearing them and reads only the list's first node. With five
// members, splitting by half puts the first three on the left and two on the right; otherwise the
// first, third and fifth go left and the second and fourth right.
void splitIntoColumns(const DomainUserSet* list, std::vector<std::int32_t>* left,
                      std::vector<std::int32_t>* right) {
  if (list == nullptr) return;
  std::vector<std::int32_t> members;
  for (std::int32_t user = 0; user < nbits(&list->set); ++user)
    if (testbit(&list->set, user)) members.push_back(user);
  const bool byHalf = splitColumnsByHalf() != 0;
  const std::size_t half = (members.size() + 1) / 2;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const bool toLeft = byHalf ? i < half : i % 2 == 0;
    (toLeft ? left : right)->push_back(members[i]);
  }
}

int loginDatabaseIndex() {
  const dbdom* login = logindbdom();
  dbdom* head = dbdomlist();
  if (login == nullptr || head == nullptr) return 0;
  int index = 0;
  const dbdom* d = head;
  // The databases form a ring, so the walk ends on reaching the head again, not at a null pointer.
  // The index counts from the head, and 0 is also the answer when the login database is not found.
  do {
    if (d == login) return index;
    ++index;
    d = d->next;
  } while (d != head);
  return 0;
}

// Works in two stages: shownUsers is brought up to date on each call, the rows only when full is
// set. After a call without full the accessors still give the previous rows.
void rebuildRows(UserPicker& picker, std::int32_t /*rowIndex*/, bool full) {
  CurrentDomainScope scope(picker.database);
  if (!picker.filterMembers) picker.filterMembers = NewDomainUserSet();
  // The filters hand in the users busy at the item's time (the second set)
  // and those the user may not schedule (the first, which cannot be toggled).
  const StatusSetCallback filterSetter = [&picker](dbdom* d, const UserSet& users) {
    setFilterSet(d, picker, users);
  };
  const StatusSetCallback secondSetter = [&picker](dbdom* d, const UserSet& users) {
    rotateFilterSets(d, picker, users, nullptr);
  };
  const std::int32_t user = GetEffectiveUser();
  if (picker.item != nullptr) {
    // Without an item there is no status to filter by, and filterMembers is used as it stands. The
    // two setters have the same type, so swapping them in these calls would compile and exchange
    // their meaning.
    switch (picker.itemKind) {
      case PICKER_TODO:
        filterByTodoStatus(picker.item, nullptr, user, picker.filterMembers.get(),
                           picker.filterLabel.c_str(), picker.groupMembers.get(), secondSetter,
                           filterSetter);
        break;
      case PICKER_REMINDER:
        filterByReminderStatus(picker.item, nullptr, user, picker.filterMembers.get(),
                               picker.filterLabel.c_str(), picker.groupMembers.get(),
                               secondSetter, filterSetter);
        break;
      default:
        filterByEventStatus(picker.item, nullptr, user, picker.filterMembers.get(),
                            picker.filterLabel.c_str(), picker.groupMembers.get(), secondSetter,
                            filterSetter);
        break;
    }
  }
  // The group is copied because the intersection changes its first list; groupMembers has to stay
  // whole for the next filter.
  picker.shownUsers = copyOrEmpty(picker.groupMembers.get());
  DomainUserSetIntersect(picker.shownUsers.get(), picker.filterMembers.get());
  if (!full) return;
  // Starts from zero so that rows of a longer earlier list drop out of range; each filled row
  // raises it again.
  picker.rowCount = 0;
  std::int32_t total = DomainUserSetCount(picker.shownUsers.get());
  const PickerRowCallback fillPickerRow =
      [&picker](void*, std::int32_t, std::int32_t n, std::int32_t member, dbdom* database,
                bool owns, bool current, bool chosen, bool outsideFilter, bool secondWas,
                bool secondNow) {
        // Comes before the reference below is taken, as growing may move the rows. Row n needs n +
        // 1 entries.
        growRows(picker, n + 1);
        PickerRow& row = picker.rows[static_cast<std::size_t>(n)];
        row.status = rowStatus(database, picker.item, member);
        // outsideFilter is the inverse of the flag: a user found in filterSet arrives as false and
        // gets ROW_FILTER_SET.
        row.flags = (owns ? ROW_OWNER : 0u) | (current ? ROW_CURRENT : 0u) |
                    (chosen ? ROW_CHOSEN : 0u) | (outsideFilter ? 0u : ROW_FILTER_SET) |
                    (secondNow ? ROW_SECOND_NOW : 0u) | (secondWas ? ROW_SECOND_WAS : 0u);
        // The row keeps the database's name and not its pointer; the accessors look it up again
        // with databaseNamed.
        row.database = database != nullptr ? database->name : std::string();
        row.user = member;
        picker.rowCount = std::max(picker.rowCount, n + 1);
      };
  forEachShownUser(picker, picker.itemArgument, picker.shownUsers.get(), fillPickerRow, -1,
                   picker.currentUser, &total);
}

// Calls row for the list's users, node by node, with row numbers that run on across databases, and
// returns how many were visited. An onlyUser of 0 or more limits the visit to that index in each
// node that has it; a negative one visits everyone.
std::int32_t forEachShownUser(UserPicker& picker, std::int32_t argument,
                              const DomainUserSet* list, const PickerRowCallback& row,
                              std::int32_t onlyUser, std::int32_t currentUser,
                              std::int32_t* total) {
  std::int32_t rows = 0;
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    dbdom* database = databaseNamed(node->domain);
    // A connection is tried only if none was attempted before. If it fails, the node's users are
    // skipped and taken off *total; a database with an earlier attempt is listed even while not
    // connected.
    if (database != maindbdom() && !database->connected && !database->connectionAttempted &&
        RemConnect(database) != 0) {
      if (total != nullptr) *total -= countbits(&node->set);
      continue;
    }
    // Set anew for each node, so the row callback runs with that user's database as the current
    // one.
    CurrentDomainScope scope(database);
    Event* copy = picker.item != nullptr ? evfinddbcopy(picker.item, database) : nullptr;
    const std::int32_t owner = copy != nullptr ? copy->owner : -1;
    const auto visit = [&](std::int32_t user) {
      const bool chosen = copy != nullptr && testbit(&copy->invitees, user) != 0;
      // The callback takes a run of adjacent bools by position, so their order here must match the
      // parameters in rebuildRows; a swap would still compile.
      row(picker.owner, argument, rows, user, database, owner == user, user == currentUser, chosen,
          !inNode(picker.filterSet.get(), user, database),
          inNode(picker.secondPrevious.get(), user, database),
          inNode(picker.secondCurrent.get(), user, database));
      ++rows;
    };
    if (onlyUser >= 0) {
      if (testbit(&node->set, onlyUser)) visit(onlyUser);
      continue;
    }
    std::int32_t remaining = countbits(&node->set);
    std::int32_t user = 0;
    // Stops as soon as the counted members have been found, so a small set does not cost a walk
    // over all indexes.
    for (; remaining > 0 && user <= kLastUserIndex; ++user) {
      if (!testbit(&node->set, user)) continue;
      visit(user);
      --remaining;
    }
    // Members above the limit are left out and logged: a set of 3 and 1500 visits 3 and ends with
    // one remaining.
    if (remaining > 0) logmsg("userID out of whack\n");
  }
  return rows;
}

}  // namespace tallro::webagent
