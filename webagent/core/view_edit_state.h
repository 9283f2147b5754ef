// The view/edit state of one request: the user whose calendar is shown, the
// shown date, the item under edit with the copies that tell what the user
// changed, the permission record under edit and the views to rebuild.
//
// One is made with every WebSession and freed with it. The last one made (or
// passed to setViewDate) is the process's current state, which the accessors
// below and the item stores reach without an argument; freeing it clears the
// current pointer. Every item held here is a whole copy chain.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "directory/domain_user_sets.h"
#include "runtime/time_value.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "webagent/core/depth_layout.h"

namespace tallro {
struct BusyDayMap;
struct dbdom;
}

namespace tallro::webagent {

// What is being edited.
enum EditMode : std::int32_t {
  EDIT_EXISTING = 2,  // an existing item of any kind (not used by the pages)
  EDIT_EVENT = 3,
  EDIT_REMINDER = 4,
  EDIT_TODO = 5,
  EDIT_EXISTING_TOO = 6,  // taken by the store of the item under edit as EDIT_EXISTING
};

// Views to rebuild.
enum RedisplayBits : std::uint32_t {
  REDISPLAY_EVENTS = 1,
  REDISPLAY_TODOS = 2,
  REDISPLAY_REMINDERS = 4,
  REDISPLAY_SERIES = 8,
  REDISPLAY_PERSONAL = 16,
  REDISPLAY_ALL = 31,
};

// Result flags of the stores of this module.
enum EditStoreFlags : std::uint32_t {
  EDIT_STORED = 4,
  EDIT_NO_PERMISSION = 16,
  EDIT_STORE_FAILED = 32,
  EDIT_WRONG_MODE = 0x200,
  EDIT_CALENDAR_SWITCHED = 0x400,
  EDIT_UNANSWERED = 0x1000,  // with EDIT_STORE_FAILED: the server never answered
};

struct ViewEditState {
  ViewEditState() = default;
  // The current pointer forgets a state that goes, however it goes.
  ~ViewEditState();
  ViewEditState(const ViewEditState&) = delete;
  ViewEditState& operator=(const ViewEditState&) = delete;

