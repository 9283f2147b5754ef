#include "webagent/pages/help_pages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "webagent/core/page_frame.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

// This section gets each line read, markers included. Both indexes must agree with the order of
// HELP_SECTION_NAMES.
constexpr int kEntireDocument = 2;  // index of "entire_document"
constexpr int kBrowse = 0;          // the section whose text marks a file as read
// Lines are read in pieces of at most this many characters.
constexpr int kLineMax = 1023;
// Stays in the table and is replaced in the copies given out; the older spelling below is turned
// into this one at load.
constexpr std::string_view kIconPlaceholder = "ICON_PATH_SYMBOL";
constexpr std::string_view kOldIconPlaceholder = "xxxrespath";
constexpr std::string_view kReturnLinkPlaceholder = "<PUT A RETURN TO CALENDAR LINK HERE>";
constexpr std::string_view kVersionPlaceholder = "<PUT VERSION STRING HERE>";
constexpr const char* kCopyrightNotice =
    "Tallyra Dovecal web calendar.\nCopyright the authors of Tallyra Dovecal. All rights "
    "reserved.\n";

HelpTable table;

int sessionRow() { return languageIndex(sessionLocale()); }

int sectionIndex(std::string_view name) {
  for (int i = 0; i < HELP_SECTION_COUNT; ++i)
    if (name == HELP_SECTION_NAMES[i]) return i;
  return -1;
}

// Goes on behind the inserted text, so a replacement that contains the searched text is not
// expanded again. The searched text must not be empty, or the loop would not end.
void replaceAll(std::string* text, std::string_view from, std::string_view to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

// Creates the text with its first line, so a section absent from the file stays without a value.
void append(std::optional<std::string>* text, const char* line) {
  if (!*text) text->emplace();
  (*text)->append(line);
}

// The cast matters for bytes above 127, which as negative chars lie outside what isspace accepts.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Matches "<!-- <word> %s-->" at the start of the line, each blank of the
// pattern standing for any run of blanks (also none). The name is the next
// word, cut before an attached "-->"; none when the line does not match.
std::optional<std::string> markerName(const char* line, std::string_view word) {
  std::string_view rest(line);
  if (rest.substr(0, 4) != "<!--") return std::nullopt;
  rest.remove_prefix(4);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  if (rest.substr(0, word.size()) != word) return std::nullopt;
  rest.remove_prefix(word.size());
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  if (end == 0) return std::nullopt;
  // A name written right against the closing arrow loses the arrow here. A marker without a name
  // yields an empty string, which is still a match, so a bare end marker closes a section.
  std::string_view name = rest.substr(0, end);
  return std::string(name.substr(0, name.find("-->")));
}

// The load's result is dropped: after a failure the lookup finds whatever the row holds.
std::optional<std::string> loadedSection(const char* name) {
  if (!helpLoaded(sessionRow())) loadHelpFile(helpFilePath());
  return helpSectionText(name);
}

}  // namespace

HelpTable& helpTable() { return table; }

// A row counts as loaded once its browse section has text, so a file without that section is read
// again each time a caller checks.
bool helpLoaded(int languageIndex) {
  if (languageIndex < 0 || languageIndex >= HELP_LANGUAGE_ROWS) return false;
  const std::optional<std::string>& text = table.rows[languageIndex][kBrowse].text;
  return text && !text->empty();
}

std::optional<std::string> helpFilePath() {
  return dbpath(DbPaths::get().resources) + "/" + sessionLocale() + "/" + HELP_FILE_NAME;
}

