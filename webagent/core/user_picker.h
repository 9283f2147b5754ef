// The list model behind choosing users for an item: which database, group
// and reply-status filter are selected, which users are shown and which are
// chosen, and one row per shown user with its status letter and flags.
//
// Every web session owns one. The pages build their user lists from the
// group and user services directly, so beyond creating and freeing it the
// web agent does not call the operations; they report through the owner's
// two callbacks (the session passes none).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"

namespace tallro {
struct Event;
struct dbdom;
}  // namespace tallro

namespace tallro::webagent {

// Item kinds of a picker (they choose the status filter).
inline constexpr std::int32_t PICKER_EVENT = 24;
inline constexpr std::int32_t PICKER_TODO = 25;
inline constexpr std::int32_t PICKER_REMINDER = 26;
// The single-choice kinds of toggleUser.
inline constexpr std::int32_t PICKER_SINGLE_FIRST = 20;
inline constexpr std::int32_t PICKER_SINGLE_LAST = 21;

// Row flags.
enum PickerRowFlag : std::uint32_t {
  ROW_OWNER = 2,        // owns the item (in the owner's database)
  ROW_CURRENT = 4,      // the current user
  ROW_CHOSEN = 8,       // among the item's users
  ROW_FILTER_SET = 16,  // in the set the status filter handed in
  ROW_SECOND_NOW = 32,  // in the current value of the second set
  ROW_SECOND_WAS = 64,  // in its previous value
};

// Flags the operations report (the `flags` argument, when given).
enum PickerReport : std::uint32_t {
  PICKER_TOGGLED = 2 | 4,
  PICKER_FELL_BACK = 8,
  PICKER_DATABASE_CHANGED = 16,
  PICKER_ALL_REMOVED = 32,
  PICKER_ALL_ADDED = 64,
  PICKER_FOUND_IN_FIRST = 128,
};

inline constexpr std::size_t PICKER_ROW_STEP = 50;

struct PickerRow {
  std::uint8_t status = ' ';
  std::uint32_t flags = 0;
  std::string database;  // the row's database name; empty: the main database
  std::int32_t user = -1;
};

// (owner, item, current user, item kind, 0, 0, 0)
using PickerChangeCallback =
    std::function<void(void* owner, Event* item, std::int32_t currentUser, std::int32_t itemKind,
                       int, int, int)>;
using PickerMessageCallback = std::function<void(void* owner, const char* text)>;

struct UserPicker {
  void* owner = nullptr;
  PickerChangeCallback changed;
  PickerMessageCallback message;
  dbdom* database = nullptr;    // whose users are shown
  dbdom* lastListed = nullptr;  // the group data was last built for
  std::vector<PickerRow> rows;  // capacity: rows.size(), grown PICKER_ROW_STEP at a time
  std::int32_t rowCount = 0;
  std::uint8_t firstFlag = 1;
  std::uint8_t secondFlag = 1;
  Event* item = nullptr;  // not owned
  std::int32_t itemArgument = 0;
  std::unique_ptr<DomainUserSet> groupMembers;
  std::unique_ptr<DomainUserSet> filterMembers;
  std::string filterLabel;
  std::string groupName;
  std::unique_ptr<DomainUserSet> shownUsers;
  std::unique_ptr<DomainUserSet> fixedUsers;
  std::unique_ptr<DomainUserSet> filterSet;       // handed in by the status filter
  std::unique_ptr<DomainUserSet> secondPrevious;  // the second set, previous and current
  std::unique_ptr<DomainUserSet> secondCurrent;
  std::unique_ptr<DomainUserSet> matchedUsers;
  std::unique_ptr<DomainUserSet> resetSet;
  std::int32_t currentUser = -1;
  std::int32_t itemKind = PICKER_EVENT;
  std::int32_t typedLength = -1;
  std::uint8_t flags = 0;
};

// Group "All" with all users of the main database, no rows.
std::unique_ptr<UserPicker> newUserPicker(void* owner, PickerChangeCallback changed,
                                          PickerMessageCallback message);
void freeUserPicker(std::unique_ptr<UserPicker> picker);

// Row access; an index out of range gives the default.
std::string rowLabel(const UserPicker& picker, std::int32_t index);
std::uint8_t rowStatusLetter(const UserPicker& picker, std::int32_t index);
std::uint32_t rowFlags(const UserPicker& picker, std::int32_t index);
std::int32_t rowUser(const UserPicker& picker, std::int32_t index);
dbdom* rowDatabase(const UserPicker& picker, std::int32_t index);
// The status letter of the user on the item's copy for the database.
std::uint8_t rowStatus(dbdom* database, Event* item, std::int32_t user);

void setPickerItem(UserPicker& picker, Event* item, std::int32_t argument,
                   std::int32_t currentUser, std::int32_t itemKind, bool keepDatabase);
void toggleUser(UserPicker& picker, std::int32_t user, dbdom* database, std::uint32_t* flags);
void chooseStatusFilter(UserPicker& picker, const char* label, std::uint32_t* flags);
// The database named (alias, else name); null when unknown.
dbdom* chooseDatabase(UserPicker& picker, const std::string& nameOrAlias, std::uint32_t* flags);
void chooseGroup(UserPicker& picker, const std::string& groupName);
void chooseAllShown(UserPicker& picker, bool add, std::uint32_t* flags);
// Case-insensitive search of the typed text in the names (the alternative
// name when one is given), then in the second list; the first match sets
// *index. No search for an empty text or one not longer than the last.
void typeAheadFind(UserPicker& picker, std::string text, const std::vector<std::string>& names,
                   const std::vector<std::string>& altNames,
                   const std::vector<std::string>& names2,
                   const std::vector<std::string>& altNames2, std::int32_t* index,
                   std::uint32_t* flags);

void setFixedUsers(UserPicker& picker, const DomainUserSet* list);
void setFilterSet(dbdom* database, UserPicker& picker, const UserSet& set);
void rotateFilterSets(dbdom* database, UserPicker& picker, const UserSet& set,
                      const DomainUserSet* list);
void setMatchedUsers(UserPicker& picker, std::unique_ptr<DomainUserSet> set);

// Deals the members of the list's first node into two lists alternately.
void splitIntoColumns(const DomainUserSet* list, std::vector<std::int32_t>* left,
                      std::vector<std::int32_t>* right);
// The login database's position in the domain list; 0 when unknown.
int loginDatabaseIndex();

void rebuildRows(UserPicker& picker, std::int32_t rowIndex, bool full);

// Receives (owner, argument, row number, user, database, owns the item, is
// the current user, among the item's users, outside the filter set, in the
// previous and in the current second set).
using PickerRowCallback = std::function<void(void* owner, std::int32_t argument, std::int32_t row,
                                             std::int32_t user, dbdom* database, bool owns,
                                             bool current, bool chosen, bool outsideFilter,
                                             bool secondWas, bool secondNow)>;
// Walks the members of the list; with onlyUser 0 or more only that user.
// The number of rows; *total loses the members of a database passed over.
std::int32_t forEachShownUser(UserPicker& picker, std::int32_t argument,
                              const DomainUserSet* list, const PickerRowCallback& row,
                              std::int32_t onlyUser, std::int32_t currentUser,
                              std::int32_t* total);

}  // namespace tallro::webagent
