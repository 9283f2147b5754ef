// The gateway's own page: its exact text in both languages, every value
// escaped, addresses that could lead elsewhere left out, and a long message
// cut without breaking a character or a reference.
#include "gateway/gateway_error_page.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro::gateway {
namespace {

GatewayQuery query(const std::string& text) { return readGatewayQuery(text); }

std::string page(const GatewayQuery& q, int index, const std::string& argument) {
  std::string out;
  genGatewayErrorPage(q, index, argument, &out);
  return out;
}

TEST(GatewayErrorPageTest, TheWholePageWithItsLoginLink) {
  EXPECT_EQ(page(query("hn=x&log=/login.html&rpt=/img"), MSG_CANNOT_CONNECT, "calhost"),
            "Content-type: text/html; charset=utf-8\n\n\n"
            "<html lang=\"en\">\n<head>\n<title>Web Tallyra</title>\n"
            "<link rel=\"icon\" href=\"/img/favicon.png\">\n</head>\n"
            "<body background=\"/img/bg4.gif\">\n"
            "<br><br><br><br><br><br><br><br>"
            "<center><table border=1 bgcolor=white><tr><td>"
            "<h3>An error occurred processing your request:</h3>\n"
            "<h4>Cannot connect to Tallyra web agent on host calhost</h4>\n"
            "<center>\n<a href=\"/login.html\">\n"
            "<IMG src=\"/img/blogin.gif\" alt=\"Log In Again\" border=0></a>\n</center>\n"
            "</td></tr></table></center>\n"
            "</body>\n</html>\n");
}

TEST(GatewayErrorPageTest, WithoutLoginPageOrImageRootThereIsNoLink) {
  EXPECT_EQ(page(query("hn=x&log=/login.html"), MSG_INVALID_ARGUMENT, ""),
            "Content-type: text/html; charset=utf-8\n\n\n"
            "<html lang=\"en\">\n<head>\n<title>Web Tallyra</title>\n"
            "<link rel=\"icon\" href=\"/icons/favicon.png\">\n</head>\n"
            "<body background=\"/icons/bg4.gif\">\n"
            "<br><br><br><br><br><br><br><br>"
            "<center><table border=1 bgcolor=white><tr><td>"
            "<h3>An error occurred processing your request:</h3>\n"
            "<h4>webTaly: invalid argument</h4>\n"
            "</td></tr></table></center>\n"
            "</body>\n</html>\n");
}

// The page says its language, and its login image's label is in it.
TEST(GatewayErrorPageTest, LanguageAndLabelFollowTheQuery) {
  const std::string german = page(query("lan=De&log=/login.html&rpt=/img"), MSG_NO_HOST, "q");
  EXPECT_NE(german.find("<html lang=\"de\">\n"), std::string::npos) << german;
  EXPECT_NE(german.find("<IMG src=\"/img/blogin.gif\" alt=\"Erneut anmelden\" border=0>"),
            std::string::npos)
      << german;
  const std::string other = page(query("lan=Fr&log=/login.html&rpt=/img"), MSG_NO_HOST, "q");
  EXPECT_NE(other.find("<html lang=\"en\">\n"), std::string::npos) << other;
}

// The <h3> and <h4> lines of a page.
std::string messageLines(const std::string& out) {
  const std::size_t from = out.find("<h3>");
  const std::size_t to = out.find("</h4>");
  return from == std::string::npos || to == std::string::npos ? ""
                                                              : out.substr(from, to + 5 - from);
}

TEST(GatewayErrorPageTest, MessagesInTheQuerysLanguage) {
  struct Case {
    const char* lan;
    int index;
    const char* lines;
  };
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
    EXPECT_EQ(messageLines(page(query(std::string("lan=") + c.lan), c.index, "q")), c.lines);
  }
  EXPECT_EQ(messageLines(page(query("un=a"), MSG_READ_FAILED, "q")),
            "<h3>An error occurred processing your request:</h3>\n"
            "<h4>Read failed from Tallyra web agent on host q</h4>");
  EXPECT_STREQ(gatewayMessage(query("lan=De"), MSG_OPEN_FAILED), "%s konnte nicht geöffnet werden");
  EXPECT_STREQ(gatewayMessage(query("lan=De"), MSG_OPENED), "%s erfolgreich geöffnet");
  EXPECT_STREQ(gatewayMessage(query(""), MSG_OPEN_FAILED), "failed to open %s successfully");
}

