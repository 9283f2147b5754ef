// The item editor's actions applied by the web agent's code in this process
// against a real tallrod, one decoded query at a time as webtalyd applies
// them: what the server then holds, the question or refusal the user sees,
// and the mail the server sends for an invitation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/client_calls.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "runtime/clock.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/popup_note_files.h"
#include "store/remote_calls.h"
#include "store/todo_states.h"
#include "store/user_sets.h"
#include "tests/lost_change_answers.h"
#include "tests/webagent_session_fixture.h"
#include "testsupport/page_links.h"
#include "testsupport/recording_mailer.h"
#include "testsupport/scoped_system_calls.h"
#include "webagent/core/database_names.h"
#include "webagent/core/markup.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/editor/stale_saves.h"

namespace tallro::systest {
namespace {

using tallro::testing::unescapeHtml;
using webagent::Markup;

using webagent::ActionResult;

constexpr std::int32_t ALICE = 0;
constexpr std::int32_t BOB = 1;
constexpr std::int32_t CAROL = 2;

// Monday 10 June 2030, as the pages write dates (day 0-based, month 0-11,
// year since 1900).
constexpr int kYear = 130;
constexpr int kMonth = 5;
constexpr int kDay = 9;
constexpr const char* kDate = "9x5x130";
// 10:20 UTC of that day, when the tests run: a new meeting's times follow
// the clock, and late in the evening its hour ends on the next day.
constexpr std::int64_t kMorning = 1907317200;

// The 12-hour clock fields of an hour of the day (hour 12 is written 12).
std::string clockFields(const char* hourKey, const char* pmKey, int hour) {
  const int shown = hour % 12 == 0 ? 12 : hour % 12;
  return std::string("&") + hourKey + "=" + std::to_string(shown) + "&" + pmKey + "=" +
         (hour >= 12 ? "1" : "0");
}

// A meeting's title, date and clock fields on that day.
std::string meetingFields(const std::string& title, int startHour, int endHour) {
  return "etl=" + title + "&stm=June&std=10&sty=2030&etm=June&etd=10&ety=2030&smn=00&emn=00" +
         clockFields("shr", "sap", startHour) + clockFields("ehr", "eap", endHour);
}

class WebagentItemActionsTest : public WebagentSessionFixture {
 protected:
  WebagentItemActionsTest() : WebagentSessionFixture(kMorning) {}

  void TearDown() override {
    webagent::resetWebOptions();
    webagent::freeViewCache();
    WebagentSessionFixture::TearDown();
  }

  // The editor page of `user` on the day, with the rest of the query; the
  // action is applied as webtalyd applies it. The result's code, -1 when
  // nothing came back.
  int edit(const std::string& user, const std::string& rest) {
    result_.reset();
    // Every request finds the items as the server now has them.
    webagent::freeViewCache();
    const int error =
        run("ed=1&un=" + user + "&pw=" + user + "pw&Es=" + kDate + "&ds=" + kDate + "&" + rest);
    EXPECT_EQ(error, 0) << webagent::lastSessionRefusal().code;
    if (error != 0) return -2;
    result_ = webagent::applyFirstAction(*request_, actions_);
    return result_ ? result_->code : -1;
  }
  std::string message() const { return result_ && result_->message ? result_->message->str() : ""; }
  // The editor's message when the decoding turned the request into it.
  std::string formMessage() const {
    return request_->eventForm && request_->eventForm->message ? request_->eventForm->message->str()
                                                               : "";
  }
  // The item under edit as the form carries it: its print, and a new one's id.
  std::string openedPrint() const {
    return request_->eventForm ? request_->eventForm->openedPrint : "";
  }
  // The fields of the item's editor as `user` opens it now (with `extra`):
  // its index and the print of the item as stored.
  std::string opened(const std::string& user, std::int32_t id, const std::string& extra = "") {
    const std::string form = "ix=" + std::to_string(id) + "&amd=2";
    edit(user, form + extra);
    return form + "&ifp=" + openedPrint();
  }

  // What the server holds for the user over `days` days from the day.
  std::vector<std::unique_ptr<Event>> stored(std::int32_t user, int days = 1) {
    return storedItems(user, kYear, kMonth, kDay, days);
  }
  // The titles the user's day holds, in the server's order.
  std::vector<std::string> titles(std::int32_t user, int days = 1) {
    std::vector<std::string> out;
    for (const auto& item : stored(user, days)) out.push_back(item->title);
    return out;
  }
  // The id of the user's item of that title on the day; -1 when none.
  std::int32_t idOf(const std::string& title, std::int32_t user = ALICE) {
    for (const auto& item : stored(user)) {
      if (item->title == title) return item->id;
    }
    return -1;
  }
  std::unique_ptr<Event> itemNamed(const std::string& title, std::int32_t user = ALICE) {
    for (auto& item : stored(user)) {
      if (item->title == title) return std::move(item);
    }
    return nullptr;
  }

  // Stores a meeting owned by `owner` on the day, straight to the server,
  // under the id given (when not 0).
  std::int32_t storeMeeting(const std::string& title, std::int32_t owner,
                            const std::vector<std::int32_t>& invitees, int startHour, int endHour,
                            std::int32_t id = 0) {
    EXPECT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    std::unique_ptr<Event> meeting = evnew();
    if (id != 0) meeting->id = id;
    meeting->title = title;
    meeting->owner = owner;
    MakeTimeValue(&meeting->start, kYear, kMonth, kDay, startHour, 0, 0);
    MakeTimeValue(&meeting->end, kYear, kMonth, kDay, endHour, 0, 0);
    for (const std::int32_t user : invitees) setbit(&meeting->invitees, user);
    setbit(&meeting->accepted, owner);
    setbit(&meeting->changers, owner);
    setbit(&meeting->readers, owner);
    for (const std::int32_t user : invitees) setbit(&meeting->readers, user);
    id = meeting->id;
    ItemList added;
    added.append(std::move(meeting));
    EXPECT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
    return id;
  }

  // Writes the user's permission record as the server keeps it.
  // Replaces the stored item of that title by what `change` makes of it,
  // straight on the server.
  void changeOnServer(const std::string& title, const std::function<void(Event*)>& change) {
    std::unique_ptr<Event> item = itemNamed(title);
    ASSERT_NE(item, nullptr);
    std::unique_ptr<Event> before = evdup(item.get());
    change(item.get());
    const CurrentDomainScope atHome(home_);
    ASSERT_EQ(wire::RemDbChevent(home_, item.get(), before.get(), -1), 0) << tree_.serverLog();
  }

  void writePermissions(std::int32_t owner, const std::vector<std::int32_t>& schedulers,
                        bool refuseConflicts, const std::vector<std::int32_t>& agents = {}) {
    EXPECT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    std::unique_ptr<Event> record = evnew();
    record->owner = owner;
    for (const std::int32_t user : schedulers) setbit(&record->declined, user);
    for (const std::int32_t user : agents) setbit(&record->accepted, user);
    if (refuseConflicts) setbit(&record->invitees, owner);
    ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  }

  std::unique_ptr<ActionResult> result_;
};

// alice deletes her own meeting as another client, an older file or the demo
// stored it, without touching the form: she is asked to confirm, never told
// of changes she did not make. A new title changes the title alone: the
// rights stay as they were stored, the rule in force for them too.
TEST_F(WebagentItemActionsTest, AnUntouchedMeetingFromElsewhereIsDeletedAfterTheQuestion) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> readers, writers;
  };
  const Case cases[] = {
      {"nobody named", {}, {}},
      {"writers without the owner", {}, {BOB}},
      {"the invitees read, everyone changes", {ALICE, BOB}, {}},
      {"open", {}, {ALICE}},
  };
  int hour = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++hour;
    const std::string title = std::string("Planning ") + std::to_string(hour);
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    std::unique_ptr<Event> meeting = evnew();
    meeting->title = title;
    meeting->owner = ALICE;
    MakeTimeValue(&meeting->start, kYear, kMonth, kDay, hour, 0, 0);
    MakeTimeValue(&meeting->end, kYear, kMonth, kDay, hour + 1, 0, 0);
    setbit(&meeting->invitees, ALICE);
    setbit(&meeting->invitees, BOB);
    for (const std::int32_t user : c.readers) setbit(&meeting->readers, user);
    for (const std::int32_t user : c.writers) setbit(&meeting->changers, user);
    ItemList added;
    added.append(std::move(meeting));
    ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
    const std::int32_t id = idOf(title);
    ASSERT_GE(id, 0);

    const std::string form = "ix=" + std::to_string(id) + "&amd=2&" +
                             meetingFields("Planning+" + std::to_string(hour), hour, hour + 1);
    EXPECT_EQ(edit("alice", form + "&Dev=1"), 3);
    EXPECT_EQ(message(), "This will remove the current item<br>from the database.  Continue?");

    const std::string renamedForm =
        "ix=" + std::to_string(id) + "&amd=2&" +
        meetingFields("Renamed+" + std::to_string(hour), hour, hour + 1);
    ASSERT_EQ(edit("alice", opened("alice", id) + "&" + renamedForm + "&mrc=1&Mev=1"), 0)
        << message();
    const std::unique_ptr<Event> renamed = itemNamed("Renamed " + std::to_string(hour));
    ASSERT_NE(renamed, nullptr);
    UserSet readers, writers;
    for (const std::int32_t user : c.readers) setbit(&readers, user);
    for (const std::int32_t user : c.writers) setbit(&writers, user);
    EXPECT_EQ(diffbits(&renamed->readers, &readers), 0);
    EXPECT_EQ(diffbits(&renamed->changers, &writers), 0);

    EXPECT_EQ(edit("alice", renamedForm + "&Dev=1"), 3);
    EXPECT_EQ(edit("alice", renamedForm + "&qst=0&Dev:C=1"), 0) << message();
    EXPECT_EQ(idOf("Renamed " + std::to_string(hour)), -1);
  }
}

