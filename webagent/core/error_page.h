// The error page that answers a request that cannot be served: the query is
// empty or names no page, the user or the calendar server cannot be found,
// the password or the inactivity limit refuses the session, or the editor's
// item does not exist. Decoding and session set-up write it and return its
// code; the main loop then sends the page as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webagent/core/markup.h"

namespace tallro::webagent {

// The codes of the error page.
inline constexpr int ERROR_NO_SERVER = 10;    // "Couldn't find a Tallyra server ..."
inline constexpr int ERROR_NO_USER = 20;      // "No such user ... in the database."
inline constexpr int ERROR_QUERY = 40;        // "Incomplete query string"
inline constexpr int ERROR_NO_ITEM = 50;      // "Could not find the event with index ..."
inline constexpr int ERROR_NO_PASSWORD = 70;  // the user has no password
inline constexpr int ERROR_MESSAGE = 71;      // a message given whole

// Writes the whole error page of `code` into the current reply stream and
// returns the code. Its title names what went wrong (the message as text),
// and it links back to the login page: the one the query named (`log`) when
// that is a path on this site, else DEFAULT_LOGIN_PAGE. Without an argument:
// the code's general message.
int genErrorPage(int code);
// With a text: for ERROR_NO_SERVER the host or database name, for
// ERROR_NO_USER the user name, for ERROR_QUERY the query, each plain text
// (escaped here); for ERROR_MESSAGE the whole message, plain text too.
int genErrorPage(int code, std::string_view argument);
// ERROR_MESSAGE with the whole message as markup.
int genErrorMessagePage(const Markup& message);
// The same with a title of its own (plain text) rather than the message's:
// for a message that lists what the user typed, which a window title, a
// tab and the browser's history need not hold.
int genErrorMessagePage(const Markup& message, std::string_view statement);
// The page of `code` (with its argument as genErrorPage takes it, or for
// ERROR_MESSAGE the message as markup) and `listed` after its message: what
// the form of a refused request held. The title is the message's alone.
int genErrorPageListing(int code, const std::optional<std::string>& argument,
                        const std::optional<Markup>& message, const Markup& listed);
// ERROR_NO_ITEM with the item index that names no item.
int genErrorPage(int code, std::int32_t itemIndex);

}  // namespace tallro::webagent
