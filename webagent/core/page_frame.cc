/*
 * Writes the opening and closing parts of a page and finds the titles and language names they
 * need. Titles come from the process catalogue, each with a built-in English default. Comparing
 * the returned pointer with that default tells whether the catalogue supplied the text, and so
 * whether its language needs marking. A header function must run before any other output of the
 * page, since it writes the HTTP header lines; the body and then genPageFooter follow.
 */
#include "webagent/core/page_frame.h"

#include <cstring>
#include <iterator>
#include <string>

#include "runtime/message_catalogues.h"
#include "webagent/core/decoded_request.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"

namespace tallro::webagent {
namespace {

constexpr int kTitleSet = 53;
constexpr int kBareTitle = 19;
constexpr const char* kBareTitleText = "Tallyra Dovecal:";

struct Title {
  int message;
  const char* english;
};

// By page kind; the kinds past the table (and below it) take the bare title.
constexpr Title kTitles[] = {
    {1, "Tallyra Dovecal: Daily Calendar"},
    {2, "Tallyra Dovecal: Weekly Calendar"},
    {3, "Tallyra Dovecal: Monthly Calendar"},
    {9, "Tallyra Dovecal: In Box"},
    {10, "Tallyra Dovecal: Browse"},
    {11, "Tallyra Dovecal: Proxy"},
    {12, "Tallyra Dovecal: Go To"},
    {13, "Tallyra Dovecal: Find"},
    {14, "Tallyra Dovecal: Security"},
    {15, "Tallyra Dovecal: Password"},
    {16, "Tallyra Dovecal: Error"},
    {17, "Tallyra Dovecal: Help"},
    {18, "Tallyra Dovecal: Copyright"},
    {kBareTitle, kBareTitleText},
    {4, "Tallyra Dovecal: Title Tab"},
    {5, "Tallyra Dovecal: Participants"},
    {6, "Tallyra Dovecal: Notes"},
    {7, "Tallyra Dovecal: Recurring"},
    {8, "Tallyra Dovecal: Permission"},
};
// Rows are found by page kind, not by message number: kind 3 takes message 9 and kind 14 takes
// message 4. The assertion catches a missing or extra row but not two rows in the wrong order.
static_assert(std::size(kTitles) == PAGE_EDIT_MESSAGE);

Title titleOf(std::int32_t kind) {
  if (kind >= 0 && static_cast<std::size_t>(kind) < std::size(kTitles)) return kTitles[kind];
  return Title{kBareTitle, kBareTitleText};
}

// A catalogue language as HTML names it.
const char* htmlLanguage(std::string_view catalogueLanguage) {
  // By catalogue language, in the order of CATALOGUE_LANGUAGES.
  static constexpr const char* kLanguages[] = {PAGE_LANGUAGE_ENGLISH, "de", "es", "fr", "no", "it"};
  // Equal sizes keep the index inside the array; the matching order has to be kept by hand.
  static_assert(std::size(kLanguages) == std::size(CATALOGUE_LANGUAGES));
  return kLanguages[languageIndex(catalogueLanguage)];
}

}  // namespace

const char* pageTitle(std::int32_t kind) {
  const Title title = titleOf(kind);
  return catgets(processCatalogue(), kTitleSet, title.message, title.english);
}

// Compares addresses, not characters: catgets hands back the default pointer itself when it finds
// no message, so a catalogue title that reads the same as the English one still counts as
// translated.
bool pageTitleTranslated(std::int32_t kind) { return pageTitle(kind) != titleOf(kind).english; }

const char* bareTitle() { return catgets(processCatalogue(), 52, 1, kBareTitleText); }

const char* sessionPageLanguage() { return htmlLanguage(sessionLocale()); }

// The default must be the very pointer that was handed to catgets; an equal string at another
// address would pass for a catalogue text.
const char* catalogueTextLanguage(const char* text, const char* english) {
  if (text == english) return nullptr;
  // The text is in the catalogue's language of the moment.
  const char* current = getCatLanguage();
  const char* language = htmlLanguage(current != nullptr ? current : "");
  return std::strcmp(language, PAGE_LANGUAGE_ENGLISH) != 0 ? language : nullptr;
}

Markup catalogueMessage(const char* text, const char* english) {
  if (const char* language = catalogueTextLanguage(text, english)) {
    return formatMarkup("<span lang=\"%s\">%s</span>", language, messageMarkup(text));
  }
  return messageMarkup(text);
}

void genPageHeader(const DecodedRequest* request, const char* language) {
  genTitledPageHeader(request != nullptr ? pageTitle(request->kind) : bareTitle(), language);
}

void genTitledPageHeader(std::string_view title, const char* language) {
  // After the policy, the first line feed ends its line and the second is the blank line that
  // closes the header, so a header line written later would land in the page.
  replyWrite({PAGE_CONTENT_TYPE, "\n", PAGE_CACHE_CONTROL, "\n", PAGE_FRAME_POLICY, "\n\n\n"});
  // Links carry the session token: no other site may see it as a referrer.
  replyPrintf(
      "<html lang=\"%s\">\n<head>\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<title>%s</title>\n",
      language, title);
  replyPrintf("<link rel=\"icon\" href=\"%s/favicon.png\">\n</head>\n", iconPath());
  replyPrintf("<body background=\"%s/bg4.gif\" vlink=\"blue\">\n", iconPath());
}

void genPageFooter() { replyPrintf("</body>\n</html>\n"); }

}  // namespace tallro::webagent
