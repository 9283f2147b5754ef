// Query decoding: one browser query becomes a DecodedRequest (page kind, session,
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

#include "webagent/core/action_records.h"
#include "webagent/core/decoded_request.h"
#include "webagent/core/error_page.h"
#include "webagent/core/query_pairs.h"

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

// Goes through decoding->pairs into a request of no kind yet with a new
// session: field keys first, then page keys, then action keys (at most
// FORM_ACTION_MAX); then the page kind that the actions imply and the tab
// jump; then, for every page but the copyright page and the bare frame, the
// session set-up (setupSession), whose refusal ends the decoding with its
// code. On the first-login path only the password steps stay among the
// actions. The In Box ticks are only collected. 0 or an error code.
int decodePairs(QueryDecoding* decoding, DecodedRequest& request, FormActions* actions);

// Whether the In Box ticks of a decoded query are to be marked: not when
// nothing may change, the query cancelled a dialog, the user is on the way
// to a first password, or the page is the copyright page or the bare frame.
bool marksInBoxTicks(const DecodedRequest& request, const QueryDecoding& decoding);

// Test seam: what decodePairs runs in place of setupSession (an empty
// function puts setupSession back).
void setSessionSetupForTesting(std::function<int(DecodedRequest&)> setup);

// Applies one field pair to the session. 0 when the pair is consumed, 1 when
// it is (also) deferred: every pair with an empty value, every key that is
// not the session's, and the session keys that pages read too.
int setSessionField(DecodedRequest& request, std::int32_t code, std::string_view value);

// The tab jump by the previous page: a choice of the Find page's results, or
// the tab of the Security or editor tab bar under the click (jmp.x).
void decodeTabJump(DecodedRequest& request, const QueryDecoding& decoding);
void findSelection(DecodedRequest& request, const QueryDecoding& decoding);
void editorTabJump(DecodedRequest& request, const QueryDecoding& decoding);
void securityTabJump(DecodedRequest& request, const QueryDecoding& decoding);

// A cancel of a dialog (CNL + suffix) by the previous page: Browse and Proxy
// lock their choice and take the users of the suffix "B:P" ("0" none; "0:0"
// clears both and goes back to the home database), Go To takes the suffix as
// the shown date. The page becomes the last calendar view.
void cancelDialog(DecodedRequest& request, std::string_view suffix);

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
