/*
 * Writes small pieces of HTML into the reply, or builds them as Markup or list labels for a caller
 * to place. Apart from the image root of the request, which the icon and tab bar writers read
 * through iconPath, the functions share no state and need no order of calls.
 */
#include "webagent/pages/layout_writers.h"

#include "runtime/logging.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {
namespace {
constexpr int kManyBreaks = 30;
constexpr const char* kNoBreakSpace = "\xc2\xa0";
}  // namespace

void genBreaks(int n) {
  for (int i = 0; i < n; ++i) replyWrite("<br>");
  replyWrite("\n");
}

void genManyBreaks() {
  for (int i = 0; i < kManyBreaks; ++i) replyPrintf("<br>\n");
}

void genComment(const char* text) { replyPrintf("<!-- %s -->\n", textOrEmpty(text)); }

void genSpacer(int cellPadding) { replyWrite(formatSpacer(cellPadding)); }

Markup formatSpacer(int cellPadding) {
  return formatMarkup("<table border=0 cellspacing=0 cellpadding=%i><tr><td></td></tr></table>",
                      cellPadding);
}

void genIconWithTitle(const char* image, const Markup& title) {
  genComment("BEGINNING OF ICON WITH TITLE");
  replyPrintf("<table border=0 cellspacing=0 cellpadding=0>\n<tr><td><img src=\"%s/%s\" %s></td>\n",
              iconPath(), textOrEmpty(image), imageAlt(textOrEmpty(image)));
  replyPrintf("<td>&nbsp;&nbsp; </td>\n<td>%s</td>\n</tr></table>\n", title);
  genComment("END OF ICON WITH TITLE");
}

void appendBlankPadding(std::vector<std::string>* labels, int n) {
  std::string padding;
  // One no-break space is two bytes in UTF-8, so n = 3 gives a label of three characters and six
  // bytes. Zero or less appends an empty label, so the list still grows by one.
  for (int i = 0; i < n; ++i) padding += kNoBreakSpace;
  labels->push_back(std::move(padding));
}

void genTabBarButtons(const Markup& image, int count, int current, Markup (*alt)(int)) {
  constexpr int kTabHeight = 26;  // of the drawn tab bars, in pixels
  for (int i = 0; i < count; ++i) {
    // The buttons load the same image and each shows a window one tab wide: button 2 shifts the
    // picture left by two widths, and object-fit:none keeps it from being scaled to the button.
    replyPrintf(
        "<input type=image src=\"%s/%s\" %s border=0 name=jmp%d%s "
        "style=\"width:%dpx;height:%dpx;object-fit:none;object-position:-%dpx 0\">",
        iconPath(), image, alt(i), i, i == current ? Markup(" aria-current=page") : Markup(),
        TAB_WIDTH, kTabHeight, i * TAB_WIDTH);
  }
}

}  // namespace tallro::webagent
