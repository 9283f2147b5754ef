// The calendar pages' links that open a new item's editor, followed as a
// browser follows them: a link sent again (Back to an editor page the browser
// may not keep) opens the same form, whose save adds its item once, while
// each calendar page written gives its links a form of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/webagent_site.h"
#include "testsupport/form_submission.h"
#include "testsupport/page_links.h"

namespace tallro::systest {
namespace {

using tallro::testing::FormFields;
using tallro::testing::formFields;
using tallro::testing::formQuery;
using tallro::testing::hrefsOf;
using tallro::testing::queryOf;

// Monday 16 March 2026, as the pages write dates.
constexpr const char* kShown = "15x2x126";

class WebagentNewItemLinksTest : public ThreeUserSiteTest {
 protected:
  std::string weekPage() {
    return page("cw=&hn=" + host() + "&ds=" + kShown + "&un=alice&pw=alicepw");
  }

  // The titles of alice's items on the day, as the server holds them, sorted.
  std::vector<std::string> titles() {
    ServerClient client(server_, tree_);
    EXPECT_EQ(client.connect(), 0) << tree_.serverLog();
    UserSet users;
    setbit(&users, 0);
    const TimeRange day{{march(16, 0), 0, 0}, {march(17, 0), 0, 0}};
    wire::ListAnswer answer =
        wire::RemGetEventsWith(client.db(), users, day, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
    std::vector<std::string> out;
    EXPECT_TRUE(answer.answered());
    if (!answer.answered() || answer.value == nullptr) return out;
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      out.push_back(e->title);
    std::sort(out.begin(), out.end());
    return out;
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

// The value of the query's nid pair; empty when none.
std::string nidOf(const std::string& query) {
  const std::size_t at = query.find("&nid=");
  if (at == std::string::npos) return {};
  const std::size_t end = query.find('&', at + 5);
  return query.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// The editor's fields as a user fills them for a meeting from 1 to 2 pm.
std::string filled(const std::string& editor, const std::string& title) {
  FormFields fields = formFields(editor);
  const std::vector<std::pair<std::string, std::string>> typed = {
      {"etl", title}, {"stm", "March"}, {"std", "16"}, {"sty", "2026"}, {"etm", "March"},
      {"etd", "16"},  {"ety", "2026"},  {"shr", "1"},  {"smn", "00"},   {"sap", "1"},
      {"ehr", "2"},   {"emn", "00"},    {"eap", "1"}};
  for (const auto& [name, value] : typed) {
    bool found = false;
    for (auto& field : fields) {
      if (field.first == name) {
        field.second = value;
        found = true;
      }
    }
    if (!found) fields.emplace_back(name, value);
  }
  return formQuery(fields);
}

TEST_F(WebagentNewItemLinksTest, ALinkSentAgainOpensTheSameFormAndEachPageGivesANewOne) {
  start();
  const std::string week = weekPage();
  // Each kind's link: sent twice, both editors carry the link's id; the
  // page written again links to another.
  const std::string again = weekPage();
  for (int itemNumber : {0, 1, 2}) {
    SCOPED_TRACE(itemNumber);
    const std::string link = newItemLink(week, itemNumber);
    ASSERT_FALSE(link.empty()) << week.substr(0, 4000);
    const std::string id = nidOf(link);
    EXPECT_FALSE(id.empty()) << link;
    std::vector<std::optional<std::string>> forms;
    for (int send = 1; send <= 2; ++send)
      forms.push_back(tallro::testing::fieldValue(formFields(page(link)), "nid"));
    ASSERT_TRUE(forms[0].has_value());
    EXPECT_EQ(forms[1], forms[0]);
    EXPECT_EQ(*forms[0], id);
    const std::string other = nidOf(newItemLink(again, itemNumber));
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, id);
  }

  // A meeting saved; its editor's link sent again (Back) and saved again adds
  // no second one.
  const std::string link = newItemLink(week, 0);
  const std::string saved = page(filled(page(link), "Plan") + "&Aev=1");
  EXPECT_EQ(titles(), std::vector<std::string>{"Plan"}) << saved.substr(0, 4000);
  const std::string resent = page(filled(page(link), "Plan") + "&Aev=1");
  EXPECT_EQ(resent.find("saved from this form"), std::string::npos) << resent.substr(0, 4000);
  EXPECT_EQ(titles(), std::vector<std::string>{"Plan"}) << resent.substr(0, 4000);

  // New Meeting from the calendar the save led to is a new form: it adds.
  const std::string next = newItemLink(saved, 0);
  ASSERT_FALSE(next.empty()) << saved.substr(0, 4000);
  EXPECT_NE(nidOf(next), nidOf(link));
  const std::string added = page(filled(page(next), "Review") + "&Aev=1");
  EXPECT_EQ(added.find("saved from this form"), std::string::npos) << added.substr(0, 4000);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Plan", "Review"})) << added.substr(0, 4000);
}

}  // namespace
}  // namespace tallro::systest
