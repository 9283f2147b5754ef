// The gateway's own page, for a request it could not take to the web agent
// or bring back from it, in English or (lan=De) German.
//
// The page is UTF-8 and says so in its Content-type; no cache may keep it and
// no other site may frame it (Cache-Control, Content-Security-Policy, as the
// web agent's pages). Its HTTP status (the
// CGI "Status:" header) tells a web server's logs and monitors what failed:
//   400 the query names no web agent, or cannot be read;
//   502 the agent is one this gateway does not relay to (not in its
//       allow-list), or it took the connection and then failed the exchange
//       (the query not taken, no whole reply in time, a reply that is no page);
//   503 no web agent answers at the address (stopped, not reachable): the
//       service is down until it is started again.
// Its title says what went wrong, and it always leads back to the login
// page: the query's log when that is a path on this site, else /login.html.
// Every value from the query or the reply is HTML-escaped where it is
// written; the login page (log) and the image root (rpt) are used only when
// they are paths on this site.
#pragma once

#include <string>
#include <string_view>

#include "gateway/query_values.h"

namespace tallro::gateway {

// Indexes of the gateway's messages.
enum GatewayMessageIndex {
  MSG_SETSOCKOPT = 0,        // "makeConnection: setsockopt: %d"
  MSG_NO_HOST = 1,           // "Cannot find host name in query %s"
  MSG_CANNOT_CONNECT = 2,    // "Cannot connect to Tallyra web agent on host %s"
  MSG_WRITE_FAILED = 3,      // "Write failed to Tallyra web agent on host %s"
  MSG_READ_FAILED = 4,       // "Read failed from Tallyra web agent on host %s"
  MSG_ERROR_HEADING = 5,     // "An error occurred processing your request:"
  MSG_INVALID_ARGUMENT = 6,  // "webTaly: invalid argument"
  MSG_OPENED = 7,            // German only: "%s erfolgreich geöffnet"
  MSG_OPEN_FAILED = 8,       // "failed to open %s successfully"
};

// Bytes of a formatted message on the page; a longer one is cut before a
// character or reference that would not fit whole.
inline constexpr std::size_t GATEWAY_MESSAGE_MAX = 511;
// The image root when the query gives none.
inline constexpr std::string_view GATEWAY_DEFAULT_IMAGE_ROOT = "/icons";
// The login page when the query gives none.
inline constexpr std::string_view GATEWAY_DEFAULT_LOGIN_PAGE = "/login.html";

// The HTTP statuses of the gateway's own page.
inline constexpr std::string_view STATUS_BAD_REQUEST = "400 Bad Request";
inline constexpr std::string_view STATUS_BAD_GATEWAY = "502 Bad Gateway";
inline constexpr std::string_view STATUS_UNAVAILABLE = "503 Service Unavailable";

// The message's format in the query's language: German when lan is exactly
// "De", else English ("" for an index without a text in that language).
const char* gatewayMessage(const GatewayQuery& query, int index);

// The message of `index` with `argument` in place of its "%s" (plain text,
// for the log).
std::string gatewayMessageWith(const GatewayQuery& query, int index, std::string_view argument);

// The rpt value when the query has one that is a path on this site, else
// "/icons".
std::string gatewayImageRoot(const GatewayQuery& query);
// The log value when the query has one that is a path on this site, else
// "/login.html".
std::string gatewayLoginPage(const GatewayQuery& query);

// Appends the whole error page with its HTTP `status` to *out: the message of
// `index` with `argument`, HTML-escaped, in place of its "%s", cut to
// GATEWAY_MESSAGE_MAX (htmlCutLength), in its title and its body, and the link to the login
// page.
void genGatewayErrorPage(const GatewayQuery& query, std::string_view status, int index,
                         std::string_view argument, std::string* out);
// The header lines and the page up to its body; `title` is markup.
void writeGatewayPageHead(const GatewayQuery& query, std::string_view status,
                          std::string_view title, std::string* out);
void writeGatewayPageTail(std::string* out);

// The error page with "webTaly: invalid argument" (status 400), for a request
// the gateway cannot read.
void invalidArgument(const GatewayQuery& query, std::string* out);

}  // namespace tallro::gateway
