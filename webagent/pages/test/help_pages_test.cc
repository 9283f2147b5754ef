#include "webagent/pages/help_pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/page_links.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/session_links.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::CatalogueRoot;
using tallro::testing::PageCapture;
using tallro::testing::unescapeHtml;
using tallro::testing::writeFile;

// An installation root whose help files the test writes; the help table and
// the request settings start empty.
class HelpPagesTest : public ::testing::Test {
 protected:
  HelpPagesTest() {
    resetRequestEnvironment();
    freeHelpTable();
    setIconRoot("/img");
  }
  ~HelpPagesTest() override {
    freeHelpTable();
    resetRequestEnvironment();
  }

  void writeHelp(const std::string& language, const std::string& text) {
    writeFile(root_.path() + "/resources/" + language + "/wtalyhlp.html", text);
  }
  std::unique_ptr<WebRequest> request(std::int32_t kind, std::int32_t ix = 5, int help = 1) {
    std::unique_ptr<WebRequest> r = newWebRequest();
    r->kind = kind;
    r->session->ix = ix;
    r->session->help = static_cast<std::uint8_t>(help);
    r->session->shownYear = 126;
    r->session->shownMonth = 2;
    r->session->shownDay = 12;
    r->session->un = "ann";
    r->session->hn = "calserver";
    return r;
  }

  CatalogueRoot root_;
  PageCapture page_;
};

constexpr const char* kMarkedFile =
    "<h1>Top</h1>\n"
    "<!-- start browse-->\n"
    "browse line <img src=\"ICON_PATH_SYMBOL/x.gif\">\n"
    "<!-- end browse-->\n"
    "between\n"
    "<!--start find -->\n"
    "find line xxxrespath/y.gif\n"
    "<!-- start   goto-->\n"
    "goto line\n"
    "<!--   end   goto   -->\n"
    " <!-- start inbox-->\n"
    "after\n";

// Markers with any run of blanks (or none) open and close sections; a start
// marker inside an open section switches to the new one; a marker not at the
// start of its line is text. Every line goes to the whole document.
TEST_F(HelpPagesTest, SectionsAndMarkers) {
  writeHelp("En_US", kMarkedFile);
  EXPECT_FALSE(helpLoaded(0));
  EXPECT_EQ(loadHelpFile(helpFilePath()), HELP_LOADED);
  EXPECT_TRUE(helpLoaded(0));
  EXPECT_EQ(helpSectionText("browse"), "browse line <img src=\"/img/x.gif\">\n");
  EXPECT_EQ(helpSectionText("find"), "find line /img/y.gif\n");
  EXPECT_EQ(helpSectionText("goto"), "goto line\n");
  EXPECT_EQ(helpSectionText("inbox"), std::nullopt);
  EXPECT_EQ(helpSectionText("Browse"), std::nullopt);
  EXPECT_EQ(helpSectionText("nothing"), std::nullopt);
  std::string whole = kMarkedFile;
  whole.replace(whole.find("ICON_PATH_SYMBOL"), 16, "/img");
  whole.replace(whole.find("xxxrespath"), 10, "/img");
  EXPECT_EQ(helpSectionText("entire_document"), whole);
  EXPECT_EQ(helpSectionTextAt(3), "find line /img/y.gif\n");
  EXPECT_EQ(helpSectionTextAt(16), std::nullopt);
  EXPECT_STREQ(helpSectionName(15), "tasks");
  EXPECT_EQ(helpSectionName(-1), nullptr);
}

// An image root that could end the attribute is put in escaped.
TEST_F(HelpPagesTest, ImageRootIsEscaped) {
  writeHelp("En_US", "<!-- start browse-->\n<img src=\"ICON_PATH_SYMBOL/x.gif\">\n");
  loadHelpFile(helpFilePath());
  setIconRoot("/a\"onerror=\"x");
  const std::optional<std::string> text = helpSectionText("browse");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"onerror"), std::string::npos);
  EXPECT_EQ(unescapeHtml(*text), "<img src=\"" + iconPath() + "/x.gif\">\n");
}

// A section that is not one of the sixteen stops loading at its first line;
// what came before stays, without the old placeholder replaced.
TEST_F(HelpPagesTest, FailedLoads) {
  writeHelp("En_US",
            "<!-- start browse-->\nb xxxrespath\n<!-- end browse-->\n"
            "<!-- start bogus-->\ntext\n<!-- start find-->\nf\n");
  EXPECT_EQ(loadHelpFile(helpFilePath()), HELP_UNKNOWN_SECTION);
  EXPECT_EQ(helpSectionText("browse"), "b xxxrespath\n");
  EXPECT_EQ(helpSectionText("find"), std::nullopt);
  EXPECT_EQ(loadHelpFile(std::nullopt), HELP_NO_PATH);
  EXPECT_EQ(loadHelpFile(std::string()), HELP_NO_PATH);
  EXPECT_EQ(loadHelpFile(root_.path() + "/missing.html"), HELP_OPEN_FAILED);
  EXPECT_FALSE(helpLoaded(0));
  EXPECT_EQ(helpSectionText("browse"), std::nullopt);
}

