// The editor's forms followed page by page as a browser sends them: a form
// whose item changed, moved or went since it was opened, and the answers of
// its questions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "runtime/time_value.h"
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
using tallro::testing::withValues;

// The dates of a day of March 2026 as the pages write them.
std::string shownDay(int dayOfMonth) {
  const std::string date = std::to_string(dayOfMonth - 1) + "x2x126";
  return "Es=" + date + "&ds=" + date;
}

// The typed fields of a meeting on a day of March 2026 from `start` to `end`
// o'clock (afternoon hours from 13).
std::string meetingTimes(int dayOfMonth, int start, int end) {
  const std::string day = std::to_string(dayOfMonth);
  auto clock = [](const char* hour, const char* pm, int value) {
    return std::string("&") + hour + "=" + std::to_string(value % 12 == 0 ? 12 : value % 12) + "&" +
           pm + "=" + (value >= 12 ? "1" : "0");
  };
  return "stm=March&std=" + day + "&sty=2026&etm=March&etd=" + day + "&ety=2026&smn=00&emn=00" +
         clock("shr", "sap", start) + clock("ehr", "eap", end);
}

// The page's text without its tags, blanks run together.
std::string textOf(const std::string& html) {
  std::string text;
  bool tag = false;
  for (const char c : html) {
    if (c == '<') {
      tag = true;
      text += ' ';
    } else if (c == '>') {
      tag = false;
    } else if (!tag) {
      text += c == '\n' ? ' ' : c;
    }
  }
  std::string out;
  for (const char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  return out;
}

class WebagentStaleFormsTest : public ThreeUserSiteTest {
 protected:
  // The user's page of the query (the user's session fields first).
  std::string as(const std::string& user, const std::string& query) {
    return page("hn=" + host() + "&un=" + user + "&pw=" + user + "pw&" + query);
  }
  // The page's form sent with the button clicked.
  std::string send(const FormFields& fields, const std::string& button) {
    return page(formQuery(fields) + "&" + button);
  }

  // alice's items from the day over `days` days, as the server holds them,
  // by start.
  std::vector<std::unique_ptr<Event>> items(int dayOfMonth, int days = 1) {
    ServerClient client(server_, tree_);
    EXPECT_EQ(client.connect(), 0) << tree_.serverLog();
    UserSet users;
    setbit(&users, 0);
    const TimeRange span{{march(dayOfMonth, 0), 0, 0}, {march(dayOfMonth + days, 0), 0, 0}};
    wire::ListAnswer answer = wire::RemGetEventsWith(client.db(), users, span, ITEM_ANY, nullptr,
                                                     wire::NO_CACHE_STAMP, 0);
    std::vector<std::unique_ptr<Event>> out;
    EXPECT_TRUE(answer.answered());
    if (!answer.answered() || answer.value == nullptr) return out;
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      out.push_back(evdup(e));
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->start.seconds < b->start.seconds; });
    return out;
  }

  // alice's weekly meeting of four Mondays from 16 March, added with the
  // editor; the members as the server holds them.
  std::vector<std::unique_ptr<Event>> addWeeklySeries() {
    as("alice", "ed=1&ix=0&" + shownDay(16) + "&etl=Weekly&" + meetingTimes(16, 9, 10) +
                    "&riv=3&rdy=2&rsm=March&rsd=16&rsy=2026&rem=April&red=6&rey=2026&Aev=1");
    return items(16, 28);
  }
  // The editor of a member of the series, opened from the week shown after.
  std::string memberEditor(const Event& member) {
    return as("alice", "ed=1&amd=2&ix=" + std::to_string(member.id) + "&" + shownDay(23));
  }
};