  std::int32_t previousMode = EDIT_EXISTING;  // the mode before the last setItemUnderEdit
  std::int32_t mode = EDIT_EXISTING;          // EditMode
  std::optional<std::string> title;           // title of the item under edit as last set
  std::int32_t currentUser = -1;              // whose calendar is shown and edited
  std::int32_t shownYear = 0;                 // year since 1900, month 0-11, day 0-based
  std::int32_t shownMonth = 0;
  std::int32_t shownDay = 0;
  std::int32_t previousShownYear = 0;  // shown before the last setViewDate
  std::int32_t previousShownMonth = 0;
  TimeRange shownDayRange;  // local midnight to the next midnight of the shown date
  std::int32_t todoFlag = 0;                       // cleared when a new to-do is prepared
  std::optional<std::string> attributesText;       // what saveUserAttributes writes
  std::unique_ptr<Event> item;                     // the item as the user is editing it
  std::unique_ptr<Event> permissionRecord;         // the effective user's DatRecord under edit
  std::unique_ptr<Event> asCreated;                // copy taken when the item was set
  std::unique_ptr<Event> stored;                   // the stored version; none for a new item
  std::unique_ptr<Event> previousStored;           // the stored version before the last modify
  std::unique_ptr<DomainUserSet> busyUsers;        // found busy by the last overbooking check
  std::int32_t sessionStamp = -1;                  // the main database's stamp at loading
  std::unique_ptr<UserSet> defaultUsers;           // added to every new meeting (none here)
  std::unique_ptr<DepthLayout> dayLayout;          // the day view's overlap layout
  std::uint8_t newItem = 1;                        // the item under edit was never stored
  std::uint8_t noChanges = 0;                      // nothing to apply (computeEditState)
  std::uint8_t applyAllowed = 0;                   // may be stored as a change of the item
  std::uint8_t addAllowed = 0;                     // complete enough to be stored
  std::uint32_t redisplay = 0;                     // RedisplayBits
};

// The flags of computeEditState, by index.
enum EditStateFlag : int {
  EDIT_FLAG_EMPTY = 0,
  EDIT_FLAG_COMPLETE = 1,
  EDIT_FLAG_SAME_AS_CREATED = 2,
  EDIT_FLAG_SAME_AS_STORED = 3,
  EDIT_FLAG_MAY_MODIFY = 4,
  EDIT_FLAG_ONLY_ALARMS = 5,
  EDIT_FLAG_ONLY_NOTES_ADDED = 6,
  EDIT_FLAG_ONLY_REPLY = 7,
  EDIT_FLAG_SELF_REMOVED = 8,
  EDIT_FLAG_NOBODY_CAN_CHANGE = 9,
  EDIT_FLAG_USER_INVITED = 10,
  EDIT_FLAG_COUNT = 11,
};
using EditStateFlags = std::array<bool, EDIT_FLAG_COUNT>;

// A state with the defaults, a new day layout and no shown day range (until
// setViewDate), made current. Null when memory is short.
std::unique_ptr<ViewEditState> newViewEditState();
// Frees the item copies and the day layout with the state; the current
// pointer forgets it.
void freeViewEditState(std::unique_ptr<ViewEditState> state);

// The current state and what it says; without one the modes answer 3 and the
// user 0, the redisplay operations do nothing and the tests answer 0.
ViewEditState* currentViewEditState();
std::int32_t currentMode();
std::int32_t currentPreviousMode();
std::int32_t currentViewUser();
void clearRedisplay();
void addRedisplay(std::uint32_t bits);
void removeRedisplay(std::uint32_t bits);
int needsEventRedisplay();
int needsTodoRedisplay();
int needsReminderRedisplay();
int needsSeriesRedisplay();
int needsPersonalRedisplay();

// Makes the state current and shows the date (a user of 0 or more becomes
// the current user). A remote main database whose session stamp moved makes
// the user be looked up again. A new year or month clears *sameMonth (when
// given) and asks for every view to be rebuilt.
void setViewDate(ViewEditState* state, std::int32_t user, int year, int month, int day,
                 int* sameMonth);

// The item under edit becomes copies of `item` (as-created and stored version
// too), or, without one, a new empty item of the mode (prepareNewItem) placed
// at `defaults` when it is an event.
void setItemUnderEdit(ViewEditState* state, const Event* item, std::int32_t mode,
                      const TimeRange* defaults);
// A new empty item of the state's mode owned by the effective user.
std::unique_ptr<Event> prepareNewItem(ViewEditState* state, const TimeRange* defaults);
void setEditTitle(ViewEditState* state, const std::string& title);
// Fills the flags from the item under edit and sets the state's add, apply and
// no-changes flags; nothing without an item under edit.
void computeEditState(ViewEditState* state, EditStateFlags* flags);
bool itemUnchanged(ViewEditState* state);
bool itemsDiffer(const Event* a, const Event* b, std::int32_t user);
// No copy has an invitee who may change it (the copy's changers, joined with
// its owner for a copy of the main database).
bool nobodyCanChange(const Event* item);
bool itemsOrAlarmsDiffer(const Event* a, const Event* b, std::int32_t user);

// What became of the seen mark of a note opened.
enum class SeenMark {
  kKept,       // stored, or none was needed
  kNotStored,  // its store failed: the note stays unseen
  kNotKnown,   // the server was sent it and never answered
};

// The file name of a popup note of the item under edit for the Notes tab:
// index 0 or more opens the index-th shown note (marking it seen, storing the
// item when that changed it), a negative index creates a note. *storedCopy
// receives the copy of the item that was (or waits to be) stored. A note
// whose seen mark could not be stored still opens: *mark (when given) says
// so, and the item under edit keeps the note unseen. None on failure. In
// read-only mode nothing is stored: a note opens unmarked, none is created.
std::optional<std::string> openItemPopupNote(ViewEditState* state, int index,
                                             std::unique_ptr<Event>* storedCopy,
                                             SeenMark* mark = nullptr);
// The file name of the index-th shown note of the item under edit, as
// openItemPopupNote opens it, without opening it; none when there is none.
std::optional<std::string> shownItemPopupNote(ViewEditState* state, int index);

// The effective user's permission record of the login database becomes the
// record under edit, with a first copy for the main database.
void loadPermissionRecord(ViewEditState* state);
// Stores the record under edit for `user`, who must be the current user: 0,
// EDIT_NO_PERMISSION, or EDIT_STORE_FAILED when it could not be stored (the
// permission table then keeps the record stored before) and in read-only mode,
// with EDIT_UNANSWERED when the server was sent it and never answered.
std::uint32_t savePermissionRecord(ViewEditState* state, std::int32_t user);

// Default times of a new item: the next full hour's clock (see defaultStartClock).
struct tm defaultStartClock();
std::int32_t defaultStartTime();
void defaultItemTimes(TimeRange* range, int year, int month, int day);
// Year (since 1900), month, day, hour, minute and second of the item's start
// (end) in this process's zone; unset or empty items give the shown date at
// the default start (end).
void itemStartFields(const Event* item, int fields[6]);
void itemEndFields(const Event* item, int fields[6]);
void setItemStartFields(Event* item, const int fields[6]);
void setItemEndFields(Event* item, const int fields[6]);

// Operations no page calls.

// Stores the item under edit without the add and modify checks when it holds
// only the user's own part (alarms, notes, reply), the user may not change
// it, or the mode is EDIT_EXISTING: a series through applySeriesEdit, one
// item through modifyItem. *flags gets EDIT_STORED or EDIT_STORE_FAILED; the
// personal views are marked. A user who may not change the item stores it
// only when nothing but his own part changed (else EDIT_NO_PERMISSION). The twin also makes the stored version a copy of
// the item on success and marks the views of its kind.
void saveItemPersonalData(ViewEditState* state, bool force, std::uint32_t* flags);
void saveItemPersonalDataAndCopy(ViewEditState* state, bool force, std::uint32_t* flags);
// Writes the attributes text for the effective user in the login database:
// as the attributes file (where 0) or as his "attributes" entry (else). 0, -1,
// or kChangeUnanswered (store/item_changes.h) when the server was sent the
// text and never answered. No page calls it.
int saveUserAttributes(ViewEditState* state, bool force, int where);
// An empty item owned by the login user with the effective user invited.
std::unique_ptr<Event> newPersonalItem();
// Command 20: the database becomes the login one and `user` the proxy user;
// 21: the database is shown and `user` browsed; 3: the item under edit of an
// existing-item mode is stored. *flags gets EDIT_CALENDAR_SWITCHED, or the
// store's flags (EDIT_WRONG_MODE in another mode). Acting for a user needs
// his agent right and browsing the right to read his calendar: without it
// nothing changes and *flags gets EDIT_NO_PERMISSION.
void switchCalendar(ViewEditState* state, bool force, int command, dbdom* domain,
                    std::int32_t user, std::uint32_t* flags);
// Fills the view cache with the current user's items of the day and, when
// busyDays is given, sets it to his busy-day map of the day from a server that
// computes one (protocol 1.2 on; none from an older one). 0, or -1 when a
// fetch failed (no cache then when the items failed).
int fetchDayItems(ViewEditState* state, int year, int month, int day,
                  std::unique_ptr<BusyDayMap>* busyDays);
// Fills the view cache with the current user's items of the seven days that
// start four days before the shown date. 0, or -1 when the fetch failed.
int fetchWeekItems(ViewEditState* state);
// The item under edit and the stored version become copies of the item; the
// as-created copy and the previous stored version go.
void setItemCopies(ViewEditState* state, const Event* item);
// Each note with no recipients takes its readers (R) as recipients; a note
// that cannot be read loses its file name.
void fillNoteRecipients(Event* item);

}  // namespace tallro::webagent
