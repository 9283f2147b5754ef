#include "webagent/core/error_page.h"

#include <optional>
#include <string>

#include "net/site_paths.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/page_frame.h"
#include "webagent/core/query_keys.h"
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
Markup line(const Markup& message, const Markup& breaks) {
  return cutMarkup(message, kMessageMax) + breaks;
}

// The message of a code and the line breaks after it.
Markup messageOf(int code, const std::optional<std::string_view>& text, const Markup* message,
                 const std::int32_t* itemIndex) {
  for (const CodeMessage& m : kCodeMessages) {
    if (m.code != code) continue;
    if (text && m.withArgument != 0) {
      // The name from the query is text; the catalogue's words are the page's own.
      return line(fillMessage(errorText(m.withArgument, m.withArgumentText), {htmlEscape(*text)}),
                  m.withArgumentBreaks);
    }
    return line(fillMessage(errorText(m.plain, m.plainText), {}), m.plainBreaks);
  }
  if (itemIndex != nullptr) {
    return line(fillMessage(formatText(errorText(9, "Could not find the event with index \"%i.\""),
                                       *itemIndex),
                            {}),
                "\n<br>\n");
  }
  if (code == ERROR_NO_PASSWORD) {
    return formatMarkup(
        "%s<br>%s<br><br>%s<br>%s", fillMessage(errorText(10, "This user has no password."), {}),
        fillMessage(errorText(11, "Web client users must have a password."), {}),
        fillMessage(errorText(12, "Please click \"Set password\" to set a password for yourself, "),
                    {}),
        fillMessage(errorText(13, " or use the browser back button and log in as someone else."),
                    {}));
  }
  if (code == ERROR_MESSAGE && message != nullptr) return *message;
  if (code == ERROR_MESSAGE && text) return htmlEscape(*text);
  return Markup();
}

// The decimal or hexadecimal character reference at text[at] ("&#60;",
// "&#x3c;", also without the ";"), its character into *c; the length read,
// 0 when there is none or it is not a character below 128.
std::size_t characterReference(std::string_view text, std::size_t at, char* c) {
  std::size_t i = at + 2;
  if (text.substr(at, 2) != "&#") return 0;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  unsigned value = 0;
  const std::size_t digits = i;
  for (; i < text.size() && i - digits < 4; ++i) {
    const char d = text[i];
    if (d >= '0' && d <= '9') {
      value = value * (hex ? 16 : 10) + static_cast<unsigned>(d - '0');
    } else if (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))) {
      value = value * 16 + static_cast<unsigned>((d | 0x20) - 'a' + 10);
    } else {
      break;
    }
  }
  if (i == digits || value == 0 || value >= 128) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  *c = static_cast<char>(value);
  return i - at;
}

// What a message shows, as plain text on one line: tags become blanks, the
// character references and the usual named entities their characters, and
// runs of blanks one blank.
std::string plainText(std::string_view markup) {
  static constexpr struct {
    std::string_view name;
    char c;
  } kEntities[] = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
                   {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '}};
  std::string text;
  const auto put = [&text](char c) {
    const bool blank = c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    if (!blank) {
      text += c;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  };
  for (std::size_t i = 0; i < markup.size();) {
    char c = markup[i];
    if (c == '<') {
      const std::size_t close = markup.find('>', i);
      if (close == std::string_view::npos) break;
      put(' ');
      i = close + 1;
      continue;
    }
    std::size_t length = 1;
    if (c == '&') {
      if (const std::size_t n = characterReference(markup, i, &c); n != 0) length = n;
      for (const auto& entity : kEntities) {
        if (markup.substr(i, entity.name.size()) == entity.name) {
          c = entity.c;
          length = entity.name.size();
        }
      }
    }
    put(c);
    i += length;
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// "Tallyra Dovecal: <what went wrong>": the product title and the message's
// first statement, or, without a message, the title of the Error page.
std::string titleOf(int code, const Markup& message) {
  const std::string what = code == ERROR_NO_PASSWORD ? errorText(10, "This user has no password.")
                                                     : plainText(message.view());
  if (what.empty()) return pageTitle(PAGE_MESSAGE);
  return std::string(bareTitle()) + " " + what;
}

// The way back: the login page the query named when it is a page of this
// site, else the installation's own.
std::string loginPage() {
  const std::string& named = loginPagePath();
  return isSitePath(named) ? named : std::string(DEFAULT_LOGIN_PAGE);
}

int writeErrorPage(int code, const std::optional<std::string_view>& text, const Markup* message,
                   const std::int32_t* itemIndex,
                   const std::optional<std::string_view>& statement = std::nullopt,
                   const Markup* listed = nullptr) {
  const Markup shown = messageOf(code, text, message, itemIndex);
  // The page's text is the session's language when the catalogue gives its
  // heading in it; else English, whatever the image labels are in.
  static constexpr const char* kHeading = "An error occurred processing your request:";
  const char* heading = errorText(14, kHeading);
  genTitledPageHeader(
      statement ? std::string(bareTitle()) + " " + std::string(*statement) : titleOf(code, shown),
      heading != kHeading ? sessionPageLanguage() : PAGE_LANGUAGE_ENGLISH);
  replyPrintf("<br><br><br><br><br><br><center><table border=1 bgcolor=white><tr><td>");
  replyPrintf("<h3>%s</h3>\n<h4>", heading);
  replyWrite(shown);
  if (listed != nullptr) replyWrite(*listed);
  replyPrintf("</h4>");
  replyPrintf("<center>\n<a href=\"%s\">\n", loginPage());
  replyPrintf("<IMG src=\"%s/blogin.gif\" %s border=0></a>\n</center>\n", iconPath(),
              imageAlt("blogin.gif"));
  replyPrintf("</td></tr></table></center>\n");
  genPageFooter();
  return code;
}

}  // namespace

int genErrorPage(int code) { return writeErrorPage(code, std::nullopt, nullptr, nullptr); }

int genErrorPage(int code, std::string_view argument) {
  return writeErrorPage(code, argument, nullptr, nullptr);
}

int genErrorPageListing(int code, const std::optional<std::string>& argument,
                        const std::optional<Markup>& message, const Markup& listed) {
  if (code == ERROR_MESSAGE && message) {
    return writeErrorPage(code, std::nullopt, &*message, nullptr, std::nullopt, &listed);
  }
  const std::optional<std::string_view> text =
      argument ? std::optional<std::string_view>(*argument) : std::nullopt;
  return writeErrorPage(code, text, nullptr, nullptr, std::nullopt, &listed);
}

int genErrorPage(int code, std::int32_t itemIndex) {
  return writeErrorPage(code, std::nullopt, nullptr, &itemIndex);
}

int genErrorMessagePage(const Markup& message) {
  return writeErrorPage(ERROR_MESSAGE, std::nullopt, &message, nullptr);
}

int genErrorMessagePage(const Markup& message, std::string_view statement) {
  return writeErrorPage(ERROR_MESSAGE, std::nullopt, &message, nullptr, statement);
}

}  // namespace tallro::webagent
