/*
 * Carries out the first form action of a request and turns its outcome into the page that follows.
 * applyFirstAction holds back until the session is ready, applyAction picks the handler by action
 * code, and chooseNextPage rewrites the request's page kind and the message fields of its form.
 * Handlers report through an ActionResult, whose text becomes markup once, when it is stored. With
 * a null result the page kind stays as decoded.
 */
#include "webagent/editor/action_results.h"

#include <variant>

#include "directory/session_identity.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/web_options.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/form_actions.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {
namespace {

// The Notes tab selects the last note of its list.
constexpr std::int32_t kSelectLastNote = -3;

// The last view starts at 0, so only a negative value falls back to the daily page.
std::int32_t lastCalendarView(const WebSession& session) {
  return session.mrc >= 0 ? session.mrc : PAGE_DAILY;
}

void writePreconditionsViolated() {
  replyText(catgets(processCatalogue(), 57, 2, "Preconditions violated."));
}

// Makes the form on first use, because a request can reach this point without one. The reference
// is good only until request.eventForm is replaced or reset.
EventForm& eventFormOf(WebRequest& request) {
  if (!request.eventForm) request.eventForm = newEventForm();
  return *request.eventForm;
}

DialogForm& dialogFormOf(WebRequest& request) {
  if (!request.dialogForm) request.dialogForm = newDialogForm();
  return *request.dialogForm;
}

// The message is already markup when it gets here, so it is copied as it stands and must not be
// escaped again.
void toEditorMessage(WebRequest& request, const ActionResult& result) {
  EventForm& form = eventFormOf(request);
  request.kind = PAGE_EDIT_MESSAGE;
  form.message = result.message;
  form.messageKind = static_cast<std::int16_t>(result.code);
}

// Codes 1-4 show the error page with the message; a larger one is a fault.
void toErrorPage(WebRequest& request, const ActionResult& result, std::int32_t lastCode) {
  // The caller passes the highest code its page can explain: RESULT_RECURRING after a permission
  // change, RESULT_NOTICE after a password step. Above it the text goes straight into the reply,
  // and the page kind and form stay as they were.
  if (result.code > lastCode) {
    writePreconditionsViolated();
    return;
  }
  DialogForm& form = dialogFormOf(request);
  request.kind = PAGE_MESSAGE;
  form.message = result.message;
  form.messageKind = static_cast<std::int16_t>(result.code);
}

// What the page carries on after a password step: the tokens of the steps
// that passed, never the typed texts.
void keepOnlyPasswordTokens(WebRequest& request, const FormAction& action) {
  // All three fields are emptied first, so an empty token or data of another type leaves nothing
  // typed behind. The repeated password has no token and is not filled again.
  DialogForm& form = dialogFormOf(request);
  form.oldPassword.reset();
  form.newPassword.reset();
  form.repeatedPassword.reset();
  if (const auto* data = std::get_if<PasswordActionData>(&action.data)) {
    if (!data->verifiedToken.empty()) form.oldPassword = data->verifiedToken;
    if (!data->newPasswordToken.empty()) form.newPassword = data->newPasswordToken;
  }
}

std::unique_ptr<ActionResult> applyPasswordAction(WebRequest& request, FormAction& action) {
  // The code and the data of an action are separate, so they can disagree. get_if then gives null
  // and the action is refused instead of throwing.
  auto* data = std::get_if<PasswordActionData>(&action.data);
  if (data == nullptr) {
    return actionResult(RESULT_REFUSED, catgets(processCatalogue(), 63, 19, "Internal error."));
  }
  return applyPasswordStep(*request.session, action, *data, GetEffectiveUser());
}

std::unique_ptr<ActionResult> applyPermissionAction(WebRequest& request, FormAction& action) {
  auto* data = std::get_if<PermissionActionData>(&action.data);
  if (data == nullptr) {
    return actionResult(RESULT_REFUSED, catgets(processCatalogue(), 63, 19, "Internal error."));
  }
  return applyPermissions(action, *request.session, request.session->editState.get(), *data,
                          GetEffectiveUser());
}

// The item and popup-note actions act on the item under edit that the
// editor's form decoding hands over; without one nothing can be applied.
std::unique_ptr<ActionResult> applyItemOrNoteAction(WebRequest& request, FormAction& action) {
  auto* item = std::get_if<ItemActionData>(&action.data);
  auto* note = std::get_if<PopupActionData>(&action.data);
  // The variant holds one alternative, so at most one of the two pointers is set. Past this test
  // an item has its edited copy and a note has its item, which the calls below rely on without
  // asking again.
  if ((item == nullptr || !item->edited) && (note == nullptr || note->item == nullptr)) {
    return actionResult(RESULT_REFUSED, catgets(processCatalogue(), 63, 6, "No event to apply"));
  }
  ViewEditState* state = request.session->editState.get();
  if (item != nullptr) {
    // A new item has no stored version to compare with. AK_Cev is passed on as mode 3, whatever
    // mode the form's data holds.
    const Event* stored = action.code == AK_Aev ? nullptr : item->stored.get();
    const std::int32_t mode = action.code == AK_Cev ? 3 : item->mode;
    return applyItemAction(request, state, action, item->edited.get(), stored, mode);
  }
  if (action.code == AK_Apu) {
    return createPopupNote(eventFormOf(request), action, note->item, note->recipients.get(),
                           note->title, note->text, GetEffectiveUser());
  }
  if (action.code == AK_Mpu) {
    return changePopupNote(action, note->item, note->noteFile, note->title, note->text,
                           GetEffectiveUser());
  }
  if (action.code == AK_Dpu) {
    // Deleting a note stores the item: the form then knows it as stored, unless
    // it had changed since the form opened it.
    EventForm& form = eventFormOf(request);
    // This has to be settled before the delete stores the item. If the item had changed since the
    // form opened it, the old print stays, so a later save can still see the difference.
    const bool current = state != nullptr && state->stored && !form.openedPrint.empty() &&
                         form.openedPrint == storedItemPrint(state->stored.get());
    std::unique_ptr<ActionResult> done =
        deletePopupNoteAction(action, note->item, note->noteFile, GetEffectiveUser());
    if (current && done && done->code == RESULT_DONE) {
      form.openedPrint = storedItemPrint(note->item);
      rememberOpenedVersion(form.openedPrint, note->item);
    }
    return done;
  }
  // Reached when note data comes with the code of an item action.
  return actionResult(RESULT_REFUSED, catgets(processCatalogue(), 63, 9, "Unsupported change ID"));
}

}  // namespace

