// The checks and stores of the item editor's add, modify and delete: a check
// decides whether the item under edit of a ViewEditState may be stored now,
// must first be confirmed, or is refused with its reasons; a store writes it
// through the item store (to the calendar server for a remote database),
// sends the mail notices and marks the views to rebuild.
//
// Rights are judged on the stored version (the item as the server has it),
// never on what the form sent: a user who may not change an item may only
// change his own part of it (his answer, alarms, notes, leaving it), and may
// invite only users whose calendars he may schedule into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/item_lists.h"
#include "store/item_record.h"
#include "webagent/core/view_edit_state.h"

namespace tallro::webagent {

// Flags of the checks and stores (each clears them first).
enum ItemApplyFlags : std::uint32_t {
  APPLY_STORED = 4,         // stored (a series check: the instance lists are ready)
  APPLY_NO_PERMISSION = 16, // the item under edit was reset to the stored version
  APPLY_STORE_FAILED = 32,
  APPLY_NOTHING = 64,       // no changes, or a series without a start or end
  APPLY_STALE = 0x800,      // the main database's session stamp moved since loading
  APPLY_INCOMPLETE = 0x4000,  // may not be stored in this state; the message says why
  APPLY_REFUSED = 0x8000,   // a right is missing; the message says which
  // With APPLY_STORE_FAILED: the server gave no answer to a change it was
  // sent, which it may have stored.
  APPLY_UNANSWERED = 0x10000,
};

// Question codes of a check.
enum ItemQuestion : std::int32_t {
  QUESTION_NONE = 0,
  QUESTION_OVERBOOKED = -1,
  QUESTION_CONFLICTS = -2,  // also the modify confirmation
  QUESTION_NO_RESOURCES = -3,
  QUESTION_OTHER_CALENDAR = -4,
  QUESTION_ADD_REFUSED = -5,
  // A new item's form whose values are those of an item saved from the same
  // link: its confirmation adds them as a new item (item_actions.cc).
  QUESTION_SAVED_FROM_LINK = -6,
};

// Checks: 1 when the store may run now, else 0 (with flags, message or
// question saying why).
int checkAdd(ViewEditState* state, std::uint32_t* flags, std::string* message,
             EditStateFlags* editFlags, std::int32_t* question);
int checkAddSeries(ViewEditState* state, std::uint32_t* flags, std::string* message,
                   EditStateFlags* editFlags, std::int32_t* question, ItemList* instances);
int checkModify(ViewEditState* state, std::uint32_t* flags, std::string* message,
                EditStateFlags* editFlags, std::int32_t* question);
int checkModifySeries(ViewEditState* state, std::uint32_t* flags, std::string* message,
                      EditStateFlags* editFlags, std::int32_t* question, ItemList* added,
                      ItemList* removed, int fromFlag);
// For an item whose repetition was switched off or on: the lists of the
// change (flag APPLY_STORED), or the item reset to the stored version when
// the user may not change it (APPLY_NO_PERMISSION).
void prepareRepeatChange(ViewEditState* state, int flag, std::uint32_t* flags, int fromFlag,
                         std::string* message, ItemList* removed, ItemList* added);
int deleteCheck(ViewEditState* state, std::uint32_t* flags, std::string* message);

// The flags of a store that failed with `result` (not 0): APPLY_STORE_FAILED,
// with APPLY_UNANSWERED when the server never answered it, which it may have
// stored all the same.
std::uint32_t failedStore(int result);

// Stores: 0, or -1 with APPLY_STORE_FAILED (and APPLY_UNANSWERED when the
// change may have been stored) or APPLY_STALE. The lists are emptied in every
// case.
int storeAdd(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags);
int storeAddSeries(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags,
                   ItemList* instances);
int storeModify(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags);
int storeModifySeries(ViewEditState* state, std::uint32_t* flags, EditStateFlags* editFlags,
                      ItemList* added, ItemList* removed);
void storeRepeatChange(ViewEditState* state, std::uint32_t* flags, ItemList* removed,
                       ItemList* added);
int deleteItemUnderEdit(ViewEditState* state, std::uint32_t* flags);
int deleteSeries(ViewEditState* state, std::uint32_t* flags, int fromFlag);

// The overbooking check of the item under edit (mode 2 compares against the
// stored version): QUESTION_OVERBOOKED with the invitees who refuse
// overlapping meetings and are busy (kept as the effective user's pending
// overbooked set), QUESTION_CONFLICTS for the conflicts of a series, else 0.
std::int32_t checkOverbooking(ViewEditState* state, int removedFlag, ItemList* instances,
                              int mode, int series, std::string* message);
// Takes the pending overbooked set of the effective user off the item's
// invitees and forgets it.
void removeOverbookedInvitees(ViewEditState* state);

// The record of the chain for that database name; null when none.
const Event* copyOfDatabase(const Event* chain, const std::string& database);

// The completeness message of the item under edit: a header and one line per
// reason.
std::string incompleteItemText(ViewEditState* state);

// The pending overbooked set: it belongs to the effective user who was asked,
// for one item (`itemKey`) and the form it was asked on (a new item's token);
// another user neither sees nor replaces it.
void keepPendingOverbooked(std::int32_t itemKey, std::unique_ptr<Event> set);
// The form whose question the effective user's pending set is.
void bindPendingOverbooked(const std::string& form);
// Takes the effective user's pending set out when it belongs to the item and
// the form; forgets it in any case.
std::unique_ptr<Event> takePendingOverbooked(std::int32_t itemKey, const std::string& form);
void forgetPendingOverbooked();
// Forgets the pending sets of every user (for tests, which start afresh).
void forgetEveryPendingOverbooked();
// Whose pending choices: the effective user of the login database.
std::string pendingUserKey();
// Which item a pending choice belongs to: the stored item's id, or for a new
// item one key per edit mode.
std::int32_t pendingItemKey(const ViewEditState* state);

}  // namespace tallro::webagent
