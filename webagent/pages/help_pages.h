// Help texts and the help and copyright pages.
//
// The help of each language is one HTML file, resources/<locale>/wtalyhlp.html
// under the installation, cut into sections by marker lines that start at the
// first character of a line:
//   <!-- start NAME-->   opens section NAME (one of HELP_SECTION_NAMES)
//   <!-- end NAME-->     closes the open section
// Blanks inside a marker may be any run of blanks, or none. Every line of the
// file, markers included, also goes to the section "entire_document", which
// the help page shows whole. The file is installation data and is written into
// the page as markup; "ICON_PATH_SYMBOL" (or the older "xxxrespath") in it
// stands for the request's image path.
//
// A language's file is read on its first use and kept for the life of the
// process; a file without a "browse" section counts as not read and is read
// again at every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallro::webagent {

struct WebRequest;

inline constexpr int HELP_SECTION_COUNT = 16;
inline constexpr int HELP_LANGUAGE_ROWS = 20;  // rows 6-19 are never filled
inline constexpr const char* HELP_FILE_NAME = "wtalyhlp.html";
// In section order: the order gives the section index.
inline constexpr const char* HELP_SECTION_NAMES[HELP_SECTION_COUNT] = {
    "browse", "coright", "entire_document", "find",  "goto",  "inbox",  "login", "meetings",
    "note",   "partic",  "perms",           "proxy", "recur", "remind", "secur", "tasks"};
// The program version the help page shows.
inline constexpr const char* HELP_PROGRAM_VERSION = "2.1.0";

// Results of loadHelpFile.
enum HelpLoadResult : int {
  HELP_LOADED = 0,
  HELP_NO_PATH = 1,
  HELP_OPEN_FAILED = 2,
  HELP_CLOSE_FAILED = 3,
  HELP_READ_FAILED = 4,
  HELP_UNKNOWN_SECTION = 5,
};

// One cell of HelpTable: a section of one language.
struct HelpSection {
  std::string name;
  std::optional<std::string> text;  // none until the file gave it a line
};

// The process's help texts: a row per language index, a cell per section.
struct HelpTable {
  HelpSection rows[HELP_LANGUAGE_ROWS][HELP_SECTION_COUNT];
};
HelpTable& helpTable();

// True when the language's "browse" section has text: its file has been read.
bool helpLoaded(int languageIndex);
// resources/<session locale>/wtalyhlp.html under the installation.
std::optional<std::string> helpFilePath();
// Reads the file into the row of the session's language, which is emptied
// first; a HelpLoadResult. After HELP_UNKNOWN_SECTION the sections read so
// far stay.
int loadHelpFile(const std::optional<std::string>& path);

// The named section of the session's language with the image path put in;
// none for a name that is not a section or a section without text.
std::optional<std::string> helpSectionText(const std::string& name);
// The same by index; none outside 0-15.
std::optional<std::string> helpSectionTextAt(int index);
// The name of section `index`; null outside 0-15.
const char* helpSectionName(int index);

// The section that belongs to a page kind: "meetings", "tasks" or "remind"
// for the Title tab by `itemType` (1, 2, 3); null for a kind without one.
const char* helpSectionForKind(std::int32_t kind, int itemType);
// helpSectionText of the section of the request's page kind; none when the
// kind has none. The Title tab knows the type of a new item only (ix 0, 1,
// 2); an existing one shows no section until the item under edit is at hand.
std::optional<std::string> helpTextForPage(const WebRequest& request);

// The help box of the editor and dialog pages: with the session's help flag
// set, the page's section (marked with its language when that is not the
// page's) or the "No help text" message. Returns 0.
int genHelpBox(const WebRequest& request);
// The language of the text of the request's page as HTML names it: the
// session's when the page's text comes in it (the help page: its help file;
// the copyright page: the catalogue's notice; any other page: the catalogue's
// title of the page, see pageTitleTranslated), else English. The installed
// catalogues translate the help, the notice and the images' labels only.
const char* pageTextLanguage(const WebRequest& request);
// The body of page kind 11: the whole help file, with the link back to the
// calendar and the version text put in.
void genHelpPage(const WebRequest& request);
// The body of page kind 12: the legal notice (catalogue set 58 message 2).
void genCopyrightPage(const WebRequest& request);
// The "login" section in a bordered box; -1 without one (nothing more
// written after the box's opening), else 0.
int genLoginHelpBox();

// Frees every name and text of all rows.
void freeHelpTable();

}  // namespace tallro::webagent
