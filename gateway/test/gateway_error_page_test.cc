// The gateway's own page: its exact text and status in both languages, every
// value escaped, always a way back to the login page, addresses that could
// lead elsewhere left out, and a long message cut without breaking a
// character or a reference.
#include "gateway/gateway_error_page.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro::gateway {
namespace {

// Goes through readGatewayQuery, so the tests can write percent-encoded values and the page gets
// them decoded, as in a real run.
GatewayQuery query(const std::string& text) { return readGatewayQuery(text); }

// The argument is what fills the message's "%s"; the status matters only to tests that name one.
std::string page(const GatewayQuery& q, int index, const std::string& argument,
                 std::string_view status = STATUS_BAD_GATEWAY) {
  std::string out;
  genGatewayErrorPage(q, status, index, argument, &out);
  return out;
}

// The comparison covers every byte, so any change to the markup or the header must be made here
// too. The image root from rpt appears three times, for the icon, the background and the button.
// The host in the message comes from the argument, not from hn, which is "x" here.
TEST(GatewayErrorPageTest, TheWholePageWithItsStatusTitleAndLoginLink) {
  EXPECT_EQ(page(query("hn=x&log=/cal/login.html&rpt=/img"), MSG_CANNOT_CONNECT, "calhost",
                 STATUS_UNAVAILABLE),
            "Status: 503 Service Unavailable\n"
            "Content-type: text/html; charset=utf-8\n"
            "Cache-Control: no-store\n"
            "Content-Security-Policy: frame-ancestors 'none'\n\n\n"
            "<html lang=\"en\">\n<head>\n"
            "<title>Web Tallyra: Cannot connect to Tallyra web agent on host calhost</title>\n"
            "<link rel=\"icon\" href=\"/img/favicon.png\">\n</head>\n"
            "<body background=\"/img/bg4.gif\">\n"
            "<br><br><br><br><br><br><br><br>"
            "<center><table border=1 bgcolor=white><tr><td>"
            "<h3>An error occurred processing your request:</h3>\n"
            "<h4>Cannot connect to Tallyra web agent on host calhost</h4>\n"
            "<center>\n<a href=\"/cal/login.html\">\n"
            "<IMG src=\"/img/blogin.gif\" alt=\"Log In Again\" border=0></a>\n</center>\n"
            "</td></tr></table></center>\n"
            "</body>\n</html>\n");
}

// Without a login page in the query the way back is the installation's own;
// without an image root it is a link of text.
TEST(GatewayErrorPageTest, WithoutLoginPageOrImageRootTheLinkIsStillThere) {
  // The icon and background fall back to the default root, but the button does not: its place is
  // taken by the words "Log In Again". This message has no room for an argument, so the empty one
  // leaves no trace.
  EXPECT_EQ(page(query(""), MSG_INVALID_ARGUMENT, "", STATUS_BAD_REQUEST),
            "Status: 400 Bad Request\n"
            "Content-type: text/html; charset=utf-8\n"
            "Cache-Control: no-store\n"
            "Content-Security-Policy: frame-ancestors 'none'\n\n\n"
            "<html lang=\"en\">\n<head>\n<title>Web Tallyra: webTaly: invalid argument</title>\n"
            "<link rel=\"icon\" href=\"/icons/favicon.png\">\n</head>\n"
            "<body background=\"/icons/bg4.gif\">\n"
            "<br><br><br><br><br><br><br><br>"
            "<center><table border=1 bgcolor=white><tr><td>"
            "<h3>An error occurred processing your request:</h3>\n"
            "<h4>webTaly: invalid argument</h4>\n"
            "<center>\n<a href=\"/login.html\">\nLog In Again</a>\n</center>\n"
            "</td></tr></table></center>\n"
            "</body>\n</html>\n");
  std::string out;
  // invalidArgument picks the status and the message itself. Here only the login page is missing,
  // so the two fallbacks are seen to be independent: the link leads to the default page while the
  // button comes from the root given, with the German text as its alt.
  invalidArgument(query("lan=De&rpt=/i"), &out);
  EXPECT_TRUE(out.starts_with("Status: 400 Bad Request\n")) << out;
  EXPECT_NE(out.find("<html lang=\"de\">\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<title>Web Tallyra: webTaly: ungültiges Argument</title>"), std::string::npos)
      << out;
  EXPECT_NE(out.find("<a href=\"/login.html\">\n<IMG src=\"/i/blogin.gif\" "
                     "alt=\"Erneut anmelden\" border=0></a>"),
            std::string::npos)
      << out;
}

// The <h3> and <h4> lines of a page.
std::string messageLines(const std::string& out) {
  const std::size_t from = out.find("<h3>");
  const std::size_t to = out.find("</h4>");
  // A page without either tag gives "", which fails the caller's comparison instead of making
  // substr throw. The 5 is the length of "</h4>", so the closing tag is included.
  return from == std::string::npos || to == std::string::npos ? ""
                                                              : out.substr(from, to + 5 - from);
}

TEST(GatewayErrorPageTest, MessagesInTheQuerysLanguage) {
  struct Case {
    const char* lan;
    int index;
    const char* lines;
  };
  // The language code is matched with its case: "De" gives German, while "de" falls back to
  // English just as the untranslated "Es" does. The argument "q" needs no escaping, so the
  // expected lines hold it as it is.
  const Case cases[] = {
      {"De", MSG_NO_HOST,
       "<h3>Fehler bei der Verarbeitung Ihrer Anforderung:</h3>\n"
       "<h4>Hostname in Abfrage q nicht gefunden</h4>"},
      {"De", MSG_CANNOT_CONNECT,
       "<h3>Fehler bei der Verarbeitung Ihrer Anforderung:</h3>\n"
       "<h4>Verbindung mit Tallyra-Webagent auf Host q nicht möglich</h4>"},
      {"De", MSG_WRITE_FAILED,
       "<h3>Fehler bei der Verarbeitung Ihrer Anforderung:</h3>\n"
       "<h4>Fehler beim Schreiben zum Tallyra-Webagent auf Host q</h4>"},
      {"De", MSG_READ_FAILED,
       "<h3>Fehler bei der Verarbeitung Ihrer Anforderung:</h3>\n"
       "<h4>Fehler beim Lesen vom Tallyra-Webagent auf Host q</h4>"},
      {"De", MSG_INVALID_ARGUMENT,
       "<h3>Fehler bei der Verarbeitung Ihrer Anforderung:</h3>\n"
       "<h4>webTaly: ungültiges Argument</h4>"},
      {"En_US", MSG_NO_HOST,
       "<h3>An error occurred processing your request:</h3>\n"
       "<h4>Cannot find host name in query q</h4>"},
      {"Es", MSG_WRITE_FAILED,
       "<h3>An error occurred processing your request:</h3>\n"
       "<h4>Write failed to Tallyra web agent on host q</h4>"},
      {"de", MSG_READ_FAILED,
       "<h3>An error occurred processing your request:</h3>\n"
       "<h4>Read failed from Tallyra web agent on host q</h4>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lan) + " " + std::to_string(c.index));
    const std::string out = page(query(std::string("lan=") + c.lan), c.index, "q");
    EXPECT_EQ(messageLines(out), c.lines);
    // The title says it too.
    const std::string h4 = c.lines;
    // Both 4s are the length of "<h4>": one moves the start past the tag, the other takes the tag
    // off the distance between the two tags. For "<h4>ab</h4>" the distance is 6 and the message 2
    // characters long.
    const std::string message =
        h4.substr(h4.find("<h4>") + 4, h4.find("</h4>") - h4.find("<h4>") - 4);
    EXPECT_NE(out.find("<title>Web Tallyra: " + message + "</title>"), std::string::npos) << out;
  }
  // A query without lan gets English.
  EXPECT_EQ(messageLines(page(query("un=a"), MSG_READ_FAILED, "q")),
            "<h3>An error occurred processing your request:</h3>\n"
            "<h4>Read failed from Tallyra web agent on host q</h4>");
  // gatewayMessage returns the pattern with its "%s" still in it; the caller has to fill in the
  // name.
  EXPECT_STREQ(gatewayMessage(query("lan=De"), MSG_OPEN_FAILED), "%s konnte nicht geöffnet werden");
  EXPECT_STREQ(gatewayMessage(query("lan=De"), MSG_OPENED), "%s erfolgreich geöffnet");
  EXPECT_STREQ(gatewayMessage(query(""), MSG_OPEN_FAILED), "failed to open %s successfully");
}

TEST(GatewayErrorPageTest, EveryValueShownIsEscaped) {
  // The values reach the page as the query gives them: rpt and log decoded,
  // the argument (a query or a host) as passed.
  const std::string out = page(query("rpt=/i%22%3E%3Cscript%3E&log=/l%22onclick=%22x"), MSG_NO_HOST,
                               "a=<script>alert('x')</script>&b=\"#1\"\r\nLocation: /evil");
  // The decoded rpt is /i"><script>, which would close the attribute and the tag if it were
  // written as it is.
  EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
  // A bare quote before onclick would end the href and turn the rest of log into an attribute of
  // its own.
  EXPECT_EQ(out.find("\"onclick"), std::string::npos) << out;
  EXPECT_NE(out.find("<body background=\"/i&#34;&#62;&#60;script&#62;/bg4.gif\">\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<a href=\"/l&#34;onclick=&#34;x\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<title>Web Tallyra: Cannot find host name in query a=&#60;script&#62;"),
            std::string::npos)
      << out;
  // The "#" and the digit 1 become references too, while CR and LF pass through unchanged. A test
  // that expects a host or a query in a message therefore has to spell its digits as "&#49;" and
  // the like.
  EXPECT_NE(out.find("<h4>Cannot find host name in query a=&#60;script&#62;alert(&#39;x&#39;)"
                     "&#60;/script&#62;&#38;b=&#34;&#35;&#49;&#34;\r\nLocation: /evil</h4>\n"),
            std::string::npos)
      << out;
  // A line break in a value stays in the body: the header is the page's alone.
  EXPECT_EQ(out.substr(0, out.find("\n\n") + 2),
            "Status: 502 Bad Gateway\nContent-type: text/html; charset=utf-8\n"
            "Cache-Control: no-store\nContent-Security-Policy: frame-ancestors 'none'\n\n");
}

// Only a path on this site becomes the login link or the image root: no
// scheme, no other host, nothing a browser would read as either.
TEST(GatewayErrorPageTest, AddressesThatLeadElsewhereAreNotUsed) {
  struct Case {
    const char* query;
    const char* background;  // the image root the page takes
    const char* login;       // where its link leads
  };
  // Each value is judged by itself: a refused log leaves a good rpt in use, and the other way
  // round. Checks apply to the decoded value, so "%0A", "%09", "%7F" and "%5C" are refused as the
  // characters they stand for. A double slash is refused in the middle of a path as well as at its
  // start, and an empty value counts as missing.
  const Case cases[] = {
      {"log=/login.html&rpt=/img", "/img", "/login.html"},
      {"log=/cal/in.html&rpt=/icons/tallro", "/icons/tallro", "/cal/in.html"},
      {"log=https://evil.example/l&rpt=http://evil.example/i", "/icons", "/login.html"},
      {"log=evil.html&rpt=evil", "/icons", "/login.html"},
      {"log=javascript:alert(1)&rpt=/img", "/img", "/login.html"},
      {"log=/login.html&rpt=javascript:alert(1)", "/icons", "/login.html"},
      {"log=//evil.example/l&rpt=//evil.example/i", "/icons", "/login.html"},
      {"log=/x//evil.example&rpt=/i//evil", "/icons", "/login.html"},
      {"log=/login.html&rpt=data:text/html,x", "/icons", "/login.html"},
      {"log=/l%0Aevil&rpt=/i%0Ag", "/icons", "/login.html"},
      {"log=/l%09evil&rpt=/i%7Fevil", "/icons", "/login.html"},
      {"log=/%5Cevil.example&rpt=\\\\evil", "/icons", "/login.html"},
      {"log=/login.html", "/icons", "/login.html"},
      {"log=&rpt=", "/icons", "/login.html"},
      {"", "/icons", "/login.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const GatewayQuery q = query(c.query);
    // The two functions are asked directly first, and the page is searched afterwards, to show
    // that it uses the same answers.
    EXPECT_EQ(gatewayImageRoot(q), c.background);
    EXPECT_EQ(gatewayLoginPage(q), c.login);
    // The argument is empty on purpose: with the query in the message, the searches for "evil"
    // below would find it there.
    const std::string out = page(q, MSG_NO_HOST, "");
    EXPECT_NE(out.find(std::string("<a href=\"") + c.login + "\">"), std::string::npos) << out;
    // The button is an image exactly when the root is not the default one. "/icons/tallro" lies
    // below the default but differs from it, so it gets the image.
    EXPECT_EQ(out.find("<IMG src=") != std::string::npos,
              std::string(c.background) != GATEWAY_DEFAULT_IMAGE_ROOT)
        << out;
    EXPECT_EQ(out.find("javascript"), std::string::npos);
    // The refused addresses must be absent from the page altogether, not merely from the link.
    EXPECT_EQ(out.find("evil"), std::string::npos);
  }
}

TEST(GatewayErrorPageTest, ALongMessageIsCutWholeCharactersAndReferencesOnly) {
  // These 31 bytes count towards the limit, and so do the bytes that escaping adds. The lengths
  // below are worked out from what the prefix leaves.
  const std::string prefix = "Cannot find host name in query ";
  struct Case {
    std::string argument;
    std::string shown;  // what the <h4> holds
  };
  const std::string a(GATEWAY_MESSAGE_MAX - prefix.size(), 'a');
  // After the letters, the rows leave room for 0, 0, 2, 5, 4 and 1 bytes. The reference needs 5,
  // so it appears in the fourth row only; with 4 left, "&#60" would fit but be broken, and the
  // whole reference goes.
  const Case cases[] = {
      {a, prefix + a},  // exactly the limit
      {a + "b", prefix + a},
      // "<" is "&#60;" (five bytes): one that does not fit whole is left out.
      {std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 2, 'a') + "<",
       prefix + std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 2, 'a')},
      {std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 5, 'a') + "<",
       prefix + std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 5, 'a') + "&#60;"},
      // Its ";" the first byte past the limit.
      {std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 4, 'a') + "<",
       prefix + std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 4, 'a')},
      // "é" is two bytes: the first alone is not kept.
      {std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 1, 'a') + "é",
       prefix + std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument.size());
    const std::string out = page(query(""), MSG_NO_HOST, c.argument);
    // The h4 is measured between its tags, so the limit is checked on the escaped text as the page
    // holds it.
    const std::size_t from = out.find("<h4>") + 4;
    EXPECT_EQ(out.substr(from, out.find("</h4>") - from), c.shown);
  }
}

}  // namespace
}  // namespace tallro::gateway
