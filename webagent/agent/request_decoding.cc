#include "webagent/agent/request_decoding.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "directory/domain_user_sets.h"
#include "runtime/message_catalogues.h"
#include "store/item_changes.h"
#include "store/item_record.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/dialog_form_decoding.h"
#include "webagent/core/error_page.h"
#include "webagent/core/markup.h"
#include "webagent/core/page_frame.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/form_actions.h"

namespace tallro::webagent {

int decodeForms(WebRequest& request, FormActions& actions, const QueryDecoding& decoding) {
  if (request.kind >= PAGE_IN_BOX && request.kind <= PAGE_MESSAGE) {
    return decodeDialogForm(request, actions, decoding);
  }
  if (request.kind >= PAGE_EDIT_TITLE && request.kind <= PAGE_EDIT_MESSAGE) {
    return decodeEditorForm(request, actions, decoding);
  }
  return 0;
}

namespace {

// The item under edit and the copy of it filled from the editor form.
ItemActionData itemActionData(std::int32_t code, const WebRequest& request) {
  ItemActionData data;
  data.mode = request.eventForm->recurringChoice;
  const ViewEditState* state = request.session->editState.get();
  const Event* item = state != nullptr ? state->item.get() : nullptr;
  if (item == nullptr) return data;
  if (code != AK_Aev) {
    data.stored = evdup(item);
    if (code == AK_Mev) dropOriginalNotes(data.stored.get(), request);
  }
  data.edited = evdup(item);
  fillItemFromForm(data.edited.get(), request);
  return data;
}

PopupActionData popupActionData(std::int32_t code, const WebRequest& request) {
  const EventForm& form = *request.eventForm;
  PopupActionData data;
  const ViewEditState* state = request.session->editState.get();
  data.item = state != nullptr ? state->item.get() : nullptr;
  if (code == AK_Apu) data.recipients = formInvitees(request);
  if (code != AK_Dpu) {
    data.title = noteTitleOrDefault(form.noteTitle.value_or(""));
    data.text = stripCarriageReturns(form.noteBody.value_or(""));
  }
  if (code != AK_Apu) data.noteFile = form.noteFile.value_or("");
  return data;
}

}  // namespace

void buildActionData(FormAction& action, WebRequest& request) {
  switch (action.code) {
    case AK_Aev:
    case AK_Dev:
    case AK_Mev:
    case AK_Cev:
      if (request.eventForm) {
        action.question = request.eventForm->question;
        action.data = itemActionData(action.code, request);
      }
      break;
    case AK_Apu:
    case AK_Dpu:
    case AK_Mpu:
      if (request.eventForm) action.data = popupActionData(action.code, request);
      break;
    case AK_Msp:
      if (const DialogForm* form = request.dialogForm.get()) {
        PermissionActionData data;
        data.readersAdded = DupDomainUserSet(form->readersAdded.get());
        data.schedulersAdded = DupDomainUserSet(form->schedulersAdded.get());
        data.agentsAdded = DupDomainUserSet(form->agentsAdded.get());
        data.readersRemoved = DupDomainUserSet(form->readersRemoved.get());
        data.schedulersRemoved = DupDomainUserSet(form->schedulersRemoved.get());
        data.agentsRemoved = DupDomainUserSet(form->agentsRemoved.get());
        data.overbooking = form->overbooking;
        data.workStart = form->workStart;
        data.workEnd = form->workEnd;
        action.data = std::move(data);
      }
      break;
    case AK_Cp1:
    case AK_Cp2:
    case AK_Cp3: {
      PasswordActionData data;
      data.step = action.code - AK_Cp1;
      if (const DialogForm* form = request.dialogForm.get()) {
        data.oldPassword = form->oldPassword.value_or("");
        if (action.code >= AK_Cp2) data.newPassword = form->newPassword.value_or("");
        if (action.code == AK_Cp3) data.repeatedPassword = form->repeatedPassword.value_or("");
      }
      action.data = std::move(data);
      break;
    }
    default:
      // Csp and apt carry nothing.
      break;
  }
}

namespace {

bool carriesAction(const FormActions& actions, std::int32_t first, std::int32_t second) {
  return std::any_of(actions.begin(), actions.end(), [&](const std::unique_ptr<FormAction>& a) {
    return a->code == first || a->code == second;
  });
}

// An item save of the editor: what the user typed goes with it.
bool carriesItemSave(const FormActions& actions) { return carriesAction(actions, AK_Aev, AK_Mev); }

// A note save of the editor's Notes tab: its title and text go with it.
bool carriesNoteSave(const FormActions& actions) { return carriesAction(actions, AK_Apu, AK_Mpu); }

bool carriesEditorSave(const FormActions& actions) {
  return carriesItemSave(actions) || carriesNoteSave(actions);
}

// A save of the Security page: its working hours and rights go with it.
bool carriesSecuritySave(const FormActions& actions) {
  return carriesAction(actions, AK_Msp, AK_Msp);
}

const char* text(int set, int message, const char* english) {
  return catgets(processCatalogue(), set, message, english);
}

// A text of the catalogue, escaped, in its own language when that is not the
// page's English: a screen reader then says it in that language.
Markup spoken(int set, int message, const char* english) {
  const char* shown = text(set, message, english);
  if (const char* language = catalogueTextLanguage(shown, english)) {
    return formatMarkup("<span lang=\"%s\">%s</span>", language, messageMarkup(shown));
  }
  return messageMarkup(shown);
}

// The last value the query gave the field; empty when none.
std::string typedValue(const QueryDecoding& decoding, std::int32_t field) {
  std::string value;
  for (const DeferredPair& d : decoding.deferred) {
    if (d.field == field) value = d.pair->value;
  }
  return value;
}

// Every value the query gave the field, in order, a comma between two.
std::string typedList(const QueryDecoding& decoding, std::int32_t field) {
  std::string values;
  for (const DeferredPair& d : decoding.deferred) {
    if (d.field != field || d.pair->value.empty()) continue;
    if (!values.empty()) values += ", ";
    values += d.pair->value;
  }
  return values;
}

// The values of the editor's form as typed, one "Label: value" line each, as
// the stale-form notices list them: those of the item for an item save, the
// note's title and text for a note save (the item's own are not what it
// stores), the Security page's working hours, overbooking and the users its
// rights gain and lose for its save. Nothing of the session is read: it has
// ended.
Markup typedValues(const QueryDecoding& decoding, const FormActions& actions) {
  const auto value = [&](std::int32_t field) { return typedValue(decoding, field); };
  const auto date = [&](std::int32_t month, std::int32_t day, std::int32_t year) {
    std::string out;
    for (const std::string& part : {value(month), value(day), value(year)}) {
      if (part.empty()) continue;
      if (!out.empty()) out += ' ';
      out += part;
    }
    return out;
  };
  const auto clock = [&](std::int32_t hour, std::int32_t minute, std::int32_t pm) {
    std::string out = value(hour);
    if (out.empty()) return out;
    const std::string minutes = value(minute);
    out += ':' + (minutes.size() == 1 ? '0' + minutes : minutes.empty() ? "00" : minutes);
    const std::string half = value(pm);
    if (half == "0") out += text(45, 16, "am");
    if (half == "1") out += text(45, 15, "pm");
    return out;
  };
  Markup lines;
  const auto line = [&](const Markup& label, const std::string& shown) {
    if (!shown.empty()) lines += label + " " + messageMarkup(shown) + "<br>";
  };
  if (carriesItemSave(actions)) {
    line(spoken(46, 8, "Title:"), value(FK_etl));
    line(spoken(46, 1, "Start Date:"), date(FK_stm, FK_std, FK_sty));
    line(spoken(46, 2, "Start Time:"), clock(FK_shr, FK_smn, FK_sap));
    line(spoken(46, 3, "End Date:"), date(FK_etm, FK_etd, FK_ety));
    line(spoken(46, 4, "End Time:"), clock(FK_ehr, FK_emn, FK_eap));
    if (value(FK_dof) == "1") line(spoken(45, 5, "Deadline:"), date(FK_dmn, FK_ddy, FK_dyr));
  }
  if (carriesNoteSave(actions)) {
    line(spoken(46, 8, "Title:"), value(FK_atl));
    // The text on lines of its own, as typed; a CR of the browser's CR LF is
    // no line of its own.
    if (const std::string body = stripCarriageReturns(value(FK_abd)); !body.empty()) {
      line(spoken(42, 3, "Body:"), "\n" + body);
    }
  }
  if (carriesSecuritySave(actions)) {
    line(spoken(54, 29, "Workday Start Time:"), clock(FK_ssh, FK_ssm, FK_ssP));
    line(spoken(54, 30, "Workday End Time:"), clock(FK_seh, FK_sem, FK_seP));
    const std::string overbooking = value(FK_sob);
    if (overbooking == "1") {
      line(spoken(54, 26, "Overbooking:"), text(54, 27, "Allow overbooking"));
    } else if (overbooking == "2") {
      line(spoken(54, 26, "Overbooking:"), text(54, 28, "Disallow overbooking"));
    }
    struct Right {
      std::int32_t field;
      int message;
      const char* english;
    } const rights[] = {
        {FK_sra, 1, "Browsers added:"},     {FK_ssa, 2, "Schedulers added:"},
        {FK_saa, 3, "Proxies added:"},      {FK_srs, 4, "Browsers removed:"},
        {FK_sss, 5, "Schedulers removed:"}, {FK_sas, 6, "Proxies removed:"},
    };
    for (const Right& right : rights) {
      line(spoken(73, right.message, right.english), typedList(decoding, right.field));
    }
  }
  return lines;
}

// What the user typed, for the page of a refused save; empty when nothing.
Markup typedValuesBlock(const QueryDecoding& decoding, const FormActions& actions) {
  const Markup values = typedValues(decoding, actions);
  if (values.empty()) return values;
  const Markup listed = spoken(65, 12, "The values of your form were:") + "<br>" + values;
  // The lists and choices of the editor's other tabs are not: say so, rather
  // than let the lines pass for the whole form. The Security page's are all.
  if (!carriesEditorSave(actions)) return listed;
  return listed + spoken(65, 21,
                         "Other values of the form, such as its participants and how it "
                         "repeats, are not listed.");
}

// The refusal's page of a save lists what the user typed: of an ended session
// it says that the session ended and nothing was saved; any other refusal
// (the server not reached, say) keeps its own message. It still offers to log
// in again.
void showRefusedSave(const QueryDecoding& decoding, const FormActions& actions) {
  const SessionRefusal& refusal = lastSessionRefusal();
  if (refusal.code == 0) return;
  const Markup values = typedValuesBlock(decoding, actions);
  if (!refusal.sessionEnded && values.empty()) return;
  discardReplyStreams();
  openReplyStream("");
  if (!refusal.sessionEnded) {
    genErrorPageListing(refusal.code, refusal.argument, refusal.message, values);
    return;
  }
  const char* ended = text(65, 20, "Your session has ended, so nothing was saved.");
  Markup message = spoken(65, 20, "Your session has ended, so nothing was saved.");
  if (!values.empty()) message += "<br>" + values;
  // The title says what happened; the values stay in the page.
  genErrorMessagePage(message, ended);
}

}  // namespace

int decodeQuery(std::string_view query, std::unique_ptr<WebRequest>* request,
                FormActions* actions) {
  restoreAgentZone();
  resetRequestEnvironment();
  request->reset();
  actions->clear();
  // The query is a text: a NUL ends it, as it would in the gateway's message.
  query = query.substr(0, query.find('\0'));
  if (query.empty()) return genErrorPage(QUERY_ERROR_INCOMPLETE);
  QueryDecoding decoding;
  decoding.pairs = splitQuery(query);
  *request = newWebRequest();
  WebRequest& r = **request;
  if (const int error = decodePairs(&decoding, r, actions); error != 0) {
    // A refused save stores nothing, and its values are not lost.
    if (carriesEditorSave(*actions) || carriesSecuritySave(*actions)) {
      showRefusedSave(decoding, *actions);
    }
    return error;
  }
  // Each ticked box of the In Box is marked, unless nothing may change.
  bool tickUnanswered = false;
  if (marksInBoxTicks(r, decoding)) {
    for (const InBoxTick& tick : decoding.inBox) {
      const int marked =
          acknowledgeInBoxItem(tick.itemId, tick.hasNote ? &tick.noteName : nullptr, *r.session);
      tickUnanswered = tickUnanswered || marked == kChangeUnanswered;
    }
  }
  if (const int error = decodeForms(r, *actions, decoding); error != 0) return error;
  if (tickUnanswered) {
    // The server may have stored the tick or not: the page says so, and the
    // rest of the request waits for the user to look.
    actions->clear();
    const std::unique_ptr<ActionResult> unknown =
        unansweredChangeResult(UnansweredChange::kItem, "In Box tick");
    if (!r.dialogForm) r.dialogForm = newDialogForm();
    r.kind = PAGE_MESSAGE;
    r.dialogForm->message = unknown->message;
    r.dialogForm->messageKind = static_cast<std::int16_t>(unknown->code);
    return 0;
  }
  for (const std::unique_ptr<FormAction>& action : *actions) {
    buildActionData(*action, r);
    if (r.eventForm && action->code <= AK_Cev) {
      static constexpr std::int32_t kOperations[] = {PENDING_ADD, PENDING_DELETE, PENDING_MODIFY,
                                                     PENDING_CLOSE};
      r.eventForm->pendingOperation = kOperations[action->code];
    }
    if (r.dialogForm && action->code >= AK_Msp && action->code <= AK_Cp3) {
      r.dialogForm->lastAction = static_cast<std::int16_t>(action->code);
    }
  }
  return 0;
}

}  // namespace tallro::webagent
