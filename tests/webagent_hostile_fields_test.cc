// Hostile form values sent to webtalyd as a browser would send them: every
// field of every editor tab and of the dialog forms given line ends, a NUL,
// markup or a very long text. Nothing may break a stored record, change a
// record other than the one edited, add a line of its own to a log or a file,
// or come back as live markup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/webagent_site.h"
#include "testsupport/form_submission.h"
#include "testsupport/scoped_tz.h"
#include "webagent/editor/saved_forms.h"

namespace tallro::systest {
namespace {

using tallro::testing::FormFields;
using tallro::testing::formFields;
using tallro::testing::formQuery;

// The pages show Monday 16 March 2026.
constexpr const char* kShown = "Es=15x2x126&ds=15x2x126";
constexpr const char* kMark = "INJECTED";

std::int32_t march16(int hour) {
  TimeValue value;
  MakeTimeValue(&value, 126, 2, 15, hour, 0, 0);
  return value.seconds;
}

struct Hostile {
  const char* name;
  std::string value;
};

std::vector<Hostile> hostileValues() {
  return {
      {"CR LF", std::string("one\r\n") + kMark + " two\nthree\rfour"},
      {"NUL", std::string("before") + '\0' + kMark + " after"},
      {"markup", std::string("<script>alert(1)</script><b>") + kMark + "</b>\"'&#60;"},
      {"10000 characters", std::string(10000, 'L')},
  };
}

// The records the server holds on the day, as the fields that matter.
std::string recordOf(const Event& e) {
  std::ostringstream text;
  text << e.id << '|' << e.title << '|' << e.owner << '|' << e.start.seconds << '|' << e.end.seconds
       << '|';
  for (int user = 0; user < nbits(&e.invitees); ++user)
    if (testbit(&e.invitees, user)) text << user << ',';
  return text.str();
}

class WebagentHostileFieldsTest : public ThreeUserSiteTest {
 protected:
  // Dates at the ends of int reach 1901 and 2038, where many zones kept
  // another standard offset than today's (India's was 5:21:10): the agent
  // runs in UTC, whose offset never moved, whatever the machine's zone.
  testing::ScopedTz zone_{"UTC"};

  // Stores bob's and carol's own meetings of the day, straight to the server.
  void storeOthers() {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0) << tree_.serverLog();
    ItemList added;
    for (int owner : {1, 2}) {
      std::unique_ptr<Event> e = evnew();
      e->type = ITEM_EVENT;
      e->title = owner == 1 ? "Bob's own" : "Carol's own";
      e->owner = owner;
      e->start = {march16(8 + owner), 0, 0};
      e->end = {march16(9 + owner), 0, 0};
      setbit(&e->invitees, owner);
      setbit(&e->accepted, owner);
      added.append(std::move(e));
    }
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree_.serverLog();
  }

  // Every item of the three users on the day, as the server gives them.
  std::vector<std::string> records(std::vector<std::string>* titles = nullptr) {
    ServerClient client(server_, tree_);
    EXPECT_EQ(client.connect(), 0) << tree_.serverLog();
    UserSet users;
    for (int user : {0, 1, 2}) setbit(&users, user);
    const TimeRange day{{march16(0), 0, 0}, {march16(24), 0, 0}};
    wire::ListAnswer answer =
        wire::RemGetEventsWith(client.db(), users, day, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
    std::vector<std::string> out;
    EXPECT_TRUE(answer.answered());
    if (!answer.answered() || answer.value == nullptr) return out;
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e)) {
      out.push_back(recordOf(*e));
      if (titles != nullptr) titles->push_back(e->title);
    }
    return out;
  }

  // bob's and carol's meetings as the server holds them.
  std::vector<std::string> othersRecords() {
    std::vector<std::string> titles;
    const std::vector<std::string> all = records(&titles);
    std::vector<std::string> others;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (titles[i] == "Bob's own" || titles[i] == "Carol's own") others.push_back(all[i]);
    return others;
  }

  // alice's page of the query, as sent (before her session's fields).
  std::string alice(const std::string& query) {
    return page("hn=" + host() + "&" + kShown + "&un=alice&pw=alicepw&" + query);
  }