int loadHelpFile(const std::optional<std::string>& path) {
  HelpSection* row = table.rows[sessionRow()];
  // The row is cleared before the path is looked at, so a failed load also drops the text of an
  // earlier one.
  for (int i = 0; i < HELP_SECTION_COUNT; ++i) row[i] = HelpSection{HELP_SECTION_NAMES[i], {}};
  std::optional<std::string> current;
  if (!path || path->empty()) return HELP_NO_PATH;
  std::FILE* file = openForReading(*path);
  if (file == nullptr) return HELP_OPEN_FAILED;

  int result = HELP_LOADED;
  // A longer line arrives in several pieces, which append joins again; a marker is recognised just
  // at the start of a piece.
  char line[kLineMax + 1];
  while (true) {
    errno = 0;
    if (std::fgets(line, sizeof line, file) == nullptr) {
      if (std::ferror(file)) result = HELP_READ_FAILED;
      break;
    }
    append(&row[kEntireDocument].text, line);
    // A start marker switches section even when the one before was not ended, so sections do not
    // nest.
    if (std::optional<std::string> start = markerName(line, "start")) {
      current = std::move(start);
      continue;
    }
    // The name on an end marker is not compared with the open section.
    if (markerName(line, "end")) {
      current.reset();
      continue;
    }
    if (!current) continue;
    // The name is looked up when a line of text follows, so an unknown section ends the load at
    // its first line, not at its marker.
    const int index = sectionIndex(*current);
    if (index < 0) {
      result = HELP_UNKNOWN_SECTION;
      break;
    }
    append(&row[index].text, line);
  }
  // An earlier failure is kept; a failed close is reported when all else went well.
  if (Fclose(file) != 0 && result == HELP_LOADED) result = HELP_CLOSE_FAILED;
  // After a failure the row keeps the lines read up to it.
  if (result != HELP_LOADED) return result;
  for (int i = 0; i < HELP_SECTION_COUNT; ++i)
    if (row[i].text) replaceAll(&*row[i].text, kOldIconPlaceholder, kIconPlaceholder);
  return HELP_LOADED;
}

std::optional<std::string> helpSectionTextAt(int index) {
  if (index < 0 || index >= HELP_SECTION_COUNT) return std::nullopt;
  // This is a copy: the table keeps its placeholder, so each reply gets the icon path in force at
  // that time.
  std::optional<std::string> text = table.rows[sessionRow()][index].text;
  // The image root is a checked URL; escaped, it cannot leave an attribute.
  if (text) replaceAll(&*text, kIconPlaceholder, htmlEscape(iconPath()).view());
  return text;
}

std::optional<std::string> helpSectionText(const std::string& name) {
  // An unknown name gives index -1, which helpSectionTextAt answers with no text.
  return helpSectionTextAt(sectionIndex(name));
}

const char* helpSectionName(int index) {
  return index >= 0 && index < HELP_SECTION_COUNT ? HELP_SECTION_NAMES[index] : nullptr;
}

// The names returned must be among HELP_SECTION_NAMES, or the lookup finds nothing. Null means the
// page has no section; itemType counts for the Title tab alone.
const char* helpSectionForKind(std::int32_t kind, int itemType) {
  switch (kind) {
    case PAGE_IN_BOX:
      return "inbox";
    case PAGE_BROWSE:
      return "browse";
    case PAGE_PROXY:
      return "proxy";
    case PAGE_GO_TO:
      return "goto";
    case PAGE_FIND:
      return "find";
    case PAGE_SECURITY:
    case PAGE_PASSWORD:
      return "secur";
    case PAGE_COPYRIGHT:
      return "coright";
    case PAGE_EDIT_TITLE:
      switch (itemType) {
        case 1:
          return "meetings";
        case 2:
          return "tasks";
        case 3:
          return "remind";
        default:
          return nullptr;
      }
    case PAGE_EDIT_PARTICIPANTS:
      return "partic";
    case PAGE_EDIT_NOTES:
      return "note";
    case PAGE_EDIT_RECURRING:
      return "recur";
    case PAGE_EDIT_PERMISSION:
      return "perms";
    default:
      return nullptr;
  }
}

std::optional<std::string> helpTextForPage(const WebRequest& request) {
  // ix 0, 1 and 2 are a new meeting, to-do and reminder.
  int itemType = 0;
  // An ix of 1 gives type 2 and so the tasks section; an ix outside the range leaves 0, for which
  // the Title tab has no section.
  if (request.session && request.session->ix >= 0 && request.session->ix <= 2)
    itemType = request.session->ix + 1;
  const char* section = helpSectionForKind(request.kind, itemType);
  if (section == nullptr) return std::nullopt;
  return helpSectionText(section);
}

