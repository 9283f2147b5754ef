// Another database's calendar as webtalyd shows it: a second tallrod,
// "sales", named in the site's domains file, whose users are numbered on
// their own. A user of the home database sees there only what a right given
// in that database's permission records allows, whatever her number at home.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/service_calls.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/server_process.h"
#include "tests/webagent_site.h"
#include "testsupport/page_links.h"

namespace tallro::systest {
namespace {

using tallro::testing::unescapeHtml;

constexpr const char* kShown = "ds=3x2x126";
constexpr std::int32_t SAM = 0;
constexpr std::int32_t SALES_ALICE = 1;
constexpr std::int32_t HOME_ALICE = 0;
constexpr const char* kSamsMeeting = "Pipeline review";
constexpr const char* kSalesAlicesMeeting = "Quarterly forecast";

// Home: alice (0), bob (1), carol (2). Sales: sam (0), who shares alice's
// number, then an alice of its own (1), each with a meeting on Wednesday
// 4 March in his database alone.
class WebagentOtherDatabaseViewsTest : public ThreeUserSiteTest {
 protected:
  void SetUp() override {
    // Each server knows the other's database from its start: sales is named
    // in the home tree, and "database" with its users in the sales tree,
    // whose users' permission records name home users in its part.
    salesTree_.shareSiteKeyOf(tree_);
    salesTree_.writeFile(
        "db/remoteUsers/database",
        "alice,alice,,Alice Adams\nbob,bob,,Bob Brown\ncarol,carol,,Carol Clark\n");
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      const int salesOffset = pickFreeOffset();
      tree_.writeFile("db/domains",
                      "database,localhost\nsales,127.0.0.1:" + std::to_string(salesOffset) + "\n");
      ASSERT_NO_FATAL_FAILURE(start());
      salesTree_.writeDomains({{"sales", salesOffset}, {"database", server_.offset()}}, "sales");
      started = salesServer_.start(salesTree_, salesOffset);
      if (started || !salesServer_.lostThePort()) break;
      agent_.stop();
      server_.stop();
    }
    ASSERT_TRUE(started) << salesTree_.earlyOutput() << salesTree_.serverLog();
    ServerClient client(salesServer_, salesTree_);
    ASSERT_EQ(client.connect(), 0) << salesTree_.serverLog();
    ItemList added;
    for (const auto& [title, owner] :
         {std::pair{kSamsMeeting, SAM}, {kSalesAlicesMeeting, SALES_ALICE}}) {
      std::unique_ptr<Event> e = meeting(title, march(4, 10 + owner, 0));
      e->owner = owner;
      e->invitees = UserSet{};
      setbit(&e->invitees, owner);
      added.append(std::move(e));
    }
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << salesTree_.serverLog();
  }

  // A calendar page of alice, logged in at home, with `extra`.
  std::string view(const std::string& key, const std::string& extra) {
    return unescapeHtml(
        page(key + "=&" + kShown + "&hn=" + host() + "&un=alice&pw=alicepw&" + extra));
  }
  std::string sales() const { return salesServer_.hostText(); }

  // Writes the sales user's permission record: the home users of `readers`
  // may read his calendar, those of `agents` act for him.
  int grant(std::int32_t owner, const std::vector<std::int32_t>& readers,
            const std::vector<std::int32_t>& agents = {}) {
    ServerClient client(salesServer_, salesTree_);
    if (client.connect() != 0) return -1;
    // A record of several parts goes with its users by name, each part's in
    // its own database: the client learns the home database and its users
    // from its server, as a calendar client does.
    if (!waitFor([&] { return client.knowsDomain("database", 3); })) return -2;
    std::unique_ptr<Event> record = evnew();
    record->owner = owner;
    // The home database's part: a copy of the record, as the permission tab
    // makes it.
    std::unique_ptr<Event> home = evnew();
    home->database = "database";
    home->id = record->id;
    home->created = record->created;
    for (const std::int32_t user : readers) setbit(&home->readers, user);
    for (const std::int32_t user : agents) setbit(&home->accepted, user);
    record->nextCopy = std::move(home);
    return wire::RemWriteDatPerms(client.db(), record.get());
  }

