// The dialog pages of webtalyd as a browser gets them: webtalyd and tallrod
// run as programs and are asked through framed queries. The In Box lists an
// invitation and its tick answers it; the Go To page opens on the shown date;
// the Error page of a refused password step carries no typed password; the
// Browse and Proxy pages list only the users the login user may see or act
// for, and a crafted proxy user is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "directory/stored_passwords.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/server_process.h"
#include "tests/webagent_session_fixture.h"
#include "tests/webagent_site.h"
#include "testsupport/form_submission.h"
#include "testsupport/page_links.h"
#include "webagent/pages/browse_pages.h"

namespace tallro::systest {
namespace {

using tallro::testing::FormFields;
using tallro::testing::formFields;
using tallro::testing::formQuery;
using tallro::testing::unescapeHtml;

// The pages show Friday 13 March 2026; the In Box window runs from
// 27 February through 13 April.
constexpr const char* kShown = "ds=12x2x126";

class WebagentDialogsTest : public ThreeUserSiteTest {
 protected:
  // bob's meeting on 16 March with alice invited; its id.
  std::int32_t inviteAlice(const std::string& title) {
    ServerClient client(server_, tree_);
    EXPECT_EQ(client.connect(), 0) << tree_.serverLog();
    std::unique_ptr<Event> e = evnew();
    e->type = ITEM_EVENT;
    e->title = title;
    e->owner = 1;
    e->start = {march(16, 10), 0, 0};
    e->end = {march(16, 11), 0, 0};
    setbit(&e->invitees, 0);
    setbit(&e->invitees, 1);
    setbit(&e->accepted, 1);
    const std::int32_t id = e->id;
    ItemList added;
    added.append(std::move(e));
    EXPECT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree_.serverLog();
    return id;
  }

  // bob lets alice read his calendar; carol names her as agent.
  void grantAlice() {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0) << tree_.serverLog();
    std::unique_ptr<Event> bob = evnew();
    bob->owner = 1;
    setbit(&bob->readers, 0);
    ASSERT_EQ(wire::RemWriteDatPerms(client.db(), bob.get()), 0) << tree_.serverLog();
    std::unique_ptr<Event> carol = evnew();
    carol->owner = 2;
    setbit(&carol->accepted, 0);
    ASSERT_EQ(wire::RemWriteDatPerms(client.db(), carol.get()), 0) << tree_.serverLog();
  }

  // The page of a query of alice's, as a browser reads it. A form sends its
  // hidden session fields first and the button pressed last.
  std::string alice(const std::string& query) {
    return unescapeHtml(page("hn=" + host() + "&" + kShown + "&un=alice&pw=alicepw&" + query));
  }
};

// alice's In Box lists bob's invitation; ticking it as seen and pressing OK
// answers it, and the In Box no longer lists it.
TEST_F(WebagentDialogsTest, AnInvitationIsAnsweredFromTheInBox) {
  start();
  const std::int32_t id = inviteAlice("Quarterly review");
  const std::string box = alice("ib=");
  EXPECT_NE(box.find("<h3>In Box for February 27, 2026 - April 13, 2026</h3>"), std::string::npos)
      << box;
  EXPECT_NE(box.find("Quarterly review"), std::string::npos);
  const std::string tick = "<input type=\"checkbox\" name=\"ibt\" value=\"" + std::to_string(id) +
                           "\" aria-label=\"Seen Quarterly review\">";
  EXPECT_NE(box.find(tick), std::string::npos);
  EXPECT_NE(box.find("<input type=hidden name=\"ib\">"), std::string::npos);
  EXPECT_NE(box.find("<input type=\"submit\" name=\"cd\" value=\"OK\">"), std::string::npos);

  // OK with the box ticked: back to the calendar, the answer stored.
  const std::string after = alice("mrb=3&ib=&ibt=" + std::to_string(id) + "&cd=OK");
  EXPECT_NE(after.find("Tallyra Dovecal: Daily Calendar"), std::string::npos) << after;
  const std::string again = alice("ib=");
  EXPECT_EQ(again.find("Quarterly review"), std::string::npos) << again;
  EXPECT_NE(again.find("<h3>In Box for"), std::string::npos);
}

// The Go To page opens on the shown date; its Cancel carries the date back.
TEST_F(WebagentDialogsTest, GoToOpensOnTheShownDate) {
  start();
  const std::string page = alice("gp=&mrc=1");
  EXPECT_NE(page.find("<b><h3>Go To Date</h3></b>"), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=\"submit\" name=\"cw\" value=\"OK\">"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"submit\" name=\"CNL12x2x126\" value=\"Cancel\">"),
            std::string::npos);
  // OK with another date shows that date's week.
  const std::string week = alice("mrc=1&gp=&mon=April&day=2&yer=2026&cw=OK");
  EXPECT_NE(week.find("March 30, 2026"), std::string::npos) << week;
}