// Each language reads its own file into its own row; a file is read once,
// unless it has no "browse" section, which makes it read at every use.
TEST_F(HelpPagesTest, LanguagesAndReloads) {
  writeHelp("En_US", "<!-- start browse-->\nen browse\n<!-- start proxy-->\nen proxy\n");
  writeHelp("De", "<!-- start proxy-->\nde proxy 1\n");
  setSessionLanguage("De");
  EXPECT_EQ(genHelpBox(*request(PAGE_PROXY)), 0);
  // The German box on an English page says its language.
  EXPECT_EQ(page_.take(), "<div lang=\"de\">de proxy 1\n</div>");
  writeHelp("De", "<!-- start proxy-->\nde proxy 2\n");
  genHelpBox(*request(PAGE_PROXY));
  EXPECT_EQ(page_.take(), "<div lang=\"de\">de proxy 2\n</div>");

  setSessionLanguage("");
  genHelpBox(*request(PAGE_PROXY));
  EXPECT_EQ(page_.take(), "en proxy\n");
  writeHelp("En_US", "<!-- start browse-->\nchanged\n<!-- start proxy-->\nchanged\n");
  genHelpBox(*request(PAGE_PROXY));
  EXPECT_EQ(page_.take(), "en proxy\n");
  EXPECT_TRUE(helpLoaded(languageIndex("En_US")));
  EXPECT_FALSE(helpLoaded(languageIndex("De")));
}