  InstallationTree salesTree_{{"sam,sam,,Sam Sales", "alice,alice,,Alice Sales"}};
  ServerProcess salesServer_;
};

// Without any right given in sales, alice's number there is sam's: shown
// under the sales database, with her name or none, his calendar stays closed.
TEST_F(WebagentOtherDatabaseViewsTest, AnotherDatabaseShowsNothingOfTheUserSharingHerNumber) {
  struct Case {
    const char* name;
    std::string query;
    const char* refusal;
  } const cases[] = {
      {"calendar only", "tdb=" + sales() + "%24%24",
       "You may not look at the calendar of \"alice\"."},
      {"calendar and login", "tdb=" + sales(), "You are not an agent of \"alice\""},
      {"calendar only, her name browsed", "tdb=" + sales() + "%24%24&bun=alice",
       "You may not look at the calendar of \"alice\"."},
  };
  for (const char* key : {"cd", "cw", "cm"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + c.name);
      const std::string shown = view(key, c.query);
      EXPECT_NE(shown.find(c.refusal), std::string::npos) << shown;
      for (const char* text : {kSamsMeeting, "Sam Sales", kSalesAlicesMeeting, "Alice Sales"})
        EXPECT_EQ(shown.find(text), std::string::npos) << text;
    }
  }
}

// The rights given in the sales users' own records decide: the calendar
// shown under the sales database alone is that of the user of alice's name
// there, never of the one sharing her number.
TEST_F(WebagentOtherDatabaseViewsTest, TheRightsGivenInTheOtherDatabaseDecide) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> samReaders, salesAliceReaders, salesAliceAgents;
    std::string query;
    const char* shown;    // the meeting on the page, none: refused
    const char* refusal;  // the refusal's text when refused
  } const cases[] = {
      {"sam browsed, read by alice",
       {HOME_ALICE},
       {},
       {},
       "bun=%60sales%60sam",
       kSamsMeeting,
       nullptr},
      {"sam browsed, read by bob",
       {1},
       {},
       {},
       "bun=%60sales%60sam",
       nullptr,
       "You may not look at the calendar of \"`sales`sam\"."},
      {"sam acted for, read by alice",
       {HOME_ALICE},
       {},
       {},
       "pun=%60sales%60sam",
       nullptr,
       "You are not an agent of \"`sales`sam\""},
      {"calendar only, sam read by alice",
       {HOME_ALICE},
       {},
       {},
       "tdb=" + sales() + "%24%24",
       nullptr,
       "You may not look at the calendar of \"alice\"."},
      {"calendar only, her namesake read by her",
       {},
       {HOME_ALICE},
       {},
       "tdb=" + sales() + "%24%24",
       kSalesAlicesMeeting,
       nullptr},
      {"calendar and login, her namesake read by her",
       {},
       {HOME_ALICE},
       {},
       "tdb=" + sales(),
       nullptr,
       "You are not an agent of \"alice\""},
      {"calendar and login, her namesake's agent",
       {},
       {},
       {HOME_ALICE},
       "tdb=" + sales(),
       kSalesAlicesMeeting,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(grant(SAM, c.samReaders), 0) << salesTree_.serverLog();
    ASSERT_EQ(grant(SALES_ALICE, c.salesAliceReaders, c.salesAliceAgents), 0)
        << salesTree_.serverLog();
    // A fresh agent reads the rights as they are now; its first page makes
    // its records of the site's databases, which a qualified name needs.
    agent_.stop();
    ASSERT_TRUE(agent_.start(tree_, server_.offset())) << tree_.agentLog();
    ASSERT_NE(view("cw", "").find("Alice Adams"), std::string::npos);
    const std::string shown = view("cw", c.query);
    for (const char* title : {kSamsMeeting, kSalesAlicesMeeting}) {
      const bool expected = c.shown != nullptr && std::string(c.shown) == title;
      EXPECT_EQ(shown.find(title) != std::string::npos, expected) << title << "\n" << shown;
    }
    if (c.refusal != nullptr) {
      EXPECT_NE(shown.find(c.refusal), std::string::npos) << shown;
    }
  }
}