TEST(GatewayErrorPageTest, EveryValueShownIsEscaped) {
  // The values reach the page as the query gives them: rpt and log decoded,
  // the argument (a query or a host) as passed.
  const std::string out = page(query("rpt=/i%22%3E%3Cscript%3E&log=/l%22onclick=%22x"), MSG_NO_HOST,
                               "a=<script>alert('x')</script>&b=\"#1\"\r\nLocation: /evil");
  EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"onclick"), std::string::npos) << out;
  EXPECT_NE(out.find("<body background=\"/i&#34;&#62;&#60;script&#62;/bg4.gif\">\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<a href=\"/l&#34;onclick=&#34;x\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<h4>Cannot find host name in query a=&#60;script&#62;alert(&#39;x&#39;)"
                     "&#60;/script&#62;&#38;b=&#34;&#35;&#49;&#34;\r\nLocation: /evil</h4>\n"),
            std::string::npos)
      << out;
  // A line break in a value stays in the body: the header is the page's alone.
  EXPECT_EQ(out.substr(0, out.find("\n\n") + 2), "Content-type: text/html; charset=utf-8\n\n");
}

TEST(GatewayErrorPageTest, AddressesThatLeadElsewhereAreNotUsed) {
  struct Case {
    const char* query;
    const char* background;  // the image root the page takes
    bool link;               // the login link is shown
  };
  const Case cases[] = {
      {"log=/login.html&rpt=/img", "/img", true},
      {"log=https://cal.example/login.html&rpt=http://cal.example/i", "http://cal.example/i", true},
      {"log=login.html&rpt=img", "img", true},
      {"log=javascript:alert(1)&rpt=/img", "/img", false},
      {"log=/login.html&rpt=javascript:alert(1)", "/icons", false},
      {"log=/login.html&rpt=//evil.example/i", "/icons", false},
      {"log=/login.html&rpt=data:text/html,x", "/icons", false},
      {"log=/login.html&rpt=/i%0Ag", "/icons", false},
      {"log=/login.html&rpt=\\\\evil", "/icons", false},
      {"log=/login.html", "/icons", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const GatewayQuery q = query(c.query);
    EXPECT_EQ(gatewayImageRoot(q), c.background);
    const std::string out = page(q, MSG_NO_HOST, "");
    EXPECT_EQ(out.find("<a href=") != std::string::npos, c.link) << out;
    EXPECT_EQ(out.find("javascript"), std::string::npos);
    EXPECT_EQ(out.find("evil"), std::string::npos);
  }
}

TEST(GatewayErrorPageTest, ALongMessageIsCutWholeCharactersAndReferencesOnly) {
  const std::string prefix = "Cannot find host name in query ";
  struct Case {
    std::string argument;
    std::string shown;  // what the <h4> holds
  };
  const std::string a(GATEWAY_MESSAGE_MAX - prefix.size(), 'a');
  const Case cases[] = {
      {a, prefix + a},  // exactly the limit
      {a + "b", prefix + a},
      // "<" is "&#60;" (five bytes): one that does not fit whole is left out.
      {std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 2, 'a') + "<",
       prefix + std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 2, 'a')},
      {std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 5, 'a') + "<",
       prefix + std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 5, 'a') + "&#60;"},
      // "é" is two bytes: the first alone is not kept.
      {std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 1, 'a') + "é",
       prefix + std::string(GATEWAY_MESSAGE_MAX - prefix.size() - 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument.size());
    const std::string out = page(query(""), MSG_NO_HOST, c.argument);
    const std::size_t from = out.find("<h4>") + 4;
    EXPECT_EQ(out.substr(from, out.find("</h4>") - from), c.shown);
  }
}

}  // namespace
}  // namespace tallro::gateway