// The help box shows the page's section only with the help flag set; a page
// without a section gets the message.
TEST_F(HelpPagesTest, HelpBoxByPage) {
  std::string file;
  for (const char* name : HELP_SECTION_NAMES)
    if (std::string(name) != "entire_document")
      file += std::string("<!-- start ") + name + "-->\n" + name + " help\n";
  writeHelp("En_US", file);
  struct Case {
    std::int32_t kind;
    std::int32_t ix;
    int help;
    const char* box;
  } const cases[] = {
      {PAGE_IN_BOX, 5, 1, "inbox help\n"},
      {PAGE_BROWSE, 5, 1, "browse help\n"},
      {PAGE_GO_TO, 5, 1, "goto help\n"},
      {PAGE_FIND, 5, 1, "find help\n"},
      {PAGE_SECURITY, 5, 1, "secur help\n"},
      {PAGE_PASSWORD, 5, 1, "secur help\n"},
      {PAGE_COPYRIGHT, 5, 1, "coright help\n"},
      {PAGE_EDIT_TITLE, 0, 1, "meetings help\n"},
      {PAGE_EDIT_TITLE, 1, 1, "tasks help\n"},
      {PAGE_EDIT_TITLE, 2, 1, "remind help\n"},
      {PAGE_EDIT_TITLE, 4711, 1, "No help text for this page.\n<br>"},
      {PAGE_EDIT_PARTICIPANTS, 5, 1, "partic help\n"},
      {PAGE_EDIT_NOTES, 5, 1, "note help\n"},
      {PAGE_EDIT_RECURRING, 5, 1, "recur help\n"},
      {PAGE_EDIT_PERMISSION, 5, 1, "perms help\n"},
      {PAGE_WEEKLY, 5, 1, "No help text for this page.\n<br>"},
      {PAGE_HELP, 5, 1, "No help text for this page.\n<br>"},
      {PAGE_PROXY, 5, 0, ""},
      {PAGE_WEEKLY, 5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(genHelpBox(*request(c.kind, c.ix, c.help)), 0);
    EXPECT_EQ(page_.take(), c.box);
  }
}

// The help page is the whole file with the link back to the last calendar
// view and the version put in; without a view to return to the link is empty.
TEST_F(HelpPagesTest, HelpPage) {
  writeHelp("En_US",
            "<!-- start browse-->\nb\n<!-- end browse-->\n"
            "<PUT A RETURN TO CALENDAR LINK HERE>\n<PUT VERSION STRING HERE>\n");
  const std::string whole = "<!-- start browse-->\nb\n<!-- end browse-->\n";
  const std::string version = "Tallyra(TM) Dovecal <br> Version: 2.1.0<br>\n";
  std::unique_ptr<WebRequest> weekly = request(PAGE_HELP);
  weekly->session->mrc = PAGE_WEEKLY;
  genHelpPage(*weekly);
  EXPECT_EQ(page_.take(), whole + genViewRef(*weekly->session, 126, 2, 12, PAGE_WEEKLY)->str() +
                              "<b><i>Return to calendar view</i></b></a><br>\n" + version);
  std::unique_ptr<WebRequest> none = request(PAGE_HELP);
  none->session->mrc = 5;
  genHelpPage(*none);
  EXPECT_EQ(page_.take(), whole + "\n" + version);

  freeHelpTable();
  writeHelp("En_US", "");
  genHelpPage(*weekly);
  EXPECT_EQ(page_.take(), "");
}

TEST_F(HelpPagesTest, LoginHelpBox) {
  const std::string open = "<table border=1><tr><td bgcolor=white>";
  EXPECT_EQ(genLoginHelpBox(), -1);
  EXPECT_EQ(page_.take(), open);
  writeHelp("En_US", "<!-- start browse-->\nb\n<!-- start login-->\nType your name.\n");
  freeHelpTable();
  EXPECT_EQ(genLoginHelpBox(), 0);
  EXPECT_EQ(page_.take(), open + "Type your name.\n</td></tr></table>");
}

// Without a catalogue the copyright page has the built-in notice.
TEST_F(HelpPagesTest, CopyrightPageDefault) {
  genCopyrightPage(*request(PAGE_COPYRIGHT));
  EXPECT_EQ(page_.take(),
            "<p>\nTallyra Dovecal web calendar.<br>\nCopyright the authors of Tallyra Dovecal. "
            "All rights reserved.<br>\n</p>\n");
}

// The help files and legal notices the installation ships, per language.
class InstalledHelpTest : public ::testing::Test {
 protected:
  InstalledHelpTest() {
    resetRequestEnvironment();
    freeHelpTable();
    resetCatalogues();
    usedbroot(TALLRO_SOURCE_DIR "/install");
    setDbPathModeSource([] { return DbPathMode::kClient; });
    catopen("tallro");
  }
  ~InstalledHelpTest() override {
    freeHelpTable();
    resetCatalogues();
    setDbPathModeSource(nullptr);
    resetdbroot();
    resetRequestEnvironment();
  }
  tallro::testing::ScopedEnv noOverride_{"NOTALYCATGETS", nullptr};
  PageCapture page_;
};

TEST_F(InstalledHelpTest, EveryLanguageHasEverySection) {
  struct Case {
    const char* language;
    const char* gotoSection;  // exact
    const char* notice;       // the legal notice's second line
  } const cases[] = {
      {"En_US",
       "<h2><img src=\"/icons/tallro/goto2.gif\" alt=\"\"> Go To</h2>\n"
       "<p>Type a date to show the calendar of that day, week or month.</p>\n",
       "Copyright © 2026 the Tallyra Dovecal developers. All rights reserved."},
      {"De",
       "<h2><img src=\"/icons/tallro/goto2.gif\" alt=\"\"> Gehe zu</h2>\n"
       "<p>Geben Sie ein Datum ein, um den Kalender dieses Tages, dieser Woche oder dieses "
       "Monats zu zeigen.</p>\n",
       "Copyright © 2026 die Entwickler von Tallyra Dovecal. Alle Rechte vorbehalten."},
      {"Es",
       "<h2><img src=\"/icons/tallro/goto2.gif\" alt=\"\"> Ir a</h2>\n"
       "<p>Escriba una fecha para ver el calendario de ese día, semana o mes.</p>\n",
       "Copyright © 2026 los desarrolladores de Tallyra Dovecal. Todos los derechos reservados."},
      {"Fr",
       "<h2><img src=\"/icons/tallro/goto2.gif\" alt=\"\"> Aller à</h2>\n"
       "<p>Saisissez une date pour afficher le calendrier de ce jour, de cette semaine ou de ce "
       "mois.</p>\n",
       "Copyright © 2026 les développeurs de Tallyra Dovecal. Tous droits réservés."},
      {"No",
       "<h2><img src=\"/icons/tallro/goto2.gif\" alt=\"\"> Gå til</h2>\n"
       "<p>Skriv en dato for å vise kalenderen for den dagen, uken eller måneden.</p>\n",
       "Copyright © 2026 utviklerne av Tallyra Dovecal. Med enerett."},
      {"It",
       "<h2><img src=\"/icons/tallro/goto2.gif\" alt=\"\"> Vai a</h2>\n"
       "<p>Digitare una data per mostrare il calendario di quel giorno, settimana o mese.</p>\n",
       "Copyright © 2026 gli sviluppatori di Tallyra Dovecal. Tutti i diritti riservati."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    setSessionLanguage(c.language);
    setCatLanguage(sessionLocale().c_str());
    ASSERT_EQ(loadHelpFile(helpFilePath()), HELP_LOADED);
    EXPECT_TRUE(helpLoaded(languageIndex(c.language)));
    for (int i = 0; i < HELP_SECTION_COUNT; ++i) {
      SCOPED_TRACE(HELP_SECTION_NAMES[i]);
      const std::optional<std::string> text = helpSectionTextAt(i);
      ASSERT_TRUE(text);
      EXPECT_EQ(text->find("ICON_PATH_SYMBOL"), std::string::npos);
      if (i != 2) {
        EXPECT_EQ(text->rfind("<h2>", 0), 0u);
      }
    }
    EXPECT_EQ(helpSectionText("goto"), c.gotoSection);
    const std::string whole = *helpSectionText("entire_document");
    EXPECT_NE(whole.find("<PUT A RETURN TO CALENDAR LINK HERE>"), std::string::npos);
    EXPECT_NE(whole.find("<PUT VERSION STRING HERE>"), std::string::npos);

    std::unique_ptr<WebRequest> r = newWebRequest();
    r->kind = PAGE_COPYRIGHT;
    genCopyrightPage(*r);
    const std::string page = unescapeHtml(page_.take());
    EXPECT_NE(page.find(std::string("<br>\n") + c.notice + "<br>\n"), std::string::npos) << page;
  }
}

// What the installed catalogues translate: the help and the legal notice,
// whose pages say the session's language; every other page is English text
// (its images' labels aside) and says so.
TEST_F(InstalledHelpTest, PagesSayTheLanguageTheInstallationGivesTheirTextIn) {
  struct Case {
    const char* language;
    const char* html;
  } const cases[] = {{"En_US", "en-US"}, {"De", "de"}, {"Es", "es"},
                     {"Fr", "fr"},       {"No", "no"}, {"It", "it"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    setSessionLanguage(c.language);
    setCatLanguage(sessionLocale().c_str());
    for (const std::int32_t kind :
         {PAGE_DAILY,      PAGE_WEEKLY,         PAGE_MONTHLY,         PAGE_IN_BOX,
          PAGE_BROWSE,     PAGE_PROXY,          PAGE_GO_TO,           PAGE_FIND,
          PAGE_SECURITY,   PAGE_PASSWORD,       PAGE_MESSAGE,         PAGE_HELP,
          PAGE_COPYRIGHT,  PAGE_FRAME_ONLY,     PAGE_EDIT_TITLE,      PAGE_EDIT_PARTICIPANTS,
          PAGE_EDIT_NOTES, PAGE_EDIT_RECURRING, PAGE_EDIT_PERMISSION, PAGE_EDIT_MESSAGE}) {
      SCOPED_TRACE(kind);
      std::unique_ptr<WebRequest> r = newWebRequest();
      r->kind = kind;
      const bool translated = kind == PAGE_HELP || kind == PAGE_COPYRIGHT;
      EXPECT_STREQ(pageTextLanguage(*r), translated ? c.html : "en-US");
    }
  }
}

// A site's catalogue that translates a page's title is taken to translate
// the page: that page says the session's language, the others English.
TEST_F(HelpPagesTest, APageWhoseTitleTheCatalogueTranslatesSaysItsLanguage) {
  root_.write("De", "$set 53\n1 Tallyra Dovecal: Tagesansicht\n");
  catopen("tallro");
  setSessionLanguage("De");
  setCatLanguage("De");
  EXPECT_STREQ(pageTextLanguage(*request(PAGE_DAILY)), "de");
  EXPECT_STREQ(pageTextLanguage(*request(PAGE_WEEKLY)), "en-US");
  EXPECT_STREQ(pageTextLanguage(*request(PAGE_HELP)), "en-US");  // no German help file
  setCatLanguage(nullptr);
}

// The help page in German: the return link and the version in its words.
TEST_F(InstalledHelpTest, GermanHelpPage) {
  setSessionLanguage("De");
  setCatLanguage("De");
  std::unique_ptr<WebRequest> r = newWebRequest();
  r->kind = PAGE_HELP;
  r->session->mrc = PAGE_DAILY;
  genHelpPage(*r);
  const std::string page = page_.take();
  EXPECT_NE(page.find("<b><i>Zurück zur Kalenderansicht</i></b></a><br>"), std::string::npos);
  EXPECT_NE(unescapeHtml(page).find("<h1>Hilfe zu Tallyra Dovecal</h1>\n"), std::string::npos);
  EXPECT_NE(page.find("Tallyra(TM) Dovecal <br> Version: 2.1.0<br>"), std::string::npos);
}

}  // namespace
}  // namespace tallro::webagent
