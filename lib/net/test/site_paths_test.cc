// Site paths: each spelling of an address that could take a browser to
// another site, or run a script, is refused; paths on this site are taken.
#include "net/site_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro {
namespace {

TEST(SitePathsTest, OnlyPathsOnThisSite) {
  struct Case {
    std::string path;
    bool taken;
  } const cases[] = {
      {"/login.html", true},
      {"/", true},
      {"/icons/tallro", true},
      {"/cal/login.html?lan=De#top", true},
      {"/a:b", true},
      {"/login.html?from=a:b", true},
      {"/login.html\xc3\xa9", true},
      // Percent-encoded and entity-encoded slashes stay text in a path: the
      // browser does not decode them to separators, and the writers escape
      // the "&".
      {"/%2F%2Fevil.example", true},
      {"/&#47;evil.example", true},
      // No leading "/": relative, or a scheme.
      {"", false},
      {"login.html", false},
      {"./login.html", false},
      {"../img", false},
      {" /login.html", false},
      {"https://cal.example/login.html", false},
      {"HTTPS://cal.example/img", false},
      {"http:/cal.example/img", false},
      {"ftp://cal.example/x", false},
      {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},
      {"javascript&#58;alert(1)", false},
      {"&#106;avascript:alert(1)", false},
      {"data:text/html,x", false},
      {"DATA:text/html;base64,PHNjcmlwdD4=", false},
      {"%2F%2Fevil.example", false},
      {"%2Fevil.example", false},
      // Another host: "//", also where the path goes on, and "\" read as "/".
      {"//evil.example/login.html", false},
      {"///evil.example", false},
      {"/x//evil.example", false},
      {"/login.html?next=//evil.example", false},
      {"/\\evil.example/login.html", false},
      {"\\\\evil.example", false},
      {"/cal\\login.html", false},
      // Control characters, which browsers drop from an address.
      {"/\t/evil.example", false},
      {"/\r/evil.example", false},
      {"/\n/evil.example", false},
      {"/login.html\n", false},
      {"java\nscript:x", false},
      {std::string("/\0/evil.example", 15), false},
      {std::string("/login\0.html", 12), false},
      {"/login\x1f.html", false},
      {"/login\x7f.html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isSitePath(c.path), c.taken);
  }
}

}  // namespace
}  // namespace tallro