  // Lines of any file of the tree that start with the mark: a line a value
  // added of its own.
  std::vector<std::string> injectedLines() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.root())) {
      if (!entry.is_regular_file()) continue;
      // A note's text after its header's blank line is the user's own lines.
      const bool note = entry.path().string().find("/popupnotes/") != std::string::npos;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        if (note && line.empty()) break;
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start != std::string::npos && line.compare(start, std::strlen(kMark), kMark) == 0)
          found.push_back(entry.path().string() + ": " + line.substr(0, 80));
      }
    }
    return found;
  }
};

// The buttons of a page: its submit and image inputs, as "name=value" (an
// image as its click point).
std::vector<std::string> buttonsOf(const std::string& html) {
  using namespace tallro::testing::form_detail;
  std::vector<std::string> buttons;
  for (std::size_t at = html.find("<input"); at != std::string::npos;
       at = html.find("<input", at + 1)) {
    std::size_t end = at;
    const Tag tag = parseTag(html, at, &end);
    const std::string type = lower(tag.attribute("type").value_or("text"));
    const std::optional<std::string> name = tag.attribute("name");
    if (!name || name->empty()) continue;
    if (type == "submit")
      buttons.push_back(formQuery({{*name, tag.attribute("value").value_or("")}}));
    if (type == "image") buttons.push_back(formQuery({{*name + ".x", "5"}, {*name + ".y", "5"}}));
  }
  return buttons;
}

// Live markup of a value: its script or its bold mark unescaped.
bool liveMarkup(const std::string& page) {
  return page.find("<script>alert") != std::string::npos ||
         page.find(std::string("<b>") + kMark) != std::string::npos;
}

// The new meeting's day and hours, given: the default hour follows the time
// of day, and late in the day its hour would run past the shown day.
constexpr const char* kMeetingTimes =
    "stm=March&std=16&sty=2026&etm=March&etd=16&ety=2026&shr=1&smn=00&sap=1&ehr=2&emn=00&eap=1";

// Every field of each editor tab of a new meeting, each hostile value, sent
// with the tab's save button; then each tab opened again with the value.
TEST_F(WebagentHostileFieldsTest, EditorTabsTakeHostileValuesInEveryField) {
  start();
  ASSERT_NO_FATAL_FAILURE(storeOthers());
  const std::vector<std::string> others = othersRecords();
  ASSERT_EQ(others.size(), 2u);
  const char* tabs[] = {"ed", "ep", "ea", "er", "es"};
  // The session's own fields: another value is another login, not an edit.
  const std::vector<std::string> session = {"un", "pw", "epw", "hn"};
  // Each send is a new form: a form sent again adds its item only once.
  for (const char* tab : tabs) {
    const std::string form = alice(std::string(tab) + "=1&ix=0&etl=Lunch&" + kMeetingTimes);
    const FormFields fields = formFields(form);
    ASSERT_FALSE(fields.empty()) << form;
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (std::find(session.begin(), session.end(), fields[field].first) != session.end()) continue;
      for (const Hostile& hostile : hostileValues()) {
        SCOPED_TRACE(std::string(tab) + " " + fields[field].first + " " + hostile.name);
        FormFields sent = fields;
        for (auto& [name, value] : sent) {
          if (name == "nid") value = webagent::mintFormToken(std::time(nullptr));
        }
        sent[field].second = hostile.value;
        for (const char* button : {"Aev=1", "Apu=1", "add.x=5&add.y=5", "jmp.x=60&jmp.y=10"}) {
          const std::string reply = page(formQuery(sent) + "&" + button);
          ASSERT_NE(reply, "<no reply>") << tree_.agentLog();
          EXPECT_FALSE(liveMarkup(reply)) << reply.substr(0, 4000);
        }
        EXPECT_EQ(othersRecords(), others);
      }
    }
  }
  EXPECT_EQ(injectedLines(), std::vector<std::string>{});
  // What was stored reads back whole: a title on one line, markup as typed.
  std::vector<std::string> titles;
  records(&titles);
  for (const std::string& title : titles) {
    EXPECT_EQ(title.find_first_of("\r\n"), std::string::npos) << title;
    EXPECT_NE(title.rfind(kMark, 0), 0u) << title;
  }
  EXPECT_NE(std::find(titles.begin(), titles.end(), hostileValues()[2].value), titles.end());
}

