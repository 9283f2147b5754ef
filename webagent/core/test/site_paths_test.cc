/*
 * Accepts an address only as a path on this site: it starts with a single slash and holds no
 * backslash or control character, while a colon or bytes above 127 may follow.
 */
#include "webagent/core/site_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro::webagent {
namespace {

// Each address that could take a browser to another site, or to a script.
TEST(SitePathsTest, OnlyPathsOnThisSite) {
  // The path is a std::string with its length given, since a C string would end at the NUL and
  // pass as "/login".
  struct Case {
    std::string path;
    bool taken;
  } const cases[] = {
      {"/login.html", true},
      {"/", true},
      {"/cal/login.html?lan=De#top", true},
      {"/a:b", true},
      {"/login.html\xc3\xa9", true},
      {"", false},
      {"login.html", false},
      {"./login.html", false},
      {"//evil.example/login.html", false},
      {"/\\evil.example/login.html", false},
      {"/cal\\login.html", false},
      {"https://cal.example/login.html", false},
      {"javascript:alert(1)", false},
      {" /login.html", false},
      {"/login.html\n", false},
      {"/\t/evil.example", false},
      {"/login\x7f.html", false},
      {std::string("/login\0.html", 12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isSitePath(c.path), c.taken);
  }
}

}  // namespace
}  // namespace tallro::webagent