// Find shows of another database's calendar what its views show: a private
// item that only the user sharing alice's number may read stays hidden from
// a title search too, while her agent right shows it in both; so does her
// namesake's item private to him, which Find judges for the namesake she acts
// as there, not for the user of her home number.
TEST_F(WebagentOtherDatabaseViewsTest, FindShowsOfAnotherDatabaseWhatItsViewsShow) {
  constexpr const char* kPrivate = "Salary talk";
  constexpr const char* kOwnPrivate = "Salary plan";
  {
    ServerClient client(salesServer_, salesTree_);
    ASSERT_EQ(client.connect(), 0) << salesTree_.serverLog();
    ItemList added;
    for (const auto& [title, reader] : {std::pair{kPrivate, SAM}, {kOwnPrivate, SALES_ALICE}}) {
      std::unique_ptr<Event> e = meeting(title, march(5, title == kPrivate ? 9 : 14, 0));
      e->owner = SALES_ALICE;
      e->invitees = UserSet{};
      setbit(&e->invitees, SALES_ALICE);
      setbit(&e->readers, reader);
      added.append(std::move(e));
    }
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << salesTree_.serverLog();
  }
  struct Case {
    const char* name;
    std::vector<std::int32_t> readers, agents;
    std::string query;
    bool privateShown, ownPrivateShown;
  } const cases[] = {
      {"calendar only, her namesake read by her",
       {HOME_ALICE},
       {},
       "tdb=" + sales() + "%24%24",
       false,
       false},
      {"calendar and login, her namesake's agent", {}, {HOME_ALICE}, "tdb=" + sales(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(grant(SALES_ALICE, c.readers, c.agents), 0) << salesTree_.serverLog();
    agent_.stop();
    ASSERT_TRUE(agent_.start(tree_, server_.offset())) << tree_.agentLog();
    ASSERT_NE(view("cw", "").find("Alice Adams"), std::string::npos);
    const std::string week = view("cw", c.query);
    for (const char* title : {kPrivate, kOwnPrivate, kSalesAlicesMeeting}) {
      SCOPED_TRACE(title);
      const bool expected = title == kPrivate      ? c.privateShown
                            : title == kOwnPrivate ? c.ownPrivateShown
                                                   : true;
      EXPECT_EQ(week.find(title) != std::string::npos, expected) << week;
      const std::string found =
          view("fd:dofind", c.query + "&fdb=Title&fds=" + std::string(title).substr(0, 6) +
                                "&fty=99&fsm=March&fsd=1&fsy=2026&fem=March&fed=31&fey=2026");
      EXPECT_EQ(found.find(title) != std::string::npos, expected) << found;
    }
  }
}

// The Notes tab of an item of another database shows only the notes alice's
// rights there let her read: not the private note of the user sharing her
// number, where a note open to all and one for the user she acts for show.
TEST_F(WebagentOtherDatabaseViewsTest, NotesOfAnotherDatabaseAreNotThoseOfTheUserSharingHerNumber) {
  struct Case {
    const char* name;
    std::int32_t noteOwner;
    bool privateNote;  // readable by its owner alone, else by everyone
    std::vector<std::int32_t> readers, agents;
    std::string query;
    bool shown;
  } const cases[] = {
      {"calendar only, the private note of the user sharing her number",
       SAM,
       true,
       {HOME_ALICE},
       {},
       "tdb=" + sales() + "%24%24",
       false},
      {"calendar only, a note open to all",
       SAM,
       false,
       {HOME_ALICE},
       {},
       "tdb=" + sales() + "%24%24",
       true},
      {"calendar and login, her namesake's private note",
       SALES_ALICE,
       true,
       {},
       {HOME_ALICE},
       "tdb=" + sales(),
       true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "Noted " + std::to_string(++round);
    std::int32_t id = 0;
    {
      ServerClient client(salesServer_, salesTree_);
      ASSERT_EQ(client.connect(), 0) << salesTree_.serverLog();
      std::unique_ptr<Event> e = meeting(title, march(4, 8, 0));
      e->owner = SALES_ALICE;
      e->invitees = UserSet{};
      setbit(&e->invitees, SALES_ALICE);
      RemoteAnswer<std::string> name = wire::RemCreatePopupNoteFile(client.db(), e.get());
      ASSERT_TRUE(name.answered()) << salesTree_.serverLog();
      std::unique_ptr<Event> header = evnew();
      header->owner = c.noteOwner;
      if (c.privateNote) setbit(&header->readers, c.noteOwner);
      ASSERT_EQ(wire::RemPutPopupNote(client.db(), name.value, "Figures", header.get(),
                                      "the secret figures"),
                0)
          << salesTree_.serverLog();
      PopupEntry entry;
      entry.name = name.value;
      if (c.privateNote) setbit(&entry.recipients, c.noteOwner);
      e->popups.push_back(entry);
      id = e->id;
      ItemList added;
      added.append(std::move(e));
      ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << salesTree_.serverLog();
    }
    ASSERT_EQ(grant(SALES_ALICE, c.readers, c.agents), 0) << salesTree_.serverLog();
    agent_.stop();
    ASSERT_TRUE(agent_.start(tree_, server_.offset())) << tree_.agentLog();
    ASSERT_NE(view("cw", "").find("Alice Adams"), std::string::npos);
    // The week shows the item, as the editor then finds it.
    ASSERT_NE(view("cw", c.query).find(title), std::string::npos);
    const std::string notes = unescapeHtml(page("ea=&Es=4x2x126&" + std::string(kShown) +
                                                "&hn=" + host() + "&un=alice&pw=alicepw&" +
                                                c.query + "&ix=" + std::to_string(id) + "&amd=2"));
    ASSERT_NE(notes.find(title), std::string::npos) << notes;
    EXPECT_EQ(notes.find("the secret figures") != std::string::npos, c.shown) << notes;
    EXPECT_EQ(notes.find("Figures") != std::string::npos, c.shown) << notes;
  }
}

}  // namespace
}  // namespace tallro::systest
