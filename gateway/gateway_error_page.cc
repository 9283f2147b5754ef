/*
 * Builds the HTML answer the gateway gives when it has no agent page to pass on. Each function
 * appends to the caller's string or returns text, and none keeps state. A message is picked by
 * index and language, filled with its argument, and then placed between the page's head and tail.
 * Values taken from the query pass through sitePath before they serve as a path, and through
 * escapedHtml before they are written.
 */
#include "gateway/gateway_error_page.h"

#include <array>

#include "net/html_text.h"
#include "net/site_paths.h"

namespace tallro::gateway {

namespace {

struct MessageTexts {
  const char* english;
  const char* german;
};

// The position in this table is the message's index, so the entries must stay in the order of
// GatewayMessageIndex.
constexpr std::array<MessageTexts, 9> kMessages{{
    {"makeConnection: setsockopt: %d", "makeConnection: setsockopt: %d"},
    {"Cannot find host name in query %s", "Hostname in Abfrage %s nicht gefunden"},
    {"Cannot connect to Tallyra web agent on host %s",
     "Verbindung mit Tallyra-Webagent auf Host %s nicht möglich"},
    {"Write failed to Tallyra web agent on host %s",
     "Fehler beim Schreiben zum Tallyra-Webagent auf Host %s"},
    {"Read failed from Tallyra web agent on host %s",
     "Fehler beim Lesen vom Tallyra-Webagent auf Host %s"},
    {"An error occurred processing your request:",
     "Fehler bei der Verarbeitung Ihrer Anforderung:"},
    {"webTaly: invalid argument", "webTaly: ungültiges Argument"},
    {"", "%s erfolgreich geöffnet"},
    {"failed to open %s successfully", "%s konnte nicht geöffnet werden"},
}};

// The label of the way back to the login page.
constexpr MessageTexts kLoginLabel{"Log In Again", "Erneut anmelden"};
constexpr MessageTexts kPageLanguage{"<html lang=\"en\">\n", "<html lang=\"de\">\n"};

// The pointer refers into the query's own string, so it is valid only while that query lives
// unchanged. Null stands for both a missing value and one that is not a path on this site.
const std::string* sitePath(const std::optional<std::string>& value) {
  return value && isSitePath(*value) ? &*value : nullptr;
}

// The comparison is exact: "de" or "DE" gives English.
const char* inLanguage(const GatewayQuery& query, const MessageTexts& texts) {
  return query.lan && *query.lan == "De" ? texts.german : texts.english;
}

}  // namespace

const char* gatewayMessage(const GatewayQuery& query, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kMessages.size()) return "";
  return inLanguage(query, kMessages[static_cast<std::size_t>(index)]);
}

std::string gatewayMessageWith(const GatewayQuery& query, int index, std::string_view argument) {
  // The formats are the table's, so "%s" is their only conversion.
  std::string message = gatewayMessage(query, index);
  // Only the first "%s" is replaced and the result is not scanned again, so a "%s" inside the
  // argument stays as plain text. A format without one comes back unchanged and the argument is
  // dropped.
  if (const std::size_t at = message.find("%s"); at != std::string::npos)
    message.replace(at, 2, argument);
  return message;
}

std::string gatewayImageRoot(const GatewayQuery& query) {
  const std::string* root = sitePath(query.rpt);
  return root != nullptr ? *root : std::string(GATEWAY_DEFAULT_IMAGE_ROOT);
}

std::string gatewayLoginPage(const GatewayQuery& query) {
  const std::string* login = sitePath(query.log);
  return login != nullptr ? *login : std::string(GATEWAY_DEFAULT_LOGIN_PAGE);
}

void writeGatewayPageHead(const GatewayQuery& query, std::string_view status,
                          std::string_view title, std::string* out) {
  out->append("Status: ").append(status).append("\n");
  *out += "Content-type: text/html; charset=utf-8\n";
  // As the web agent's pages: kept by no cache, framed by no other site.
  *out += "Cache-Control: no-store\n";
  *out += "Content-Security-Policy: frame-ancestors 'none'\n\n\n";
  // Escaped once here, because it goes into two quoted attributes below.
  const std::string images = escapedHtml(gatewayImageRoot(query));
  *out += inLanguage(query, kPageLanguage);
  // The title goes in as it is, so the caller must already have escaped any outside text in it.
  out->append("<head>\n<title>Web Tallyra: ").append(title).append("</title>\n");
  *out += "<link rel=\"icon\" href=\"" + images + "/favicon.png\">\n</head>\n";
  *out += "<body background=\"" + images + "/bg4.gif\">\n";
}

void writeGatewayPageTail(std::string* out) { *out += "</body>\n</html>\n"; }

void genGatewayErrorPage(const GatewayQuery& query, std::string_view status, int index,
                         std::string_view argument, std::string* out) {
  // Only the argument is escaped, since the formats are this file's own. Escaping comes before the
  // cut, so GATEWAY_MESSAGE_MAX counts the bytes really written, and htmlCutLength then keeps a
  // reference such as "&amp;" from being split.
  std::string message = gatewayMessageWith(query, index, escapedHtml(argument));
  message.resize(htmlCutLength(message, GATEWAY_MESSAGE_MAX));
  writeGatewayPageHead(query, status, message, out);
  *out += "<br><br><br><br><br><br><br><br>";
  *out += "<center><table border=1 bgcolor=white><tr><td>";
  *out += std::string("<h3>") + gatewayMessage(query, MSG_ERROR_HEADING) + "</h3>\n<h4>";
  *out += message + "</h4>\n";
  const std::string label = inLanguage(query, kLoginLabel);
  *out += "<center>\n<a href=\"" + escapedHtml(gatewayLoginPage(query)) + "\">\n";
  // This asks sitePath rather than gatewayImageRoot: without a usable rpt the link shows its label
  // as text instead of a picture from the default root, although the page's icon and background
  // still use that default.
  if (const std::string* images = sitePath(query.rpt); images != nullptr) {
    *out += "<IMG src=\"" + escapedHtml(*images) + "/blogin.gif\" alt=\"" + label +
            "\" border=0></a>\n";
  } else {
    *out += label + "</a>\n";
  }
  *out += "</center>\n";
  *out += "</td></tr></table></center>\n";
  writeGatewayPageTail(out);
}

void invalidArgument(const GatewayQuery& query, std::string* out) {
  // This message has no "%s", so the empty argument appears nowhere.
  genGatewayErrorPage(query, STATUS_BAD_REQUEST, MSG_INVALID_ARGUMENT, "", out);
}

}  // namespace tallro::gateway
