// The editor's notices of a save from a form that is out of date, the texts
// of a change the server never answered, of a note's seen mark not stored, of
// the Browse and Proxy pages' OK with no user chosen and the labels of the
// Security page's rights a refused save lists, in the catalogues the
// installation ships.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "testsupport/scoped_env.h"

namespace tallro::webagent {
namespace {

constexpr int kNoticeSet = 65;
constexpr const char* kMissing = "\x01missing";
// The built-in texts, by message number from 1.
constexpr const char* kNotices[] = {
    "This item was changed after you opened it, so your changes were not saved.\nIt is shown as "
    "it is now.",
    "Your values were:",
    "This item was saved from this form before and is no longer in the calendar,\nso it was not "
    "added again.",
    "This item was saved from this form already, so it was not added again.\nIt is shown as it is "
    "now.",
    "This form can no longer be saved: whether it was saved before is not known.\nOpen a new one "
    "to add the item.",
    "This item was changed after you opened it, so it was not deleted.\nIt is shown as it is now.",
    "The item as this form opened it is not known any more; the values of your form that differ "
    "from it as it is now were:",
    "Recurring:",
    "Readers:",
    "Writers:",
    "This item is no longer in your calendar: it was deleted (or moved far) after you opened "
    "it,\nso nothing was saved.",
    "The values of your form were:",
    "“%s”, %s, was saved from the page this form was opened from.",
    "An item starting %s was saved from the page this form was opened from; it is not in your "
    "calendar now.",
    "Whether an item was saved from the page this form was opened from is not known.",
    "Your values were not added, as they may have been saved already: from this form before it "
    "was reopened (by Back, say), or from another form opened from the same page.\nTo add "
    "them as a new item, use the button below.",
    "Add as a New Meeting",
    "Add as a New Task",
    "Add as a New Reminder",
    "Your session has ended, so nothing was saved.",
    "Other values of the form, such as its participants and how it repeats, are not listed.",
};
constexpr int kUnansweredSet = 69;
constexpr const char* kUnanswered[] = {
    "The calendar server did not answer, so whether the change was stored is not known.\nLook "
    "at the calendar before you save it again.",
    "The calendar server did not answer, so whether your new password was stored is not "
    "known.\nWhen you next log in, try the new password first; if it is refused, use the old "
    "one.",
    "The calendar server did not answer, so whether the calendar permissions were stored is not "
    "known.\nOpen the Security page again to see them before you change them again.",
    "The calendar server did not answer, so whether the note was stored is not known.\nLook at "
    "the item's notes before you save the note again.",
    "The calendar server did not answer, so whether the note was removed is not known.\nLook at "
    "the item's notes before you remove it again.",
};

constexpr int kSeenMarkSet = 71;
constexpr const char* kSeenMark[] = {
    "That you have seen this note could not be stored: it is still marked as unseen.",
    "The calendar server did not answer, so whether this note is marked as seen by you is not "
    "known.",
};
constexpr int kNoProxySet = 72;
constexpr const char* kNoProxy[] = {
    "No user was chosen: choose one in the list, then OK.",
};
constexpr int kSecurityRightsSet = 73;
constexpr const char* kSecurityRights[] = {
    "Browsers added:",   "Schedulers added:",   "Proxies added:",
    "Browsers removed:", "Schedulers removed:", "Proxies removed:",
};

class InstalledEditorNoticesTest : public ::testing::Test {
 protected:
  InstalledEditorNoticesTest() {
    resetCatalogues();
    usedbroot(TALLRO_SOURCE_DIR "/install");
    setDbPathModeSource([] { return DbPathMode::kClient; });
    catopen("tallro");
  }
  ~InstalledEditorNoticesTest() override {
    resetCatalogues();
    setDbPathModeSource(nullptr);
    resetdbroot();
  }
  tallro::testing::ScopedEnv noOverride_{"NOTALYCATGETS", nullptr};
};

// Every language has each notice, broken into as many lines as the built-in
// one; English says what the built-in texts say, and nothing follows them.
TEST_F(InstalledEditorNoticesTest, EveryLanguageHasEveryNotice) {
  struct Set {
    int number;
    std::span<const char* const> texts;
  } const sets[] = {{kNoticeSet, kNotices},
                    {kUnansweredSet, kUnanswered},
                    {kSeenMarkSet, kSeenMark},
                    {kNoProxySet, kNoProxy},
                    {kSecurityRightsSet, kSecurityRights}};
  for (const char* language : CATALOGUE_LANGUAGES) {
    SCOPED_TRACE(language);
    setCatLanguage(language);
    for (const Set& set : sets) {
      SCOPED_TRACE(set.number);
      for (int message = 1; message <= static_cast<int>(set.texts.size()); ++message) {
        SCOPED_TRACE(message);
        const std::string builtIn = set.texts[static_cast<std::size_t>(message - 1)];
        // A text is taken only with the conversions of the caller's own: the
        // mark of a missing one has those of the built-in text.
        std::string missing = kMissing;
        for (std::size_t at = 0; (at = builtIn.find("%s", at)) != std::string::npos; at += 2) {
          missing += " %s";
        }
        const std::string notice =
            catgets(processCatalogue(), set.number, message, missing.c_str());
        EXPECT_NE(notice, missing);
        EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'),
                  std::count(builtIn.begin(), builtIn.end(), '\n'))
            << notice;
        if (std::string(language) == "En_US") {
          EXPECT_EQ(notice, builtIn);
        } else {
          EXPECT_NE(notice, builtIn);
        }
      }
      EXPECT_STREQ(
          catgets(processCatalogue(), set.number, static_cast<int>(set.texts.size()) + 1, kMissing),
          kMissing);
    }
  }
  setCatLanguage(nullptr);
}

}  // namespace
}  // namespace tallro::webagent
