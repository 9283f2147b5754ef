#include "webagent/core/page_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testsupport/catalogue_root.h"
#include "testsupport/page_frame_text.h"
#include "webagent/core/decoded_request.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;
using tallro::testing::pageFrameHead;

// A request of no kind yet with a new session, as query decoding starts one.
std::unique_ptr<DecodedRequest> newRequest() {
  auto request = std::make_unique<DecodedRequest>();
  request->session = newWebSession();
  return request;
}

TEST(PageFrameTest, EveryKindHasItsTitle) {
  struct Case {
    std::int32_t kind;
    const char* title;
  } const cases[] = {
      {PAGE_DAILY, "Tallyra Dovecal: Daily Calendar"},
      {PAGE_WEEKLY, "Tallyra Dovecal: Weekly Calendar"},
      {PAGE_MONTHLY, "Tallyra Dovecal: Monthly Calendar"},
      {PAGE_IN_BOX, "Tallyra Dovecal: In Box"},
      {PAGE_BROWSE, "Tallyra Dovecal: Browse"},
      {PAGE_PROXY, "Tallyra Dovecal: Proxy"},
      {PAGE_GO_TO, "Tallyra Dovecal: Go To"},
      {PAGE_FIND, "Tallyra Dovecal: Find"},
      {PAGE_SECURITY, "Tallyra Dovecal: Security"},
      {PAGE_PASSWORD, "Tallyra Dovecal: Password"},
      {PAGE_MESSAGE, "Tallyra Dovecal: Error"},
      {PAGE_HELP, "Tallyra Dovecal: Help"},
      {PAGE_COPYRIGHT, "Tallyra Dovecal: Copyright"},
      {PAGE_FRAME_ONLY, "Tallyra Dovecal:"},
      {PAGE_EDIT_TITLE, "Tallyra Dovecal: Title Tab"},
      {PAGE_EDIT_PARTICIPANTS, "Tallyra Dovecal: Participants"},
      {PAGE_EDIT_NOTES, "Tallyra Dovecal: Notes"},
      {PAGE_EDIT_RECURRING, "Tallyra Dovecal: Recurring"},
      {PAGE_EDIT_PERMISSION, "Tallyra Dovecal: Permission"},
      {PAGE_EDIT_MESSAGE, "Tallyra Dovecal:"},
      {PAGE_TAB_JUMP, "Tallyra Dovecal:"},
      {PAGE_CANCEL, "Tallyra Dovecal:"},
      // Outside the table: a complete frame all the same.
      {-1, "Tallyra Dovecal:"},
      {22, "Tallyra Dovecal:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_STREQ(pageTitle(c.kind), c.title);
  }
}

// Nothing comes before the header: the gateway passes the page on as the
// CGI answer, header first.
TEST(PageFrameTest, HeaderSaysUtf8AndStartsThePage) {
  resetRequestEnvironment();
  PageCapture capture;
  auto request = newRequest();
  request->kind = PAGE_WEEKLY;
  genPageHeader(request.get());
  genPageFooter();
  EXPECT_EQ(capture.take(), pageFrameHead("Tallyra Dovecal: Weekly Calendar", "/icons/tallro") +
                                tallro::testing::PAGE_FRAME_TAIL);
  setIconRoot("/img/i");
  genPageHeader(nullptr);
  EXPECT_EQ(capture.take(), pageFrameHead("Tallyra Dovecal:", "/img/i"));
  resetRequestEnvironment();
}

// Titles are plain text: a translation's markup characters are shown, never
// read as tags.
TEST(PageFrameTest, TitlesComeFromTheCatalogueAsText) {
  tallro::testing::CatalogueRoot root;
  root.write("De", "$set 52\n1 Tallyra Dovecal & Co:\n$set 53\n1 Tag\n2 <script>Woche</script>\n");
  catopen("tallro");
  setCatLanguage("De");
  resetRequestEnvironment();
  PageCapture capture;
  auto request = newRequest();
  request->kind = PAGE_WEEKLY;
  genPageHeader(request.get());
  EXPECT_EQ(capture.take(),
            pageFrameHead("&#60;script&#62;Woche&#60;/script&#62;", "/icons/tallro"));
  genPageHeader(nullptr);
  EXPECT_EQ(capture.take(), pageFrameHead("Tallyra Dovecal &#38; Co:", "/icons/tallro"));
  setCatLanguage(nullptr);
}

// The session's language as HTML names it: a page whose text comes in that
// language says so, and a screen reader reads it in that language.
TEST(PageFrameTest, TheSessionsLanguageAsHtmlNamesIt) {
  struct Case {
    const char* lan;
    const char* html;
  } const cases[] = {
      {"", "en-US"},
      {"En_US", "en-US"},
      {"De", "de"},
      {"Es", "es"},
      {"Fr", "fr"},
      {"No", "no"},
      {"It", "it"},
      // Any other code is served in English, and says so.
      {"de", "en-US"},
      {"\"><script>", "en-US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    resetRequestEnvironment();
    setSessionLanguage(c.lan);
    EXPECT_STREQ(sessionPageLanguage(), c.html);
  }
  resetRequestEnvironment();
}

// A page says the language its text is in, not the session's: a French
// session's weekly view is English text (only the images' labels are
// translated), and a reader told "fr" would read it with French rules.
TEST(PageFrameTest, ThePageSaysTheLanguageOfItsText) {
  PageCapture capture;
  auto request = newRequest();
  request->kind = PAGE_WEEKLY;
  resetRequestEnvironment();
  setSessionLanguage("Fr");
  genPageHeader(request.get());
  EXPECT_EQ(capture.take(), pageFrameHead("Tallyra Dovecal: Weekly Calendar", "/icons/tallro"));
  genPageHeader(request.get(), sessionPageLanguage());
  EXPECT_EQ(capture.take(),
            pageFrameHead("Tallyra Dovecal: Weekly Calendar", "/icons/tallro", "fr"));
  resetRequestEnvironment();
}

}  // namespace
}  // namespace tallro::webagent