int genHelpBox(const WebRequest& request) {
  // Must come before helpTextForPage, which reads the table without loading it. It runs even when
  // the session asks for no help box.
  if (!helpLoaded(sessionRow())) loadHelpFile(helpFilePath());
  if (!request.session || !request.session->help) return 0;
  if (std::optional<std::string> text = helpTextForPage(request)) {
    // The help file is the installation's own markup, in the session's
    // language, which the page around it need not share.
    const char* language = sessionPageLanguage();
    const bool marked = std::strcmp(language, PAGE_LANGUAGE_ENGLISH) != 0;
    if (marked) replyPrintf("<div lang=\"%s\">", language);
    replyWrite(installedMarkup(*text));
    if (marked) replyPrintf("</div>");
  } else {
    replyPrintf("%s<br>", catgets(processCatalogue(), 52, 3, "No help text for this page.\n"));
  }
  return 0;
}

void genHelpPage(const WebRequest& request) {
  // Stays empty without a session or a link, and the placeholder is then simply removed.
  Markup returnText;
  if (request.session) {
    const WebSession& s = *request.session;
    // The link's anchor is still open, so its text and closing tag are added here.
    if (std::optional<Markup> link = genViewRef(s, s.shownYear, s.shownMonth, s.shownDay, s.mrc))
      returnText = *link + "<b><i>" +
                   htmlEscape(catgets(processCatalogue(), 58, 3, "Return to calendar view")) +
                   "</i></b></a><br>";
  }
  std::optional<std::string> text = loadedSection("entire_document");
  if (!text) return;
  replaceAll(&*text, kReturnLinkPlaceholder, returnText.view());
  const Markup version = formatMarkup(
      "%s<br>%s%s<br>", catgets(processCatalogue(), 58, 4, "Tallyra(TM) Dovecal "),
      catgets(processCatalogue(), 58, 5, " Version: "), numberedText(HELP_PROGRAM_VERSION));
  replaceAll(&*text, kVersionPlaceholder, version.view());
  // The help file is the installation's own markup.
  replyWrite(installedMarkup(*text));
}

void genCopyrightPage(const WebRequest& /*request*/) {
  // The notice is plain text from the catalogue: its line feeds become breaks.
  const std::string_view notice = catgets(processCatalogue(), 58, 2, kCopyrightNotice);
  std::vector<Markup> lines;
  // The bound is inclusive, so a final line feed is followed by one empty line: "a", feed, "b",
  // feed gives three lines and a break after b. Without min, the last line's end would be npos,
  // and adding 1 would wrap to 0 and start the loop over.
  for (std::size_t at = 0; at <= notice.size();) {
    const std::size_t end = std::min(notice.find('\n', at), notice.size());
    lines.push_back(htmlEscape(notice.substr(at, end - at)));
    at = end + 1;
  }
  replyPrintf("<p>\n%s</p>\n", joinMarkup(lines, "<br>\n"));
}

// Names the session's language only where translated text is in use, else English.
const char* pageTextLanguage(const WebRequest& request) {
  bool translated = false;
  if (request.kind == PAGE_HELP) {
    translated = loadedSection("entire_document").has_value();
  } else if (request.kind == PAGE_COPYRIGHT) {
    // catgets returns its default when the catalogue lacks the message, so a different result
    // means a translated notice. The default must be the one genCopyrightPage passes.
    translated = catgets(processCatalogue(), 58, 2, kCopyrightNotice) != kCopyrightNotice;
  } else {
    translated = pageTitleTranslated(request.kind);
  }
  return translated ? sessionPageLanguage() : PAGE_LANGUAGE_ENGLISH;
}

int genLoginHelpBox() {
  replyPrintf("<table border=1><tr><td bgcolor=white>");
  // Loads the help file first if the row is not filled yet; without a login section the result is
  // -1.
  std::optional<std::string> text = loadedSection("login");
  if (!text) return -1;
  replyPrintf("%s</td></tr></table>", installedMarkup(*text));
  return 0;
}

// Afterwards helpLoaded is false for each row, so the next loadedSection or genHelpBox reads the
// file again.
void freeHelpTable() {
  for (auto& row : table.rows)
    for (HelpSection& cell : row) cell = HelpSection{};
}

}  // namespace tallro::webagent