// A weekly meeting of four Mondays: its second Monday is deleted "just this
// once" by the editor's pages, the choice page and the question answered as
// they are written. The other three stay.
TEST_F(WebagentStaleFormsTest, OneMemberOfASeriesIsDeletedJustThisOnce) {
  start();
  std::vector<std::unique_ptr<Event>> series = addWeeklySeries();
  ASSERT_EQ(series.size(), 4u) << tree_.agentLog();
  const std::int32_t second = series[1]->start.seconds;

  const std::string editor = memberEditor(*series[1]);
  const std::string choice = send(formFields(editor), "Dev=Delete");
  ASSERT_NE(choice.find("Just this once"), std::string::npos) << textOf(choice);
  FormFields chosen = formFields(choice);
  ASSERT_EQ(tallro::testing::fieldValue(chosen, "mod"), "0") << textOf(choice);
  const std::string question = send(chosen, "Dev=OK");
  ASSERT_NE(textOf(question).find("This will remove the current item"), std::string::npos)
      << textOf(question);
  const std::string answered = send(formFields(question), "Dev:C=OK");
  EXPECT_EQ(textOf(answered).find("Effect this change"), std::string::npos) << textOf(answered);

  series = items(16, 28);
  ASSERT_EQ(series.size(), 3u) << textOf(answered);
  for (const auto& member : series) EXPECT_NE(member->start.seconds, second);
}

// The question asked for deleting one member "just this once", answered with
// the recurring choice set by hand to another: the answer is to no question
// asked, so nothing goes and the question for that choice is asked instead.
// The answer as the page wrote it still deletes the one member.
TEST_F(WebagentStaleFormsTest, AnAnswerWithAnotherRecurringChoiceDeletesNothing) {
  start();
  std::vector<std::unique_ptr<Event>> series = addWeeklySeries();
  ASSERT_EQ(series.size(), 4u) << tree_.agentLog();
  const std::int32_t second = series[1]->start.seconds;
  const std::string editor = memberEditor(*series[1]);
  FormFields chosen = formFields(send(formFields(editor), "Dev=Delete"));
  ASSERT_EQ(tallro::testing::fieldValue(chosen, "mod"), "0");
  const std::string question = send(chosen, "Dev=OK");
  ASSERT_NE(textOf(question).find("This will remove the current item"), std::string::npos)
      << textOf(question);

  struct Case {
    const char* choice;
    const char* asked;  // the question the forged answer brings instead
  } const cases[] = {
      {"1", "This will remove all copies of this item"},
      {"2", "This will remove all current and future copies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const std::string answered =
        send(withValues(formFields(question), {{"mod", c.choice}}), "Dev:C=OK");
    EXPECT_NE(textOf(answered).find(c.asked), std::string::npos) << textOf(answered);
    EXPECT_EQ(items(16, 28).size(), 4u) << textOf(answered);
  }
  // Asked again as the page asks it, the answer deletes the one member.
  send(formFields(send(chosen, "Dev=OK")), "Dev:C=OK");
  series = items(16, 28);
  ASSERT_EQ(series.size(), 3u);
  for (const auto& member : series) EXPECT_NE(member->start.seconds, second);
}

// A meeting saved with the permission "Default" and an invitee reopens as
// Default (the invitee reads it, as Default stores), and a rename from that
// form keeps who reads it.
TEST_F(WebagentStaleFormsTest, WhatDefaultStoresReopensAsDefault) {
  start();
  as("alice", "ed=1&ix=0&" + shownDay(16) + "&etl=Sync&" + meetingTimes(16, 9, 10) +
                  "&hau=bob&apf=Default&Aev=1");
  std::vector<std::unique_ptr<Event>> day = items(16);
  ASSERT_EQ(day.size(), 1u) << tree_.agentLog();
  const std::int32_t id = day[0]->id;
  ASSERT_NE(testbit(&day[0]->readers, 1), 0);

  for (const char* tab : {"ed", "es"}) {
    SCOPED_TRACE(tab);
    const std::string editor =
        as("alice", std::string(tab) + "=1&amd=2&ix=" + std::to_string(id) + "&" + shownDay(16));
    EXPECT_EQ(tallro::testing::fieldValue(formFields(editor), "apf"), "Default") << textOf(editor);
  }
  const std::string editor =
      as("alice", "ed=1&amd=2&ix=" + std::to_string(id) + "&" + shownDay(16));
  send(withValues(formFields(editor), {{"etl", "Sync 2"}}), "Mev=OK");
  day = items(16);
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0]->title, "Sync 2");
  EXPECT_NE(testbit(&day[0]->readers, 1), 0);
  EXPECT_EQ(countbits(&day[0]->changers), 1);
}

}  // namespace
}  // namespace tallro::systest
