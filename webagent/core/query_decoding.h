// Query decoding: one browser query becomes a WebRequest (page kind, session,
// form) and its form actions.
//
// Pairs whose key belongs to the session fill the WebSession as they come;
// the others (and session pairs the pages also read) are deferred for the
// form decoders of the editor and the dialog pages. Repeated keys: the last
// value counts, except the edit mode (the first) and the lists (in-box ticks,
// find results), which keep every value up to their limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webagent/core/error_page.h"
#include "webagent/core/query_pairs.h"
#include "webagent/core/web_request.h"
#include "webagent/editor/action_records.h"

namespace tallro::webagent {

// Error code of an empty query.
inline constexpr int QUERY_ERROR_INCOMPLETE = ERROR_QUERY;
// List limits: values beyond these are ignored.
inline constexpr std::size_t IN_BOX_TICK_MAX = 256;
inline constexpr std::size_t FIND_RESULT_MAX = 256;
// Tabs of the editor's and the Security page's tab bars are 134 pixels wide.
inline constexpr std::int32_t TAB_WIDTH = 134;

// A pair kept for the page-dependent decoders: a field pair (field is its
// FieldKey) or a tab-jump pair (field -1).
struct DeferredPair {
  std::int32_t field = -1;
  const QueryPair* pair = nullptr;
};

// One ticked box of the In Box: the item id and the note file name after
// "ibt" and one more character ("ibt:" + name).
struct InBoxTick {
  std::int32_t itemId = 0;
  bool hasNote = false;
  std::string noteName;
};

// What decoding one query collects besides the request and its actions.
struct QueryDecoding {
  std::vector<QueryPair> pairs;        // the split query
  std::vector<DeferredPair> deferred;  // into pairs, in query order
  std::vector<InBoxTick> inBox;        // at most IN_BOX_TICK_MAX
  bool tabJump = false;                // a jmp key was seen
  bool cancelled = false;              // a CNL key was seen
};

// Decodes a whole query (up to a NUL, if it holds one) into *request (made
// here) and *actions. 0, or an error code with its error page written into
// the current stream: QUERY_ERROR_INCOMPLETE for an empty query, else the
// code of the step that failed (the request made so far is still handed
// back). Every request starts from the agent's own time zone and an empty environment.
int decodeQuery(std::string_view query, std::unique_ptr<WebRequest>* request, FormActions* actions);

// Makes the request and goes through decoding->pairs: field keys first, then
// page keys, then action keys (at most FORM_ACTION_MAX); then the page kind
// that the actions imply and the tab jump; then, for every page but the
// copyright page and the bare frame, the session set-up (setupSession),
// whose refusal ends the decoding with its code. On the first-login path
// only the password steps stay among the actions. 0 or an error code.
int decodePairs(QueryDecoding* decoding, std::unique_ptr<WebRequest>* request,
                FormActions* actions);

// Test seam: what decodePairs runs in place of setupSession (an empty
// function puts setupSession back).
void setSessionSetupForTesting(std::function<int(WebRequest&)> setup);

// Applies one field pair to the session. 0 when the pair is consumed, 1 when
// it is (also) deferred: every pair with an empty value, every key that is
// not the session's, and the session keys that pages read too.
int setSessionField(WebRequest& request, std::int32_t code, std::string_view value);

// The tab jump by the previous page: a choice of the Find page's results, or
// the tab of the Security or editor tab bar under the click (jmp.x).
void decodeTabJump(WebRequest& request, const QueryDecoding& decoding);
void findSelection(WebRequest& request, const QueryDecoding& decoding);
void editorTabJump(WebRequest& request, const QueryDecoding& decoding);
void securityTabJump(WebRequest& request, const QueryDecoding& decoding);

// A cancel of a dialog (CNL + suffix) by the previous page: Browse and Proxy
// lock their choice and take the users of the suffix "B:P" ("0" none; "0:0"
// clears both and goes back to the home database), Go To takes the suffix as
// the shown date. The page becomes the last calendar view.
void cancelDialog(WebRequest& request, std::string_view suffix);

// The form of the page kind: the dialog pages' or the editor's. 0 or an error code.
int decodeForms(WebRequest& request, FormActions& actions, const QueryDecoding& decoding);

// Fills the action's data from the request's form.
void buildActionData(FormAction& action, WebRequest& request);

// A date text "DxMxY" (day 0-based, month 0-11, year since 1900; at most 63
// characters read; missing numbers 0), normalised.
void parseDateText(std::string_view text, std::int32_t* year, std::int32_t* month,
                   std::int32_t* day);
// A note title, or "(No title)" in the session's language for an empty or blank one.
std::string noteTitleOrDefault(std::string_view title);
// The text without its carriage returns.
std::string stripCarriageReturns(std::string_view text);
int alwaysTrue();

}  // namespace tallro::webagent
