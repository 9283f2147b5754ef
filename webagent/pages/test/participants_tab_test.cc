// The Participants tab: the participant list with status letters, its
// filters, the values of users of other databases, and the availability
// buttons by browser.
#include "webagent/pages/participants_tab.h"

#include "directory/groups.h"
#include "store/completions.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "webagent/core/qualified_names.h"
#include "webagent/pages/test/editor_page_fixture.h"

namespace tallro::webagent {
namespace {

// Adds dora and eve to the users of the base fixture. DORA and EVE are written out rather than
// read back from adduserentry, so they hold only while these two are registered right after ann,
// bob and carl.
class ParticipantsTabTest : public EditorPageTest {
 protected:
  ParticipantsTabTest() {
    for (const char* name : {"dora", "eve"})
      setbit(main_->allUsers.get(), adduserentry(name, name, "", name));
  }
  static constexpr int DORA = 3;
  static constexpr int EVE = 4;

  // The participants tab of the served item (id 7200) after the query.
  std::string tab(std::unique_ptr<Event> item, const std::string& query = "") {
    // The id must equal the ix value of the query below, which is how the request finds the item.
    item->id = 7200;
    // A test may call this several times, so the items and cached views of the previous call have
    // to go before the new item is served.
    served_.clear();
    freeViewCache();
    serve(std::move(item));
    // Extra parameters are appended as they stand, so a query that is not empty must begin with
    // "&".
    decode("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=7200&ep=1" + query);
    return page(PAGE_EDIT_PARTICIPANTS);
  }

  // The options of the participant list "su", up to its pad option.
  static std::string participantOptions(const std::string& page) {
    // The tag is matched in full, size included, so a list of another height counts as missing.
    // The text "(no list)" then makes the comparison fail with a readable value.
    const std::string open = "<select size=12 name=\"su\" id=\"su\" multiple>\n";
    const std::size_t from = page.find(open);
    if (from == std::string::npos) return "(no list)";
    const std::size_t to = page.find("<option>&nbsp;", from);
    return page.substr(from + open.size(), to - from - open.size());
  }

