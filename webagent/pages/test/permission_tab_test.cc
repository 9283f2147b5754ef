/*
 * Renders the Permission tab of one meeting and reads the user lists back out of the HTML, with
 * two databases set up so that names may need qualifying. The fixture builds the domains, the form
 * and the item; a test changes the form or the item, calls render() and passes the page to
 * listed(). The form's accessToggle decides whether a page shows the readers or the writers, so
 * checking both takes two renders. Some tests skip the page and check the computed user sets
 * directly.
 */
#include "webagent/pages/permission_tab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "testsupport/form_submission.h"
#include "testsupport/page_links.h"
#include "testsupport/scoped_domains.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;
using tallro::testing::ScopedDomains;

// These are bit positions in the user sets of home, so they must follow the order in which the
// constructor registers the names.
enum User : int { ANN = 0, BOB = 1, CARL = 2, DORA = 3 };

// The main database "home" (ann, bob, carl, dora) and "sales" (erin) on
// another host; a meeting of ann's with bob invited, carl a reader and ann
// its only writer, on the Permission tab.
class PermissionTabTest : public ::testing::Test {
 protected:
  // The replacement remote calls are installed first, so that no later step reaches for a real
  // server.
  PermissionTabTest() : domains_(remoteCalls()) {
    loadInterfaceLabels();
    setSelectPadWidth(1);
    home_ = newdbdom("db/database");
    setdbdomname(home_, "home");
    // home has to be set up as the main database before its users are added, because adduserentry
    // takes no domain argument.
    initdbdoms(home_);
    for (const char* name : {"ann", "bob", "carl", "dora"})
      setbit(home_->allUsers.get(), adduserentry(name, name, "", ""));
    sales_ = newdbdom("");
    setdbdomname(sales_, "sales");
    setdbdomhost(sales_, "saleshost");
    {
      // erin is registered while sales is current. Indexes are counted per database, so bit 0 is
      // ann in home and erin in sales.
      CurrentDomainScope scope(sales_);
      setbit(sales_->allUsers.get(), adduserentry("erin", "erin", "", ""));
    }
    request_ = newWebRequest();
    request_->eventForm = newEventForm();
    // Kind 2 is the custom setting, the one that shows lists; 0 is Default and 1 is Open.
    request_->eventForm->permissionKind = 2;
    request_->eventForm->permissionDatabaseFilter = "All";
    std::unique_ptr<Event> item = evnew();
    // The quotes and the digit are there for the title test, which expects both as character
    // references.
    item->title = "Budget \"Q3\"";
    item->owner = ANN;
    setbit(&item->invitees, ANN);
    setbit(&item->invitees, BOB);
    setbit(&item->readers, CARL);
    setbit(&item->changers, ANN);
    request_->session->editState->item = std::move(item);
  }
  // The pad width outlives the fixture, so it goes back to its start value for the tests that
  // follow.
  ~PermissionTabTest() override { setSelectPadWidth(kStartSelectPadWidth); }

  // Connecting succeeds at once by setting the domain's flags, so sales counts as connected
  // without a network. Loading groups answers -1 and adds none.
  static RemoteCalls remoteCalls() {
    RemoteCalls calls;
    calls.RemConnect = [](dbdom* d) {
      d->connectionAttempted = 1;
      d->connected = 1;
      return 0;
    };
    calls.RemLoadUserGroups = [](dbdom*) { return -1; };
    return calls;
  }

  EventForm& form() { return *request_->eventForm; }

  // The users a list of the page shows, as "database`label" or "label".
  std::vector<std::string> listed(const std::string& page, const std::string& field) {
    const std::string open = "name=\"" + field + "\"";
    const std::size_t at = page.find(open);
    // A missing list gives one entry naming the field, so the comparison fails with a clear
    // message instead of an empty result.
    if (at == std::string::npos) return {"<no list " + field + ">"};
    const std::string body = page.substr(at, page.find("</select>", at) - at);
    std::vector<std::string> users;
    // The step of one moves past the "<option" just found; without it the search would find the
    // same option again.
    for (std::size_t o = 0; (o = body.find("<option", o)) != std::string::npos; ++o) {
      const std::size_t close = body.find('>', o);
      const std::string label =
          testing::unescapeHtml(body.substr(close + 1, body.find('\n', close) - close - 1));
      if (label.rfind("&nbsp;", 0) == 0) continue;  // the pad
      const std::size_t value = body.find("value=\"", o);
      // The value found may belong to a later option, so it counts only if it stands before this
      // tag's ">". With no value left, npos is larger than close and the label is used. The 7
      // skips the characters of value=" itself.
      users.push_back(value < close ? testing::unescapeHtml(body.substr(
                                          value + 7, body.find('"', value + 7) - value - 7))
                                    : label);
    }
    return users;
  }

