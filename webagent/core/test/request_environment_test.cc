/*
 * Sets each per-request value through its setter and reads it back through its getter: language
 * and locale, week start, and the icon, CGI and login page paths. The values live behind free
 * functions, not in an object, so one test's settings would reach the next if the fixture's
 * destructor did not reset them.
 */
#include "webagent/core/request_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro::webagent {
namespace {

class RequestEnvironmentTest : public ::testing::Test {
 protected:
  ~RequestEnvironmentTest() override { resetRequestEnvironment(); }
};

TEST_F(RequestEnvironmentTest, LanguageAndLocale) {
  struct Case {
    const char* lan;
    const char* locale;
    bool dayFirst;
  };
  // Names match by exact case: "De" is taken, but "de" gets the locale En_US, as "Dutch" does.
  const Case cases[] = {
      {"De", "De", true},        {"de", "En_US", false}, {"Fr", "Fr", false},
      {"It", "It", false},       {"No", "No", false},    {"Es", "Es", false},
      {"En_US", "En_US", false}, {"", "En_US", false},   {"Dutch", "En_US", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    setSessionLanguage(c.lan);
    EXPECT_EQ(sessionLocale(), c.locale);
    EXPECT_EQ(dayBeforeMonth(), c.dayFirst);
  }
  // An unknown name gets index 0, not a negative value.
  EXPECT_EQ(languageIndex("It"), 5);
  EXPECT_EQ(languageIndex("De"), 1);
  EXPECT_EQ(languageIndex("xx"), 0);
}

TEST_F(RequestEnvironmentTest, DefaultsAndWeekStart) {
  EXPECT_EQ(iconPath(), "/icons/tallro");
  EXPECT_EQ(cgiPath(), "/cgi-bin/webtaly.cgi");
  EXPECT_FALSE(weekStartsMonday());
  setIconRoot("/img");
  setCgiPath("/cgi-bin/w.cgi");
  EXPECT_EQ(iconPath(), "/img");
  EXPECT_EQ(cgiPath(), "/cgi-bin/w.cgi");
  // Another site's address keeps the default.
  setCgiPath("https://cal.example/cgi-bin/w.cgi");
  // A refused address does not leave the earlier "/cgi-bin/w.cgi" in place; the path goes back to
  // its default.
  EXPECT_EQ(cgiPath(), "/cgi-bin/webtaly.cgi");
  setWeekStart("mon");
  EXPECT_TRUE(weekStartsMonday());
  setWeekStart("sun");
  EXPECT_FALSE(weekStartsMonday());
  resetRequestEnvironment();
  EXPECT_EQ(iconPath(), "/icons/tallro");
  EXPECT_FALSE(weekStartsMonday());
}

TEST_F(RequestEnvironmentTest, OnlySafeAddresses) {
  struct Case {
    const char* url;
    bool accepted;
  };
  // A colon is refused in a scheme but not in a query. Browsers drop tabs and newlines from an
  // address, so "/\t/evil.example" would be read as "//evil.example", which names another host.
  const Case cases[] = {
      {"/icons/tallro", true},
      {"/", true},
      {"/login.html?from=a:b", true},
      {"", false},
      {"img", false},
      {"../img", false},
      {"http://cal.example/img", false},
      {"HTTPS://cal.example/img", false},
      {"http:/cal.example/img", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,x", false},
      {"//evil.example/img", false},
      {"/\\evil.example", false},
      {"\\\\evil.example", false},
      {"/\t/evil.example", false},
      {"java\nscript:x", false},
      {"ftp://cal.example/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // With a known earlier path, a refusal that falls back to the default can be told from a call
    // that does nothing.
    setIconRoot("/before");
    setIconRoot(c.url);
    EXPECT_EQ(iconPath(), c.accepted ? std::string(c.url) : "/icons/tallro");
    setLoginPagePath(c.url);
    // The login page has no default path, so a refusal leaves it empty.
    EXPECT_EQ(loginPagePath(), c.accepted ? std::string(c.url) : "");
  }
}

}  // namespace
}  // namespace tallro::webagent
