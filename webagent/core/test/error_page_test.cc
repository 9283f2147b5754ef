#include "webagent/core/error_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testsupport/catalogue_root.h"
#include "testsupport/page_frame_text.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::CatalogueRoot;
using tallro::testing::errorLoginLink;
using tallro::testing::errorPageText;
using tallro::testing::PAGE_FRAME_TAIL;
using tallro::testing::PageCapture;
using tallro::testing::pageFrameHead;

// The error page with a title given as plain text, as the page escapes it.
std::string errorPage(const std::string& title, const std::string& messageHtml,
                      const std::string& loginHtml = errorLoginLink()) {
  return errorPageText(htmlEscape(title).str(), messageHtml, loginHtml);
}

class ErrorPageTest : public ::testing::Test {
 protected:
  ErrorPageTest() { resetRequestEnvironment(); }
  ~ErrorPageTest() override { resetRequestEnvironment(); }
  PageCapture capture_;
};

// The title says what went wrong: the message as text, or the Error page's
// title where the code has none.
TEST_F(ErrorPageTest, EachCodeShowsItsMessageAndSaysItInTheTitle) {
  struct Case {
    const char* name;
    std::function<int()> write;
    int code;
    std::string message;
    std::string title;
  } const cases[] = {
      {"no server", [] { return genErrorPage(10); }, 10, "Couldn't find a Tallyra server.<br>\n",
       "Tallyra Dovecal: Couldn't find a Tallyra server."},
      {"no server at a host", [] { return genErrorPage(10, "cal.example"); }, 10,
       "Couldn't find a Tallyra server at \"cal.example.\"\n<br>\n",
       "Tallyra Dovecal: Couldn't find a Tallyra server at \"cal.example.\""},
      {"no user", [] { return genErrorPage(20); }, 20, "No such user in the database.\n<br>\n",
       "Tallyra Dovecal: No such user in the database."},
      {"no such user", [] { return genErrorPage(20, "ann"); }, 20,
       "No such user \"ann\" in the database.\n<br>\n",
       "Tallyra Dovecal: No such user \"ann\" in the database."},
      {"code 30", [] { return genErrorPage(30, "anything"); }, 30, "", "Tallyra Dovecal: Error"},
      {"incomplete query", [] { return genErrorPage(40); }, 40, "Incomplete query string",
       "Tallyra Dovecal: Incomplete query string"},
      {"query not processed", [] { return genErrorPage(40, "cw=1&un=ann"); }, 40,
       "Could not process query string \"cw=&#49;&#38;un=ann.\"\n<br>\n",
       "Tallyra Dovecal: Could not process query string \"cw=1&un=ann.\""},
      {"no item", [] { return genErrorPage(50, 4711); }, 50,
       "Could not find the event with index \"4711.\"\n<br>\n",
       "Tallyra Dovecal: Could not find the event with index \"4711.\""},
      {"no item without an index", [] { return genErrorPage(50); }, 50, "",
       "Tallyra Dovecal: Error"},
      {"no password", [] { return genErrorPage(70); }, 70,
       "This user has no password.<br>Web client users must have a password.<br><br>"
       "Please click \"Set password\" to set a password for yourself, <br>"
       " or use the browser back button and log in as someone else.",
       "Tallyra Dovecal: This user has no password."},
      {"whole message", [] { return genErrorMessagePage(Markup("Password mis-match.<br>")); }, 71,
       "Password mis-match.<br>", "Tallyra Dovecal: Password mis-match."},
      {"unknown code", [] { return genErrorPage(99, "x"); }, 99, "", "Tallyra Dovecal: Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.code);
    EXPECT_EQ(capture_.take(), errorPage(c.title, c.message));
  }
}

// The messages that end a session (a forged or outdated token, a right taken
// away since the page was made, a server that stopped) are whole markup; the
// title shows their text once: line breaks become blanks, and a name the
// message escaped is shown as the name, escaped once more only by the title.
TEST_F(ErrorPageTest, TheTitleOfAWholeMessageIsItsText) {
  struct Case {
    const char* name;
    Markup message;
    std::string title;
  } const cases[] = {
      {"forged token", "Password mis-match.<br>", "Tallyra Dovecal: Password mis-match."},
      {"outdated token",
       "This session has been inactive for too long (780 minutes),<br>exceeding the limit of "
       "720 minutes.  Please log in again.<br>",
       "Tallyra Dovecal: This session has been inactive for too long (780 minutes), exceeding "
       "the limit of 720 minutes. Please log in again."},
      {"right taken away",
       Markup("You are not an agent of \"") + htmlEscape("<b>carol & co</b>") +
           Markup("\": you cannot act for that user.<br>"),
       "Tallyra Dovecal: You are not an agent of \"<b>carol & co</b>\": you cannot act for that "
       "user."},
      {"stopped server", "The calendar server could not answer this request. Please try again.<br>",
       "Tallyra Dovecal: The calendar server could not answer this request. Please try again."},
      {"named entities and references", "a&amp;b &lt;i&gt; &#x41;&#66 &nbsp;&#0; &#128;",
       "Tallyra Dovecal: a&b <i> AB &#0; &#128;"},
      {"only markup", "<br><br>", "Tallyra Dovecal: Error"},
      {"an unclosed tag", "Gone <b", "Tallyra Dovecal: Gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    genErrorMessagePage(c.message);
    EXPECT_EQ(capture_.take(), errorPage(c.title, c.message.str()));
  }
}

// A name from the query is text, never markup: a tag or a quote in it cannot
// open an element or end an attribute.
TEST_F(ErrorPageTest, NamesFromTheQueryAreEscaped) {
  genErrorPage(20, "<b>ann</b>");
  EXPECT_EQ(capture_.take(),
            errorPage("Tallyra Dovecal: No such user \"<b>ann</b>\" in the database.",
                      "No such user \"&#60;b&#62;ann&#60;/b&#62;\" in the database.\n<br>\n"));
  genErrorPage(10, "\"><script>x</script>");
  EXPECT_EQ(
      capture_.take(),
      errorPage("Tallyra Dovecal: Couldn't find a Tallyra server at \"\"><script>x</script>.\"",
                "Couldn't find a Tallyra server at "
                "\"&#34;&#62;&#60;script&#62;x&#60;/script&#62;.\"\n<br>\n"));
}

// Every error page leads back to the login page: the one the query named
// when it is a page of this site, else the installation's.
TEST_F(ErrorPageTest, TheLoginPageLinksBackWithItsImage) {
  struct Case {
    const char* name;
    const char* log;
    const char* rpt;
    std::string login;
  } const cases[] = {
      {"image root given", "/login.html", "/img", errorLoginLink("/login.html", "/img")},
      {"default image root", "/login.html", "", errorLoginLink("/login.html")},
      {"a login page of its own", "/cal/in.html?x=1", "", errorLoginLink("/cal/in.html?x=&#49;")},
      {"no login page", "", "/img", errorLoginLink("/login.html", "/img")},
      {"script address", "javascript:alert(1)", "", errorLoginLink()},
      {"another site", "https://cal.example/login.html", "", errorLoginLink()},
      {"another host", "//cal.example/login.html", "", errorLoginLink()},
      {"a backslash for a slash", "/\\cal.example/login.html", "", errorLoginLink()},
      {"a relative path", "login.html", "", errorLoginLink()},
      {"a line break", "/login.html\n", "", errorLoginLink()},
      {"quote escaped", "/a\"b.html", "", errorLoginLink("/a&#34;b.html")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRequestEnvironment();
    setLoginPagePath(c.log);
    setIconRoot(c.rpt);
    genErrorPage(20, "nobody");
    EXPECT_EQ(capture_.take(),
              errorPageText("Tallyra Dovecal: No such user &#34;nobody&#34; in the database.",
                            "No such user \"nobody\" in the database.\n<br>\n", c.login,
                            *c.rpt ? c.rpt : "/icons/tallro"));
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
    EXPECT_EQ(capture_.take(),
              errorPage("Tallyra Dovecal: " + prefix + c.shown, prefix + c.shown + "\n<br>\n"));
  }
}

// The message, the title and the login image's label follow the language.
TEST_F(ErrorPageTest, MessagesComeFromTheCatalogue) {
  CatalogueRoot root;
  std::string labels = "$set 64\n";
  for (int i = 1; i < 35; ++i) labels += std::to_string(i) + " x\n";
  labels += "35 Erneut anmelden\n";
  // The messages of a set stand in the file in their order.
  root.write("De",
             "$set 52\n1 Tallyra Dovecal -\n$set 53\n1 x\n2 x\n3 x\n4 x\n5 x\n6 x\n7 x\n8 x\n"
             "9 x\n10 x\n11 x\n12 x\n13 x\n14 x\n15 x\n16 Tallyra Dovecal: Fehler\n"
             "$set 60\n1 x %s\n2 x\n3 Kein Benutzer \"%s\" in der Datenbank.\n4 x\n5 x\n6 x\n"
             "7 x %s\n8 x\n"
             // A translation that takes other arguments is not used.
             "9 Kein Termin %s\n"
             "10 x\n11 x\n12 x\n13 x\n14 Fehler bei Ihrer Anfrage:\n" +
                 labels);
  catopen("tallro");
  setSessionLanguage("De");
  setCatLanguage("De");
  const auto page = [](const std::string& title, const std::string& messageHtml) {
    return pageFrameHead(htmlEscape(title).str(), "/icons/tallro", "de") +
           "<br><br><br><br><br><br><center><table border=1 bgcolor=white>"
           "<tr><td><h3>Fehler bei Ihrer Anfrage:</h3>\n<h4>" +
           messageHtml + "</h4>" +
           errorLoginLink("/login.html", "/icons/tallro", "Erneut anmelden", "de") +
           "</td></tr></table></center>\n" + PAGE_FRAME_TAIL;
  };
  genErrorPage(20, "ann");
  EXPECT_EQ(capture_.take(), page("Tallyra Dovecal - Kein Benutzer \"ann\" in der Datenbank.",
                                  "Kein Benutzer \"ann\" in der Datenbank.\n<br>\n"));
  genErrorPage(50, 7);
  EXPECT_EQ(capture_.take(), page("Tallyra Dovecal - Could not find the event with index \"7.\"",
                                  "Could not find the event with index \"7.\"\n<br>\n"));
  genErrorPage(30);
  EXPECT_EQ(capture_.take(), page("Tallyra Dovecal: Fehler", ""));
  setCatLanguage(nullptr);
}

}  // namespace
}  // namespace tallro::webagent