// Each kind of item is added, renamed and deleted from the editor; the
// deletion asks first.
TEST_F(WebagentItemActionsTest, EachKindIsAddedModifiedAndDeleted) {
  struct Kind {
    const char* name;
    std::string fields;  // besides the title
    const char* index;   // the editor's index of a new item of the kind
  } const kinds[] = {
      {"meeting", "&" + meetingFields("", 9, 10).substr(5), "0"},
      {"task", "", "1"},
      {"reminder", "", "2"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string title = std::string("first+") + k.name;
    ASSERT_EQ(edit("alice", std::string("ix=") + k.index + "&etl=" + title + k.fields + "&Aev=1"),
              0)
        << message() << tree_.serverLog();
    EXPECT_EQ(request_->kind, webagent::PAGE_DAILY);
    const std::int32_t id = idOf(std::string("first ") + k.name);
    ASSERT_GE(id, 0) << tree_.serverLog();

    const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
    ASSERT_EQ(
        edit("alice", opened("alice", id) + "&etl=second+" + std::string(k.name) + "&mrc=1&Mev=1"),
        0)
        << message();
    EXPECT_EQ(request_->kind, webagent::PAGE_WEEKLY);
    EXPECT_EQ(idOf(std::string("first ") + k.name), -1);
    ASSERT_EQ(idOf(std::string("second ") + k.name), id);

    EXPECT_EQ(edit("alice", existing + "&Dev=1"), 3);
    EXPECT_EQ(message(), "This will remove the current item<br>from the database.  Continue?");
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
    EXPECT_EQ(request_->eventForm->message.value_or(Markup()), message());
    EXPECT_EQ(idOf(std::string("second ") + k.name), id);
    EXPECT_EQ(edit("alice", existing + "&qst=0&Dev:C=1"), 0) << message();
    EXPECT_EQ(idOf(std::string("second ") + k.name), -1);
  }
}

// An item that may not be stored says why, and nothing is stored.
TEST_F(WebagentItemActionsTest, IncompleteItemsSayWhy) {
  struct Case {
    const char* name;
    std::string query;
    std::string message;
  } const cases[] = {
      // At 9:30, never the new meeting's own time (a whole hour): a title is
      // all it lacks, whatever the hour of the run.
      {"meeting without title",
       "ix=0&etl=&stm=June&std=10&sty=2030&etm=June&etd=10&ety=2030&smn=30&emn=30" +
           clockFields("shr", "sap", 9) + clockFields("ehr", "eap", 10) + "&Aev=1",
       "You may not add or modify the event at this time:<br>  There is no title for the "
       "event.<br>"},
      {"same start and end", "ix=0&" + meetingFields("short", 9, 9) + "&Aev=1",
       "You may not add or modify the event at this time:<br>  The start/end times are the "
       "same.<br>"},
      {"end before start", "ix=0&" + meetingFields("backwards", 10, 9) + "&Aev=1",
       "You may not add or modify the event at this time:<br>  The end time is before the "
       "start time.<br>"},
      {"task without title", "ix=1&etl=+&Aev=1",
       "You may not add or modify the task at this time:<br>  There is no title for the "
       "task.<br>"},
      {"reminder without title", "ix=2&hau=bob&Aev=1",
       "You may not add or modify the reminder at this time:<br>  There is no title for the "
       "reminder.<br>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit("alice", c.query), 2);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
    EXPECT_TRUE(stored(ALICE).empty());
  }
}

// On 28 March 2027 the clocks go forward in Berlin from 02:00 to 03:00: a
// meeting at a time that day does not have is not taken for another time
// (02:30-03:30 would be stored with its start at its end), and the notice
// says why, in the session's language. A time that exists is kept, in zones
// whose clocks shift by other than an hour too.
TEST_F(WebagentItemActionsTest, AMeetingAtAnHourTheClocksSkipSaysSo) {
  // A meeting on one day from one wall-clock time to another.
  const auto meeting = [](const std::string& month, int day, int year, int startHour,
                          int startMinute, int endHour, int endMinute, const char* zone) {
    const std::string d = std::to_string(day), y = std::to_string(year);
    return "ix=0&etl=night&stm=" + month + "&std=" + d + "&sty=" + y + "&etm=" + month +
           "&etd=" + d + "&ety=" + y + "&smn=" + std::to_string(startMinute) +
           "&emn=" + std::to_string(endMinute) + clockFields("shr", "sap", startHour) +
           clockFields("ehr", "eap", endHour) + "&tzs=" + zone + "&Aev=1";
  };
  const auto night = [&](int startHour, int endHour, const char* zone) {
    return meeting("March", 28, 2027, startHour, 30, endHour, 30, zone);
  };
  // A meeting of several days in March 2027, from 10:00 on one day to 02:30 on another.
  const auto days = [](int startDay, int endDay, const char* zone) {
    return "ix=0&etl=days&stm=March&std=" + std::to_string(startDay) +
           "&sty=2027&etm=March&etd=" + std::to_string(endDay) + "&ety=2027&smn=0&emn=30" +
           clockFields("shr", "sap", 10) + clockFields("ehr", "eap", 2) + "&tzs=" + zone + "&Aev=1";
  };
  // A meeting the form offered from one wall-clock time to another on
  // `offeredDay` (to the day after with `endNextDay`), its start moved to
  // `startDay` and its end date left as offered: the end moves with the start.
  const auto moved = [](int offeredDay, int startDay, int startHour, int endHour, const char* zone,
                        bool endNextDay = false) {
    const auto at = [](int day, int hour) {
      return "2027-03-" + std::to_string(day) + "T" + std::to_string(100 + hour).substr(1) + ":30";
    };
    const int endDay = offeredDay + (endNextDay ? 1 : 0);
    return "ix=0&etl=moved&stm=March&std=" + std::to_string(startDay) +
           "&sty=2027&etm=March&etd=" + std::to_string(endDay) + "&ety=2027&smn=30&emn=30" +
           clockFields("shr", "sap", startHour) + clockFields("ehr", "eap", endHour) +
           "&ofd=" + at(offeredDay, startHour) + "," + at(endDay, endHour) + "&tzs=" + zone +
           "&Aev=1";
  };
  const std::string skipped = "The start/end time does not exist on that day: the clocks skip it.";
  struct Case {
    const char* name;
    std::string query;
    bool refused;
  } const cases[] = {
      {"moved onto the day of the change, the end as offered", moved(27, 28, 1, 2, "Europe/Berlin"),
       true},
      {"moved onto the day of the change, the end after it", moved(27, 28, 1, 3, "Europe/Berlin"),
       false},
      {"moved off the day of the change, the end as offered", moved(27, 29, 1, 2, "Europe/Berlin"),
       false},
      {"over midnight, moved so that the end falls on the day of the change",
       moved(26, 27, 10, 2, "Europe/Berlin", true), true},
      {"start skipped", night(2, 3, "Europe/Berlin"), true},
      {"end skipped", night(1, 2, "Europe/Berlin"), true},
      {"after the change", night(3, 4, "Europe/Berlin"), false},
      {"a zone without the change", night(2, 3, "UTC"), false},
      // Each end is checked on its own day.
      {"several days, the end skipped", days(26, 28, "Europe/Berlin"), true},
      {"several days from the day of the change", days(28, 29, "Europe/Berlin"), false},
      {"several days, the end skipped in New York", days(12, 14, "America/New_York"), true},
      {"several days from the day of the change in New York", days(14, 16, "America/New_York"),
       false},
      {"a zone given by its rule", night(2, 3, "CET-1CEST%2CM3.5.0%2CM10.5.0%2F3"), true},
      // 02:30 happens twice when the clocks go back: it exists.
      {"the clocks go back", meeting("October", 31, 2027, 2, 30, 3, 30, "Europe/Berlin"), false},
      // The zone crossed the date line: 30 December 2011 has no time at all.
      {"a day the zone skips", meeting("December", 30, 2011, 10, 0, 11, 0, "Pacific/Apia"), true},
      // Daylight saving of 30 minutes, from 02:00 to 02:30.
      {"half an hour skipped", meeting("October", 3, 2027, 2, 15, 3, 15, "Australia/Lord_Howe"),
       true},
      {"after half an hour skipped",
       meeting("October", 3, 2027, 2, 30, 3, 30, "Australia/Lord_Howe"), false},
      {"winter where the shift is 30 minutes",
       meeting("July", 12, 2027, 10, 0, 11, 0, "Australia/Lord_Howe"), false},
      {"summer where the shift is two hours",
       meeting("July", 1, 2027, 10, 0, 11, 0, "Antarctica/Troll"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = edit("alice", c.query);
    if (!c.refused) {
      EXPECT_EQ(code, 0) << message();
      continue;
    }
    EXPECT_EQ(code, -1) << message();  // nothing was applied
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
    EXPECT_EQ(unescapeHtml(request_->eventForm->message.value_or(Markup()).str()), skipped);
  }

  struct Language {
    const char* name;
    const char* notice;
  } const languages[] = {
      {"En_US", "The start/end time does not exist on that day: the clocks skip it."},
      {"De", "Die Beginn-/Endzeit gibt es an diesem Tag nicht: die Uhr überspringt sie."},
      {"Es", "La hora de inicio/fin no existe ese día: el reloj la salta."},
      {"Fr", "L'heure de début/fin n'existe pas ce jour-là : l'horloge la saute."},
      {"No", "Start-/sluttiden finnes ikke den dagen: klokken hopper over den."},
      {"It", "L'ora di inizio/fine non esiste quel giorno: l'orologio la salta."},
  };
  for (const Language& l : languages) {
    ASSERT_NO_FATAL_FAILURE(installCatalogue(l.name));
  }
  resetCatalogues();
  catopen("tallro");
  for (const Language& l : languages) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(edit("alice", night(2, 3, "Europe/Berlin") + "&lan=" + l.name), -1);
    EXPECT_EQ(unescapeHtml(request_->eventForm->message.value_or(Markup()).str()), l.notice);
  }
  resetCatalogues();
}

// carol refuses overlapping meetings and is busy from 10 to 11: alice's
// meeting then asks to drop her, and only that answer drops her.
TEST_F(WebagentItemActionsTest, OverbookedInviteesAreRemovedOnlyWhenTheUserAgrees) {
  writePermissions(CAROL, {}, true);
  storeMeeting("carol busy", CAROL, {CAROL}, 10, 11);
  // The new meeting's form, as its pages carry it.
  const std::string add = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&" +
                          meetingFields("plan", 10, 11) + "&hau=bob&hau=carol";
  const std::string overbooked =
      "The following users are overbooked, and cannot be:<br>carol<br>OK to remove them from "
      "the list of invitees?<br>";
  EXPECT_EQ(edit("alice", add + "&Aev=1"), 3);
  EXPECT_EQ(message(), overbooked);
  EXPECT_EQ(request_->eventForm->question, -1);
  EXPECT_EQ(idOf("plan"), -1);
  // Confirming another question is no answer to this one.
  EXPECT_EQ(edit("alice", add + "&qst=-4&Aev:C=1"), 3);
  EXPECT_EQ(message(), overbooked);
  EXPECT_EQ(idOf("plan"), -1);
  // Another user's confirmation does not find alice's pending set.
  EXPECT_EQ(edit("bob", add + "&qst=-1&Aev:C=1"), 3);
  EXPECT_EQ(idOf("plan", BOB), -1);
  // bob's question replaced nothing of alice's: she asks again, then agrees.
  EXPECT_EQ(edit("alice", add + "&Aev=1"), 3);
  EXPECT_EQ(edit("alice", add + "&qst=-1&Aev:C=1"), 0) << message();
  const std::unique_ptr<Event> plan = itemNamed("plan");
  ASSERT_NE(plan, nullptr);
  EXPECT_NE(testbit(&plan->invitees, BOB), 0);
  EXPECT_EQ(testbit(&plan->invitees, CAROL), 0);
  // Nobody busy, nothing asked: carol's next meeting is out of her way.
  EXPECT_EQ(edit("alice", "ix=0&" + meetingFields("later", 11, 12) + "&hau=carol&Aev=1"), 0)
      << message();
  EXPECT_GE(idOf("later", CAROL), 0);
}

// bob and carol refuse overlapping meetings. alice has two new meetings open
// in two tabs: the first was asked to drop carol, the second, later, to drop
// bob and carol. bob then books the first one's hour. The first tab's answer
// agrees to drop carol from the first meeting only: it drops nobody it was
// not asked about, and asks again.
TEST_F(WebagentItemActionsTest, AnOverbookedAnswerIsTakenOnlyFromTheFormItWasAskedOn) {
  writePermissions(BOB, {}, true);
  writePermissions(CAROL, {}, true);
  storeMeeting("carol busy", CAROL, {CAROL}, 10, 11);
  storeMeeting("both busy", CAROL, {BOB, CAROL}, 14, 15);
  const std::string first = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&" +
                            meetingFields("first", 10, 11) + "&hau=bob&hau=carol";
  const std::string second = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&" +
                             meetingFields("second", 14, 15) + "&hau=bob&hau=carol";
  EXPECT_EQ(edit("alice", first + "&Aev=1"), 3);
  EXPECT_EQ(message(),
            "The following users are overbooked, and cannot be:<br>carol<br>OK to remove them "
            "from the list of invitees?<br>");
  EXPECT_EQ(edit("alice", second + "&Aev=1"), 3);
  EXPECT_EQ(message(),
            "The following users are overbooked, and cannot be:<br>bob, carol<br>OK to remove "
            "them from the list of invitees?<br>");
  storeMeeting("bob busy", BOB, {BOB}, 10, 11);
  EXPECT_EQ(edit("alice", first + "&qst=-1&Aev:C=1"), 3) << message();
  EXPECT_EQ(idOf("first"), -1);
  // Asked on its own form, its answer drops both.
  EXPECT_EQ(edit("alice", first + "&qst=-1&Aev:C=1"), 0) << message();
  const std::unique_ptr<Event> added = itemNamed("first");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(testbit(&added->invitees, BOB), 0);
  EXPECT_EQ(testbit(&added->invitees, CAROL), 0);
}

// alice acts for bob and for carol, who both refuse overlapping meetings;
// bob is busy from 10 to 11, carol from 14 to 15. Each has a question pending
// at once: each answer, given for its own user, drops only the invitee shown
// to that user.
TEST_F(WebagentItemActionsTest, AnAgentsPendingQuestionsBelongToEachUserHeActsFor) {
  writePermissions(BOB, {}, true, {ALICE});
  writePermissions(CAROL, {}, true, {ALICE});
  storeMeeting("bob busy", BOB, {BOB}, 10, 11);
  storeMeeting("carol busy", CAROL, {CAROL}, 14, 15);
  const auto newForm = [] { return "ix=0&nid=" + webagent::mintFormToken(clockNow()); };
  const std::string forBob =
      "pun=bob&" + newForm() + "&" + meetingFields("bob plan", 14, 15) + "&hau=carol";
  const std::string forCarol =
      "pun=carol&" + newForm() + "&" + meetingFields("carol plan", 10, 11) + "&hau=bob";
  const auto overbooked = [](const char* name) {
    return std::string("The following users are overbooked, and cannot be:<br>") + name +
           "<br>OK to remove them from the list of invitees?<br>";
  };
  EXPECT_EQ(edit("alice", forBob + "&Aev=1"), 3);
  EXPECT_EQ(message(), overbooked("carol"));
  EXPECT_EQ(edit("alice", forCarol + "&Aev=1"), 3);
  EXPECT_EQ(message(), overbooked("bob"));
  // alice for herself has nothing pending: her confirmation drops nobody.
  EXPECT_EQ(edit("alice", newForm() + "&" + meetingFields("own plan", 10, 11) +
                              "&hau=bob&hau=carol&qst=-1&Aev:C=1"),
            3);
  EXPECT_EQ(message(), overbooked("bob"));
  EXPECT_EQ(idOf("own plan"), -1);
  // bob's answer drops carol from bob's meeting, and nothing else.
  EXPECT_EQ(edit("alice", forBob + "&qst=-1&Aev:C=1"), 0) << message();
  const std::unique_ptr<Event> bobPlan = itemNamed("bob plan", BOB);
  ASSERT_NE(bobPlan, nullptr);
  EXPECT_EQ(bobPlan->owner, BOB);
  EXPECT_NE(testbit(&bobPlan->invitees, BOB), 0);
  EXPECT_EQ(testbit(&bobPlan->invitees, CAROL), 0);
  // carol's question is still hers to answer: it drops bob.
  EXPECT_EQ(edit("alice", forCarol + "&qst=-1&Aev:C=1"), 0) << message();
  const std::unique_ptr<Event> carolPlan = itemNamed("carol plan", CAROL);
  ASSERT_NE(carolPlan, nullptr);
  EXPECT_EQ(carolPlan->owner, CAROL);
  EXPECT_NE(testbit(&carolPlan->invitees, CAROL), 0);
  EXPECT_EQ(testbit(&carolPlan->invitees, BOB), 0);
}

// alice was asked to drop bob and carol from a long meeting; her answer,
// sent for another new meeting in which only carol is busy, drops carol alone.
TEST_F(WebagentItemActionsTest, AnAgreedOverbookedSetDropsOnlyThoseBusyNow) {
  writePermissions(CAROL, {}, true);
  writePermissions(BOB, {}, true);
  storeMeeting("carol busy", CAROL, {CAROL}, 10, 11);
  storeMeeting("bob busy", BOB, {BOB}, 14, 15);
  // One form, its times changed on the question's page.
  const std::string form = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&";
  EXPECT_EQ(edit("alice", form + meetingFields("long", 10, 15) + "&hau=bob&hau=carol&Aev=1"), 3);
  EXPECT_EQ(message(),
            "The following users are overbooked, and cannot be:<br>bob, carol<br>OK to remove "
            "them from the list of invitees?<br>");
  EXPECT_EQ(
      edit("alice", form + meetingFields("short", 10, 11) + "&hau=bob&hau=carol&qst=-1&Aev:C=1"), 0)
      << message();
  const std::unique_ptr<Event> added = itemNamed("short");
  ASSERT_NE(added, nullptr);
  EXPECT_NE(testbit(&added->invitees, BOB), 0);
  EXPECT_EQ(testbit(&added->invitees, CAROL), 0);
  EXPECT_EQ(idOf("long"), -1);
}

// A pending answer is forgotten on any other action.
TEST_F(WebagentItemActionsTest, AnotherActionForgetsThePendingOverbookedSet) {
  writePermissions(CAROL, {}, true);
  storeMeeting("carol busy", CAROL, {CAROL}, 10, 11);
  const std::string add = "ix=0&" + meetingFields("plan", 10, 11) + "&hau=carol";
  EXPECT_EQ(edit("alice", add + "&Aev=1"), 3);
  EXPECT_EQ(edit("alice", "ix=0&" + meetingFields("other", 8, 9) + "&Aev=1"), 0) << message();
  // The answer finds no pending set: the check asks again.
  EXPECT_EQ(edit("alice", add + "&qst=-1&Aev:C=1"), 3);
  EXPECT_EQ(idOf("plan"), -1);
}

// carol refuses overlaps. The answer to the question about a new meeting
// answers for that meeting alone: alice's stored meeting changed into the same
// overbooking is asked about again and keeps its time until she answers.
TEST_F(WebagentItemActionsTest, AnOverbookingAnswerIsTakenForItsOwnItemOnly) {
  writePermissions(CAROL, {}, true);
  storeMeeting("carol busy", CAROL, {CAROL}, 10, 11);
  const std::int32_t id = storeMeeting("sync", ALICE, {ALICE, CAROL}, 8, 9);
  EXPECT_EQ(edit("alice", "ix=0&" + meetingFields("plan", 10, 11) + "&hau=carol&Aev=1"), 3);
  const std::string moved = opened("alice", id) + "&" + meetingFields("sync", 10, 11);
  EXPECT_EQ(edit("alice", moved + "&qst=-1&Mev:C=1"), 3) << message();
  const std::unique_ptr<Event> kept = itemNamed("sync");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(ZoneAdjustedTime(&kept->start) % 86400, 8 * 3600);
  EXPECT_NE(testbit(&kept->invitees, CAROL), 0);
  EXPECT_EQ(idOf("plan"), -1);
}

// carol refuses overlaps. A meeting she is invited to is changed to overlap
// the time it had: its stored version is not a conflict of its own.
TEST_F(WebagentItemActionsTest, AChangedMeetingDoesNotConflictWithItself) {
  writePermissions(CAROL, {}, true);
  const std::int32_t id = storeMeeting("sync", ALICE, {ALICE, CAROL}, 9, 10);
  EXPECT_EQ(edit("alice", opened("alice", id) + "&" + meetingFields("sync", 9, 11) + "&Mev=1"), 0)
      << message() << formMessage();
  const std::unique_ptr<Event> changed = itemNamed("sync");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(ZoneAdjustedTime(&changed->end) % 86400, 11 * 3600);
  EXPECT_NE(testbit(&changed->invitees, CAROL), 0);
}

TEST_F(WebagentItemActionsTest, AddingWhileBrowsingAsksFirst) {
  // bob lets alice read his calendar.
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  std::unique_ptr<Event> record = evnew();
  record->owner = BOB;
  setbit(&record->readers, ALICE);
  ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  EXPECT_EQ(edit("alice", "bun=bob&ix=0&" + meetingFields("for bob", 9, 10) + "&hau=bob&Aev=1"), 3);
  EXPECT_EQ(message(),
            "You are adding a calendar item while browsing another<br>user's schedule. "
            "Continue?");
  EXPECT_EQ(idOf("for bob", BOB), -1);
  EXPECT_EQ(
      edit("alice", "bun=bob&ix=0&" + meetingFields("for bob", 9, 10) + "&hau=bob&qst=-4&Aev:C=1"),
      0)
      << message();
  const std::unique_ptr<Event> added = itemNamed("for bob", BOB);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->owner, ALICE);
}

// The answer that adds a form's values as a new item answers that question
// only: adding to the calendar browsed is still asked, then adds once.
TEST_F(WebagentItemActionsTest, AddingAsNewWhileBrowsingStillAsksAboutTheCalendar) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  std::unique_ptr<Event> record = evnew();
  record->owner = BOB;
  setbit(&record->readers, ALICE);
  ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  const std::string link = "&nln=" + webagent::mintFormToken(clockNow());
  const std::string fields = "bun=bob&ix=0&" + meetingFields("for bob", 9, 10) + "&hau=bob" + link;
  ASSERT_EQ(edit("alice", fields + "&nid=" + webagent::mintFormToken(clockNow()) +
                              "&qst=-4&Aev:C=1"),
            0)
      << message();
  // Two items alike made in one second are one to the store.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = fields + "&nid=" + webagent::mintFormToken(clockNow());
  ASSERT_EQ(edit("alice", second + "&Aev=1"), 3);
  EXPECT_NE(message().find("saved from the page this form was opened from"), std::string::npos)
      << message();
  EXPECT_EQ(edit("alice", second + "&qst=-6&Aev:C=1"), 3) << message();
  EXPECT_EQ(message(),
            "You are adding a calendar item while browsing another<br>user's schedule. "
            "Continue?");
  for (int send = 1; send <= 2; ++send) {
    SCOPED_TRACE(send);
    // Sent again (a reload), it shows the meeting it added.
    EXPECT_EQ(edit("alice", second + "&qst=-4&Aev:C=1"), 0) << message();
    std::size_t count = 0;
    for (const auto& item : stored(BOB)) count += item->title == "for bob" ? 1 : 0;
    EXPECT_EQ(count, 2u);
  }
}

// A new form of each kind, a series too, sent again (a reload) shows what it
// added and adds nothing; a new form of its link with its values asks.
TEST_F(WebagentItemActionsTest, EachKindsFormSentAgainAddsOnce) {
  const std::string series = "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030";
  struct Kind {
    const char* name;
    std::string fields;  // with the title
    int days;            // over which its items are counted
    std::size_t count;   // the items it adds
  } const kinds[] = {
      {"meeting", "ix=0&" + meetingFields("one", 9, 10), 1, 1},
      // Its invitees are added to its readers as it is stored.
      {"meeting with readers", "ix=0&" + meetingFields("shared", 11, 12) + "&hau=bob&aPr=alice", 1,
       1},
      {"weekly series", "ix=0&" + meetingFields("weekly", 9, 10) + series, 15, 3},
      {"task", "ix=1&etl=todo", 1, 1},
      {"reminder", "ix=2&etl=note", 1, 1},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string link = "&nln=" + webagent::mintFormToken(clockNow());
    const std::string form =
        k.fields + link + "&nid=" + webagent::mintFormToken(clockNow());
    const auto count = [&] { return stored(ALICE, k.days).size(); };
    const std::size_t before = count();
    for (int send = 1; send <= 2; ++send) {
      SCOPED_TRACE(send);
      EXPECT_EQ(edit("alice", form + "&Aev=1"), 0) << message();
      EXPECT_EQ(message(), "");
      EXPECT_EQ(count(), before + k.count);
    }
    EXPECT_EQ(edit("alice", k.fields + link +
                                "&nid=" + webagent::mintFormToken(clockNow()) + "&Aev=1"),
              3);
    EXPECT_NE(message().find("was saved from the page this form was opened from."),
              std::string::npos)
        << message();
    EXPECT_EQ(count(), before + k.count);
  }
}

// A page kept in a tab, its link older than what alice's memory of saved
// forms still holds (its oldest forms pushed out since): a form of that link
// may have been saved unseen, so its OK asks before it adds anything. A link
// of the second the memory begins with adds at once.
TEST_F(WebagentItemActionsTest, AFormOfALinkTheMemoryMayHaveLostAsksFirst) {
  const std::int64_t begins = clockNow() - 30;
  tree_.writeFile("db/database/server/webforms/" + webagent::savedFormsFileName({"", "alice"}),
                  "tallro saved forms 1 since " + std::to_string(begins) + "\n");
  struct Case {
    const char* title;
    std::int64_t linkMinted;
    bool asked;
  } const cases[] = {
      {"older", begins - 1, true},
      {"as old", begins, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string form = "ix=0&" + meetingFields(c.title, 9, 10) +
                             "&nln=" + webagent::mintFormToken(c.linkMinted) +
                             "&nid=" + webagent::mintFormToken(clockNow()) + "&Aev=1";
    if (!c.asked) {
      EXPECT_EQ(edit("alice", form), 0) << message();
      EXPECT_NE(idOf(c.title), -1);
      continue;
    }
    EXPECT_EQ(edit("alice", form), 3);
    EXPECT_EQ(message().find("Whether an item was saved from the page this form was opened from "
                             "is not known."),
              0u)
        << message();
    EXPECT_EQ(idOf(c.title), -1);
  }
}

// A second database, "sales", served by its own tallrod and named in the
// site's domains file before the home server starts.
class WebagentOtherDatabaseTest : public WebagentItemActionsTest {
 protected:
  void prepareTree() override {
    salesTree_.shareSiteKeyOf(tree_);
    // Sales knows itself by the name the home tree gives it (the home row
    // names an offset where nothing listens: sales never reaches it), and
    // the home users from the start.
    salesTree_.writeFile("db/remoteUsers/database", tree_.readFile("db/users"));
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      const int salesOffset = pickFreeOffset();
      const int homeOffset = pickFreeOffset();
      salesTree_.writeDomains({{"sales", salesOffset}, {"database", homeOffset}}, "sales");
      started = onTheClock([&] { return salesServer_.start(salesTree_, salesOffset); });
      if (!started && !salesServer_.lostThePort()) break;
    }
    ASSERT_TRUE(started) << salesTree_.earlyOutput() << salesTree_.serverLog();
    tree_.writeFile("db/domains", "database,localhost\nsales," + salesServer_.hostText() + "\n");
  }

  // Writes the permission record of `owner` of sales: the home users of
  // `readers` may read his calendar. The home database's part is a copy of
  // the record (its id and creation time), as the permission tab makes it.
  void grantRead(dbdom* sales, std::int32_t owner, const std::vector<std::int32_t>& readers) {
    std::unique_ptr<Event> record = evnew();
    record->owner = owner;
    std::unique_ptr<Event> home = evnew();
    home->id = record->id;
    home->created = record->created;
    home->database = "database";
    for (const std::int32_t user : readers) setbit(&home->readers, user);
    record->nextCopy = std::move(home);
    const CurrentDomainScope atSales(sales);
    if (!sales->connected) {
      ASSERT_EQ(RemConnect(sales), 0) << salesTree_.serverLog();
    }
    ASSERT_EQ(wire::RemWriteDatPerms(sales, record.get()), 0) << salesTree_.serverLog();
  }

  InstallationTree salesTree_;
  ServerProcess salesServer_{tallrodTestBuildProgram()};
};

// alice shows the calendar of the database "sales" while logged in at home:
// she adds nothing there, also with the add sent as the answer to a question.
TEST_F(WebagentOtherDatabaseTest, AddingWhileShowingAnotherDatabaseIsRefusedConfirmedOrNot) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  dbdom* sales = webagent::findDatabaseByName("sales");
  ASSERT_NE(sales, nullptr);
  // The alice of sales lets her read her calendar, shown under sales alone.
  ASSERT_NO_FATAL_FAILURE(grantRead(sales, ALICE, {ALICE}));
  const std::string refused =
      "You may not add calendar items while browsing a<br>user's schedule in another database.";
  const std::string add =
      "tdb=" + salesServer_.hostText() + "%24%24&ix=0&" + meetingFields("in sales", 9, 10);
  struct Case {
    const char* name;
    std::string button;
  } const cases[] = {
      {"add", "&Aev=1"},
      {"add confirmed", "&qst=-4&Aev:C=1"},
      {"add confirmed as the refusal", "&qst=-5&Aev:C=1"},
      {"add confirmed with bob invited", "&hau=bob&qst=-4&Aev:C=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit("alice", add + c.button), 1);
    EXPECT_EQ(maindbdom(), sales);
    EXPECT_EQ(message(), refused);
    EXPECT_TRUE(stored(ALICE).empty());
    const CurrentDomainScope atSales(sales);
    UserSet users;
    setbit(&users, ALICE);
    setbit(&users, BOB);
    TimeRange day;
    UnsetTimeRange(&day);
    MakeTimeValue(&day.start, kYear, kMonth, kDay, 0, 0, 0);
    MakeTimeValue(&day.end, kYear, kMonth, kDay + 1, 0, 0, 0);
    FetchedItems fetched = GetEventsWith(&users, day, ITEM_ANY);
    ASSERT_TRUE(fetched.fetched()) << salesTree_.serverLog();
    EXPECT_EQ(fetched.items->first(), nullptr);
  }
}

// A series whose repetition ends before it starts is refused, also when the
// form comes with the recurring choice made or as the answer to a question
// it was never asked.
TEST_F(WebagentItemActionsTest, ASeriesEndingBeforeItStartsIsRefusedConfirmedOrNot) {
  const std::string series = "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030";
  ASSERT_EQ(edit("alice", "ix=0&" + meetingFields("weekly", 9, 10) + series + "&Aev=1"), 0)
      << message();
  const std::int32_t id = idOf("weekly");
  ASSERT_GE(id, 0);
  const std::string backwards = "&riv=3&rdy=2&rsm=June&rsd=24&rsy=2030&rem=June&red=10&rey=2030";
  struct Case {
    const char* name;
    std::string query;  // with a fresh opened form of the series for a change
    bool change;
  } const cases[] = {
      {"add", "ix=0&" + meetingFields("backwards", 9, 10) + backwards + "&Aev=1", false},
      {"add confirmed", "ix=0&" + meetingFields("backwards", 9, 10) + backwards + "&qst=-4&Aev:C=1",
       false},
      {"add confirmed as conflicts",
       "ix=0&" + meetingFields("backwards", 9, 10) + backwards + "&qst=-2&Aev:C=1", false},
      {"change of the whole series", "&etl=backwards" + backwards + "&mod=1&Mev=1", true},
      {"change confirmed", "&etl=backwards" + backwards + "&mod=1&qst=-2&Mev:C=1", true},
      {"change confirmed, no choice", "&etl=backwards" + backwards + "&qst=-2&Mev:C=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = c.change ? opened("alice", id) + c.query : c.query;
    EXPECT_EQ(edit("alice", query), 2);
    EXPECT_EQ(message(), "The recurring start date is after the end date.");
    EXPECT_EQ(titles(ALICE, 15), (std::vector<std::string>{"weekly", "weekly", "weekly"}));
  }
}

// A weekly meeting over three Mondays: added as a series, renamed as a
// whole, then deleted from the second Monday on.
TEST_F(WebagentItemActionsTest, SeriesEditsAndDeletes) {
  const std::string series = "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030";
  ASSERT_EQ(edit("alice", "ix=0&" + meetingFields("weekly", 9, 10) + series + "&Aev=1"), 0)
      << message();
  EXPECT_EQ(titles(ALICE, 15), (std::vector<std::string>{"weekly", "weekly", "weekly"}));
  const std::int32_t id = idOf("weekly");
  ASSERT_GE(id, 0);
  const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
  // Without a choice the editor asks for one.
  const std::string form = opened("alice", id);
  EXPECT_EQ(edit("alice", form + "&etl=renamed&Mev=1"), 4);
  EXPECT_EQ(message(), "Effect this change");
  EXPECT_EQ(edit("alice", form + "&etl=renamed&mod=1&Mev=1"), 0) << message();
  EXPECT_EQ(titles(ALICE, 15), (std::vector<std::string>{"renamed", "renamed", "renamed"}));

  EXPECT_EQ(edit("alice", existing + "&Dev=1"), 4);
  // From the second Monday on: the choice waits for the confirmation.
  std::vector<std::unique_ptr<Event>> instances = stored(ALICE, 15);
  ASSERT_EQ(instances.size(), 3u);
  std::sort(instances.begin(), instances.end(),
            [](const auto& a, const auto& b) { return a->start.seconds < b->start.seconds; });
  const std::string future =
      "ix=" + std::to_string(instances[1]->id) + "&amd=2&Es=16x5x130&ds=16x5x130";
  EXPECT_EQ(edit("alice", future + "&mod=2&Dev=1"), 3);
  EXPECT_EQ(message(),
            "This will remove all current<br>and future copies of this<br>item from the "
            "database.  Continue?");
  EXPECT_EQ(titles(ALICE, 15).size(), 3u);
  EXPECT_EQ(edit("alice", future + "&qst=0&Dev:C=1"), 0) << message();
  EXPECT_EQ(titles(ALICE, 15), (std::vector<std::string>{"renamed"}));
}

// The choice of a series deletion belongs to its item and its question: it
// is forgotten on any other action, and a confirmation without it asks for
// the choice again instead of deleting one instance.
TEST_F(WebagentItemActionsTest, ARememberedSeriesDeletionIsForgottenOnAnotherAction) {
  const std::string series = "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030";
  ASSERT_EQ(edit("alice", "ix=0&" + meetingFields("weekly", 9, 10) + series + "&Aev=1"), 0)
      << message();
  const std::string existing = "ix=" + std::to_string(idOf("weekly")) + "&amd=2";
  EXPECT_EQ(edit("alice", existing + "&mod=1&Dev=1"), 3);
  EXPECT_EQ(message(), "This will remove all copies of<br>this item from the database.  Continue?");
  EXPECT_EQ(edit("alice", "ix=0&" + meetingFields("other", 11, 12) + "&Aev=1"), 0);
  EXPECT_EQ(edit("alice", existing + "&qst=0&Dev:C=1"), 4);
  EXPECT_EQ(titles(ALICE, 15).size(), 4u);
  // Asked and confirmed in turn, the whole series goes.
  EXPECT_EQ(edit("alice", existing + "&mod=1&Dev=1"), 3);
  EXPECT_EQ(edit("alice", existing + "&qst=0&Dev:C=1"), 0) << message();
  EXPECT_EQ(titles(ALICE, 15), (std::vector<std::string>{"other"}));
}

// bob is invited to alice's meeting, not one of its changers.
TEST_F(WebagentItemActionsTest, OnlyThoseWhoMayChangeAnItemChangeIt) {
  const std::int32_t id = storeMeeting("review", ALICE, {ALICE, BOB}, 9, 10);
  const std::string existing = opened("bob", id);
  const std::string denied =
      "You may not add or modify the event at this time:<br>  You do not have permission to "
      "change the event.<br>";
  struct Case {
    const char* name;
    std::string query;
    int code;
    std::string message;
  } const cases[] = {
      {"rename", existing + "&etl=mine&Mev=1", 2, denied},
      // Naming himself a writer in the form gives him no right.
      {"rename as a writer he named", existing + "&etl=mine&aPw=bob&apf=Custom&Mev=1", 2, denied},
      // A confirmation answers a question; it grants nothing.
      {"confirmed rename", existing + "&etl=mine&qst=-4&Mev:C=1", 2, denied},
      {"delete", existing + "&Dev=1", 2, "  You do not have permission to delete the event.<br>"},
      {"confirmed delete", existing + "&qst=0&Dev:C=1", 2,
       "  You do not have permission to delete the event.<br>"},
      {"move it", existing + "&" + meetingFields("review", 11, 12) + "&Mev=1", 2, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit("bob", c.query), c.code);
    EXPECT_EQ(message(), c.message);
    const std::unique_ptr<Event> kept = itemNamed("review");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->id, id);
    EXPECT_EQ(ZoneAdjustedTime(&kept->start) % 86400, 9 * 3600);
    EXPECT_EQ(countbits(&kept->changers), 1);
  }
  // His own answer is his to give.
  EXPECT_EQ(edit("bob", existing + "&rsp=0&Mev=1"), 0) << message();
  const std::unique_ptr<Event> answered = itemNamed("review");
  ASSERT_NE(answered, nullptr);
  EXPECT_NE(testbit(&answered->accepted, BOB), 0);
  EXPECT_NE(testbit(&answered->accepted, ALICE), 0);
  // alice, its owner, renames it.
  EXPECT_EQ(edit("alice", opened("alice", id) + "&etl=final+review&Mev=1"), 0) << message();
  EXPECT_GE(idOf("final review"), 0);
}

// bob lets alice read his calendar. Browsing it, she opens his public
// meeting from his view and changes it: refused, always with the reason,
// also when the form's permission fields name writers the stored meeting
// does not have, or the change comes as the answer to a question.
TEST_F(WebagentItemActionsTest, AChangeWhileBrowsingSaysWhyItIsRefused) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  std::unique_ptr<Event> record = evnew();
  record->owner = BOB;
  setbit(&record->readers, ALICE);
  ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  const std::string browsing =
      "You cannot modify/respond to a calendar item<br>while browsing another person's "
      "schedule.";
  const std::string denied =
      "You may not add or modify the event at this time:<br>  You do not have permission to "
      "change the event.<br>";
  struct Case {
    const char* name;
    bool bobAlone;  // only bob may change the meeting (else anyone may)
    std::string change;
    std::string message;
  } const cases[] = {
      {"rename", false, "&etl=renamed&Mev=1", browsing},
      {"move", false, "&" + meetingFields("review", 11, 12) + "&Mev=1", browsing},
      {"rename with the custom writers of the form", false, "&etl=renamed&apf=Custom&Mev=1",
       browsing},
      {"rename, bob's alone", true, "&etl=renamed&Mev=1", denied},
      {"rename as a writer she named, bob's alone", true, "&etl=renamed&aPw=alice&apf=Custom&Mev=1",
       denied},
      // A confirmation answers the question it was asked; it lifts no refusal.
      {"rename confirmed", false, "&etl=renamed&qst=-4&Mev:C=1", browsing},
      {"move confirmed as a modify", false,
       "&" + meetingFields("review", 11, 12) + "&qst=-2&Mev:C=1", browsing},
      {"rename confirmed, bob's alone", true, "&etl=renamed&qst=-4&Mev:C=1", denied},
      // Nor does a question the change raises let it through.
      {"move with carol, busy then", false,
       "&" + meetingFields("review", 11, 12) + "&hau=carol&Mev=1", browsing},
      {"move with carol, busy then, confirmed", false,
       "&" + meetingFields("review", 11, 12) + "&hau=carol&qst=-1&Mev:C=1", browsing},
  };
  // carol refuses overlapping meetings and is busy from 11 to 12.
  writePermissions(CAROL, {}, true);
  storeMeeting("carol busy", CAROL, {CAROL}, 11, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // His meeting is public: whoever reads his calendar sees it.
    std::unique_ptr<Event> meeting = evnew();
    meeting->title = "review";
    meeting->owner = BOB;
    MakeTimeValue(&meeting->start, kYear, kMonth, kDay, 9, 0, 0);
    MakeTimeValue(&meeting->end, kYear, kMonth, kDay, 10, 0, 0);
    setbit(&meeting->invitees, BOB);
    setbit(&meeting->accepted, BOB);
    if (c.bobAlone) setbit(&meeting->changers, BOB);
    const std::int32_t id = meeting->id;
    ItemList added;
    added.append(std::move(meeting));
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
    // As after his calendar view: the cache holds his items.
    webagent::freeViewCache();
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw&bun=bob&ds=" + std::string(kDate)), 0);
    ASSERT_EQ(webagent::fillViewCache(BOB, kYear, kMonth, kDay, webagent::VIEW_RANGE_DAYS, 1, 7, 0),
              0);
    const std::string editor = std::string("ed=1&un=alice&pw=alicepw&bun=bob&Es=") + kDate +
                               "&ds=" + kDate + "&ix=" + std::to_string(id) + "&amd=2";
    ASSERT_EQ(run(editor), 0);
    ASSERT_EQ(run(editor + "&ifp=" + openedPrint() + c.change), 0)
        << webagent::lastSessionRefusal().code;
    result_ = webagent::applyFirstAction(*request_, actions_);
    ASSERT_NE(result_, nullptr);
    EXPECT_EQ(message(), c.message);
    EXPECT_NE(result_->code, 0);
    const std::unique_ptr<Event> kept = itemNamed("review", BOB);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ZoneAdjustedTime(&kept->start) % 86400, 9 * 3600);
    // The next case starts from a meeting of its own.
    ItemList removed;
    removed.append(evdup(kept.get()));
    ASSERT_EQ(wire::RemDbChange(home_, nullptr, &removed, 0), 0) << tree_.serverLog();
  }
}

