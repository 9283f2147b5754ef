// The handlers of the form actions, and the In Box acknowledgement that query
// decoding runs for every ticked box. Every change is checked against the
// rights of the acting user here, before it is sent to the calendar server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "webagent/core/action_records.h"
#include "webagent/editor/action_results.h"

namespace tallro {
struct DomainUserSet;
struct Event;
}

namespace tallro::webagent {

struct DialogForm;
struct EventForm;
struct ViewEditState;
struct WebRequest;

// An item action of the editor (add, modify, delete, close) on `edited`, the
// item under edit filled from the form, against `stored` (none for an add):
// the checks, and the store when they pass and the user confirmed what they
// asked. Rights, completeness and overbooking are checked on every pass, a
// confirmation answering only the question it was asked. `mode` is the
// recurring-change choice (0 this one, 1 all, 2 future, 3 not chosen, -1
// not given).
std::unique_ptr<ActionResult> applyItemAction(WebRequest& request, ViewEditState* state,
                                              FormAction& action, const Event* edited,
                                              const Event* stored, std::int32_t mode);
// The choices an item action leaves for its confirmation (a series-deletion
// mode, the pending overbooked set) are forgotten on any action of the
// effective user other than a confirmation; applyItemAction forgets them once
// used, or when they belong to another item.
void settlePendingChoices(const FormAction& action);
// Forgets the pending choices of every user: a test's agent starts with none,
// whatever an earlier test in the process was asked.
void forgetEveryPendingChoice();

// Writes a new popup note on the item for the recipients (one node per
// database), owned by `user`, and lists it among the form's notes created in
// this edit. Only a user who may see the item writes one.
std::unique_ptr<ActionResult> createPopupNote(EventForm& form, FormAction& action, Event* item,
                                              const DomainUserSet* recipients,
                                              const std::string& title, const std::string& text,
                                              std::int32_t user);

// Helpers of the item actions.
// The editor's completion box of a to-do (item->statusMark) for the shown day.
void applyTodoCompletion(ViewEditState* state, Event* item, std::int32_t user);
// The effective user's completion differs between item and stored version.
bool completionChanged(ViewEditState* state);
// The effective user, invited and not yet answering, accepts the stored item
// (to-dos, reminders, and anything opened from the In Box). Done, also when
// the store refused it (the item stays unanswered); a refusal saying that
// whether it was stored is not known when the server never answered.
std::unique_ptr<ActionResult> acknowledgeItem(const WebSession& session, ViewEditState* state);
// A to-do's deadline moved by at most six hours keeps the stored one.
void keepDeadline(ViewEditState* state);
// Notes whose recipients reach beyond the stored readers and invitees are
// sent to the item's readers and invitees as well.
void extendNoteRecipients(Event* item, const Event* stored);
// Readers of the stored version's copies back onto the item's (no caller).
void restoreReaders(ViewEditState* state);
// Reader sets of two chains unchanged, or equal to the invitees (no caller).
bool readersUnchanged(const Event* a, const Event* b);

// How long the tokens of a password change live between its steps.
inline constexpr std::int64_t PASSWORD_STEP_LIFETIME = 600;
// Lengths of a new password, checked where it is stored.
inline constexpr std::size_t PASSWORD_LENGTH_MIN = 1;
inline constexpr std::size_t PASSWORD_LENGTH_MAX = 128;

// One step of a password change of `user`, who must be the login user acting
// on his own calendar in his home database. Step 0 verifies the old password
// and issues the token that says so; step 1 checks that token and the new
// password, and issues a token bound to it; step 2 checks both tokens and the
// repetition, stores the new password as an Argon2id hash and gives the
// session a token of the new password (the old one stops working).
std::unique_ptr<ActionResult> applyPasswordStep(WebSession& session, FormAction& action,
                                                PasswordActionData& data, std::int32_t user);

// Stores the calendar permissions of the Security page for `user` (the
// effective user): only his own, or as his agent, and only while his own
// calendar is shown in the login database. Nothing is stored when nothing
// changed.
std::unique_ptr<ActionResult> applyPermissions(FormAction& action, WebSession& session,
                                               ViewEditState* state, PermissionActionData& data,
                                               std::int32_t user);
// The permission records differ in working hours or W of their first copies,
// or in R, C, Y or N of any pair of copies, or in the length of the chains.
bool permissionRecordsSame(const Event* a, const Event* b);

// Changes the title and text of a popup note of the item under edit, or
// deletes it (emptying its entry on the item). The note must be one of the
// item's, by a name this database accepts, and `user` its owner or one of its
// changers.
std::unique_ptr<ActionResult> changePopupNote(FormAction& action, Event* item,
                                              const std::string& noteFile,
                                              const std::string& title, const std::string& text,
                                              std::int32_t user);
std::unique_ptr<ActionResult> deletePopupNoteAction(FormAction& action, Event* item,
                                                    const std::string& noteFile,
                                                    std::int32_t user);

// Drops the password texts of the form that are not tokens of a password
// change, so that no typed password is ever written back into a page.
void forgetTypedPasswords(DialogForm& form);

// One ticked box of the In Box: the effective user has seen the note of that
// file name on the item, or (without a name) accepts the item. The item is
// looked up in the view cache, filled for the shown day and then for the In
// Box when it is not there. Only the user's own marks change: he must be an
// invitee of the item, or a recipient of the note. 0 (also when there was
// nothing to mark), -1 when the item is not found or the user may not mark
// it, or the store's result.
int acknowledgeInBoxItem(std::int32_t itemId, const std::string* noteName,
                         const WebSession& session);

}  // namespace tallro::webagent
