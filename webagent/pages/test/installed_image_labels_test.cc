// The image labels of the catalogues the installation ships.
#include <gtest/gtest.h>

#include <string>

#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "testsupport/scoped_env.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/markup.h"
#include "webagent/core/request_environment.h"

namespace tallro::webagent {
namespace {

// The images' labels, then the editor's tabs, then the Security page's.
constexpr int kImageLabelCount = 59;
constexpr int kLabelCount = kImageLabelCount + EDITOR_TAB_COUNT + SECURITY_TAB_COUNT;
constexpr const char* kMissing = "\x01missing";

class InstalledImageLabelsTest : public ::testing::Test {
 protected:
  InstalledImageLabelsTest() {
    resetCatalogues();
    usedbroot(TALLRO_SOURCE_DIR "/install");
    setDbPathModeSource([] { return DbPathMode::kClient; });
    catopen("tallro");
  }
  ~InstalledImageLabelsTest() override {
    resetCatalogues();
    setDbPathModeSource(nullptr);
    resetdbroot();
  }
  tallro::testing::ScopedEnv noOverride_{"NOTALYCATGETS", nullptr};
};

// A catalogue finds its messages by position: a line left out would give
// every later image the label of the next one.
TEST_F(InstalledImageLabelsTest, EveryLanguageHasEveryLabel) {
  for (const char* language : CATALOGUE_LANGUAGES) {
    SCOPED_TRACE(language);
    setCatLanguage(language);
    for (int message = 1; message <= kLabelCount; ++message) {
      SCOPED_TRACE(message);
      const std::string label = catgets(processCatalogue(), IMAGE_LABEL_SET, message, kMissing);
      EXPECT_NE(label, kMissing);
      EXPECT_FALSE(label.empty());
    }
    EXPECT_STREQ(catgets(processCatalogue(), IMAGE_LABEL_SET, kLabelCount + 1, kMissing), kMissing);
  }
  setCatLanguage(nullptr);
}

// The English catalogue says what the built-in texts say, and the others
// say it in their language.
TEST_F(InstalledImageLabelsTest, TheCataloguesMatchTheBuiltInLabels) {
  const char* const images[] = {
      "inboxb.gif",   "daily.gif",    "weekly.gif",   "monthly.gif",   "browse.gif",
      "proxy.gif",    "goto.gif",     "find.gif",     "secure.gif",    "help.gif",
      "today.gif",    "todayl.gif",   "todayr.gif",   "u.gif",         "m.gif",
      "t.gif",        "r.gif",        "a.gif",        "d.gif",         "meeting1.gif",
      "task1.gif",    "remind1.gif",  "meeting2.gif", "task2.gif",     "remind2.gif",
      "recur.gif",    "papclip.gif",  "ckbox.gif",    "ckboxck.gif",   "inbox2b.gif",
      "tabs1.gif",    "tabperm.gif",  "adarrow.gif",  "removea.gif",   "blogin.gif",
      "shodata.gif",  "shogroup.gif", "shoavail.gif", "hideavail.gif", "select.gif",
      "shoresp.gif",  "shostat.gif",  "viewatt.gif",  "creatnew.gif",  "Baddnote.gif",
      "Bmodnote.gif", "BDnote.gif",   "setcrit.gif",  "setperm.gif",   "setrecur.gif",
      "view.gif",     "show.gif",     "setmeet.gif",  "findfree.gif",  "findnext.gif",
      "return.gif",   "viewfind.gif", "enter.gif",    "verify.gif",
  };
  static_assert(std::size(images) == kImageLabelCount);
  // The label built in (no catalogue), in English and in German.
  const auto expectTranslated = [](const auto& label) {
    std::string builtIn;
    {
      tallro::testing::ScopedEnv noCatalogue("NOTALYCATGETS", "TRUE");
      builtIn = label();
    }
    setCatLanguage("En_US");
    EXPECT_EQ(label(), builtIn);
    setCatLanguage("De");
    EXPECT_NE(label(), builtIn);
  };
  for (const char* image : images) {
    SCOPED_TRACE(image);
    expectTranslated([image] { return std::string(imageLabel(image)); });
  }
  for (int tab = 0; tab < EDITOR_TAB_COUNT; ++tab) {
    SCOPED_TRACE(tab);
    expectTranslated([tab] { return std::string(editorTabLabel(tab)); });
  }
  for (int tab = 0; tab < SECURITY_TAB_COUNT; ++tab) {
    SCOPED_TRACE(tab);
    expectTranslated([tab] { return std::string(securityTabLabel(tab)); });
  }
  setCatLanguage("Fr");
  EXPECT_STREQ(imageLabel("blogin.gif"), "Se reconnecter");
  EXPECT_STREQ(securityTabLabel(1), "Mot de passe");
  EXPECT_STREQ(editorTabLabel(4), "Autorisation");
  setCatLanguage(nullptr);
}

// The pages' text is English: a label the catalogue gives in another
// language says its language on its image, so that a screen reader speaks it
// as such; an English one (the built-in, the English catalogue's, or that of a
// language the session does not name exactly) says nothing.
TEST_F(InstalledImageLabelsTest, ALabelInAnotherLanguageSaysItsLanguage) {
  struct Case {
    const char* session;  // the query's lan
    const char* marked;   // the lang the label carries; "" none
  } const cases[] = {{"", ""},     {"En_US", ""}, {"De", "de"}, {"Es", "es"}, {"Fr", "fr"},
                     {"It", "it"}, {"No", "no"},  {"de", ""},   {"Xx", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    setSessionLanguage(c.session);
    setCatLanguage(sessionLocale().c_str());
    const std::string lang = *c.marked != '\0' ? std::string(" lang=\"") + c.marked + "\"" : "";
    EXPECT_EQ(imageAlt("find.gif").str(),
              "alt=\"" + htmlEscape(imageLabel("find.gif")).str() + "\"" + lang);
    EXPECT_EQ(editorTabAlt(1).str(), "alt=\"" + htmlEscape(editorTabLabel(1)).str() + "\"" + lang);
    EXPECT_EQ(securityTabAlt(0).str(),
              "alt=\"" + htmlEscape(securityTabLabel(0)).str() + "\"" + lang);
    // An image without a label has an empty alt text, in no language.
    EXPECT_EQ(imageAlt("blankrecur.gif").str(), "alt=\"\"");
    {
      // Without the catalogue the label is the built-in English one.
      tallro::testing::ScopedEnv noCatalogue("NOTALYCATGETS", "TRUE");
      EXPECT_EQ(imageAlt("find.gif").str(), "alt=\"Find\"");
    }
  }
  setSessionLanguage("");
  setCatLanguage(nullptr);
}

}  // namespace
}  // namespace tallro::webagent
