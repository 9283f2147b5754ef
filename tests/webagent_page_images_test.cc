// Every kind of page webtalyd writes, asked for as a browser asks: each says
// its language, and each image and image button says what it shows or does
// (its alt text), in the session's language, so that a reader who does not
// see the images can still use the page.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/item_calls.h"
#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/server_process.h"
#include "tests/webagent_site.h"
#include "testsupport/page_links.h"
#include "webagent/core/reply_streams.h"

namespace tallro::systest {
namespace {

using tallro::testing::unescapeHtml;

// The pages show Friday 13 March 2026.
constexpr const char* kShown = "ds=12x2x126";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An image or image button of a page: its source and its alt text (none when
// the tag has no alt attribute).
struct PageImage {
  std::string tag;
  std::string src;
  std::optional<std::string> alt;
};

std::string attribute(const std::string& tag, const std::string& name) {
  const std::string lowered = lower(tag);
  const std::size_t at = lowered.find(" " + name + "=\"");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 3;
  return tag.substr(start, tag.find('"', start) - start);
}

// Every <img> and <input type=image> of the page, in page order.
std::vector<PageImage> imagesOf(const std::string& page) {
  std::vector<PageImage> images;
  const std::string lowered = lower(page);
  for (std::size_t at = lowered.find('<'); at != std::string::npos;
       at = lowered.find('<', at + 1)) {
    const std::size_t end = lowered.find('>', at);
    if (end == std::string::npos) break;
    const std::string tag = lowered.substr(at, end - at + 1);
    const bool image = tag.rfind("<img ", 0) == 0 || (tag.rfind("<input ", 0) == 0 &&
                                                      tag.find("type=image") != std::string::npos);
    if (!image) continue;
    const std::string original = page.substr(at, end - at + 1);
    PageImage found{original, unescapeHtml(attribute(original, "src")), std::nullopt};
    if (tag.find(" alt=\"") != std::string::npos)
      found.alt = unescapeHtml(attribute(original, "alt"));
    images.push_back(std::move(found));
  }
  return images;
}

std::string fileOf(const std::string& src) { return src.substr(src.rfind('/') + 1); }

class WebagentPageImagesTest : public ThreeUserSiteTest {
 protected:
  // bob's meeting on 13 March with alice invited, alice's to-do and her
  // reminder that day: the views, the In Box and the editor show their marks.
  std::int32_t addItems() {
    ServerClient client(server_, tree_);
    EXPECT_EQ(client.connect(), 0) << tree_.serverLog();
    ItemList added;
    std::unique_ptr<Event> invitation = evnew();
    invitation->type = ITEM_EVENT;
    invitation->title = "Quarterly review";
    invitation->owner = 1;
    invitation->start = {march(13, 10), 0, 0};
    invitation->end = {march(13, 11), 0, 0};
    setbit(&invitation->invitees, 0);
    setbit(&invitation->invitees, 1);
    setbit(&invitation->accepted, 1);
    const std::int32_t id = invitation->id;
    added.append(std::move(invitation));
    for (const int type : {ITEM_TODO, ITEM_REMINDER}) {
      std::unique_ptr<Event> own =
          meeting(type == ITEM_TODO ? "File taxes" : "Call mum", march(13, 14));
      own->type = static_cast<std::uint16_t>(type);
      added.append(std::move(own));
    }
    EXPECT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree_.serverLog();
    return id;
  }

  std::string alice(const std::string& query) {
    return page(query + "&hn=" + host() + "&" + kShown + "&un=alice&pw=alicepw");
  }
};

TEST_F(WebagentPageImagesTest, EveryImageOfEveryPageSaysWhatItIs) {
  start();
  const std::string meetingId = std::to_string(addItems());
  const std::string edit = "&Es=12x2x126&amd=2&ix=";
  struct Case {
    const char* name;
    std::string query;
    const char* title;  // the page's title: the walk is on the page it means
  } const cases[] = {
      {"daily", "cd=1", "Tallyra Dovecal: Daily Calendar"},
      {"weekly", "cw=1", "Tallyra Dovecal: Weekly Calendar"},
      {"monthly", "cm=1", "Tallyra Dovecal: Monthly Calendar"},
      {"in box", "ib=1", "Tallyra Dovecal: In Box"},
      {"browse", "bw=1", "Tallyra Dovecal: Browse"},
      {"proxy", "px=1", "Tallyra Dovecal: Proxy"},
      {"go to", "gp=1", "Tallyra Dovecal: Go To"},
      {"find", "fd=1", "Tallyra Dovecal: Find"},
      {"find results",
       "fd:dofind=1&fty=1&fdb=Title&fds=review&fsm=March&fsd=1&fsy=2026&fem=March&fed=31"
       "&fey=2026",
       "Tallyra Dovecal: Find"},
      {"security", "sc=1", "Tallyra Dovecal: Security"},
      {"password", "PW=1", "Tallyra Dovecal: Password"},
      {"error dialog", "BE=1", "Tallyra Dovecal: Error"},
      {"help", "hp=1", "Tallyra Dovecal: Help"},
      {"copyright", "cr=1", "Tallyra Dovecal: Copyright"},
      {"login help", "lh=1", "Tallyra Dovecal:"},
      {"new meeting", "ed=1" + edit + "0", "Tallyra Dovecal: Title Tab"},
      {"new to-do", "ed=1" + edit + "1", "Tallyra Dovecal: Title Tab"},
      {"new reminder", "ed=1" + edit + "2", "Tallyra Dovecal: Title Tab"},
      {"invitation", "ed=1" + edit + meetingId, "Tallyra Dovecal: Title Tab"},
      {"participants", "ep=1" + edit + "0", "Tallyra Dovecal: Participants"},
      {"participants with availability", "ep=1&dfg=1" + edit + "0",
       "Tallyra Dovecal: Participants"},
      {"to-do participants", "ep=1" + edit + "1", "Tallyra Dovecal: Participants"},
      {"notes", "ea=1" + edit + "0", "Tallyra Dovecal: Notes"},
      {"recurring", "er=1" + edit + "0", "Tallyra Dovecal: Recurring"},
      {"weekly recurring", "er=1&riv=3" + edit + "0", "Tallyra Dovecal: Recurring"},
      {"monthly recurring", "er=1&riv=5&rfm=0" + edit + "0", "Tallyra Dovecal: Recurring"},
      {"permission", "es=1" + edit + "0", "Tallyra Dovecal: Permission"},
      {"custom permission", "es=1&apf=Custom" + edit + "0", "Tallyra Dovecal: Permission"},
      {"reminder permission", "es=1" + edit + "2", "Tallyra Dovecal: Permission"},
      {"editor message", "ee=1" + edit + "0", "Tallyra Dovecal:"},
      {"tab image click", "pp=14&jmp.x=200&jmp.y=5" + edit + "0", "Tallyra Dovecal: Participants"},
      {"cancel", "CNL=1", "Tallyra Dovecal: Daily Calendar"},
      {"forged session", "cw=1&un=alice&epw=t1.forged", "Tallyra Dovecal: Password mis-match."},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html =
        c.name == std::string("forged session") ? page(c.query + "&hn=" + host()) : alice(c.query);
    const std::string head =
        "<html lang=\"en-US\">\n<head>\n<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
        webagent::htmlEscape(c.title).str() + "</title>\n";
    ASSERT_NE(html.find(head), std::string::npos)
        << html.substr(0, html.find("</title>") + 8) << "...";
    for (const PageImage& image : imagesOf(html)) {
      SCOPED_TRACE(image.tag);
      seen.insert(fileOf(image.src));
      ASSERT_TRUE(image.alt.has_value());
      // Only the spacer beside the item marks holds a place without a word.
      EXPECT_EQ(image.alt->empty(), fileOf(image.src) == "blankrecur.gif");
    }
  }
  // The walk met the images of every part of the pages.
  for (const char* image :
       {"inboxb.gif",    "today.gif",   "todayl.gif",   "u.gif",        "d.gif",
        "meeting1.gif",  "task2.gif",   "ckbox.gif",    "inbox2b.gif",  "addnote.gif",
        "browse2.gif",   "find2.gif",   "viewfind.gif", "tabperm.gif",  "tabpass.gif",
        "verify.gif",    "tabs1.gif",   "tab6.gif",     "tab15.gif",    "shodata.gif",
        "hideavail.gif", "shoresp.gif", "shostat.gif",  "creatnew.gif", "setrecur.gif",
        "setcrit.gif",   "setperm.gif", "adarrowp.gif", "blogin.gif",   "recur2.gif"}) {
    EXPECT_TRUE(seen.count(image)) << image;
  }
}

// A German session gets German labels; the page's text stays English, and
// the page says so.
TEST_F(WebagentPageImagesTest, LabelsFollowTheSessionsLanguage) {
  tree_.writeFile("resources/De/tallro.msg",
                  "$set 64\n1 Eingangskorb\n2 Tagesansicht\n3 Wochenansicht\n4 Monat\"><b>\n"
                  "5 x\n6 x\n7 x\n8 x\n9 x\n10 x\n11 x\n12 x\n13 x\n14 x\n15 x\n16 x\n17 x\n"
                  "18 x\n19 x\n20 x\n21 x\n22 x\n23 x\n24 x\n25 x\n26 x\n27 x\n28 x\n29 x\n30 x\n"
                  "31 x\n32 x\n33 x\n34 x\n35 Erneut anmelden\n");
  start();
  const std::string week = alice("cw=1&lan=De");
  EXPECT_NE(week.find("<html lang=\"en-US\">"), std::string::npos) << week.substr(0, 300);
  const std::vector<PageImage> images = imagesOf(week);
  std::vector<std::string> labels;
  for (const PageImage& image : images) {
    if (fileOf(image.src) == "inboxb.gif" || fileOf(image.src) == "weekly.gif" ||
        fileOf(image.src) == "monthly.gif") {
      labels.push_back(image.alt.value_or("<none>"));
    }
  }
  // The catalogue's labels, as text: a quote in one ends no attribute.
  EXPECT_EQ(labels, (std::vector<std::string>{"Eingangskorb", "Wochenansicht", "Monat\"><b>"}));
  EXPECT_EQ(week.find("\"><b>"), std::string::npos);
  const std::string refused = page("cw=1&lan=De&un=alice&epw=forged&hn=" + host());
  EXPECT_NE(refused.find("<html lang=\"en-US\">"), std::string::npos) << refused;
  // Each German label says its language: the page around it is English.
  EXPECT_NE(refused.find("alt=\"Erneut anmelden\" lang=\"de\""), std::string::npos) << refused;
  EXPECT_NE(week.find("alt=\"Eingangskorb\" lang=\"de\""), std::string::npos) << week;
  // A label the catalogue lacks is the built-in one, in the page's English.
  std::optional<std::string> shown;
  for (const PageImage& image : imagesOf(alice("bw=1&lan=De")))
    if (fileOf(image.src) == "shodatab.gif") shown = image.tag;
  ASSERT_TRUE(shown.has_value());
  EXPECT_NE(shown->find("alt=\"Show Database\""), std::string::npos) << *shown;
  EXPECT_EQ(shown->find("lang="), std::string::npos) << *shown;
}

// A page names the language its text is in. The catalogues translate the
// help file and the copyright notice; every other page is English text (with
// translated image labels) whatever the session's language, and a help page
// or notice the language lacks is English too.
TEST_F(WebagentPageImagesTest, EachPageSaysTheLanguageOfItsText) {
  tree_.writeFile("resources/Fr/tallro.msg",
                  "$set 58\n1 Tallyra Dovecal : Copyright\n2 Calendrier web Tallyra Dovecal.\n"
                  "$set 64\n1 Bo\xC3\xAEte de r\xC3\xA9"
                  "ception\n");
  tree_.writeFile("resources/Fr/wtalyhlp.html",
                  "<h1>Aide</h1>\n<!-- start browse-->\nParcourir un calendrier\n"
                  "<!-- end browse-->\n");
  start();
  const std::string edit = "&Es=12x2x126&amd=2&ix=0";
  struct Case {
    std::string query;
    const char* language;
    const char* text;  // a text the page shows
  } const cases[] = {
      {"cw=1&lan=Fr", "en-US", "Weekly Calendar"},
      {"cd=1&lan=Fr", "en-US", "Daily Calendar"},
      {"ed=1&lan=Fr" + edit, "en-US", "Title Tab"},
      {"ep=1&lan=Fr" + edit, "en-US", "Participants"},
      {"bw=1&lan=Fr&HLP=1", "en-US", "<div lang=\"fr\">Parcourir un calendrier\n</div>"},
      {"hp=1&lan=Fr", "fr", "Parcourir un calendrier"},
      {"cr=1&lan=Fr", "fr", "Calendrier web Tallyra Dovecal."},
      // No Italian help file or notice: the English ones, or none.
      {"hp=1&lan=It", "en-US", "Tallyra Dovecal: Help"},
      {"cr=1&lan=It", "en-US", "Tallyra Dovecal web calendar."},
      {"cw=1&lan=It", "en-US", "Weekly Calendar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string html = alice(c.query);
    EXPECT_NE(html.find(std::string("<html lang=\"") + c.language + "\">"), std::string::npos)
        << html.substr(0, 300);
    EXPECT_NE(html.find(c.text), std::string::npos) << html;
  }
}

}  // namespace
}  // namespace tallro::systest
