// Applying the form action of a request and choosing the page that follows
// from its result: the calendar view after a success, the editor's message
// dialog or the error page with the handler's message otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webagent/core/action_records.h"
#include "webagent/core/markup.h"

namespace tallro::webagent {

struct WebRequest;

struct ActionResult {
  std::int32_t code = RESULT_DONE;
  // HTML: line breaks already turned into "<br>". None when there is no message.
  std::optional<Markup> message;
};

std::unique_ptr<ActionResult> newActionResult();
void freeActionResult(std::unique_ptr<ActionResult> result);
// Stores the code and the message as HTML: the text's markup characters
// escaped, every line feed and every carriage return becoming one "<br>". A
// null result is ignored.
void setActionResult(ActionResult* result, std::int32_t code, std::string_view text);
// A new result of that code and message.
std::unique_ptr<ActionResult> actionResult(std::int32_t code, std::string_view text);

// What a change the calendar server was sent and never answered is (it may
// have stored it or not); its message is that catalogue text.
enum class UnansweredChange {
  kItem = 1,
  kPassword = 2,
  kPermissions = 3,
  kNoteSaved = 4,
  kNoteRemoved = 5,
};
// A refusal saying that whether the change was stored is not known, and what
// to look at before it is made again; logged with `what` naming the change.
std::unique_ptr<ActionResult> unansweredChangeResult(UnansweredChange change, const char* what);

// Applies one action: in read-only mode a refusal, whatever the action;
// else the handler of its code. None for Csp, apt and unknown codes.
std::unique_ptr<ActionResult> applyAction(WebRequest& request, FormAction& action);
// Applies the first decoded action (the others are only freed with the
// list) and chooses the page from its result; nothing before the request's
// session is set up. The dialog form keeps no typed password afterwards,
// whatever happened. None when nothing was applied.
std::unique_ptr<ActionResult> applyFirstAction(WebRequest& request, FormActions& actions);

// Sets the request's page kind and the message fields of its form from the
// result. Typed passwords never stay in the form: after a password step the
// form carries only the tokens of the steps that passed.
void chooseNextPage(WebRequest& request, const ActionResult& result, FormAction& action);

void freeFormAction(std::unique_ptr<FormAction> action);
void freeFormActions(FormActions& actions);

}  // namespace tallro::webagent