  // take() also empties the capture, so each call returns the output of one rendering.
  std::string render() {
    genPermissionTab(request_.get());
    return page_.take();
  }

  // Declared ahead of the request so that it is destroyed after it: members go in reverse order.
  ScopedDomains domains_;
  dbdom* home_ = nullptr;
  dbdom* sales_ = nullptr;
  std::unique_ptr<WebRequest> request_;
  PageCapture page_;
};

using Users = std::vector<std::string>;

TEST_F(PermissionTabTest, DefaultAndOpenExplainThemselvesByType) {
  struct Case {
    int kind;
    std::uint16_t type;
    const char* text;
  };
  const Case cases[] = {
      {0, ITEM_EVENT,
       "<b>DEFAULT:&nbsp;&nbsp;</b>Only the originator may make changes to the meeting details, "
       "but all participants may read the meeting details."},
      {1, ITEM_TODO,
       "<b>OPEN:&nbsp;&nbsp;</b>Only the originator may make changes to the task, but all Tallyra "
       "users may read the task details."},
      {0, ITEM_REMINDER,
       "<b>DEFAULT:&nbsp;&nbsp;</b>Only the originator may make changes to the reminder details, "
       "but all participants may read the reminder details."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    form().permissionKind = static_cast<std::int16_t>(c.kind);
    request_->session->editState->item->type = c.type;
    const std::string page = render();
    EXPECT_NE(page.find(c.text), std::string::npos) << page;
    // Default and Open are explained in words alone, so neither the directory nor the member list
    // may appear.
    EXPECT_EQ(page.find("name=\"ara\""), std::string::npos);
    EXPECT_EQ(page.find("name=\"ars\""), std::string::npos);
    // The kind list preselects the form's kind.
    EXPECT_EQ(testing::formFields(page),
              (testing::FormFields{{"es", ""}, {"apf", c.kind == 0 ? "Default" : "Open"}}))
        << page;
  }
}

TEST_F(PermissionTabTest, TitleIsTextFromTheFormElseTheItem) {
  // The form has no title yet, so the item's is shown, with each quote as &#34; and the 3 as
  // &#51;.
  std::string page = render();
  EXPECT_NE(page.find("&nbsp;&nbsp;</b>\nBudget &#34;Q&#51;&#34;\n<br>\n"), std::string::npos)
      << page;
  // Once the form has a title it wins over the item's, and its markup is shown as text.
  form().title = "<b>new</b>";
  page = render();
  EXPECT_NE(page.find("&nbsp;&nbsp;</b>\n&#60;b&#62;new&#60;/b&#62;\n<br>\n"), std::string::npos);
}

TEST_F(PermissionTabTest, CustomListsReadersOrWritersByTheToggle) {
  form().readersAdded->set = UserSet{};
  setbit(&form().readersAdded->set, DORA);
  setbit(&form().readersAdded->set, ANN);  // a writer: listed among the writers only
  setbit(&form().addedParticipants->set, BOB);
  std::string page = render();
  // The directory lists the group's users; the member list the readers.
  EXPECT_EQ(listed(page, "ara"), (Users{"ann", "bob", "carl", "dora"}));
  // carl is a reader of the item, dora was added and bob is invited. ann is invited and added as
  // well, but being a writer keeps her out.
  EXPECT_EQ(listed(page, "ars"), (Users{"bob", "carl", "dora"}));
  EXPECT_NE(page.find("name=acd"), std::string::npos);
  EXPECT_NE(page.find("name=acs"), std::string::npos);

  form().accessToggle = 1;
  // The item's own writer ann and the added carl together make up the writer list.
  setbit(&form().writersAdded->set, CARL);
  page = render();
  EXPECT_EQ(listed(page, "awa"), (Users{"ann", "bob", "carl", "dora"}));
  EXPECT_EQ(listed(page, "aws"), (Users{"ann", "carl"}));
  EXPECT_EQ(page.find("name=\"ara\""), std::string::npos);

  // Removed readers and writers are gone; a removed writer who is invited
  // reads again.
  setbit(&form().writersRemoved->set, ANN);
  setbit(&form().readersRemoved->set, DORA);
  // Taking ann from the writers leaves carl, who as a writer no longer counts as a reader. With
  // dora removed, the readers are bob and ann, both invited.
  const std::unique_ptr<DomainUserSet> readers = currentReaders(request_.get());
  const std::unique_ptr<DomainUserSet> writers = currentWriters(request_.get());
  EXPECT_EQ(countbits(&writers->set), 1);
  EXPECT_TRUE(testbit(&writers->set, CARL));
  EXPECT_EQ(countbits(&readers->set), 2);
  EXPECT_TRUE(testbit(&readers->set, ANN) && testbit(&readers->set, BOB));
}

// An owner copy that names no writers lets everyone change the item (and one
// that names no readers lets everyone read it): the lists show that rule in
// force, everyone of the database, not an empty list.
TEST_F(PermissionTabTest, AnItemNamingNobodyListsEveryone) {
  struct Case {
    const char* name;
    std::vector<int> readers, writers;
    Users shownReaders, shownWriters;
  };
  // Writers are left out of the readers. With no writers named all four may write, so the reader
  // list is empty even though carl is named. With no readers named and ann and bob writing,
  // everyone minus those two leaves carl and dora.
  const Case cases[] = {
      {"no writers", {CARL}, {}, {}, {"ann", "bob", "carl", "dora"}},
      {"no readers", {}, {ANN, BOB}, {"carl", "dora"}, {"ann", "bob"}},
      {"nobody named", {}, {}, {}, {"ann", "bob", "carl", "dora"}},
      {"both named", {CARL}, {ANN}, {"bob", "carl"}, {"ann"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event* item = request_->session->editState->item.get();
    // The rounds share one item, so both sets are emptied first. The invitees ann and bob stay,
    // which is why bob reads in the last case.
    item->readers = UserSet{};
    item->changers = UserSet{};
    for (const int user : c.readers) setbit(&item->readers, user);
    for (const int user : c.writers) setbit(&item->changers, user);
    form().accessToggle = 0;
    EXPECT_EQ(listed(render(), "ars"), c.shownReaders);
    form().accessToggle = 1;
    EXPECT_EQ(listed(render(), "aws"), c.shownWriters);
  }
}

TEST_F(PermissionTabTest, AChosenDatabaseAlwaysHasANodeAndQualifiedValues) {
  // Choosing another database brings a second node into the member list, and from then on a bare
  // label would not say which database a user belongs to.
  form().permissionDatabaseFilter = "sales";
  const std::string page = render();
  // The users of sales in the directory; the readers of home beside the
  // empty sales node in the member list, each named with its database.
  EXPECT_EQ(listed(page, "ara"), (Users{"`sales`erin"}));
  EXPECT_EQ(listed(page, "ars"), (Users{"`home`bob", "`home`carl"}));
  // The database list preselects the chosen database.
  const testing::FormFields fields = testing::formFields(page);
  EXPECT_NE(std::find(fields.begin(), fields.end(),
                      std::make_pair(std::string("adf"), std::string("sales"))),
            fields.end());
  // Without a choice the main database is preselected, and the member list
  // stays without values.
  form().permissionDatabaseFilter = "All";
  // listed() returns the label when an option has no value, so plain names here prove that the
  // values are gone.
  const std::string own = render();
  EXPECT_EQ(listed(own, "ars"), (Users{"bob", "carl"}));
  const testing::FormFields ownFields = testing::formFields(own);
  EXPECT_NE(std::find(ownFields.begin(), ownFields.end(),
                      std::make_pair(std::string("adf"), std::string("home"))),
            ownFields.end());
}

TEST_F(PermissionTabTest, AttendeesOfEachDatabaseCopy) {
  // The copies of an item form a chain through nextCopy, each with its own database and invitees.
  // The home copy has ann and bob, hence the count of 2 below.
  Event* item = request_->session->editState->item.get();
  item->database = "home";
  item->nextCopy = evnew();
  item->nextCopy->database = "sales";
  // Index 0 is counted in sales, so this invites erin and not ann.
  setbit(&item->nextCopy->invitees, 0);
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  addAttendeesToDomainSet(list.get(), item);
  EXPECT_EQ(countbits(&FindDomainUserSetNode(list.get(), "home")->set), 2);
  const DomainUserSet* sales = FindDomainUserSetNode(list.get(), "sales");
  // Stops the test here if the node is missing, since the next line reads through the pointer.
  ASSERT_NE(sales, nullptr);
  EXPECT_TRUE(testbit(&sales->set, 0));
}

}  // namespace
}  // namespace tallro::webagent