// carol lets only alice schedule into her calendar.
TEST_F(WebagentItemActionsTest, InviteesMustBeSchedulable) {
  writePermissions(CAROL, {ALICE}, false);
  const std::string refused =
      "You may not invite these users: their calendars do not let you<br>schedule into "
      "them:<br>  carol<br>";
  EXPECT_EQ(edit("bob", "ix=0&" + meetingFields("sync", 9, 10) + "&hau=carol&Aev=1"), 1);
  EXPECT_EQ(message(), refused);
  EXPECT_EQ(edit("bob", "ix=0&" + meetingFields("sync", 9, 10) + "&hau=carol&qst=-4&Aev:C=1"), 1);
  EXPECT_TRUE(stored(CAROL).empty());
  EXPECT_TRUE(stored(BOB).empty());
  // Nor may he add her to a meeting of his that exists.
  ASSERT_EQ(edit("bob", "ix=0&" + meetingFields("sync", 9, 10) + "&Aev=1"), 0) << message();
  const std::string existing = opened("bob", idOf("sync", BOB));
  EXPECT_EQ(edit("bob", existing + "&hau=carol&Mev=1"), 1);
  EXPECT_EQ(message(), refused);
  EXPECT_TRUE(stored(CAROL).empty());
  EXPECT_EQ(edit("alice", "ix=0&" + meetingFields("allowed", 9, 10) + "&hau=carol&Aev=1"), 0)
      << message();
  EXPECT_GE(idOf("allowed", CAROL), 0);
}