std::unique_ptr<ActionResult> newActionResult() { return std::make_unique<ActionResult>(); }

void freeActionResult(std::unique_ptr<ActionResult> result) { result.reset(); }

void setActionResult(ActionResult* result, std::int32_t code, std::string_view text) {
  if (result == nullptr) return;
  result->code = code;
  result->message = messageMarkup(text);
}

std::unique_ptr<ActionResult> actionResult(std::int32_t code, std::string_view text) {
  std::unique_ptr<ActionResult> result = newActionResult();
  setActionResult(result.get(), code, text);
  return result;
}

std::unique_ptr<ActionResult> unansweredChangeResult(UnansweredChange change, const char* what) {
  constexpr int kUnansweredSet = 69;
  static constexpr const char* kTexts[] = {
      "The calendar server did not answer, so whether the change was stored is not known.\n"
      "Look at the calendar before you save it again.",
      "The calendar server did not answer, so whether your new password was stored is not "
      "known.\nWhen you next log in, try the new password first; if it is refused, use the old "
      "one.",
      "The calendar server did not answer, so whether the calendar permissions were stored is "
      "not known.\nOpen the Security page again to see them before you change them again.",
      "The calendar server did not answer, so whether the note was stored is not known.\n"
      "Look at the item's notes before you save the note again.",
      "The calendar server did not answer, so whether the note was removed is not known.\n"
      "Look at the item's notes before you remove it again.",
  };
  // The enum value is also the message number in the catalogue set, and the fallback texts follow
  // the same order from index 0: kPassword is 2 and takes kTexts[1]. A new value needs its text at
  // the matching place.
  const int message = static_cast<int>(change);
  logmsg("%s: the calendar server did not answer; whether it was stored is not known", what);
  // Reported as a refusal, so chooseNextPage shows the message instead of going on as after a
  // stored change.
  return actionResult(RESULT_REFUSED,
                      catgets(processCatalogue(), kUnansweredSet, message, kTexts[message - 1]));
}

