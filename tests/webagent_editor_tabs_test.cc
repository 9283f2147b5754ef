// The Notes, Recurring and Permission tabs of the item editor as webtalyd
// serves them for a new meeting.
#include <gtest/gtest.h>

#include <string>

#include "tests/webagent_site.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/page_links.h"

namespace tallro::systest {
namespace {

// Logs alice in on each request for an editor tab, then looks for one text that the tab should
// show; the password file is written in the constructor, before the test calls start().
class WebagentEditorTabsTest : public WebagentSiteTest {
 protected:
  WebagentEditorTabsTest() : WebagentSiteTest({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown"}) {
    tree_.writeFile("db/database/userinfo",
                    "\nalice:\tpasswd=" + testing::FixturePasswordHash("alicepw") +
                        "\nbob:\tpasswd=" + testing::FixturePasswordHash("bobpw") + "\n");
  }
  // Day and month in Es count from zero and the year from 1900, so 9x2x126 is 10 March 2026. The
  // reply is unescaped so that expected texts can be written plainly.
  std::string tab(const std::string& key, const std::string& extra = "") {
    return testing::unescapeHtml(
        page(key + "=1&ix=0&Es=9x2x126&un=alice&pw=alicepw&hn=" + host() + extra));
  }
};

TEST_F(WebagentEditorTabsTest, EachTabOfANewMeeting) {
  start();
  struct Case {
    const char* key;
    const char* extra;
    const char* text;
  };
  // A key may repeat with other fields: "er" with "&riv=3" sends er=1 and ends in &riv=3.
  const Case cases[] = {
      {"ea", "", "Attached Notes"},
      {"er", "", "Select Recursion Interval:"},
      {"er", "&riv=3", "Meetings on Non-Workdays:"},
      {"er", "&riv=5&rfm=0", "From beginning of month"},
      {"es", "", "Only the originator may make changes to the meeting details"},
      {"es", "&apf=Custom", "User Directory:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + c.extra);
    const std::string page = tab(c.key, c.extra);
    // A missing text doesn't stop the loop, so the remaining tabs are still checked.
    EXPECT_NE(page.find(c.text), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace tallro::systest