// alice shares a to-do with bob: he may tick it done for himself, not
// change it otherwise.
TEST_F(WebagentItemActionsTest, AnAssigneeCompletesHisToDoAndNothingElse) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  std::unique_ptr<Event> todo = evnew();
  todo->type = ITEM_TODO;
  todo->title = "report";
  todo->owner = ALICE;
  // Not done: its end is at noon.
  MakeTimeValue(&todo->start, kYear, kMonth, kDay, 9, 0, 0);
  MakeTimeValue(&todo->end, kYear, kMonth, kDay, 12, 0, 0);
  setbit(&todo->invitees, ALICE);
  setbit(&todo->invitees, BOB);
  setbit(&todo->changers, ALICE);
  const std::int32_t id = todo->id;
  ItemList added;
  added.append(std::move(todo));
  ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
  const std::string existing = opened("bob", id);
  const auto bobDone = [&] {
    const std::unique_ptr<Event> stored = itemNamed("report", BOB);
    return stored && isTodoComplete(stored.get(), BOB, nullptr, stored.get()) != 0;
  };
  EXPECT_EQ(edit("bob", existing + "&etl=my+report&isc=1&Mev=1"), 2);
  EXPECT_EQ(message(),
            "You may not add or modify the task at this time:<br>  You do not have permission to "
            "change the task.<br>");
  EXPECT_FALSE(bobDone());
  EXPECT_EQ(edit("bob", existing + "&isc=1&Mev=1"), 0) << message();
  EXPECT_TRUE(bobDone());
  EXPECT_GE(idOf("report", BOB), 0);
}

