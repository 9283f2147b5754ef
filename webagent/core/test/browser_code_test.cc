/*
 * Checks how a browser's name and version become a small code, and how that code sets the width of
 * select lists. The second test hands the code over in session.bnv, without parsing a name.
 */
#include "webagent/core/browser_code.h"

#include <gtest/gtest.h>

#include <string>

#include "webagent/core/select_pad_width.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {
namespace {

TEST(BrowserCodeTest, NamesAndVersions) {
  struct Case {
    const char* text;
    std::int32_t code;
  };
  // Versions 1 to 3 give 1 to 3 for the Netscape names, 4 to 6 on a Macintosh and 7 to 9 for
  // Internet Explorer: "MSIE,3.02" is 6 + 3 = 9. A text that starts with digits gives their
  // number.
  const Case cases[] = {
      {"Mozilla,3.01 (Win95; I)", 3},
      {"Netscape,2.02", 2},
      {"NAVIGATOR,1.1", 1},
      {"Mozilla,4.0", 3},
      {"Mozilla,3.0 (Macintosh; I; PPC)", 6},
      {"Netscape,2.0 (MACINTOSH)", 5},
      {"mozilla,1.22 macintosh", 4},
      // No version of the list: 3, on a Macintosh too.
      {"Mozilla,4.0 (Macintosh)", 3},
      {"Mozilla/4.0 (compatible; MSIE 5.0)", 3},
      {"MSIE,3.02", 9},
      {"Microsoft Internet Explorer,2.0", 8},
      {"Internet Explorer,1.5", 7},
      {"MSIE,5.5", 9},
      {"MSIE", 9},
      {"Opera,3.0", 0},
      // A version in the name does not count.
      {"Netscape 2.0,", 3},
      {"7", 7},
      {"12abc", 12},
      {"", 0},
      {"-3", 0},
      {" 5", 0},
      {",3.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(browserCode(c.text), c.code);
  }
}

TEST(BrowserCodeTest, SelectListWidthsByBrowser) {
  struct Case {
    std::int32_t code;
    int width;
  };
  // Each row starts from the width of the row before.
  const Case cases[] = {{0, 15}, {3, 35}, {1, 13},  {7, 20}, {2, 13},  {8, 20}, {4, 13},
                        {9, 20}, {5, 13}, {10, 13}, {6, 13}, {-1, 13}, {3, 35}, {99, 35}};
  // Codes 10, -1 and 99 set no width: 99 still shows the 35 that code 3 left.
  WebSession session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    session.bnv = c.code;
    setBrowserWidths(session);
    EXPECT_EQ(selectPadWidth(), c.width);
  }
  // The width is shared by the process, so the start value is put back for other tests.
  setSelectPadWidth(kStartSelectPadWidth);
}

}  // namespace
}  // namespace tallro::webagent