// A day its month lacks is refused with the field's notice, and the
// calendar stays on the date it showed; a day the month has is shown.
TEST_F(WebagentDialogsTest, GoToRefusesADayItsMonthLacks) {
  start();
  const std::string notice =
      "The value given for the field day cannot be used; nothing was changed.";
  struct Case {
    const char* date;  // the Go To fields
    bool refused;
    const char* week;  // the first day of the week shown
  } const cases[] = {
      {"mon=February&day=31&yer=2027", true, "March 9, 2026"},
      {"mon=April&day=31&yer=2026", true, "March 9, 2026"},
      {"mon=February&day=29&yer=2027", true, "March 9, 2026"},
      {"mon=March&day=2147483647&yer=2026", true, "March 9, 2026"},
      {"mon=February&day=29&yer=2028", false, "February 28, 2028"},
      {"mon=April&day=30&yer=2026", false, "April 27, 2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    const std::string page = alice(std::string("mrc=1&") + kShown + "&gp=&" + c.date + "&cw=OK");
    EXPECT_EQ(page.find(notice) != std::string::npos, c.refused) << page;
    if (c.refused) {
      // Its OK leads back to the week it showed.
      const std::string week = alice(std::string("mrc=1&") + kShown + "&cw=OK");
      EXPECT_NE(week.find(c.week), std::string::npos) << week;
      EXPECT_NE(page.find("name=\"ds\" value= \"12x2x126\""), std::string::npos) << page;
    } else {
      EXPECT_NE(page.find(c.week), std::string::npos) << page;
    }
  }
}

// The option labels of the select list `name`.
std::vector<std::string> optionsOf(const std::string& page, const std::string& name) {
  std::vector<std::string> labels;
  const std::size_t list = page.find("name=\"" + name + "\"");
  if (list == std::string::npos) return labels;
  const std::size_t end = page.find("</select>", list);
  for (std::size_t at = page.find("<option", list); at < end; at = page.find("<option", at + 1)) {
    const std::size_t label = page.find('>', at) + 1;
    const std::string text = page.substr(label, page.find_first_of("\n<", label) - label);
    if (text.find("&nbsp;") == std::string::npos) labels.push_back(text);
  }
  return labels;
}

// Browse lists alice and the calendars she may read; its OK shows the
// chosen calendar.
TEST_F(WebagentDialogsTest, BrowseAnotherCalendar) {
  start();
  grantAlice();
  const std::string page = alice("bw=&mrc=1");
  EXPECT_NE(page.find("<b><h3>Browse</h3></b>"), std::string::npos) << page;
  EXPECT_EQ(optionsOf(page, "bun"), (std::vector<std::string>{"Alice Adams", "Bob Brown"}))
      << page;
  EXPECT_NE(page.find("name=\"CNL0:0\""), std::string::npos);
  const std::string week = alice("cw=&bun=Bob+Brown");
  EXPECT_NE(week.find("Bob Brown<br>Friday<br>March 13, 2026</h3>"), std::string::npos) << week;
}

// Proxy lists alice and the users who name her as agent; acting for one of
// them works, a crafted proxy user she is no agent of is refused.
TEST_F(WebagentDialogsTest, ProxyWhereAllowedAndRefusedWhereNot) {
  start();
  grantAlice();
  const std::string page = alice("px=&mrc=1");
  EXPECT_NE(page.find("<b><h3>Proxy</h3></b>"), std::string::npos) << page;
  EXPECT_EQ(optionsOf(page, "pun"), (std::vector<std::string>{"Alice Adams", "Carol Clark"}))
      << page;
  const std::string week = alice("cw=&pun=Carol+Clark");
  EXPECT_NE(week.find("Carol Clark<br>Friday<br>March 13, 2026</h3>"), std::string::npos) << week;
  for (const char* crafted : {"bob", "Bob+Brown"}) {
    const std::string refused = alice(std::string("cw=&pun=") + crafted);
    EXPECT_NE(refused.find("You are not an agent of"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("Bob Brown<br>Friday"), std::string::npos);
  }
}

// Browse's or Proxy's OK with no user chosen in its list (a list of several
// rows then sends none), or with its blank last line chosen (no-break spaces,
// there only to widen the list), shows the page again, saying so, its list
// still named and offered as before; a user chosen there is then shown.
TEST_F(WebagentDialogsTest, BrowsesAndProxysOkWithNoUserChosenSaysSo) {
  std::ifstream german(TALLRO_TESTS_DIR "/../install/resources/De/tallro.msg");
  std::stringstream catalogue;
  catalogue << german.rdbuf();
  tree_.writeFile("resources/De/tallro.msg", catalogue.str());
  start();
  grantAlice();
  struct Case {
    const char* marker;
    const char* field;
    const char* title;
    const char* label;
    std::vector<std::string> options;
    const char* chosen;
  } const cases[] = {
      {"px", "pun", "Proxy", "Become Proxy for:", {"Alice Adams", "Carol Clark"}, "Carol Clark"},
      {"bw", "bun", "Browse", "Browse Schedule of:", {"Alice Adams", "Bob Brown"}, "Bob Brown"},
  };
  for (const Case& c : cases) {
    for (const char* none : {"", "\xC2\xA0\xC2\xA0\xC2\xA0"}) {
      SCOPED_TRACE(std::string(c.title) + (*none != '\0' ? ", blank line" : ""));
      const std::string field = c.field;
      const auto sent = [&](const std::string& form, const std::string& chosen) {
        FormFields fields = formFields(form);
        std::erase_if(fields, [&](const auto& f) { return f.first == field; });
        if (!chosen.empty()) fields.emplace_back(field, chosen);
        return formQuery(fields) + "&cw=OK";
      };
      const std::string dialog =
          page("hn=" + host() + "&" + kShown + "&un=alice&pw=alicepw&" + c.marker + "=&mrc=1");
      const std::string form = page(sent(dialog, none));
      const std::string again = unescapeHtml(form);
      EXPECT_NE(again.find(std::string("<b><h3>") + c.title + "</h3></b>"), std::string::npos)
          << again;
      EXPECT_NE(
          again.find("<tr><td role=alert>No user was chosen: choose one in the list, then "
                     "OK.</td></tr>\n<tr><td><b><label for=\"" +
                     field + "\" id=\"" + field + "-label\">" + c.label + "</label></b></td></tr>"),
          std::string::npos)
          << again;
      EXPECT_EQ(optionsOf(again, field), c.options);
      EXPECT_NE(again.find("<input type=\"submit\" name=\"cw\" value=\"OK\">"), std::string::npos);
      EXPECT_EQ(again.find("Weekly Calendar"), std::string::npos);
      EXPECT_EQ(again.find("is not there"), std::string::npos);
      // In German the line says its language: the page around it is English.
      const std::string inGerman = unescapeHtml(page(sent(dialog, none) + "&lan=De"));
      EXPECT_NE(inGerman.find("<tr><td role=alert><span lang=\"de\">Es wurde kein Benutzer "
                              "gewählt: Wählen Sie einen in der Liste, dann OK.</span></td></tr>"),
                std::string::npos)
          << inGerman;
      const std::string week = unescapeHtml(page(sent(form, c.chosen)));
      EXPECT_NE(week.find(std::string(c.chosen) + "<br>Friday<br>March 13, 2026</h3>"),
                std::string::npos)
          << week;
    }
  }
}

// Find judges what it lists for the user alice acts as, never for the owner
// of the calendar shown, as the views do: bob's meeting that he alone may read
// stays hidden while she browses his calendar, carol's that she alone may read
// is found while alice acts for her; an open meeting is found either way.
TEST_F(WebagentDialogsTest, FindListsWhatTheUserActingMayRead) {
  start();
  grantAlice();
  struct Item {
    const char* title;
    std::int32_t owner;
    bool open;  // else readable by its owner alone
  } const items[] = {
      {"Salary review", 1, false},
      {"Salary survey", 1, true},
      {"Salary plan", 2, false},
      {"Salary forum", 2, true},
  };
  {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0) << tree_.serverLog();
    ItemList added;
    int hour = 8;
    for (const Item& item : items) {
      std::unique_ptr<Event> e = meeting(item.title, march(11, ++hour));
      e->owner = item.owner;
      e->invitees = UserSet{};
      setbit(&e->invitees, item.owner);
      if (!item.open) setbit(&e->readers, item.owner);
      added.append(std::move(e));
    }
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree_.serverLog();
  }
  struct Case {
    const char* name;
    std::string who;      // the browse or proxy key
    const char* heading;  // the week's, of the calendar shown
    std::int32_t shown;   // whose calendar
    bool privateShown;
  } const cases[] = {
      {"alice browsing bob", "bun=Bob+Brown", "Bob Brown<br>", 1, false},
      {"alice for carol", "pun=Carol+Clark", "Proxy for Carol Clark<br>", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string week = alice("cw=&" + c.who);
    ASSERT_NE(week.find(c.heading), std::string::npos) << week;
    const std::string found =
        alice("fd:dofind=&" + c.who +
              "&fdb=Title&fds=Salary&fty=1&fsm=March&fsd=1&fsy=2026&fem=March&fed=31&fey=2026");
    for (const Item& item : items) {
      if (item.owner != c.shown) continue;
      SCOPED_TRACE(item.title);
      const bool expected = item.open || c.privateShown;
      EXPECT_EQ(week.find(item.title) != std::string::npos, expected) << week;
      EXPECT_EQ(found.find(item.title) != std::string::npos, expected) << found;
    }
  }
}

// A refused first password step leads to the Error page with the way back
// to the same step; the typed password never comes back.
TEST_F(WebagentDialogsTest, ARefusedPasswordStepShowsNoTypedPassword) {
  start();
  const std::string page = alice("PW=&psw:0=&opw=Wr0ngTyped&Cp1=1");
  EXPECT_NE(page.find("Tallyra Dovecal"), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=hidden name=\"psw:0\">"), std::string::npos) << page;
  EXPECT_EQ(page.find("Wr0ngTyped"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"submit\" name=\"cd\" value=\"OK\">"), std::string::npos);
}

// The narrowing of the Browse and Proxy lists, on the records of a real
// server: bob lets alice read his calendar, carol names her as agent, the
// board room is a resource, dave grants nothing.
class BrowseProxyFilterTest : public WebagentSessionFixture {
 protected:
  enum : int { ALICE, BOB, CAROL, ROOM, DAVE };
  void SetUp() override {
    tree_.writeUsers({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown", "carol,carol,,Carol Clark",
                      "room,,,Board Room", "dave,dave,,Dave Dunn"});
    WebagentSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("bw=&un=alice&pw=alicepw"), 0);
    std::unique_ptr<Event> bob = evnew();
    bob->owner = BOB;
    setbit(&bob->readers, ALICE);
    ASSERT_EQ(wire::RemWriteDatPerms(home_, bob.get()), 0) << tree_.serverLog();
    std::unique_ptr<Event> carol = evnew();
    carol->owner = CAROL;
    setbit(&carol->accepted, ALICE);  // alice is carol's agent
    ASSERT_EQ(wire::RemWriteDatPerms(home_, carol.get()), 0) << tree_.serverLog();
    ASSERT_EQ(run("bw=&un=alice&pw=alicepw"), 0);
  }

  static UserSet setOf(std::initializer_list<int> users) {
    UserSet set;
    for (int user : users) setbit(&set, user);
    return set;
  }
  static std::string members(const UserSet& set) {
    std::string text;
    for (int user = 0; user < nbits(&set); ++user)
      if (testbit(&set, user)) text += std::to_string(user);
    return text;
  }
  std::string browsed(std::initializer_list<int> group) {
    UserSet set = setOf(group);
    webagent::browseUserFilter(home_, &set);
    return members(set);
  }
  std::string proxied(std::initializer_list<int> group) {
    UserSet set = setOf(group);
    webagent::proxyUserFilter(home_, &set);
    return members(set);
  }
};

TEST_F(BrowseProxyFilterTest, BrowseOffersTheReadableCalendarsAndTheResources) {
  // alice herself and the room only as members of the group; never dave.
  EXPECT_EQ(browsed({ALICE, BOB, ROOM, DAVE}), "013");
  EXPECT_EQ(browsed({BOB, DAVE}), "1");
  EXPECT_EQ(browsed({DAVE}), "");
}

TEST_F(BrowseProxyFilterTest, ProxyOffersOnlyWhomTheLoginUserIsAgentFor) {
  // bob lets her read, not act; the room is no one's agent choice; alice is
  // always offered at home, in the group or not.
  EXPECT_EQ(proxied({ALICE, BOB, CAROL, ROOM, DAVE}), "02");
  EXPECT_EQ(proxied({BOB, ROOM, DAVE}), "0");
  UserSet set = setOf({BOB});
  webagent::proxyUserFilter(nullptr, &set);
  EXPECT_EQ(members(set), "1") << "no database: nothing narrowed";
}

}  // namespace
}  // namespace tallro::systest
