// The gateway's own page, for a request it could not take to the web agent
// or bring back from it, in English or (lan=De) German.
//
// The page is UTF-8 and says so in its Content-type. Every value from the
// query or the reply is HTML-escaped where it is written; the login page
// (log) and the image root (rpt) are used only when they are acceptable page
// addresses.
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

// The message's format in the query's language: German when lan is exactly
// "De", else English ("" for an index without a text in that language).
const char* gatewayMessage(const GatewayQuery& query, int index);

// The message of `index` with `argument` in place of its "%s" (plain text,
// for the log).
std::string gatewayMessageWith(const GatewayQuery& query, int index, std::string_view argument);

// The rpt value when the query has an acceptable one, else "/icons".
std::string gatewayImageRoot(const GatewayQuery& query);

// Appends the whole error page to *out: the message of `index` with
// `argument`, HTML-escaped, in place of its "%s", cut to GATEWAY_MESSAGE_MAX.
void genGatewayErrorPage(const GatewayQuery& query, int index, std::string_view argument,
                         std::string* out);
void writeGatewayPageHead(const GatewayQuery& query, std::string* out);
void writeGatewayPageTail(std::string* out);

// The error page with "webTaly: invalid argument", for a request the gateway
// cannot read.
void invalidArgument(const GatewayQuery& query, std::string* out);

}  // namespace tallro::gateway