std::unique_ptr<ActionResult> applyAction(WebRequest& request, FormAction& action) {
  // Runs before the read-only test, so the pending choices are settled even for an action that is
  // then refused.
  settlePendingChoices(action);
  if (isReadOnlyMode()) {
    return actionResult(
        RESULT_REFUSED,
        catgets(processCatalogue(), 57, 1, "Read-only mode, cannot apply changes to the database"));
  }
  switch (action.code) {
    case AK_Aev:
    case AK_Dev:
    case AK_Mev:
    case AK_Cev:
    case AK_Apu:
    case AK_Dpu:
    case AK_Mpu:
      return applyItemOrNoteAction(request, action);
    case AK_Msp:
      return applyPermissionAction(request, action);
    case AK_Cp1:
    case AK_Cp2:
    case AK_Cp3:
      return applyPasswordAction(request, action);
    default:
      return nullptr;
  }
}

// Failures leave by two ways: item and note actions go to the editor's message page, permission
// and password actions to the error page. An unlisted code changes nothing.
void chooseNextPage(WebRequest& request, const ActionResult& result, FormAction& action) {
  WebSession& session = *request.session;
  switch (action.code) {
    case AK_Aev:
    case AK_Dev:
    case AK_Mev:
    case AK_Cev:
      eventFormOf(request).question = action.question;
      if (result.code != RESULT_DONE) {
        toEditorMessage(request, result);
      } else if (session.mrb == PAGE_IN_BOX) {
        // The edit was started from the In box, so the user returns there. The event form goes,
        // with the question just put in it, and a fresh dialog form replaces any earlier one.
        request.eventForm.reset();
        request.dialogForm = newDialogForm();
        request.kind = PAGE_IN_BOX;
      } else {
        request.kind = lastCalendarView(session);
      }
      break;
    case AK_Apu:
    case AK_Dpu:
    case AK_Mpu:
      if (result.code == RESULT_DONE) {
        request.kind = PAGE_EDIT_NOTES;
        eventFormOf(request).selectedNote = kSelectLastNote;
      } else {
        toEditorMessage(request, result);
      }
      break;
    case AK_Msp:
      if (result.code == RESULT_DONE) {
        request.kind = lastCalendarView(session);
      } else {
        toErrorPage(request, result, RESULT_RECURRING);
      }
      break;
    case AK_Cp1:
    case AK_Cp2:
    case AK_Cp3: {
      // Done before the result is looked at, so typed passwords are gone on a failure as well as
      // on a success.
      keepOnlyPasswordTokens(request, action);
      // The three codes must stay consecutive. AK_Cp1 gives 0 and leads to password step 1, AK_Cp2
      // gives 1 and leads to step 2, and AK_Cp3 gives 2, which ends the sequence in the calendar.
      const std::int32_t step = action.code - AK_Cp1;
      if (result.code != RESULT_DONE) {
        toErrorPage(request, result, RESULT_NOTICE);
      } else if (step < 2) {
        request.kind = PAGE_PASSWORD;
        dialogFormOf(request).passwordStep = static_cast<std::uint8_t>(step + 1);
      } else {
        request.kind = lastCalendarView(session);
      }
      break;
    }
    default:
      break;
  }
}

std::unique_ptr<ActionResult> applyFirstAction(WebRequest& request, FormActions& actions) {
  std::unique_ptr<ActionResult> result;
  if (!actions.empty() && actions.front() && !request.sessionReady) {
    // A page that needs no session (the copyright, the frame) applies nothing.
    logmsg("action %d refused: no session was set up", actions.front()->code);
  } else if (!actions.empty() && actions.front()) {
    result = applyAction(request, *actions.front());
    // Without a result there is nothing to choose from, and the page asked for is shown.
    if (result) chooseNextPage(request, *result, *actions.front());
  }
  // Stands outside the branches so that it also covers a refused action and an empty list. It has
  // to follow applyAction, whose handlers may still need the passwords.
  if (request.dialogForm) forgetTypedPasswords(*request.dialogForm);
  return result;
}

void freeFormAction(std::unique_ptr<FormAction> action) { action.reset(); }

void freeFormActions(FormActions& actions) { actions.clear(); }

}  // namespace tallro::webagent
