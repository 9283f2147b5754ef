// The calendar pages' links that open a new item's editor, followed as a
// browser follows them: each editor opened is a form of its own (two tabs, two
// meetings); a form sent again (a reload, Back and OK) adds its item once, also
// after the agent restarted, and never brings back one deleted since.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "store/week_commit.h"
#include "store/week_layout.h"
#include "tests/webagent_site.h"
#include "testsupport/form_submission.h"
#include "testsupport/page_links.h"

namespace tallro::systest {
namespace {

using tallro::testing::formFields;
using tallro::testing::formQuery;
using tallro::testing::hrefsOf;
using tallro::testing::queryOf;
using tallro::testing::withValues;

// Monday 16 March 2026, as the pages write dates.
constexpr const char* kShown = "15x2x126";

class WebagentNewItemLinksTest : public ThreeUserSiteTest {
 protected:
  std::string weekPage() {
    return page("cw=&hn=" + host() + "&ds=" + kShown + "&un=alice&pw=alicepw");
  }

  // alice's items on the day (and the days after it), as the server holds them.
  std::vector<std::unique_ptr<Event>> items(int days = 1) {
    ServerClient client(server_, tree_);
    EXPECT_EQ(client.connect(), 0) << tree_.serverLog();
    UserSet users;
    setbit(&users, 0);
    const TimeRange day{{march(16, 0), 0, 0}, {march(16 + days, 0), 0, 0}};
    wire::ListAnswer answer =
        wire::RemGetEventsWith(client.db(), users, day, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
    std::vector<std::unique_ptr<Event>> out;
    EXPECT_TRUE(answer.answered());
    if (!answer.answered() || answer.value == nullptr) return out;
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      out.push_back(evdup(e));
    return out;
  }
  // Their titles, sorted.
  std::vector<std::string> titles(int days = 1) {
    std::vector<std::string> out;
    for (const auto& item : items(days)) out.push_back(item->title);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Another browser deletes alice's items of that title.
  void deleteTitled(const std::string& title) {
    ItemList removed;
    for (auto& item : items())
      if (item->title == title) removed.append(std::move(item));
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0) << tree_.serverLog();
    ASSERT_EQ(wire::RemDbChange(client.db(), nullptr, &removed, 0), 0) << tree_.serverLog();
  }
  void restartAgent() {
    agent_.stop();
    ASSERT_TRUE(agent_.start(tree_, server_.offset())) << tree_.agentLog();
  }
};

// The query of the page's link that opens a new item of that number (0
// meeting, 1 task, 2 reminder); empty when the page has none.
std::string newItemLink(const std::string& page, int itemNumber) {
  const std::string mark = "&ix=" + std::to_string(itemNumber) + "&";
  for (const std::string& href : hrefsOf(page)) {
    const std::string query = queryOf(href);
    if (query.find(mark) != std::string::npos) return query;
  }
  return {};
}

// The value of the query's pair of that name; empty when none.
std::string valueOf(const std::string& query, const std::string& name) {
  const std::size_t at = query.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + name.size() + 2;
  const std::size_t end = query.find('&', from);
  return query.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The editor's fields as a user fills them for a meeting from 1 to 2 pm.
std::string filled(const std::string& editor, const std::string& title) {
  return formQuery(withValues(formFields(editor), {{"etl", title},
                                                   {"stm", "March"},
                                                   {"std", "16"},
                                                   {"sty", "2026"},
                                                   {"etm", "March"},
                                                   {"etd", "16"},
                                                   {"ety", "2026"},
                                                   {"shr", "1"},
                                                   {"smn", "00"},
                                                   {"sap", "1"},
                                                   {"ehr", "2"},
                                                   {"emn", "00"},
                                                   {"eap", "1"}}));
}

// The editor's OK, as the page offers it: a new item's add, a stored one's change.
std::string ok(const std::string& editor) {
  return editor.find("name=\"Mev\"") != std::string::npos ? "&Mev=1" : "&Aev=1";
}

// Each kind's link opened twice (two tabs, a middle click) gives two forms;
// a page written again links with another token; no link or form names an id.
TEST_F(WebagentNewItemLinksTest, EachEditorOpenedIsAFormOfItsOwn) {
  start();
  const std::string week = weekPage();
  const std::string again = weekPage();
  for (int itemNumber : {0, 1, 2}) {
    SCOPED_TRACE(itemNumber);
    const std::string link = newItemLink(week, itemNumber);
    ASSERT_FALSE(link.empty()) << week.substr(0, 4000);
    EXPECT_EQ(valueOf(link, "nid"), "");
    EXPECT_FALSE(valueOf(link, "nln").empty()) << link;
    std::vector<std::optional<std::string>> forms;
    for (int send = 1; send <= 2; ++send)
      forms.push_back(tallro::testing::fieldValue(formFields(page(link)), "nid"));
    ASSERT_TRUE(forms[0].has_value());
    ASSERT_TRUE(forms[1].has_value());
    EXPECT_NE(*forms[1], *forms[0]);
    EXPECT_EQ(forms[0]->size(), 40u) << *forms[0];
    EXPECT_NE(valueOf(newItemLink(again, itemNumber), "nln"), valueOf(link, "nln"));
  }
}

// New Meeting opened in two tabs from one week page: Alpha saved from the
// first, Beta from the second, both are stored.
TEST_F(WebagentNewItemLinksTest, TwoTabsFromOnePageAddTwoMeetings) {
  start();
  const std::string link = newItemLink(weekPage(), 0);
  ASSERT_FALSE(link.empty());
  const std::string first = page(link);
  const std::string second = page(link);
  const std::string alpha = page(filled(first, "Alpha") + "&Aev=1");
  EXPECT_EQ(alpha.find("saved from this form"), std::string::npos) << alpha.substr(0, 4000);
  const std::string beta = page(filled(second, "Beta") + "&Aev=1");
  EXPECT_EQ(beta.find("saved from this form"), std::string::npos) << beta.substr(0, 4000);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Beta"}));
  // Back in each tab (the link again, filled in again as it was) and OK: asked
  // about the meeting saved, nothing added.
  for (const char* title : {"Alpha", "Beta"}) {
    SCOPED_TRACE(title);
    const std::string editor = page(link);
    const std::string reply = page(filled(editor, title) + ok(editor));
    EXPECT_EQ(reply.find("saved from this form"), std::string::npos) << reply.substr(0, 4000);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Beta"}));
  }
}

// Two week pages (two browsers of alice's), New Meeting from each, the same
// meeting typed into both and OK at once: two meetings, alike in every value
// but their number, and the first stays beside the second.
TEST_F(WebagentNewItemLinksTest, TheSameMeetingFromTwoPagesAddsTwo) {
  start();
  const std::string firstLink = newItemLink(weekPage(), 0);
  const std::string secondLink = newItemLink(weekPage(), 0);
  ASSERT_FALSE(firstLink.empty());
  ASSERT_FALSE(secondLink.empty());
  const std::string first = page(firstLink);
  const std::string second = page(secondLink);
  const std::string saved = page(filled(first, "Plan") + "&Aev=1");
  ASSERT_EQ(titles(), std::vector<std::string>{"Plan"}) << saved.substr(0, 4000);
  const std::int32_t firstId = items().front()->id;
  const std::string again = page(filled(second, "Plan") + "&Aev=1");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Plan", "Plan"})) << again.substr(0, 4000);
  std::vector<std::int32_t> ids;
  for (const auto& item : items()) ids.push_back(item->id);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), firstId), 1);
}

// The editor the link opens when it is sent once more (a page kept in a tab,
// or Back, which fetches the editor again): a new form, filled in as the
// browser fills it again, and its OK's reply.
std::string linkSentAgainAndOk(const std::function<std::string(const std::string&)>& page,
                               const std::string& link, const std::string& title) {
  const std::string editor = page(link);
  return page(filled(editor, title) + ok(editor));
}

// The question a new form of the link asks before it adds what an item was
// saved with from that link: it names that item and adds nothing yet.
void expectAsked(const std::string& reply, const std::string& named) {
  const std::size_t at = reply.find(named + " was saved from the page this form was opened from.");
  ASSERT_NE(at, std::string::npos) << reply.substr(0, 4000);
  const std::string tail =
      "Your values were not added, as they may have been saved already: from this form before it "
      "was reopened (by Back, say), or from another form opened from the same page.<br>To add "
      "them as a new item, use the button below.";
  const std::size_t end = reply.find(tail, at);
  ASSERT_NE(end, std::string::npos) << reply.substr(at, 2000);
  // The form was never saved: nothing was added "again".
  EXPECT_EQ(reply.substr(at, end - at).find("again"), std::string::npos);
  EXPECT_NE(reply.find("name=\"Aev:C\" value=\"Add as a New Meeting\"", end), std::string::npos)
      << reply.substr(at, 2000);
}

// One form saved, then sent again in each way a browser sends it: one meeting.
// Deleted since, it is not brought back.
TEST_F(WebagentNewItemLinksTest, AFormSentAgainAddsItsMeetingOnce) {
  start();
  const std::string link = newItemLink(weekPage(), 0);
  ASSERT_FALSE(link.empty());
  const std::string first = page(link);
  const std::string form = filled(first, "Plan") + "&Aev=1";
  const std::string saved = page(form);
  ASSERT_EQ(titles(), std::vector<std::string>{"Plan"}) << saved.substr(0, 4000);
  const auto pageOf = [this](const std::string& query) { return page(query); };
  const std::string named = "“Plan”, March 16, 2026 1:00pm,";
  struct Case {
    const char* name;
    std::function<std::string()> send;
  } const cases[] = {
      {"reload (the form re-sent)", [&] { return page(form); }},
      {"Back (the link again), filled in again as it was, and OK",
       [&] {
         // The editor is a new form: the agent cannot tell it from the page's
         // link followed anew, so it asks.
         const std::string editor = page(link);
         EXPECT_NE(tallro::testing::fieldValue(formFields(editor), "nid"),
                   tallro::testing::fieldValue(formFields(first), "nid"));
         const std::string reply = page(filled(editor, "Plan") + ok(editor));
         expectAsked(reply, named);
         return reply;
       }},
      {"Back and OK once more",
       [&] {
         const std::string reply = linkSentAgainAndOk(pageOf, link, "Plan");
         expectAsked(reply, named);
         return reply;
       }},
      {"the agent restarted, then a reload",
       [&] {
         EXPECT_NO_FATAL_FAILURE(restartAgent());
         return page(form);
       }},
      {"the agent restarted, then Back and OK",
       [&] {
         EXPECT_NO_FATAL_FAILURE(restartAgent());
         const std::string reply = linkSentAgainAndOk(pageOf, link, "Plan");
         expectAsked(reply, named);
         return reply;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.send();
    EXPECT_NE(reply, "<no reply>") << tree_.agentLog();
    EXPECT_EQ(titles(), std::vector<std::string>{"Plan"}) << reply.substr(0, 4000);
  }

  // Deleted in another browser, then the form sent again: nothing comes back.
  ASSERT_NO_FATAL_FAILURE(deleteTitled("Plan"));
  ASSERT_TRUE(titles().empty());
  for (int restart : {0, 1}) {
    SCOPED_TRACE(restart);
    if (restart != 0) {
      ASSERT_NO_FATAL_FAILURE(restartAgent());
    }
    const std::string resent = page(form);
    EXPECT_NE(resent.find("no longer in the calendar"), std::string::npos)
        << resent.substr(0, 4000);
    const std::string ok2 = linkSentAgainAndOk(pageOf, link, "Plan");
    EXPECT_NE(ok2.find("An item starting March 16, 2026 1:00pm was saved from the page this form "
                       "was opened from; it is not in your calendar now."),
              std::string::npos)
        << ok2.substr(0, 4000);
    EXPECT_TRUE(titles().empty()) << ok2.substr(0, 4000);
  }
}

// The week page stays in a tab and each new meeting opens from it in a tab of
// its own, after the ones before were saved: each adds its meeting. So does
// the editor fetched again by Back given another title, or another end. One
// sent with the title and times of a meeting saved from the page asks, naming
// it; its button adds the values as a new meeting, once however often that
// answer is sent.
TEST_F(WebagentNewItemLinksTest, AWeekPageKeptInATabAddsEachNewMeeting) {
  start();
  const std::string link = newItemLink(weekPage(), 0);
  ASSERT_FALSE(link.empty());
  // The link followed once more, the meeting typed from `hour` pm for
  // `hours` hours, and OK.
  const auto newMeeting = [&](const std::string& title, int hour, int hours = 1) {
    const std::string editor = page(link);
    return page(formQuery(withValues(formFields(editor), {{"etl", title},
                                                          {"stm", "March"},
                                                          {"std", "16"},
                                                          {"sty", "2026"},
                                                          {"etm", "March"},
                                                          {"etd", "16"},
                                                          {"ety", "2026"},
                                                          {"shr", std::to_string(hour)},
                                                          {"smn", "00"},
                                                          {"sap", "1"},
                                                          {"ehr", std::to_string(hour + hours)},
                                                          {"emn", "00"},
                                                          {"eap", "1"}})) +
                "&Aev=1");
  };
  struct Case {
    const char* title;
    int hour;
    int hours;
    std::vector<std::string> titles;
  } const cases[] = {
      {"Alpha", 1, 1, {"Alpha"}},
      {"Beta", 3, 1, {"Alpha", "Beta"}},
      {"Gamma", 5, 1, {"Alpha", "Beta", "Gamma"}},
      // Back onto Alpha's editor, fetched again, and another title.
      {"Alpha B", 1, 1, {"Alpha", "Alpha B", "Beta", "Gamma"}},
      // Gamma's title and start, but another end: another meeting.
      {"Gamma", 5, 2, {"Alpha", "Alpha B", "Beta", "Gamma", "Gamma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " for " + std::to_string(c.hours));
    const std::string reply = newMeeting(c.title, c.hour, c.hours);
    EXPECT_EQ(reply.find("saved from"), std::string::npos) << reply.substr(0, 4000);
    EXPECT_EQ(titles(), c.titles) << reply.substr(0, 4000);
  }

  // Beta's values once more: asked, nothing added; then the question's button.
  const std::string question = newMeeting("Beta", 3);
  expectAsked(question, "“Beta”, March 16, 2026 3:00pm,");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Alpha B", "Beta", "Gamma", "Gamma"}));
  // Pressed at once, likely in the second Beta was made in: the new meeting,
  // alike in every value but its number, stands beside the first Beta.
  std::int32_t firstBeta = -1;
  for (const auto& item : items())
    if (item->title == "Beta") firstBeta = item->id;
  const std::vector<std::string> twice{"Alpha", "Alpha B", "Beta", "Beta", "Gamma", "Gamma"};
  for (int send = 1; send <= 2; ++send) {
    SCOPED_TRACE(send);
    const std::string added = page(formQuery(formFields(question)) + "&Aev:C=Add");
    EXPECT_EQ(added.find("saved from"), std::string::npos) << added.substr(0, 4000);
    EXPECT_EQ(titles(), twice) << added.substr(0, 4000);
    std::vector<std::int32_t> betas;
    for (const auto& item : items())
      if (item->title == "Beta") betas.push_back(item->id);
    EXPECT_EQ(std::count(betas.begin(), betas.end(), firstBeta), 1);
  }
}

// The question asked, then the agent restarted before its button is pressed,
// and again before that answer is sent once more: one meeting is added.
TEST_F(WebagentNewItemLinksTest, TheQuestionsButtonAddsOnceAcrossRestarts) {
  start();
  const std::string link = newItemLink(weekPage(), 0);
  ASSERT_FALSE(link.empty());
  const std::string saved = page(filled(page(link), "Plan") + "&Aev=1");
  ASSERT_EQ(titles(), std::vector<std::string>{"Plan"}) << saved.substr(0, 4000);
  const std::string question =
      linkSentAgainAndOk([this](const std::string& query) { return page(query); }, link, "Plan");
  expectAsked(question, "“Plan”, March 16, 2026 1:00pm,");
  // Two items alike made in one second are one to the store.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string answer = formQuery(formFields(question)) + "&Aev:C=Add";
  for (int send = 1; send <= 2; ++send) {
    SCOPED_TRACE(send);
    ASSERT_NO_FATAL_FAILURE(restartAgent());
    const std::string added = page(answer);
    EXPECT_EQ(added.find("saved from"), std::string::npos) << added.substr(0, 4000);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Plan", "Plan"})) << added.substr(0, 4000);
  }
}

// The memory of saved forms is alice's own file below the agent's part of db/.
// Damaged, it is set aside: her form saved before can no longer be saved (it
// might add its meeting twice), and says so.
TEST_F(WebagentNewItemLinksTest, TheMemoryOfSavedFormsIsEachUsersFile) {
  start();
  const std::string link = newItemLink(weekPage(), 0);
  ASSERT_FALSE(link.empty());
  const std::string form = filled(page(link), "Plan") + "&Aev=1";
  page(form);
  ASSERT_EQ(titles(), std::vector<std::string>{"Plan"});
  std::vector<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(tree_.path("db/database/server/webforms"))) {
    if (entry.path().filename().string().ends_with(".forms"))
      files.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".alice.forms")) << files[0];
  const std::string file = "db/database/server/webforms/" + files[0];
  const std::string memory = tree_.readFile(file);
  EXPECT_NE(memory.find(valueOf(link, "nln")), std::string::npos) << memory;

  tree_.writeFile(file, "damaged\n");
  const std::string resent = page(form);
  EXPECT_NE(resent.find("This form can no longer be saved"), std::string::npos)
      << resent.substr(0, 4000);
  EXPECT_EQ(titles(), std::vector<std::string>{"Plan"});
  EXPECT_EQ(tree_.readFile(file + ".damaged"), "damaged\n");
}

// alice's saved form sent again after her memory's file was removed, or
// after the site's domains file (which names the installation's database)
// appeared or was there for an older agent: never a second meeting.
TEST_F(WebagentNewItemLinksTest, ASavedFormIsKnownWhateverBecameOfItsMemorysFile) {
  start();
  const std::string webforms = "db/database/server/webforms/";
  // Removed last: a form minted in the second its loss is seen is refused.
  struct Case {
    const char* title;
    std::function<void()> change;
    bool refused;  // the form is refused with the notice
  } const cases[] = {
      {"Named",
       [&] {
         agent_.stop();
         server_.stop();
         tree_.writeFile("db/domains", "database,localhost\nsales,localhost:" +
                                           std::to_string(server_.offset() + 1) + "\n");
         ASSERT_TRUE(server_.start(tree_, server_.offset())) << tree_.serverLog();
         ASSERT_TRUE(agent_.start(tree_, server_.offset())) << tree_.agentLog();
         // The server reads the file at its first request; the agent
         // learns of it when it starts again.
         EXPECT_NE(weekPage(), "<no reply>");
         restartAgent();
       },
       false},
      {"Older",
       [&] {
         agent_.stop();
         std::filesystem::rename(tree_.path(webforms + ".alice.forms"),
                                 tree_.path(webforms + "database.alice.forms"));
         std::filesystem::remove_all(tree_.path(webforms + "written"));
         ASSERT_TRUE(agent_.start(tree_, server_.offset())) << tree_.agentLog();
       },
       false},
      {"Removed", [&] { std::filesystem::remove(tree_.path(webforms + ".alice.forms")); }, true},
  };
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string link = newItemLink(weekPage(), 0);
    ASSERT_FALSE(link.empty());
    const std::string form = filled(page(link), c.title) + "&Aev=1";
    page(form);
    stored.push_back(c.title);
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(titles(), stored);
    ASSERT_NO_FATAL_FAILURE(c.change());
    const std::string resent = page(form);
    EXPECT_EQ(resent.find("This form can no longer be saved") != std::string::npos, c.refused)
        << resent.substr(0, 4000);
    EXPECT_EQ(titles(), stored) << tree_.agentLog();
  }
}

// A save whose week (or commit record) the server put in place and whose
// folder sync then failed: the server stops without an answer (status 110),
// so whether the change is stored is not known, and the page says so, not
// that nothing was changed. The restart serves what the disk kept; the form
// sent again, or the link followed again and OK, adds no second one, before
// and after the agent restarted too.
TEST_F(WebagentNewItemLinksTest, ASaveTheServerNeverAnsweredAddsNoSecondItem) {
  struct Case {
    const char* title;
    std::string renamed;  // a folder's syncs fail once a file is renamed to this name in it
    std::string repeat;   // the recurring tab's fields
    std::size_t items;    // alice's over four weeks from the day
  } const cases[] = {
      {"Plan", hexPathPart(weekOfTime(march(16, 13))), "", 1},
      {"Weekly", FLUSH_LIST_NAME, "&riv=3&rdy=2&rsm=March&rsd=16&rsy=2026&rem=April&red=6&rey=2026",
       4},
  };
  const int days = 28;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (server_.running()) server_.stop();
    DaemonProgram failing = tallrodTestBuildProgram();
    failing.arguments.insert(failing.arguments.end(), {"-failFolderSyncAfter", c.renamed});
    ServerProcess stopping(failing);
    ASSERT_TRUE(agent_.running() ? stopping.start(tree_, agent_.offset())
                                 : stopping.startOnFreeOffset(tree_))
        << tree_.earlyOutput() << tree_.serverLog();
    if (!agent_.running()) {
      ASSERT_TRUE(agent_.start(tree_, stopping.offset())) << tree_.agentLog();
    }
    const std::string link = newItemLink(weekPage(), 0);
    ASSERT_FALSE(link.empty());
    const std::string form = filled(page(link), c.title) + c.repeat + "&Aev=1";
    const std::string reply = page(form);
    EXPECT_NE(reply.find("whether the change was stored is not known"), std::string::npos)
        << reply.substr(0, 4000);
    EXPECT_NE(reply.find("Look at the calendar before you save it again."), std::string::npos);
    EXPECT_EQ(reply.find("Nothing was changed"), std::string::npos) << reply.substr(0, 4000);
    const std::optional<int> status = stopping.waitExit(kStopLimit);
    ASSERT_TRUE(status && WIFEXITED(*status)) << tree_.serverLog();
    EXPECT_EQ(WEXITSTATUS(*status), 110) << tree_.serverLog();

    ASSERT_TRUE(server_.start(tree_, stopping.offset())) << tree_.serverLog();
    const auto count = [&] {
      const std::vector<std::string> all = titles(days);
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), c.title));
    };
    ASSERT_EQ(count(), c.items) << tree_.serverLog();
    const auto backAndOk = [&] {
      const std::string editor = page(link);
      const std::string again = page(filled(editor, c.title) + c.repeat + ok(editor));
      EXPECT_NE(again.find("Whether an item was saved from the page this form was opened from "
                           "is not known."),
                std::string::npos)
          << again.substr(0, 4000);
      return again;
    };
    struct Send {
      const char* name;
      std::function<std::string()> send;
    } const sends[] = {
        {"the form sent again", [&] { return page(form); }},
        {"Back and OK", backAndOk},
        {"the agent restarted, then the form sent again",
         [&] {
           EXPECT_NO_FATAL_FAILURE(restartAgent());
           return page(form);
         }},
        {"the agent restarted, then Back and OK",
         [&] {
           EXPECT_NO_FATAL_FAILURE(restartAgent());
           return backAndOk();
         }},
    };
    for (const Send& send : sends) {
      SCOPED_TRACE(send.name);
      const std::string again = send.send();
      EXPECT_NE(again, "<no reply>") << tree_.agentLog();
      EXPECT_EQ(count(), c.items) << again.substr(0, 4000);
    }
  }
}

// An agent killed while saving a form left the memory's new text behind: the
// next start removes it, and nothing else.
TEST_F(WebagentNewItemLinksTest, AStartRemovesTheNewTextsAKilledAgentLeft) {
  const std::string webforms = "db/database/server/webforms/";
  tree_.writeFile(webforms + ".alice.forms.nA1b2C3", "tallro saved forms 1 since 0\n");
  tree_.writeFile(webforms + ".alice.forms", "tallro saved forms 1 since 0\n");
  tree_.writeFile(webforms + "notes.nA1b2C3", "not the agent's\n");
  start();
  // Served once the start is done.
  EXPECT_NE(weekPage(), "<no reply>");
  EXPECT_FALSE(std::filesystem::exists(tree_.path(webforms + ".alice.forms.nA1b2C3")))
      << tree_.agentLog();
  EXPECT_TRUE(std::filesystem::exists(tree_.path(webforms + ".alice.forms")));
  EXPECT_TRUE(std::filesystem::exists(tree_.path(webforms + "notes.nA1b2C3")));
}

}  // namespace
}  // namespace tallro::systest