// Every field of the dialog forms, each hostile value, sent with each of the
// page's buttons.
TEST_F(WebagentHostileFieldsTest, DialogFormsTakeHostileValuesInEveryField) {
  start();
  ASSERT_NO_FATAL_FAILURE(storeOthers());
  const std::vector<std::string> others = othersRecords();
  ASSERT_EQ(others.size(), 2u);
  const char* dialogs[] = {"fd=1",       "gp=&mrc=1", "bw=&mrc=1", "px=&mrc=1",
                           "PW=&psw:0=", "sc=1",      "ib=&mrc=1"};
  const std::vector<std::string> session = {"un", "pw", "epw", "hn"};
  for (const char* dialog : dialogs) {
    const std::string form = alice(dialog);
    const FormFields fields = formFields(form);
    const std::vector<std::string> buttons = buttonsOf(form);
    ASSERT_FALSE(fields.empty()) << form;
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (std::find(session.begin(), session.end(), fields[field].first) != session.end()) continue;
      for (const Hostile& hostile : hostileValues()) {
        SCOPED_TRACE(std::string(dialog) + " " + fields[field].first + " " + hostile.name);
        FormFields sent = fields;
        sent[field].second = hostile.value;
        for (const std::string& button : buttons) {
          const std::string reply = page(formQuery(sent) + "&" + button);
          ASSERT_NE(reply, "<no reply>") << button << tree_.agentLog();
          EXPECT_FALSE(liveMarkup(reply)) << button << reply.substr(0, 4000);
        }
      }
    }
    EXPECT_EQ(othersRecords(), others) << dialog;
  }
  EXPECT_EQ(injectedLines(), std::vector<std::string>{});
}

// The Find form's date fields two at a time at the ends of int (a month
// given makes its year count, one field alone does not reach that): the page,
// shown or searched, writes both date pickers with their year lists, and the
// agent logs no conversion of a date the 32-bit seconds do not hold.
TEST_F(WebagentHostileFieldsTest, FindDateFieldsTakeTheEndsOfIntTwoAtATime) {
  start();
  const std::string keys[] = {"fsm", "fsd", "fsy", "fem", "fed", "fey"};
  const std::string ends[] = {"-1", "2147483647", "-2147483648"};
  for (std::size_t a = 0; a < std::size(keys); ++a) {
    for (std::size_t b = a + 1; b < std::size(keys); ++b) {
      for (const std::string& first : ends) {
        for (const std::string& second : ends) {
          for (const char* button : {"fd=1", "fd:dofind=1&fty=1&fdb=Title&fds=x"}) {
            const std::string query =
                std::string(button) + "&" + keys[a] + "=" + first + "&" + keys[b] + "=" + second;
            SCOPED_TRACE(query);
            const std::string reply = alice(query);
            ASSERT_NE(reply, "<no reply>") << tree_.agentLog();
            for (const char* year : {"fsy", "fey"})
              EXPECT_NE(reply.find(std::string("name=\"") + year + "\""), std::string::npos)
                  << year;
          }
        }
      }
    }
  }
  EXPECT_EQ(agent_.stop(), 0);
  EXPECT_EQ(tree_.agentLog().find("EmitLacol"), std::string::npos) << tree_.agentLog();
}

