#include "webagent/core/error_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testsupport/catalogue_root.h"
#include "testsupport/page_capture.h"
#include "testsupport/page_frame_text.h"
#include "webagent/core/request_environment.h"

namespace tallro::webagent {
namespace {

using tallro::testing::CatalogueRoot;
using tallro::testing::errorPageText;
using tallro::testing::PAGE_FRAME_TAIL;
using tallro::testing::PageCapture;
using tallro::testing::pageFrameHead;

std::string loginLink(const std::string& hrefHtml, const std::string& imageHtml) {
  return "<center>\n<a href=\"" + hrefHtml + "\">\n<IMG src=\"" + imageHtml +
         "\" border=0></a>\n</center>\n";
}

class ErrorPageTest : public ::testing::Test {
 protected:
  ErrorPageTest() { resetRequestEnvironment(); }
  ~ErrorPageTest() override { resetRequestEnvironment(); }
  PageCapture capture_;
};

TEST_F(ErrorPageTest, EachCodeShowsItsMessage) {
  struct Case {
    const char* name;
    std::function<int()> write;
    int code;
    std::string message;
  } const cases[] = {
      {"no server", [] { return genErrorPage(10); }, 10, "Couldn't find a Tallyra server.<br>\n"},
      {"no server at a host", [] { return genErrorPage(10, "cal.example"); }, 10,
       "Couldn't find a Tallyra server at \"cal.example.\"\n<br>\n"},
      {"no user", [] { return genErrorPage(20); }, 20, "No such user in the database.\n<br>\n"},
      {"no such user", [] { return genErrorPage(20, "ann"); }, 20,
       "No such user \"ann\" in the database.\n<br>\n"},
      {"code 30", [] { return genErrorPage(30, "anything"); }, 30, ""},
      {"incomplete query", [] { return genErrorPage(40); }, 40, "Incomplete query string"},
      {"query not processed", [] { return genErrorPage(40, "cw=1&un=ann"); }, 40,
       "Could not process query string \"cw=&#49;&#38;un=ann.\"\n<br>\n"},
      {"no item", [] { return genErrorPage(50, 4711); }, 50,
       "Could not find the event with index \"4711.\"\n<br>\n"},
      {"no item without an index", [] { return genErrorPage(50); }, 50, ""},
      {"no password", [] { return genErrorPage(70); }, 70,
       "This user has no password.<br>Web client users must have a password.<br><br>"
       "Please click \"Set password\" to set a password for yourself, <br>"
       " or use the browser back button and log in as someone else."},
      {"whole message", [] { return genErrorMessagePage(Markup("Password mis-match.<br>")); }, 71,
       "Password mis-match.<br>"},
      {"unknown code", [] { return genErrorPage(99, "x"); }, 99, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.code);
    EXPECT_EQ(capture_.take(), errorPageText(c.message));
  }
}

// A name from the query is text, never markup: a tag or a quote in it cannot
// open an element or end an attribute.
TEST_F(ErrorPageTest, NamesFromTheQueryAreEscaped) {
  genErrorPage(20, "<b>ann</b>");
  EXPECT_EQ(capture_.take(),
            errorPageText("No such user \"&#60;b&#62;ann&#60;/b&#62;\" in the database.\n<br>\n"));
  genErrorPage(10, "\"><script>x</script>");
  EXPECT_EQ(capture_.take(),
            errorPageText("Couldn't find a Tallyra server at "
                          "\"&#34;&#62;&#60;script&#62;x&#60;/script&#62;.\"\n<br>\n"));
}

TEST_F(ErrorPageTest, TheLoginPageLinksBackWithItsImage) {
  struct Case {
    const char* name;
    const char* log;
    const char* rpt;
    std::string login;
  } const cases[] = {
      {"image root given", "/login.html", "/img", loginLink("/login.html", "/img/blogin.gif")},
      {"default image root", "/login.html", "",
       loginLink("/login.html", "/icons/tallro/blogin.gif")},
      {"no login page", "", "/img", ""},
      // Only a relative path or an http(s) URL becomes a link.
      {"script address refused", "javascript:alert(1)", "", ""},
      {"quote escaped", "/a\"b.html", "", loginLink("/a&#34;b.html", "/icons/tallro/blogin.gif")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRequestEnvironment();
    setLoginPagePath(c.log);
    setIconRoot(c.rpt);
    genErrorPage(20, "nobody");
    EXPECT_EQ(capture_.take(), errorPageText("No such user \"nobody\" in the database.\n<br>\n",
                                             c.login, *c.rpt ? c.rpt : "/icons/tallro"));
  }
}

// A long name is cut with its message, but never inside a character
// reference or a UTF-8 character: the page shows no broken entity.
TEST_F(ErrorPageTest, ALongMessageIsCutWhole) {
  const std::string prefix = "No such user \"";
  struct Case {
    const char* name;
    std::string user;
    std::string shown;
  } const cases[] = {
      {"plain", std::string(600, 'a'), std::string(511 - prefix.size(), 'a')},
      // "&#60;" straddles byte 511: the cut goes before it.
      {"reference", std::string(511 - prefix.size() - 2, 'a') + "<<<",
       std::string(511 - prefix.size() - 2, 'a')},
      {"utf-8", std::string(511 - prefix.size() - 1, 'a') + "\xc3\xa9zzz",
       std::string(511 - prefix.size() - 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    genErrorPage(20, c.user);
    EXPECT_EQ(capture_.take(), errorPageText(prefix + c.shown + "\n<br>\n"));
  }
}

TEST_F(ErrorPageTest, MessagesComeFromTheCatalogue) {
  CatalogueRoot root;
  // The messages of a set stand in the file in their order.
  root.write("De",
             "$set 60\n1 x %s\n2 x\n3 Kein Benutzer \"%s\" in der Datenbank.\n4 x\n5 x\n6 x\n"
             "7 x %s\n8 x\n"
             // A translation that takes other arguments is not used.
             "9 Kein Termin %s\n"
             "10 x\n11 x\n12 x\n13 x\n14 Fehler bei Ihrer Anfrage:\n");
  catopen("tallro");
  setCatLanguage("De");
  const std::string head = pageFrameHead("Tallyra Dovecal:") +
                           "<br><br><br><br><br><br><center><table border=1 bgcolor=white>"
                           "<tr><td><h3>Fehler bei Ihrer Anfrage:</h3>\n<h4>";
  const std::string tail = "</h4></td></tr></table></center>\n" + std::string(PAGE_FRAME_TAIL);
  genErrorPage(20, "ann");
  EXPECT_EQ(capture_.take(), head + "Kein Benutzer \"ann\" in der Datenbank.\n<br>\n" + tail);
  genErrorPage(50, 7);
  EXPECT_EQ(capture_.take(), head + "Could not find the event with index \"7.\"\n<br>\n" + tail);
  setCatLanguage(nullptr);
}

}  // namespace
}  // namespace tallro::webagent
