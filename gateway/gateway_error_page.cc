#include "gateway/gateway_error_page.h"

#include <array>

#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"

namespace tallro::gateway {

namespace {

struct MessageTexts {
  const char* english;
  const char* german;
};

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

bool german(const GatewayQuery& query) { return query.lan && *query.lan == "De"; }

const std::string* acceptableUrl(const std::optional<std::string>& value) {
  return value && webagent::isAcceptablePageUrl(*value) ? &*value : nullptr;
}

// Cut to `limit` bytes without splitting a UTF-8 character or a "&#...;"
// reference of the escaped argument.
void cutMessage(std::string* text, std::size_t limit) {
  if (text->size() <= limit) return;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t amp = cut > 0 ? text->rfind('&', cut - 1) : std::string::npos;
  if (amp != std::string::npos && text->find(';', amp) >= cut) cut = amp;
  text->resize(cut);
}

}  // namespace

const char* gatewayMessage(const GatewayQuery& query, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kMessages.size()) return "";
  const MessageTexts& texts = kMessages[static_cast<std::size_t>(index)];
  return german(query) ? texts.german : texts.english;
}

std::string gatewayMessageWith(const GatewayQuery& query, int index, std::string_view argument) {
  // The formats are the table's, so "%s" is their only conversion.
  std::string message = gatewayMessage(query, index);
  if (const std::size_t at = message.find("%s"); at != std::string::npos)
    message.replace(at, 2, argument);
  return message;
}

std::string gatewayImageRoot(const GatewayQuery& query) {
  const std::string* root = acceptableUrl(query.rpt);
  return root != nullptr ? *root : std::string(GATEWAY_DEFAULT_IMAGE_ROOT);
}

void writeGatewayPageHead(const GatewayQuery& query, std::string* out) {
  *out += "Content-type: text/html; charset=utf-8\n\n\n";
  const std::string images = webagent::htmlEscape(gatewayImageRoot(query));
  *out += german(query) ? "<html lang=\"de\">\n" : "<html lang=\"en\">\n";
  *out += "<head>\n<title>Web Tallyra</title>\n";
  *out += "<link rel=\"icon\" href=\"" + images + "/favicon.png\">\n</head>\n";
  *out += "<body background=\"" + webagent::htmlEscape(gatewayImageRoot(query)) + "/bg4.gif\">\n";
}

void writeGatewayPageTail(std::string* out) { *out += "</body>\n</html>\n"; }

void genGatewayErrorPage(const GatewayQuery& query, int index, std::string_view argument,
                         std::string* out) {
  std::string message = gatewayMessageWith(query, index, webagent::htmlEscape(argument));
  cutMessage(&message, GATEWAY_MESSAGE_MAX);
  writeGatewayPageHead(query, out);
  *out += "<br><br><br><br><br><br><br><br>";
  *out += "<center><table border=1 bgcolor=white><tr><td>";
  *out += std::string("<h3>") + gatewayMessage(query, MSG_ERROR_HEADING) + "</h3>\n<h4>";
  *out += message + "</h4>\n";
  const std::string* login = acceptableUrl(query.log);
  const std::string* images = acceptableUrl(query.rpt);
  if (login != nullptr && images != nullptr) {
    *out += "<center>\n<a href=\"" + webagent::htmlEscape(*login) + "\">\n";
    *out += "<IMG src=\"" + webagent::htmlEscape(*images) + "/blogin.gif\" alt=\"" +
            (german(query) ? "Erneut anmelden" : "Log In Again") + "\" border=0></a>\n";
    *out += "</center>\n";
  }
  *out += "</td></tr></table></center>\n";
  writeGatewayPageTail(out);
}

void invalidArgument(const GatewayQuery& query, std::string* out) {
  genGatewayErrorPage(query, MSG_INVALID_ARGUMENT, "", out);
}

}  // namespace tallro::gateway
