// Links and hidden fields that carry the session from one page to the next.
// The web agent keeps nothing between requests, so every link a page offers
// holds the whole query state of the session (user, host, database, proxy and
// browsed user, set-up values, token, last pages, zone and stamp).
//
// The link builders return markup: one opening anchor tag, written into the
// page as it is, after which the caller writes the link's content and "</a>".
// Inside it every value is percent-encoded (a blank as "+") and the whole href
// is HTML-escaped, so a value holding "&", "+", "%", a quote or a blank reads
// back unchanged through the query decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webagent/core/markup.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {

// The value as a query value: letters, digits and "-._~:/@" as they are, a
// blank as "+", every other byte as "%" and two upper-case hex digits.
std::string queryValueEncoded(std::string_view value);

// The link to the calendar view (0 daily, 1 weekly, 2 monthly) of a date
// (year since 1900, month 0-11, day counted from 0); none for another kind.
// The attributes, each with a blank before it, follow the href.
std::optional<Markup> genViewRef(const WebSession& session, int year, int month, int day,
                                 int viewKind, const Markup& attributes = Markup());
// The link that opens an item (ix: its id, or 0, 1, 2 for a new meeting,
// to-do or reminder) under an editor tab (14-17) on the item's date. A new
// item's link carries a freshly minted token of its own (nln).
Markup genItemRef(const WebSession& session, int year, int month, int day, std::int32_t itemNumber,
                  int tabKind);
// The link of a toolbar button to a dialog page (3-8); another kind gives
// the text "Error in genButtonRef()".
Markup genButtonRef(const WebSession& session, int year, int month, int day, int dialogKind);
// The link to the help page for the shown date.
Markup genHelpRef(const WebSession& session);

// The page key of a page kind; "cd" for a kind outside 0-21.
std::string_view pageKeyOfKind(std::int32_t kind);
// The field key of index i; none outside the table.
std::optional<std::string_view> fieldKeyOfIndex(int i);

// The stamp text of the number in a decimal text, and back.
std::string encodeStampField(std::string_view decimal);
std::string decodeStampField(std::string_view stamp);

// A hidden field "ets" with the session's stamp when it has one; nothing
// without a session or stamp.
void genHiddenStamp(const WebSession* session);
// Hidden fields "SFG" and "CFG": flag bits the next request sets or clears.
void genHiddenSetFlags(int n);
void genHiddenClearFlags(int n);
// The session's flag byte masked with `mask`; 0 without a session.
int testSessionFlag(const WebSession* session, int mask);

}  // namespace tallro::webagent