  // Ann accepted, Bob declined, Carl both, Dora uninterested, Eve
  // uninterested and accepted.
  static std::unique_ptr<Event> answered() {
    // The overlaps are deliberate: carl is in two answer sets and so is eve, which shows how a
    // status is chosen when answers conflict.
    std::unique_ptr<Event> m =
        meeting("Answers", at(9, 9), at(9, 10), ANN, {ANN, BOB, CARL, DORA, EVE});
    m->accepted = setOf({ANN, CARL, EVE});
    m->declined = setOf({BOB, CARL});
    m->uninterested = setOf({DORA, EVE});
    return m;
  }
};

TEST_F(ParticipantsTabTest, StatusLettersOfAMeeting) {
  // One answer alone gives its letter, Y, N or U. Accepted with declined gives M for carl, while
  // uninterested with accepted gives eve no letter at all.
  EXPECT_EQ(participantOptions(tab(answered())),
            "<option>Y--ann\n<option>N--bob\n<option>M--carl\n<option>U--dora\n<option>eve\n");
}

// Filters by answer; users added in this edit cannot have answered.
TEST_F(ParticipantsTabTest, ResponseFilters) {
  struct Case {
    const char* filter;
    const char* options;
  };
  // The filters do not simply follow the letters. Eve has none, yet passes both Y=Accepted and
  // U=Uninterested, whereas carl passes neither Y=Accepted nor N=Declined because having both
  // answers makes him a Maybe.
  const Case cases[] = {
      {"All",
       "<option>Y--ann\n<option>N--bob\n<option>M--carl\n<option>U--dora\n<option>eve\n"
       "<option>extra\n"},
      {"Y=Accepted", "<option>Y--ann\n<option>eve\n"},
      {"N=Declined", "<option>N--bob\n"},
      {"M=Maybe", "<option>M--carl\n"},
      {"U=Uninterested", "<option>U--dora\n<option>eve\n"},
      {"Responded",
       "<option>Y--ann\n<option>N--bob\n<option>M--carl\n<option>U--dora\n"
       "<option>eve\n"},
      {"No Response", "<option>extra\n"},
  };
  // Registered once, since the user table lasts for the whole test. Each round then adds this user
  // to a new copy of the meeting through hau.
  setbit(main_->allUsers.get(), adduserentry("extra", "extra", "", "extra"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // formQuery builds the pair because the filter texts contain "=" and blanks, which must not be
    // taken for query syntax.
    const std::string shown = tab(answered(), "&hau=extra&" + formQuery({{"iuf", c.filter}}));
    EXPECT_EQ(participantOptions(shown), c.options);
    // The filter list shows the filter chosen.
    EXPECT_EQ(tallro::testing::fieldValue(formFields(shown), "iuf"), c.filter);
  }
}

TEST_F(ParticipantsTabTest, ToDoAndReminderLetters) {
  std::unique_ptr<Event> t = record(ITEM_TODO, "Report", at(9, 11), at(9, 12), ANN, {ANN, BOB});
  // For a to-do the letter comes from the completions: bob has one and gets Y, ann has none and
  // stays bare.
  AddTodoCompletion(t.get(), TimeValue{at(9, 15), 0, 0}, BOB);
  EXPECT_EQ(participantOptions(tab(std::move(t))), "<option>ann\n<option>Y--bob\n");
  std::unique_ptr<Event> r = record(ITEM_REMINDER, "Call", at(9, 6), at(9, 12), ANN, {ANN, BOB});
  r->seen = setOf({BOB});
  EXPECT_EQ(participantOptions(tab(std::move(r))), "<option>ann\n<option>S--bob\n");
  // Shown unseen only: bob has seen the reminder only in S, which the
  // filter does not read.
  r = record(ITEM_REMINDER, "Call", at(9, 6), at(9, 12), ANN, {ANN, BOB});
  // Unseen goes by the accepted set, so marking bob there drops him from the list and leaves ann.
  r->accepted = setOf({BOB});
  EXPECT_EQ(participantOptions(tab(std::move(r), "&iuf=Unseen")), "<option>ann\n");
}

TEST_F(ParticipantsTabTest, UsersOfAnotherDatabaseCarryTheirDatabase) {
  // With a single database in the list the options need no value, because the label alone
  // identifies the user.
  const std::string one = tab(meeting("One", at(9, 9), at(9, 10), ANN, {ANN, BOB}));
  EXPECT_EQ(participantOptions(one), "<option>ann\n<option>bob\n");
  dbdom* sales = newdbdom("");
  setdbdomname(sales, "sales");
  setdbdomhost(sales, "saleshost");
  {
    // adduserentry takes no domain and works on the current one, so sales has to be current while
    // zoe is registered.
    CurrentDomainScope scope(sales);
    adduserentry("zoe", "zoe", "", "");
  }
  // As soon as a second database appears, ann gets a qualified value too. The form is the database
  // between back quotes, then the name: `sales`zoe.
  const std::string two =
      tab(meeting("Two", at(9, 9), at(9, 10), ANN, {ANN}), "&dbn=sales&hau=zoe");
  EXPECT_EQ(participantOptions(two),
            "<option value=\"`main`ann\">ann\n<option value=\"`sales`zoe\">zoe\n");
}

// A name the browser's label would not give back (a back quote first, or
// what looks like a status letter and "--" where there is none) goes with a
// value that names the user in the current database.
TEST_F(ParticipantsTabTest, NamesThatWouldReadBackWrongCarryAValue) {
  // The last argument is the name shown in the list, and it is the one that would be misread; the
  // user name itself is plain.
  const int quoted = adduserentry("quoted", "quoted", "", "`quoted");
  const int marked = adduserentry("marked", "marked", "", "Y--marked");
  for (const int user : {quoted, marked}) setbit(main_->allUsers.get(), user);
  // Nobody has completed this to-do, so no option has a status letter and the "Y--" in the list
  // belongs to the name.
  std::unique_ptr<Event> t =
      record(ITEM_TODO, "Report", at(9, 11), at(9, 12), ANN, {ANN, quoted, marked});
  EXPECT_EQ(participantOptions(tab(std::move(t))),
            "<option>ann\n<option value=\"```quoted\">`quoted\n"
            "<option value=\"``Y--marked\">Y--marked\n");
  struct Case {
    const char* value;
    int user;
  };
  // An empty database name between the back quotes means the current database. The prefix is
  // therefore two back quotes, and `quoted ends up with three.
  const Case cases[] = {{"```quoted", quoted}, {"``Y--marked", marked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The alias makes the displayed name lead to the user, so the value written in the list can be
    // resolved back to the same index.
    addaliasentry(userdisplayname(c.user), usernamebyid(c.user), "", usernamebyid(c.user));
    dbdom* domain = nullptr;
    EXPECT_EQ(userIndexOfQualifiedName(c.value, &domain), c.user);
  }
}

TEST_F(ParticipantsTabTest, DirectoryAndAvailabilityButtonsByKindAndBrowser) {
  struct Case {
    std::uint16_t type;
    const char* browser;
    bool buttons;
    const char* directory;
  };
  // The buttons need both an event and a browser code that supports them: code 2 loses them on an
  // event, and a to-do has none even with code 3. The directory list is 12 rows high for an event
  // and 17 for a to-do.
  const Case cases[] = {
      {ITEM_EVENT, "3", true, "<select size=12 name=\"au\" id=\"au\" multiple>"},
      {ITEM_EVENT, "2", false, "<select size=12 name=\"au\" id=\"au\" multiple>"},
      {ITEM_TODO, "3", false, "<select size=17 name=\"au\" id=\"au\" multiple>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " browser " + c.browser);
    const std::string shown = tab(record(c.type, "Kind", at(9, 9), at(9, 10), ANN, {ANN}),
                                  std::string("&bnv=") + c.browser);
    EXPECT_NE(shown.find(c.directory), std::string::npos);
    EXPECT_EQ(shown.find("shoavail.gif") != std::string::npos, c.buttons);
    EXPECT_EQ(shown.find("shoavail2.gif\" alt=\"Show Availability\" border=0 name=\"dfg\">") !=
                  std::string::npos,
              c.buttons);
    // The availability filter depends on the kind of item alone, so an event keeps it even where
    // the browser gets no buttons.
    EXPECT_EQ(shown.find("name=\"avf\"") != std::string::npos, c.type == ITEM_EVENT);
    EXPECT_NE(shown.find("<input type=hidden name=\"ep\" value=\"\">\n"), std::string::npos);
  }
  // Sending dfg, the name of the show button, opens the grid. The button then turns into the hide
  // button, named hfg.
  const std::string shown = tab(meeting("Grid", at(9, 9), at(9, 10)), "&dfg=1");
  EXPECT_NE(shown.find("hideavail.gif\" alt=\"Hide Availability\" border=0 name=\"hfg\">"),
            std::string::npos);
  EXPECT_NE(shown.find("<tr><td colspan=3 align=center>"), std::string::npos);
}

// A meeting's directory marks who is busy at the meeting's time; the meeting
// itself makes nobody busy (ann and bob are its invitees).
TEST_F(ParticipantsTabTest, DirectoryMarksAvailability) {
  // The directory lists the members of a group, so the table is replaced by one whose group All
  // holds the five users from ANN to EVE.
  main_->groups.reset(new GroupTable);
  GroupEntry all;
  all.name = "All";
  all.members = NewDomainUserSet();
  for (int u = ANN; u <= EVE; ++u) setbit(&all.members->set, u);
  main_->groups->entries.push_back(std::move(all));
  // 9:30 to 11 overlaps the edited meeting's 9 to 10, which makes bob and carl busy. Ann is only
  // in the edited meeting and stays available.
  serve(meeting("Other", at(9, 9, 30), at(9, 11), CARL, {BOB, CARL}));
  struct Case {
    const char* query;
    const char* directory;
  };
  const Case cases[] = {
      {"", "<option>A--ann\n<option>U--bob\n<option>U--carl\n<option>A--dora\n<option>A--eve\n"},
      {"&avf=U%3DUnavailable", "<option>U--bob\n<option>U--carl\n"},
      {"&avf=A%3DAvailable", "<option>A--ann\n<option>A--dora\n<option>A--eve\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::unique_ptr<Event> m = meeting("Mine", at(9, 9), at(9, 10), ANN, {ANN, BOB});
    m->id = 7200;
    // The copy must be taken before served_ is cleared, which destroys the original. Serving it
    // ahead of the edited meeting keeps it at the front for the next round.
    std::unique_ptr<Event> other = evdup(served_.front().get());
    freeViewCache();
    served_.clear();
    serve(std::move(other));
    serve(std::move(m));
    decode(std::string("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=7200&ep=1") + c.query);
    const std::string shown = page(PAGE_EDIT_PARTICIPANTS);
    const std::string open = "<select size=12 name=\"au\" id=\"au\" multiple>\n";
    const std::size_t from = shown.find(open);
    ASSERT_NE(from, std::string::npos);
    const std::size_t to = shown.find("<option>&nbsp;", from);
    EXPECT_EQ(shown.substr(from + open.size(), to - from - open.size()), c.directory);
  }
}

TEST_F(ParticipantsTabTest, BrowserCodes) {
  // Of the ten codes, 0, 3, 6, 8 and 9 show availability.
  for (int code = 0; code < 10; ++code)
    EXPECT_EQ(browserShowsAvailability(code),
              code != 1 && code != 2 && code != 4 && code != 5 && code != 7)
        << code;
}

}  // namespace
}  // namespace tallro::webagent
