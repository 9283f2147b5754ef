// The editor frame: the body cell's column span, which fields each tab
// hides, the tab images, and the message dialog's layout.
#include <regex>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/pages/test/editor_page_fixture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::FormFields;

class EditorFrameTest : public EditorPageTest {
 protected:
  // The hidden fields of a page, in page order.
  static FormFields hidden(const std::string& page) {
    FormFields fields;
    static const std::regex kHidden(
        "<input type=hidden name= ?\"([^\"]*)\"(?: value= ?\"([^\"]*)\")?>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), kHidden);
         it != std::sregex_iterator(); ++it)
      fields.emplace_back(tallro::testing::unescapeHtml((*it)[1].str()),
                          tallro::testing::unescapeHtml((*it)[2].str()));
    return fields;
  }
  static std::vector<std::string> names(const FormFields& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
  static bool has(const FormFields& fields, const std::string& name) {
    return tallro::testing::fieldValue(fields, name).has_value();
  }
};

TEST_F(EditorFrameTest, BodyCellSpansTheColumnsOfItsTab) {
  struct Case {
    const char* query;
    std::int32_t kind;
    const char* open;
    const char* buttons;
  };
  const Case cases[] = {
      {"ix=0", PAGE_EDIT_PARTICIPANTS, "<tr><td colspan=3 width=\"100%\">\n",
       "<tr><td colspan=3 bgcolor=\"WHITE\">\n"},
      {"ix=1", PAGE_EDIT_PARTICIPANTS, "<tr><td colspan=2 width=\"100%\">\n",
       "<tr><td colspan=2 bgcolor=\"WHITE\">\n"},
      {"ix=2", PAGE_EDIT_PARTICIPANTS, "<tr><td colspan=2 width=\"100%\">\n",
       "<tr><td colspan=2 bgcolor=\"WHITE\">\n"},
      {"ix=0&apf=Default", PAGE_EDIT_PERMISSION, "<tr><td colspan=2 width=\"100%\">\n",
       "<tr><td colspan=2 bgcolor=\"WHITE\">\n"},
      {"ix=0&apf=Custom", PAGE_EDIT_PERMISSION, "<tr><td colspan=3 width=\"100%\">\n",
       "<tr><td colspan=3 bgcolor=\"WHITE\">\n"},
      {"ix=0", PAGE_EDIT_TITLE, "<tr><td width=\"100%\">\n", "<tr><td bgcolor=\"WHITE\">\n"},
      {"ix=0", PAGE_EDIT_NOTES, "<tr><td width=\"100%\">\n", "<tr><td bgcolor=\"WHITE\">\n"},
      {"ix=0", PAGE_EDIT_MESSAGE, "<tr><td width=\"100%\">\n", "<tr><td bgcolor=\"WHITE\">\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " kind " + std::to_string(c.kind));
    decode(std::string("ed=1&un=ann&hn=calserver&Es=9x2x126&") + c.query);
    const std::string shown = page(c.kind);
    const std::string bordered = "<table width=\"100%\" border=1 cellspacing=0 cellpadding=5>\n";
    EXPECT_NE(shown.find(bordered + c.open), std::string::npos);
    EXPECT_NE(shown.find("</td></tr>\n" + std::string(c.buttons)), std::string::npos);
  }
}

// Each tab shows its own fields and hides every other tab's.
TEST_F(EditorFrameTest, EachTabHidesTheFieldsOfTheOthers) {
  // (A to-do's Title tab carries its end date hidden: it shows none.)
  const std::vector<std::string> title = {"etl", "stm", "std", "sty", "shr", "smn", "sap",
                                          "ehr", "emn", "eap", "dmn", "ddy", "dyr", "dof",
                                          "rsp", "pri", "isc"};
  const std::vector<std::string> recurrence = {"rsm", "rsd", "rsy", "rem", "red", "rey",
                                               "riv", "rdy", "rfm", "rnf", "rrw"};
  const std::vector<std::string> filters = {"iuf", "dbf", "gpf"};
  const std::vector<std::string> permission = {"adf", "agf", "atg"};
  decode("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=1&etl=Plan&stm=March&std=10&sty=2026"
         "&etm=March&etd=10&ety=2026&shr=9&smn=00&sap=0&ehr=10&emn=00&eap=0"
         "&dmn=March&ddy=20&dyr=2026&dof=1&rsp=0&pri=1&isc=1&riv=8&rdy=5&rfm=0&rnf=2&rrw=1"
         "&rsm=March&rsd=1&rsy=2026&rem=June&red=30&rey=2026&iuf=Seen&atg=1&apf=Custom");
  struct Case {
    std::int32_t kind;
    std::vector<const std::vector<std::string>*> shown;  // not hidden on this tab
  };
  const Case cases[] = {
      {PAGE_EDIT_TITLE, {&title}},
      {PAGE_EDIT_PARTICIPANTS, {&filters}},
      {PAGE_EDIT_NOTES, {}},
      {PAGE_EDIT_RECURRING, {&recurrence}},
      {PAGE_EDIT_PERMISSION, {&permission}},
      {PAGE_EDIT_MESSAGE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const FormFields fields = hidden(page(c.kind));
    for (const auto* group : {&title, &recurrence, &filters, &permission}) {
      bool onTab = false;
      for (const auto* s : c.shown) onTab = onTab || s == group;
      for (const std::string& name : *group) EXPECT_EQ(has(fields, name), !onTab) << name;
    }
    EXPECT_EQ(tallro::testing::fieldValue(fields, "apf"), "Custom");
    EXPECT_EQ(tallro::testing::fieldValue(fields, "pp"), std::to_string(c.kind));
    EXPECT_EQ(tallro::testing::fieldValue(fields, "hsc"), "1");
  }
  // Values as the decoder reads them: month names, 1-based days, full years,
  // day sets from the highest member down as member + 1.
  const FormFields fields = hidden(page(PAGE_EDIT_NOTES));
  EXPECT_EQ(tallro::testing::fieldValue(fields, "dmn"), "March");
  EXPECT_EQ(tallro::testing::fieldValue(fields, "ddy"), "20");
  EXPECT_EQ(tallro::testing::fieldValue(fields, "dyr"), "2026");
  EXPECT_EQ(tallro::testing::fieldValues(fields, "rdy"), std::vector<std::string>{"5"});
  EXPECT_EQ(tallro::testing::fieldValues(fields, "rnf"), std::vector<std::string>{"2"});
  EXPECT_EQ(tallro::testing::fieldValue(fields, "rem"), "June");
}

TEST_F(EditorFrameTest, UnsetStatusAndUnsetRecurrence) {
  decode("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=0");
  const FormFields fields = hidden(page(PAGE_EDIT_NOTES));
  EXPECT_EQ(tallro::testing::fieldValue(fields, "hsc"), "-1");
  EXPECT_EQ(tallro::testing::fieldValue(fields, "hfg"), "xxx");
  EXPECT_FALSE(has(fields, "dfg"));
  for (const char* name : {"riv", "rdy", "rfm", "rnf", "rrw", "rsm", "qst", "cft", "pun", "bun"})
    EXPECT_FALSE(has(fields, name)) << name;
  // The session's fields come first, in the order the decoder expects.
  const std::vector<std::string> all = names(fields);
  const std::vector<std::string> head(all.begin(), all.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"ix", "pp", "hn", "Es", "un"}));
}

TEST_F(EditorFrameTest, NotesOfANewItemTravelUntilItIsStored) {
  std::unique_ptr<Event> m = meeting("Plan", at(9, 9), at(9, 10));
  m->id = 7003;
  serve(std::move(m));
  for (const char* ix : {"0", "7003"}) {
    SCOPED_TRACE(ix);
    decode(std::string("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=") + ix);
    for (const char* note : {"notes/a1", "notes/b2"}) {
      PopupEntry entry;
      entry.name = note;
      request_->session->editState->item->popups.push_back(entry);
    }
    request_->eventForm->createdNotes = "notes/c3\r\rnotes/d4";
    const FormFields fields = hidden(page(PAGE_EDIT_TITLE));
    const std::vector<std::string> carried =
        std::string(ix) == "0" ? std::vector<std::string>{"notes/a1", "notes/b2"}
                               : std::vector<std::string>{};
    EXPECT_EQ(tallro::testing::fieldValues(fields, "hpf"), carried);
    EXPECT_EQ(tallro::testing::fieldValues(fields, "nfn"),
              (std::vector<std::string>{"notes/c3", "notes/d4"}));
  }
}

// The form keeps the item as it first opened it, however often it goes from
// tab to tab: a new item its form's token (so a form sent again is the same
// form), a stored one its print (so a save can tell that the item changed
// since). Each opening of a new item's link is a form of its own.
TEST_F(EditorFrameTest, TheFormKeepsTheItemAsItFirstOpenedIt) {
  std::unique_ptr<Event> m = meeting("Plan", at(9, 9), at(9, 10));
  m->id = 7003;
  serve(std::move(m));
  const std::string link = mintFormToken(std::time(nullptr) - 60);
  const std::string open = "ed=1&un=ann&hn=calserver&Es=9x2x126&ix=0&nln=" + link;
  decode(open);
  const std::string token = request_->eventForm->formToken;
  EXPECT_TRUE(validFormToken(token)) << token;
  EXPECT_NE(token, link);
  // No newer than the page whose link opened it.
  EXPECT_LE(formTokenTime(token), formTokenTime(link));
  travel();
  EXPECT_EQ(request_->eventForm->formToken, token);
  FormFields fields = hidden(page(PAGE_EDIT_TITLE));
  EXPECT_EQ(tallro::testing::fieldValue(fields, "nid"), token);
  EXPECT_EQ(tallro::testing::fieldValue(fields, "nln"), link);
  EXPECT_FALSE(has(fields, "ifp"));
  // The link opened again (a second tab) is another form.
  decode(open);
  EXPECT_TRUE(validFormToken(request_->eventForm->formToken));
  EXPECT_NE(request_->eventForm->formToken, token);

  decode("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=7003&amd=2");
  const std::string print = request_->eventForm->openedPrint;
  EXPECT_EQ(print, storedItemPrint(request_->session->editState->stored.get()));
  EXPECT_TRUE(validItemPrint(print)) << print;
  travel();
  EXPECT_EQ(request_->eventForm->openedPrint, print);
  fields = hidden(page(PAGE_EDIT_TITLE));
  EXPECT_EQ(tallro::testing::fieldValue(fields, "ifp"), print);
  EXPECT_FALSE(has(fields, "nid"));
  EXPECT_FALSE(has(fields, "nln"));
}

// What no page writes is not taken as the item's print; a form token the
// agent never made names no form: the form is a new one, with a token of its own.
TEST_F(EditorFrameTest, AForgedTokenOrPrintIsNotTaken) {
  struct Case {
    const char* field;
    const char* value;
    bool refused;
  } const cases[] = {
      {"nid", "-1", false},
      {"nid", "6", false},
      {"nid", "2147483647", false},
      {"nid", "12x", false},
      {"nid", "0123456789ABCDEF0123456789abcdef01234567", false},
      {"nln", "6", false},
      {"ifp", "0123", true},
      {"ifp", "0123456789ABCDEF0123456789abcdef", true},
      {"ifp", "0123456789abcdef0123456789abcdeg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    request_.reset();
    actions_.clear();
    ASSERT_EQ(decodeQuery(std::string("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=0&") + c.field + "=" +
                              c.value + "&etl=x&Aev=1",
                          &request_, &actions_),
              0);
    if (c.refused) {
      EXPECT_EQ(request_->eventForm->refusedField, c.field);
      EXPECT_EQ(request_->kind, PAGE_EDIT_MESSAGE);
      EXPECT_TRUE(actions_.empty());
      continue;
    }
    EXPECT_EQ(request_->eventForm->refusedField, "");
    EXPECT_TRUE(validFormToken(request_->eventForm->formToken));
    EXPECT_NE(request_->eventForm->formToken, c.value);
    EXPECT_EQ(request_->eventForm->linkToken, "");
    EXPECT_FALSE(actions_.empty());
  }
}

// Participants of two databases: each database's names follow its own "dbn"
// field and carry the database name in backquotes.
TEST_F(EditorFrameTest, ParticipantsOfTwoDatabasesAreQualified) {
  dbdom* sales = newdbdom("");
  setdbdomname(sales, "sales");
  setdbdomhost(sales, "saleshost");
  {
    CurrentDomainScope scope(sales);
    adduserentry("dora", "dora", "", "");
    adduserentry("ed", "ed", "", "Ed <Smith>");
    addaliasentry("Ed <Smith>", "ed", "", "ed");
  }
  decode("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=0&hau=bob&hau=carl&hsu=ann&dbn=sales"
         "&hau=dora&hau=%60sales%60ed");
  const FormFields fields = hidden(page(PAGE_EDIT_NOTES));
  FormFields users;
  for (const auto& f : fields)
    if (f.first == "dbn" || f.first == "hau" || f.first == "hsu") users.push_back(f);
  const FormFields expected = {{"dbn", "main"},           {"hau", "`main`carl"},
                               {"hau", "`main`bob"},      {"dbn", "sales"},
                               {"hau", "`sales`Ed <Smith>"}, {"hau", "`sales`dora"},
                               {"dbn", "main"},           {"hsu", "ann"}};
  // The removed list holds one database: its names are not qualified.
  EXPECT_EQ(users, expected);
  // And they read back the same.
  decode(formQuery(formFields(page(PAGE_EDIT_NOTES))) + "&ea=1");
  EXPECT_EQ(membersOf(request_->eventForm->addedParticipants->set),
            (std::vector<int>{BOB, CARL}));
  const DomainUserSet* salesNode =
      FindDomainUserSetNode(request_->eventForm->addedParticipants.get(), "sales");
  ASSERT_NE(salesNode, nullptr);
  EXPECT_EQ(membersOf(salesNode->set), (std::vector<int>{0, 1}));
}

TEST_F(EditorFrameTest, TabImageFollowsTheItemTypeAndTab) {
  struct Case {
    const char* ix;
    std::int32_t kind;
    const char* image;
  };
  const Case cases[] = {
      {"0", PAGE_EDIT_TITLE, "tabs1.gif"},    {"0", PAGE_EDIT_PERMISSION, "tabs5.gif"},
      {"1", PAGE_EDIT_NOTES, "tab8.gif"},     {"1", PAGE_EDIT_PERMISSION, "tab10.gif"},
      {"2", PAGE_EDIT_TITLE, "tab11.gif"},    {"2", PAGE_EDIT_RECURRING, "tab14.gif"},
  };
  // A button a tab, named by its label, each showing its part of the bar.
  static constexpr const char* kLabels[] = {"Title", "Participants", "Notes", "Recurring",
                                            "Permission"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    decode(std::string("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=") + c.ix);
    std::string bar =
        "<table border=0 cellspacing=0 cellpadding=0 width=\"1%\">\n<tr><td align=center>\n";
    for (int tab = 0; tab < 5; ++tab) {
      bar += "<input type=image src=\"" + iconPath() + "/" + c.image + "\" alt=\"" + kLabels[tab] +
             "\" border=0 name=jmp" + std::to_string(tab) +
             (tab == c.kind - PAGE_EDIT_TITLE ? " aria-current=page" : "") +
             " style=\"width:134px;height:26px;object-fit:none;object-position:-" +
             std::to_string(134 * tab) + "px 0\">";
    }
    bar += "</td></tr>\n";
    const std::string shown = page(c.kind);
    EXPECT_NE(shown.find(bar), std::string::npos) << shown.substr(0, 3000);
    // Enter in a text box presses no tab: the form's first button is disabled.
    EXPECT_EQ(shown.rfind("<form method=\"post\" action=\"/cgi-bin/webtaly.cgi\">\n"
                          "<input type=\"submit\" hidden disabled>\n",
                          0),
              0U);
  }
}

TEST_F(EditorFrameTest, MessageDialogIsCentredWithoutTabs) {
  decode("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=0");
  const std::string shown = page(PAGE_EDIT_MESSAGE);
  EXPECT_EQ(shown.find("name=jmp"), std::string::npos);
  EXPECT_NE(shown.find("<!-- start the outermost table -->\n<br><br><br><br><br><br><br>\n"
                       "<center><table border=0 cellspacing=0 cellpadding=0 width=\"65%\">\n"
                       "<tr><td width=\"100%\">\n"),
            std::string::npos);
  const std::string tail = "<!-- end the outermost table -->\n</table>\n</center>\n</form>\n";
  ASSERT_GE(shown.size(), tail.size());
  EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail);
  EXPECT_EQ(shown.rfind("<form method=\"post\" action=\"/cgi-bin/webtaly.cgi\">\n", 0), 0U);
  EXPECT_EQ(shown.find(" disabled>"), std::string::npos);
}

// A request without a session writes nothing; an editor page without the
// form (the dispatcher may be reached so) still closes every tag it opened.
TEST_F(EditorFrameTest, MissingPartsWriteNothingOrAnEmptyFrame) {
  PageCapture capture;
  EXPECT_EQ(genEditorHiddenState(nullptr), -1);
  auto bare = newWebRequest();
  bare->kind = PAGE_EDIT_PARTICIPANTS;
  EXPECT_EQ(genEditorPage(bare.get()), 0);
  const std::string shown = capture.take();
  EXPECT_NE(shown.find("</form>\n"), std::string::npos);
  bare->kind = PAGE_HELP;
  EXPECT_EQ(genEditorPage(bare.get()), 0);
  EXPECT_EQ(capture.take(), "");
}

}  // namespace
}  // namespace tallro::webagent