// alice has her meeting open while it changes elsewhere (her other browser,
// the server, bob answering): a save from that form stores nothing when what
// it would overwrite changed, shows the meeting as it is now with her own
// values, and the form then knows it as it is now. An answer, which a save
// keeps, is no such change.
TEST_F(WebagentItemActionsTest, ASaveNeverOverwritesAChangeItsFormDidNotSee) {
  struct Case {
    const char* name;
    std::function<void(const std::string& opened)> change;  // what happens meanwhile
    bool cached;                                            // the agent holds the item as opened
    std::string values;                                     // the notice's values; "" no notice
    const char* title;                                      // stored after the second save
  };
  const std::string mine = "&" + meetingFields("review", 9, 11);
  const Case cases[] = {
      {"renamed in another browser",
       [&](const std::string& opened) {
         const std::string existing = "ix=" + std::to_string(idOf("review")) + "&amd=2";
         ASSERT_EQ(edit("alice", existing + "&ifp=" + opened + "&etl=renamed&Mev=1"), 0)
             << message();
       },
       false, "Your values were:<br>End Time: 11:00am<br>", "renamed"},
      // Restarted, the agent knows no longer what the form opened: every
      // value of the form that differs is listed, saying so.
      {"renamed in another browser, then the agent restarted",
       [&](const std::string& opened) {
         const std::string existing = "ix=" + std::to_string(idOf("review")) + "&amd=2";
         ASSERT_EQ(edit("alice", existing + "&ifp=" + opened + "&etl=renamed&Mev=1"), 0)
             << message();
         webagent::forgetOpenedVersions();
       },
       false,
       "The item as this form opened it is not known any more; the values of your form that "
       "differ from it as it is now were:<br>Title: review<br>End Time: 11:00am<br>",
       "renamed"},
      {"moved on the server while the agent holds it",
       [&](const std::string&) {
         changeOnServer("review", [](Event* item) { item->start.seconds -= 3600; });
       },
       true, "Your values were:<br>End Time: 11:00am<br>", "review"},
      {"bob joined on the server",
       [&](const std::string&) {
         changeOnServer("review", [](Event* item) { setbit(&item->invitees, BOB); });
       },
       false, "Your values were:<br>End Time: 11:00am<br>", "review"},
      {"bob answered",
       [&](const std::string&) {
         changeOnServer("review", [](Event* item) { setbit(&item->accepted, BOB); });
       },
       false, "", "review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = storeMeeting("review", ALICE, {ALICE}, 9, 10);
    const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
    ASSERT_EQ(edit("alice", existing), -1);
    const std::string opened = openedPrint();
    ASSERT_EQ(opened.size(), 32u);
    c.change(opened);
    const std::string title = itemNamed(c.title) ? c.title : "review";
    const std::string save = existing + "&ifp=" + opened + mine + "&Mev=1";
    if (c.cached) {
      // The agent's cache still holds the meeting as the form opened it.
      ASSERT_EQ(run("ed=1&un=alice&pw=alicepw&Es=" + std::string(kDate) + "&" + existing), 0);
      ASSERT_EQ(
          run("ed=1&un=alice&pw=alicepw&Es=" + std::string(kDate) + "&ds=" + kDate + "&" + save),
          0);
      result_ = webagent::applyFirstAction(*request_, actions_);
    } else {
      edit("alice", save);
    }
    std::unique_ptr<Event> now;
    if (c.values.empty()) {
      EXPECT_EQ(result_ ? result_->code : -1, 0) << message() << formMessage();
      now = itemNamed(title);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(ZoneAdjustedTime(&now->end) % 86400, 11 * 3600);
    } else {
      EXPECT_EQ(result_, nullptr);
      EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
      EXPECT_EQ(formMessage(),
                "This item was changed after you opened it, so your changes were not saved.<br>"
                "It is shown as it is now.<br>" +
                    c.values);
      // The editor shows the meeting as it is now, and its form knows it so.
      ASSERT_NE(request_->session->editState->item, nullptr);
      EXPECT_EQ(request_->session->editState->item->title, title);
      EXPECT_FALSE(request_->eventForm->title.has_value());
      EXPECT_EQ(request_->session->ix, id);
      const std::string seen = openedPrint();
      EXPECT_NE(seen, opened);
      now = itemNamed(title);
      ASSERT_NE(now, nullptr);
      EXPECT_NE(ZoneAdjustedTime(&now->end) % 86400, 11 * 3600);
      // Saved again from there, her change is stored over the one she saw.
      EXPECT_EQ(
          edit("alice", existing + "&ifp=" + seen + "&" + meetingFields(title, 9, 11) + "&Mev=1"),
          0)
          << message() << formMessage();
      now = itemNamed(title);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(ZoneAdjustedTime(&now->end) % 86400, 11 * 3600);
    }
    // What the store holds after each case goes, for the next.
    const CurrentDomainScope atHome(home_);
    ItemList removed;
    removed.append(std::move(now));
    ASSERT_EQ(wire::RemDbChange(home_, nullptr, &removed, 0), 0) << tree_.serverLog();
  }
}

// Whatever kind of change a stale form made is listed with its value, and
// only that: the title another browser gave meanwhile is not hers.
TEST_F(WebagentItemActionsTest, AStaleSavesNoticeListsEachKindOfChangeWithItsValue) {
  struct Case {
    const char* name;
    std::string change;  // the form's fields besides the meeting's own
    std::string values;
  } const cases[] = {
      {"repeats", "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030",
       "Recurring: Weekly, June 10 2030 - June 24 2030<br>"},
      {"response", "&rsp=1", "Response: No<br>"},
      {"writers", "&apf=Custom&aPw=bob", "Writers: alice, bob<br>"},
      {"title and end", "&etl=mine&ehr=11", "Title: mine<br>End Time: 11:00am<br>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = storeMeeting("review", ALICE, {ALICE, BOB}, 9, 10);
    const std::string form = opened("alice", id);
    changeOnServer("review", [](Event* item) { item->title = "renamed"; });
    EXPECT_EQ(edit("alice", form + "&" + meetingFields("review", 9, 10) + c.change + "&Mev=1"), -1)
        << message();
    EXPECT_EQ(formMessage(),
              "This item was changed after you opened it, so your changes were not saved.<br>"
              "It is shown as it is now.<br>Your values were:<br>" +
                  c.values);
    std::unique_ptr<Event> now = itemNamed("renamed");
    ASSERT_NE(now, nullptr);
    const CurrentDomainScope atHome(home_);
    ItemList removed;
    removed.append(std::move(now));
    ASSERT_EQ(wire::RemDbChange(home_, nullptr, &removed, 0), 0) << tree_.serverLog();
  }
}

// alice has her meeting open while another browser moves it two weeks on or
// deletes it: her save finds it where it is now, or says it is gone, and
// lists what her form changed; nothing is stored.
TEST_F(WebagentItemActionsTest, ASaveFindsItsItemMovedFarOrSaysItIsGone) {
  const std::string notice =
      "This item was changed after you opened it, so your changes were not saved.<br>"
      "It is shown as it is now.<br>";
  const std::string gone =
      "This item is no longer in your calendar: it was deleted (or moved far) after you opened "
      "it,<br>so nothing was saved.";
  struct Case {
    const char* name;
    bool removed;    // deleted, else moved two weeks on
    bool restarted;  // the agent forgot what the form opened
    const char* button;
    std::string message;
  } const cases[] = {
      {"moved", false, false, "&Mev=1", notice + "Your values were:<br>End Time: 11:00am<br>"},
      {"moved, then deleted from the form", false, false, "&Dev=1",
       "This item was changed after you opened it, so it was not deleted.<br>"
       "It is shown as it is now."},
      {"deleted", true, false, "&Mev=1", gone + "<br>Your values were:<br>End Time: 11:00am<br>"},
      {"deleted, then the agent restarted", true, true, "&Mev=1",
       gone + "<br>The values of your form were:<br>Title: review<br>Start Time: 9:00am<br>"
              "End Time: 11:00am<br>"},
      {"deleted, then deleted from the form", true, false, "&Dev=1", gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = storeMeeting("review", ALICE, {ALICE}, 9, 10);
    const std::string form = opened("alice", id) + "&" + meetingFields("review", 9, 11);
    std::unique_ptr<Event> now = itemNamed("review");
    ASSERT_NE(now, nullptr);
    {
      const CurrentDomainScope atHome(home_);
      ItemList removed;
      removed.append(evdup(now.get()));
      if (c.removed) {
        ASSERT_EQ(wire::RemDbChange(home_, nullptr, &removed, 0), 0) << tree_.serverLog();
      } else {
        std::unique_ptr<Event> moved = evdup(now.get());
        moved->start.seconds += 14 * 86400;
        moved->end.seconds += 14 * 86400;
        ASSERT_EQ(wire::RemDbChevent(home_, moved.get(), now.get(), -1), 0) << tree_.serverLog();
      }
    }
    if (c.restarted) webagent::forgetOpenedVersions();
    EXPECT_EQ(edit("alice", form + c.button), -1) << message();
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
    EXPECT_EQ(formMessage(), c.message);
    if (!c.removed) {
      EXPECT_EQ(request_->session->ix, id);
      EXPECT_EQ(request_->session->editDay, kDay + 14);
    }
    const std::vector<std::unique_ptr<Event>> held = stored(ALICE, 15);
    ASSERT_EQ(held.size(), c.removed ? 0u : 1u);
    if (c.removed) continue;
    EXPECT_EQ(held[0]->end.seconds - held[0]->start.seconds, 3600);
    const CurrentDomainScope atHome(home_);
    ItemList removed;
    removed.append(evdup(held[0].get()));
    ASSERT_EQ(wire::RemDbChange(home_, nullptr, &removed, 0), 0) << tree_.serverLog();
  }
}

// A modify whose form carries no print of what it opened, or one this agent
// never gave, is taken as stale like any other: nothing is stored over the
// change made meanwhile, and the form's differing values are listed.
TEST_F(WebagentItemActionsTest, AModifyWithoutItsOpenedPrintOverwritesNothing) {
  struct Case {
    const char* name;
    std::string print;
  } const cases[] = {
      {"no print", ""},
      {"a forged print", "&ifp=" + std::string(32, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = storeMeeting("review", ALICE, {ALICE}, 9, 10);
    changeOnServer("review", [](Event* item) { item->title = "renamed"; });
    EXPECT_EQ(edit("alice", "ix=" + std::to_string(id) + "&amd=2" + c.print + "&" +
                                meetingFields("review", 9, 11) + "&Mev=1"),
              -1)
        << message();
    EXPECT_EQ(formMessage(),
              "This item was changed after you opened it, so your changes were not saved.<br>"
              "It is shown as it is now.<br>The item as this form opened it is not known any "
              "more; the values of your form that differ from it as it is now were:<br>"
              "Title: review<br>End Time: 11:00am<br>");
    std::unique_ptr<Event> now = itemNamed("renamed");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->end.seconds - now->start.seconds, 3600);
    const CurrentDomainScope atHome(home_);
    ItemList removed;
    removed.append(std::move(now));
    ASSERT_EQ(wire::RemDbChange(home_, nullptr, &removed, 0), 0) << tree_.serverLog();
  }
}

// alice opened her meeting, then renamed it in another browser; the first
// form's Delete tells her the meeting changed since that form opened it, never
// that she changed it, and deletes nothing. From the meeting as shown, it goes.
TEST_F(WebagentItemActionsTest, ADeleteFromAFormOpenedBeforeAChangeSaysTheItemChanged) {
  const std::int32_t id = storeMeeting("review", ALICE, {ALICE}, 9, 10);
  const std::string first = opened("alice", id) + "&" + meetingFields("review", 9, 10);
  ASSERT_EQ(edit("alice", opened("alice", id) + "&etl=renamed&Mev=1"), 0) << message();
  std::string shown;
  for (const char* button : {"&Dev=1", "&qst=0&Dev:C=1"}) {
    SCOPED_TRACE(button);
    EXPECT_EQ(edit("alice", first + button), -1) << message();
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
    EXPECT_EQ(formMessage(),
              "This item was changed after you opened it, so it was not deleted.<br>"
              "It is shown as it is now.");
    EXPECT_EQ(request_->session->editState->item->title, "renamed");
    shown = "ix=" + std::to_string(id) + "&amd=2&ifp=" + openedPrint();
    EXPECT_EQ(idOf("renamed"), id);
  }
  EXPECT_EQ(edit("alice", shown + "&Dev=1"), 3) << formMessage();
  EXPECT_EQ(edit("alice", shown + "&qst=0&Dev:C=1"), 0) << message();
  EXPECT_EQ(idOf("renamed"), -1);
}

// A new meeting's form sent again (a reload, or Back and OK) adds no second
// meeting: sent as it was, it leads to the calendar; with other values, to
// the meeting as it was saved; once the meeting is deleted, nothing comes back.
// The meeting's id is the store's, not the form's.
TEST_F(WebagentItemActionsTest, ANewItemsFormSentAgainAddsItOnce) {
  const std::string token = webagent::mintFormToken(clockNow());
  const std::string form = "ix=0&nid=" + token + "&" + meetingFields("retro", 9, 10);
  ASSERT_EQ(edit("alice", form + "&Aev=1"), 0) << message();
  const std::int32_t id = idOf("retro");
  ASSERT_GE(id, 0);
  EXPECT_EQ(token.find(std::to_string(id)), std::string::npos);
  const std::string gone =
      "This item was saved from this form before and is no longer in the calendar,<br>so it "
      "was not added again.";
  struct Case {
    const char* name;
    std::string query;
    int code;
    std::string message;
    std::vector<std::string> titles;  // alice's day after it
    bool idToBob = false;             // bob's meeting, inviting her, is stored under the id first
  } const cases[] = {
      {"reloaded", form + "&Aev=1", 0, "", {"retro"}},
      {"Back and OK", form + "&Aev=1", 0, "", {"retro"}},
      {"Back, a new title and OK",
       "ix=0&nid=" + token + "&" + meetingFields("retrospective", 9, 10) + "&Aev=1",
       2,
       "This item was saved from this form already, so it was not added again.<br>It is shown "
       "as it is now.<br>Your values were:<br>Title: retrospective<br>",
       {"retro"}},
      {"deleted, then Back and OK", form + "&Aev=1", 1, gone, {}},
      // Another owner's item under the id is never taken for hers.
      {"its id now bob's, then Back and OK", form + "&Aev=1", 1, gone, {"retro"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.titles.empty()) {
      const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
      ASSERT_EQ(edit("alice", existing + "&Dev=1"), 3);
      ASSERT_EQ(edit("alice", existing + "&qst=0&Dev:C=1"), 0) << message();
    }
    if (c.idToBob) {
      ASSERT_EQ(storeMeeting("retro", BOB, {ALICE, BOB}, 9, 10, id), id);
    }
    EXPECT_EQ(edit("alice", c.query), c.code) << message();
    EXPECT_EQ(message(), c.message);
    if (c.code == 0) {
      EXPECT_EQ(request_->kind, webagent::PAGE_DAILY);
    }
    if (c.code == 2) {
      // The editor turned to the meeting as saved: a modify of it.
      EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
      EXPECT_EQ(request_->session->ix, id);
      EXPECT_EQ(request_->session->amd, 2);
      EXPECT_EQ(request_->session->editState->item->title, "retro");
    }
    EXPECT_EQ(titles(ALICE), c.titles);
  }
}

// A new meeting moved a week on since its form saved it is found there: the
// form sent again adds no second copy, and shows the meeting where it is.
TEST_F(WebagentItemActionsTest, ANewItemsFormSentAgainFindsItsItemMovedAWeekOn) {
  const std::string form = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&" +
                           meetingFields("standup", 9, 10);
  ASSERT_EQ(edit("alice", form + "&Aev=1"), 0) << message();
  std::unique_ptr<Event> saved = itemNamed("standup");
  ASSERT_NE(saved, nullptr);
  const std::int32_t id = saved->id;
  {
    const CurrentDomainScope atHome(home_);
    std::unique_ptr<Event> moved = evdup(saved.get());
    for (Event* copy = moved.get(); copy != nullptr; copy = copy->nextCopy.get()) {
      copy->start.seconds += 7 * 86400;
      copy->end.seconds += 7 * 86400;
    }
    ItemList removed;
    removed.append(std::move(saved));
    ItemList added;
    added.append(std::move(moved));
    ASSERT_EQ(wire::RemDbChange(home_, &added, &removed, 0), 0) << tree_.serverLog();
  }
  EXPECT_EQ(edit("alice", form + "&Aev=1"), 2) << message();
  EXPECT_EQ(message().rfind("This item was saved from this form already", 0), 0u) << message();
  EXPECT_EQ(request_->session->ix, id);
  EXPECT_EQ(titles(ALICE, 8), std::vector<std::string>{"standup"});
}

// The memory of saved forms cannot be written (the disk is full) from before
// the store, or from once the meeting is stored, as a crash between the two
// leaves it: the form sent again when there is room, its title changed as Back
// and an edit leave it, never adds a second meeting.
TEST_F(WebagentItemActionsTest, ANewItemsFormTheMemoryMissedIsNeverAddedTwice) {
  struct Case {
    const char* title;
    int writesBeforeFull;  // memory writes that succeed before the disk is full
    int code;              // of the save
    std::string message;
    std::size_t storedAfterSave;
    int resentCode;
    std::string resentMessage;
  } const cases[] = {
      {"full-before-the-store", 0, 1,
       "The item could not be added: the web agent cannot record its form.<br>Nothing was "
       "changed.",
       0, 0, ""},
      {"full-once-stored", 1, 0, "", 1, 1,
       "This form can no longer be saved: whether it was saved before is not known.<br>Open a "
       "new one to add the item."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string nid = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&";
    const auto count = [&] {
      webagent::freeViewCache();
      const std::vector<std::string> day = titles(ALICE);
      return static_cast<std::size_t>(std::count_if(
          day.begin(), day.end(), [&](const std::string& t) { return t.starts_with(c.title); }));
    };
    {
      int writes = c.writesBeforeFull;
      SystemCalls calls;
      calls.rename = [&writes](const char* from, const char* to) {
        if (std::string_view(to).find("/webforms/") != std::string_view::npos && writes-- <= 0) {
          return testing::failWith(ENOSPC);
        }
        return ::rename(from, to);
      };
      const testing::ScopedSystemCalls full(calls);
      EXPECT_EQ(edit("alice", nid + meetingFields(c.title, 9, 10) + "&Aev=1"), c.code) << message();
      EXPECT_EQ(message(), c.message);
    }
    EXPECT_EQ(count(), c.storedAfterSave);
    EXPECT_EQ(edit("alice", nid + meetingFields(std::string(c.title) + "-again", 9, 10) + "&Aev=1"),
              c.resentCode)
        << message();
    EXPECT_EQ(message(), c.resentMessage);
    EXPECT_EQ(count(), 1u);
  }
}

// The server cannot store a new item's form (a meeting, a weekly series): the
// form is not remembered as saved, so sent again once the server stores
// again, it adds its item, and once only however often it is sent after that.
TEST_F(WebagentItemActionsTest, ANewItemsFormWhoseStoreFailedAddsItsItemWhenSentAgain) {
  struct Case {
    const char* title;
    std::string repeat;
    std::size_t items;  // alice's over the three weeks from the day
  } const cases[] = {
      {"single", "", 1},
      {"weekly", "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030", 3},
  };
  // The protocol's calls, the server's add failing while `failing` is set.
  bool failing = false;
  RemoteCalls calls = wire::clientCalls();
  calls.RemDbChange = [&failing](dbdom* d, ItemList* added, ItemList* removed, int flag) {
    return failing ? -1 : wire::RemDbChange(d, added, removed, flag);
  };
  installRemoteCalls(calls);
  struct Restore {
    ~Restore() { wire::installClientCalls(); }
  } const restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string form = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&" +
                             meetingFields(c.title, 9, 10) + c.repeat + "&Aev=1";
    const auto count = [&] {
      webagent::freeViewCache();
      const std::vector<std::string> weeks = titles(ALICE, 21);
      return static_cast<std::size_t>(std::count(weeks.begin(), weeks.end(), c.title));
    };
    failing = true;
    EXPECT_EQ(edit("alice", form), 1) << message();
    failing = false;
    EXPECT_EQ(message(),
              "The change could not be stored on the calendar server.<br>Nothing was changed.");
    EXPECT_EQ(count(), 0u);
    for (int send = 1; send <= 2; ++send) {
      SCOPED_TRACE(send);
      EXPECT_EQ(edit("alice", form), 0) << message();
      EXPECT_EQ(count(), c.items);
    }
  }
}

// The server takes each change and its answer is lost (it stopped, the
// connection broke): the editor says that whether the change was stored is
// not known, never that nothing changed, for an add, a change, a delete, the
// acceptance an unchanged save or a close stores, and an answer for a whole
// series.
// The new item's form stays unsure: sent again, it adds nothing.
TEST_F(WebagentItemActionsTest, AChangeTheServerNeverAnsweredIsNotShownAsFailed) {
  LostChangeAnswers answers;
  const std::string unknown =
      "The calendar server did not answer, so whether the change was stored is not known.<br>"
      "Look at the calendar before you save it again.";
  const std::int32_t id = storeMeeting("kept", ALICE, {ALICE}, 9, 10);
  const std::string added = "ix=0&nid=" + webagent::mintFormToken(clockNow()) + "&" +
                            meetingFields("added", 13, 14) + "&Aev=1";
  // A task bob gives her, as the server stores it.
  const auto givenTask = [&](const char* title, int hour) {
    ItemList tasks;
    std::unique_ptr<Event> task = evnew();
    task->type = ITEM_TODO;
    task->title = title;
    task->owner = BOB;
    MakeTimeValue(&task->start, kYear, kMonth, kDay, hour, 0, 0);
    MakeTimeValue(&task->end, kYear, kMonth, kDay, hour + 1, 0, 0);
    setbit(&task->invitees, ALICE);
    setbit(&task->readers, ALICE);
    const std::int32_t taskId = task->id;
    tasks.append(std::move(task));
    EXPECT_EQ(wire::RemDbChange(home_, &tasks, nullptr, 0), 0) << tree_.serverLog();
    return taskId;
  };
  const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
  struct Case {
    const char* name;
    std::function<std::string()> form;  // made before the answers are lost
    std::vector<std::string> titles;    // the server's after the change
  } const cases[] = {
      {"a new meeting", [&] { return added; }, {"kept", "added"}},
      {"a change",
       [&] { return opened("alice", id) + "&etl=renamed&Mev=1"; },
       {"renamed", "added"}},
      {"a delete",
       [&] {
         EXPECT_EQ(edit("alice", existing + "&Dev=1"), 3) << message();
         return existing + "&qst=0&Dev:C=1";
       },
       {"added"}},
      // Saved unchanged, a task bob gave her is accepted: that store too.
      {"an unchanged task's acceptance",
       [&] { return opened("alice", givenTask("report", 15)) + "&Mev=1"; },
       {"added", "report"}},
      // Closed unchanged, a task bob gave her is accepted too.
      {"a task's acceptance on close",
       [&] { return opened("alice", givenTask("plan", 16)) + "&Cev=1"; },
       {"added", "report", "plan"}},
      // bob's weekly meeting: she accepts every one of its days at once.
      {"an answer for a whole series",
       [&] {
         EXPECT_EQ(edit("bob", "ix=0&" + meetingFields("weekly", 11, 12) +
                                   "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey="
                                   "2030&hau=alice&Aev=1"),
                   0)
             << message();
         return opened("alice", idOf("weekly")) + "&rsp=0&mod=1&Mev=1";
       },
       {"weekly", "added", "report", "plan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string form = c.form();
    answers.lost = true;
    EXPECT_EQ(edit("alice", form), 1) << message();
    answers.lost = false;
    EXPECT_EQ(message(), unknown);
    EXPECT_EQ(titles(ALICE), c.titles);
  }
  EXPECT_EQ(edit("alice", added), 1);
  EXPECT_NE(message().find("This form can no longer be saved"), std::string::npos) << message();
  EXPECT_EQ(titles(ALICE), (std::vector<std::string>{"weekly", "added", "report", "plan"}));
}

// No value of a new item's form names another's item: bob sending the token
// of alice's saved form, or her item's id where the token goes, adds his own
// meeting under an id the store made, and hers stays as it was.
TEST_F(WebagentItemActionsTest, ANewItemsFormNamingAnothersFormOrItemAddsHisOwn) {
  const std::string hersToken = webagent::mintFormToken(clockNow());
  ASSERT_EQ(edit("alice", "ix=0&nid=" + hersToken + "&" + meetingFields("hers", 9, 10) + "&Aev=1"),
            0)
      << message();
  const std::int32_t hers = idOf("hers");
  ASSERT_GE(hers, 0);
  const std::string forgedOld = "00000001" + hersToken.substr(8);
  struct Case {
    const char* name;
    std::string nid;
  } const cases[] = {
      {"her form's token", hersToken},
      {"her item's id", std::to_string(hers)},
      {"her item's id, twice", std::to_string(hers) + "&nid=" + std::to_string(hers)},
      {"a token of long ago", forgedOld},
      {"the ids of a fresh site", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // His meeting invites her: her day lists both, each under its own id.
    EXPECT_EQ(
        edit("bob", "ix=0&nid=" + c.nid + "&" + meetingFields("his", 13, 14) + "&hau=alice&Aev=1"),
        0)
        << message();
    EXPECT_EQ(message(), "");
    std::unique_ptr<Event> his = itemNamed("his", BOB);
    ASSERT_NE(his, nullptr);
    EXPECT_NE(his->id, hers);
    std::unique_ptr<Event> kept = itemNamed("hers");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->id, hers);
    EXPECT_EQ(kept->owner, ALICE);
    ASSERT_NE(itemNamed("his"), nullptr);
    EXPECT_EQ(itemNamed("his")->id, his->id);
    const CurrentDomainScope atHome(home_);
    ItemList removed;
    removed.append(std::move(his));
    ASSERT_EQ(wire::RemDbChange(home_, nullptr, &removed, 0), 0) << tree_.serverLog();
  }
}

// A change the server refuses is reported, never shown as done.
TEST_F(WebagentItemActionsTest, AStoreTheServerRefusesIsReported) {
  // Longer than a year: no week file keeps it.
  const std::string tooLong =
      "ix=0&etl=forever&stm=June&std=10&sty=2030&etm=July&etd=10&ety=2031&smn=00&emn=00" +
      clockFields("shr", "sap", 9) + clockFields("ehr", "eap", 10);
  EXPECT_EQ(edit("alice", tooLong + "&Aev=1"), 1);
  EXPECT_EQ(message(),
            "The change could not be stored on the calendar server.<br>Nothing was changed.");
  EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
  EXPECT_TRUE(stored(ALICE, 400).empty());
}

TEST_F(WebagentItemActionsTest, ClosingWithChangesAsks) {
  const std::int32_t id = storeMeeting("review", ALICE, {ALICE}, 9, 10);
  const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
  EXPECT_EQ(edit("alice", existing + "&etl=changed&Cev=1"), 3);
  EXPECT_EQ(message(),
            "This window contains changes<br>that have not been applied.<br>Close anyway?");
  EXPECT_EQ(edit("alice", existing + "&etl=changed&Cev:C=1"), 0);
  EXPECT_EQ(edit("alice", existing + "&Cev=1"), 0);
  EXPECT_GE(idOf("review"), 0);
}

// alice writes a note on her meeting; bob may not write one on an item he
// may not see.
TEST_F(WebagentItemActionsTest, PopupNotesAreCreatedOnItemsOneMaySee) {
  const std::int32_t id = storeMeeting("review", ALICE, {ALICE}, 9, 10);
  const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
  ASSERT_EQ(edit("alice", existing + "&atl=agenda&abd=first%0D%0Apoint&Apu=1"), 0) << message();
  EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_NOTES);
  EXPECT_EQ(request_->eventForm->selectedNote, -3);
  const std::string name = request_->eventForm->createdNotes.value_or("");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.find('\r'), std::string::npos);
  {
    const CurrentDomainScope atHome(home_);
    std::string title;
    std::string text;
    std::int64_t length = 0;
    std::unique_ptr<Event> header = evnew();
    ASSERT_EQ(getPopupNote(name, &title, header.get(), &text, &length, 0), 0);
    EXPECT_EQ(title, "agenda");
    EXPECT_EQ(text, "first\npoint\n");
    EXPECT_EQ(header->owner, ALICE);
  }
  // bob is neither invited nor a reader of the private meeting: a note
  // action naming it writes nothing.
  ASSERT_EQ(run("cw=1&un=bob&pw=bobpw"), 0);
  std::unique_ptr<Event> hidden = itemNamed("review");
  ASSERT_NE(hidden, nullptr);
  ASSERT_EQ(run("cw=1&un=bob&pw=bobpw"), 0);
  webagent::FormAction action;
  action.code = webagent::AK_Apu;
  webagent::PopupActionData data;
  data.item = hidden.get();
  data.title = "mine";
  data.text = "x";
  action.data = std::move(data);
  result_ = webagent::applyAction(*request_, action);
  ASSERT_NE(result_, nullptr);
  EXPECT_EQ(result_->code, 1);
  EXPECT_EQ(message(), "You may not add a popup note to this item.");
  EXPECT_TRUE(hidden->popups.empty());
}

TEST_F(WebagentItemActionsTest, ReadOnlyModeStoresNoItem) {
  const std::int32_t id = storeMeeting("review", ALICE, {ALICE}, 9, 10);
  char program[] = "webtalyd";
  char ro[] = "-ro";
  char* argv[] = {program, ro};
  const std::string existing = opened("alice", id);
  webagent::parseWebOptions(2, argv);
  for (const std::string& query :
       {"ix=0&" + meetingFields("new", 11, 12) + "&Aev=1",
        "ix=0&" + meetingFields("new", 11, 12) + "&qst=-4&Aev:C=1", existing + "&etl=renamed&Mev=1",
        existing + "&qst=0&Dev:C=1", existing + "&atl=note&abd=x&Apu=1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(edit("alice", query), 1);
    EXPECT_EQ(message(), "Read-only mode, cannot apply changes to the database");
  }
  webagent::resetWebOptions();
  EXPECT_EQ(titles(ALICE), (std::vector<std::string>{"review"}));
}

// The server sends the mail of an invitation, once, to the invitees the
// notification settings name (bob); carol asked for none.
class WebagentMailNoticeTest : public WebagentItemActionsTest {
 protected:
  void prepareTree() override {
    tree_.writeOptions("mailercmd: " + mailer_.program() + "\nmaileropts: -t\n");
    tree_.writeFile("db/database/notify.mail", "#R\tbob\n\n");
  }
  // Waits (bounded) for the mailer runs the server started to finish.
  std::vector<testing::RecordingMailer::Run> mailerRuns(std::size_t expected) {
    const std::filesystem::path dir = std::filesystem::path(mailer_.program()).parent_path();
    for (int i = 0; i < 100; ++i) {
      std::size_t complete = 0;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".input") continue;
        std::ifstream in(entry.path());
        std::stringstream read;
        read << in.rdbuf();
        const std::string text = read.str();
        if (text.size() >= 2 && text.ends_with("\n\n")) ++complete;
      }
      if (complete >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A second run would come right after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return mailer_.runs();
  }
  testing::RecordingMailer mailer_;
};

TEST_F(WebagentMailNoticeTest, AnInvitationIsMailedOnce) {
  ASSERT_EQ(edit("alice", "ix=0&" + meetingFields("kick-off", 9, 10) + "&hau=bob&hau=carol&Aev=1"),
            0)
      << message();
  const auto runs = mailerRuns(1);
  ASSERT_EQ(runs.size(), 1u) << tree_.serverLog();
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-falice", "-t", "bob"}));
  EXPECT_NE(runs[0].input.find("To: bob\n"), std::string::npos) << runs[0].input;
  EXPECT_NE(runs[0].input.find("kick-off"), std::string::npos) << runs[0].input;
  EXPECT_NE(runs[0].input.find("Subject: Meeting scheduled\n"), std::string::npos);
}

// Moving a meeting voids every answer but the mover's and tells the
// invitees once; deleting it tells them once more.
TEST_F(WebagentMailNoticeTest, AMovedMeetingIsAnsweredAgain) {
  const std::int32_t id = storeMeeting("kick-off", ALICE, {ALICE, BOB, CAROL}, 9, 10);
  {
    std::unique_ptr<Event> answered = itemNamed("kick-off");
    ASSERT_NE(answered, nullptr);
    std::unique_ptr<Event> before = evdup(answered.get());
    setbit(&answered->accepted, BOB);
    setbit(&answered->accepted, CAROL);
    const CurrentDomainScope atHome(home_);
    ASSERT_EQ(wire::RemDbChevent(home_, answered.get(), before.get(), -1), 0) << tree_.serverLog();
  }
  ASSERT_EQ(edit("alice", opened("alice", id) + "&" + meetingFields("kick-off", 10, 11) + "&Mev=1"),
            0)
      << message();
  const std::unique_ptr<Event> moved = itemNamed("kick-off");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(ZoneAdjustedTime(&moved->start) % 86400, 10 * 3600);
  EXPECT_NE(testbit(&moved->accepted, ALICE), 0);
  EXPECT_EQ(testbit(&moved->accepted, BOB), 0);
  EXPECT_EQ(testbit(&moved->accepted, CAROL), 0);
  auto runs = mailerRuns(1);
  ASSERT_EQ(runs.size(), 1u) << tree_.serverLog();
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-falice", "-t", "bob"}));
  EXPECT_NE(runs[0].input.find("Subject: Meeting change\n"), std::string::npos) << runs[0].input;

  const std::string existing = "ix=" + std::to_string(id) + "&amd=2";
  ASSERT_EQ(edit("alice", existing + "&Dev=1"), 3);
  ASSERT_EQ(edit("alice", existing + "&qst=0&Dev:C=1"), 0) << message();
  runs = mailerRuns(1);
  ASSERT_EQ(runs.size(), 1u) << tree_.serverLog();
  EXPECT_NE(runs[0].input.find("Subject: Meeting deleted\n"), std::string::npos) << runs[0].input;
}

}  // namespace
}  // namespace tallro::systest
