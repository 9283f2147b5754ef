// Form actions: one record per action key of a query (a button of the editor,
// the Notes tab, the Security or the Password page), with the data the
// action needs, taken from the decoded form. Only the first one is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "directory/domain_user_sets.h"
#include "store/item_record.h"
#include "webagent/core/form_date_time.h"

namespace tallro::webagent {

struct WebSession;

// Action keys of a query beyond this many are ignored.
inline constexpr std::size_t FORM_ACTION_MAX = 10;

// Add, delete, modify, close an item.
struct ItemActionData {
  std::int32_t mode = 3;          // the form's recurring-change choice (mod)
  std::unique_ptr<Event> stored;  // a copy of the item under edit; none for an add
  std::unique_ptr<Event> edited;  // a copy filled from the form
};

// Create, delete, change a popup note.
struct PopupActionData {
  Event* item = nullptr;                      // the item under edit (not owned)
  std::unique_ptr<DomainUserSet> recipients;  // create: the invitees of every copy
  std::string title;
  std::string text;
  std::string noteFile;  // delete, change: the note's file name
};

// Store the calendar permissions of the Security page.
struct PermissionActionData {
  std::unique_ptr<DomainUserSet> readersAdded;
  std::unique_ptr<DomainUserSet> schedulersAdded;
  std::unique_ptr<DomainUserSet> agentsAdded;
  std::unique_ptr<DomainUserSet> readersRemoved;
  std::unique_ptr<DomainUserSet> schedulersRemoved;
  std::unique_ptr<DomainUserSet> agentsRemoved;
  std::int32_t overbooking = 0;  // 0 unchanged, 1 allow, 2 refuse
  // Working hours, 12-hour clock (hour 12 = 0).
  FormClock workStart;
  FormClock workEnd;
};

// One step of a password change: 0 verify the old one, 1 enter the new one,
// 2 repeat and store it. Texts not given are empty. Between the steps the
// page carries tokens, never typed text: in place of the old password the
// token that it was verified, in place of the new one a token bound to it.
struct PasswordActionData {
  std::int32_t step = 0;
  std::string oldPassword;       // step 0: typed; later: the verified token
  std::string newPassword;       // step 1: typed; step 2: the new password's token
  std::string repeatedPassword;  // step 2: typed
  // Made by the step for the next one; empty when it is not to go on.
  std::string verifiedToken;
  std::string newPasswordToken;
};

using ActionData = std::variant<std::monostate, ItemActionData, PopupActionData,
                                PermissionActionData, PasswordActionData>;

struct FormAction {
  std::int32_t code = -1;         // ActionCode; -1 until decoded
  WebSession* session = nullptr;  // the request's session (not owned)
  ActionData data;                // by code; none for Csp and apt
  std::uint8_t confirmed = 0;     // the key came as "Xxx:C", the answer to a question
  std::int32_t question = 0;      // item actions: the question the answer confirms (qst)
};

using FormActions = std::vector<std::unique_ptr<FormAction>>;

// What became of an action; also the kind of a message a page shows.
enum ActionResultCode : std::int32_t {
  RESULT_DONE = 0,      // done, or nothing to report
  RESULT_REFUSED = 1,   // refused, with the reason
  RESULT_NOTICE = 2,    // a warning or information to show
  RESULT_QUESTION = 3,  // needs the user's confirmation (the action sent again as "Xxx:C")
  RESULT_RECURRING = 4  // the recurring-change choice is needed
};

std::unique_ptr<FormAction> newFormAction();

}  // namespace tallro::webagent