// Indexes out of every range and names of users or databases nobody has:
// answered with a page, nothing stored for them.
TEST_F(WebagentHostileFieldsTest, UnknownNamesAndIndexesOutOfRange) {
  start();
  ASSERT_NO_FATAL_FAILURE(storeOthers());
  const std::vector<std::string> others = othersRecords();
  const std::string meeting =
      "etl=Strays&stm=March&std=16&sty=2026&etm=March&etd=16&ety=2026"
      "&shr=1&smn=00&sap=1&ehr=2&emn=00&eap=1";
  const std::string cases[] = {
      "ed=1&ix=99999999999",
      "ed=1&ix=-1",
      "ed=1&ix=2147483648",
      "ed=1&ix=-2147483649",
      "ea=1&ix=0&sp=-5&Dpu=1",
      "ea=1&ix=0&sp=99999999999&Mpu=1",
      "ea=1&ix=0&sp=2147483647&Dpu=1",
      "ea=1&ix=0&sp=-2147483648&Mpu=1",
      "ea=1&ix=0&sp=1e9&pfn=x&Mpu=1",
      "ed=1&ix=0&" + meeting + "&hau=nosuchuser&Aev=1",
      "ed=1&ix=0&" + meeting + "&hau=%60nodb%60alice&Aev=1",
      "ed=1&ix=0&" + meeting + "&dbn=nodb&hau=bob&Aev=1",
      "ed=1&ix=0&" + meeting + "&dbn=&hau=&hsu=carol&Aev=1",
      "ep=1&ix=0&dbf=nodb&gpf=nogroup&au=nobody&add=1",
      "es=1&ix=0&adf=nodb&agf=nogroup&apf=Custom&aPr=nobody&aPw=%60x%60y&Aev=1",
      "sc=1&sdf=nodb&sgf=nogroup&srA=nobody&Msp=1",
      "bw=&mrc=1&dbf=nodb&gpf=-->nogroup",
      "cw=1&bun=%60nodb%60bob",
      "cw=1&pun=nobody",
  };
  for (const std::string& query : cases) {
    SCOPED_TRACE(query);
    const std::string reply = alice(query);
    ASSERT_NE(reply, "<no reply>") << tree_.agentLog();
    EXPECT_EQ(othersRecords(), others);
  }
  EXPECT_NE(alice("cw=1"), "<no reply>");
}

// The pages of every kind, as alice asks for them.
const char* const kPageKinds[] = {"cd=1",      "cw=1",      "cm=1",       "ed=1&ix=0", "ep=1&ix=0",
                                  "ea=1&ix=0", "er=1&ix=0", "es=1&ix=0",  "fd=1",      "gp=&mrc=1",
                                  "bw=&mrc=1", "px=&mrc=1", "PW=&psw:0=", "sc=1",      "ib=&mrc=1",
                                  "hp=1",      "cr=1"};

// Markup that would run, in a key's name: a key is known by its first three
// letters, so a known key may carry any tail.
std::vector<std::string> hostileKeyNames() {
  const std::string image = "<img src=x onerror=alert(1)>";
  std::vector<std::string> names = {"etl" + image + std::string(300, 'x'),
                                    "etl\"><b>" + std::string(kMark) + "</b>",
                                    "<script>alert(1)</script>", "etl'onmouseover='alert(1)"};
  for (const char* key : {"atl", "stm", "std", "shr", "pri", "zzz"})
    names.push_back(key + image + std::string(300, 'x'));
  return names;
}

// A key's name comes back as text on every page kind, whatever its value:
// its markup escaped (an escaped "onerror=" is only text), no quote of its
// own to end an attribute.
TEST_F(WebagentHostileFieldsTest, HostileKeyNamesComeBackAsText) {
  start();
  const std::vector<std::string> names = hostileKeyNames();
  for (const char* kind : kPageKinds) {
    // The editor's tabs quote a refused field's name: every name there; the
    // other pages with the first three.
    const bool tab = std::string_view(kind).ends_with("&ix=0");
    for (std::size_t i = 0; i < (tab ? names.size() : 3); ++i) {
      const std::string& name = names[i];
      SCOPED_TRACE(std::string(kind) + " " + name.substr(0, 40));
      const std::string reply = alice(std::string(kind) + "&" + formQuery({{name, "<b>x</b>"}}));
      ASSERT_NE(reply, "<no reply>") << tree_.agentLog();
      EXPECT_FALSE(liveMarkup(reply)) << reply.substr(0, 4000);
      EXPECT_EQ(reply.find("<img src=x"), std::string::npos) << reply.substr(0, 4000);
      EXPECT_EQ(reply.find("'onmouseover="), std::string::npos) << reply.substr(0, 4000);
      EXPECT_EQ(reply.find("<b>x</b>"), std::string::npos) << reply.substr(0, 4000);
    }
  }
}

