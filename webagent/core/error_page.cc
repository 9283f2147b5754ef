#include "webagent/core/error_page.h"

#include <optional>
#include <string>

#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "webagent/core/page_frame.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"

namespace tallro::webagent {
namespace {

constexpr int kErrorSet = 60;
// The longest message line the page shows.
constexpr std::size_t kMessageMax = 511;

const char* errorText(int message, const char* english) {
  return catgets(processCatalogue(), kErrorSet, message, english);
}

// The messages of the codes whose text is a catalogue message, with and
// without an argument, each with the line breaks that follow it.
struct CodeMessage {
  int code;
  int withArgument;  // message number; 0: the argument is not shown
  const char* withArgumentText;
  Markup withArgumentBreaks;
  int plain;
  const char* plainText;
  Markup plainBreaks;
};

const CodeMessage kCodeMessages[] = {
    {ERROR_NO_SERVER, 1, "Couldn't find a Tallyra server at \"%s.\"", "\n<br>\n", 2,
     "Couldn't find a Tallyra server.", "<br>\n"},
    {ERROR_NO_USER, 3, "No such user \"%s\" in the database.", "\n<br>\n", 4,
     "No such user in the database.", "\n<br>\n"},
    {ERROR_QUERY, 7, "Could not process query string \"%s.\"", "\n<br>\n", 8,
     "Incomplete query string", ""},
};

// The message, cut, then the line breaks.
void writeLine(const Markup& message, const Markup& breaks) {
  replyWrite({cutMarkup(message, kMessageMax), breaks});
}

// The message of a code and the line breaks after it.
void writeMessage(int code, const std::optional<std::string_view>& text, const Markup* message,
                  const std::int32_t* itemIndex) {
  for (const CodeMessage& m : kCodeMessages) {
    if (m.code != code) continue;
    if (text && m.withArgument != 0) {
      // The name from the query is text; the catalogue's words are the page's own.
      writeLine(fillMessage(errorText(m.withArgument, m.withArgumentText), {htmlEscape(*text)}),
                m.withArgumentBreaks);
    } else {
      writeLine(fillMessage(errorText(m.plain, m.plainText), {}), m.plainBreaks);
    }
    return;
  }
  if (code == ERROR_NO_ITEM && itemIndex != nullptr) {
    writeLine(fillMessage(formatText(errorText(9, "Could not find the event with index \"%i.\""),
                                     *itemIndex),
                          {}),
              "\n<br>\n");
  } else if (code == ERROR_NO_PASSWORD) {
    replyPrintf(
        "%s<br>%s<br><br>%s<br>%s", fillMessage(errorText(10, "This user has no password."), {}),
        fillMessage(errorText(11, "Web client users must have a password."), {}),
        fillMessage(errorText(12, "Please click \"Set password\" to set a password for yourself, "),
                    {}),
        fillMessage(errorText(13, " or use the browser back button and log in as someone else."),
                    {}));
  } else if (code == ERROR_MESSAGE && message != nullptr) {
    replyWrite(*message);
  } else if (code == ERROR_MESSAGE && text) {
    replyText(*text);
  }
}

int writeErrorPage(int code, const std::optional<std::string_view>& text, const Markup* message,
                   const std::int32_t* itemIndex) {
  genPageHeader(nullptr);
  replyPrintf("<br><br><br><br><br><br><center><table border=1 bgcolor=white><tr><td>");
  replyPrintf("<h3>%s</h3>\n<h4>", errorText(14, "An error occurred processing your request:"));
  writeMessage(code, text, message, itemIndex);
  replyPrintf("</h4>");
  // Only a page written while the query is decoded knows the login page.
  if (const std::string& login = loginPagePath(); !login.empty()) {
    replyPrintf("<center>\n<a href=\"%s\">\n", login);
    replyPrintf("<IMG src=\"%s/blogin.gif\" border=0></a>\n</center>\n", iconRoot());
  }
  replyPrintf("</td></tr></table></center>\n");
  genPageFooter();
  return code;
}

}  // namespace

int genErrorPage(int code) { return writeErrorPage(code, std::nullopt, nullptr, nullptr); }

int genErrorPage(int code, std::string_view argument) {
  return writeErrorPage(code, argument, nullptr, nullptr);
}

int genErrorPage(int code, std::int32_t itemIndex) {
  return writeErrorPage(code, std::nullopt, nullptr, &itemIndex);
}

int genErrorMessagePage(const Markup& message) {
  return writeErrorPage(ERROR_MESSAGE, std::nullopt, &message, nullptr);
}

}  // namespace tallro::webagent