// The gateway's path, the image root and the login page take paths on this
// site only: another site's address leaves the default in every link.
TEST_F(WebagentHostileFieldsTest, AddressesOfOtherSitesKeepTheDefaults) {
  start();
  const char* const addresses[] = {"http://evil.example/x", "https://evil.example/x",
                                   "//evil.example/x",      "javascript:alert(1)",
                                   "/\\evil.example/x",     "evil.example/x"};
  for (const char* kind : kPageKinds) {
    for (const char* address : addresses) {
      SCOPED_TRACE(std::string(kind) + " " + address);
      const std::string reply =
          alice(std::string(kind) + "&" +
                formQuery({{"cbn", address}, {"rpt", address}, {"log", address}}));
      ASSERT_NE(reply, "<no reply>") << tree_.agentLog();
      EXPECT_EQ(reply.find("evil"), std::string::npos) << reply.substr(0, 4000);
      EXPECT_EQ(reply.find("javascript"), std::string::npos) << reply.substr(0, 4000);
    }
  }
  // A path on this site is taken.
  const std::string own = alice("cw=1&" + formQuery({{"cbn", "/cgi-bin/own.cgi"}}));
  EXPECT_NE(own.find("/cgi-bin/own.cgi?"), std::string::npos) << own.substr(0, 4000);
}

// Every page names no referrer (its links carry the session's token), and
// none writes markup of its own as text.
TEST_F(WebagentHostileFieldsTest, EveryPageSendsNoReferrer) {
  start();
  std::vector<std::string> queries(std::begin(kPageKinds), std::end(kPageKinds));
  queries.push_back("ed=1&ix=99999");       // the error page
  queries.push_back("cw=1&pw=wrong&epw=");  // a refused session
  queries.push_back("ed=1&ix=0&etlx=1");    // the editor's notice
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    const std::string reply = alice(query);
    ASSERT_NE(reply, "<no reply>") << tree_.agentLog();
    const std::size_t head = reply.find("<head>");
    const std::size_t meta = reply.find("<meta name=\"referrer\" content=\"no-referrer\">");
    ASSERT_NE(head, std::string::npos) << reply.substr(0, 2000);
    EXPECT_NE(meta, std::string::npos) << reply.substr(0, 2000);
    EXPECT_LT(meta, reply.find("</head>"));
    // The page's own markup is never written as text.
    for (const char* tag : {"&#60;t", "&#60;/t", "&#60;a ", "&#60;b&#62;", "&#60;br&#62;",
                            "&#60;input", "&#60;font", "&#60;img", "&lt;br&gt;"})
      EXPECT_EQ(reply.find(tag), std::string::npos) << tag << "\n" << reply.substr(0, 4000);
  }
}

// Every page, the error pages too, tells the browser to keep no copy (its
// links carry the session's token) and lets no other site show it in a frame,
// where a click meant for that site would land on the calendar's buttons.
TEST_F(WebagentHostileFieldsTest, NoPageIsKeptOrFramed) {
  start();
  std::vector<std::string> queries(std::begin(kPageKinds), std::end(kPageKinds));
  queries.push_back("ed=1&ix=99999");       // the error page
  queries.push_back("cw=1&pw=wrong&epw=");  // a refused session
  queries.push_back("ed=1&ix=0&etlx=1");    // the editor's notice
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    const std::string reply = alice(query);
    ASSERT_NE(reply, "<no reply>") << tree_.agentLog();
    const std::size_t end = reply.find("\n\n");
    ASSERT_NE(end, std::string::npos) << reply.substr(0, 400);
    const std::string header = "\n" + reply.substr(0, end + 1);
    EXPECT_NE(header.find("\nContent-type: text/html; charset=utf-8\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("\nCache-Control: no-store\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\nContent-Security-Policy: frame-ancestors 'none'\n"), std::string::npos)
        << header;
  }
}

}  // namespace
}  // namespace tallro::systest
