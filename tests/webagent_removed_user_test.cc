// A user taken out of the users list (a '-' before his name, or his line
// gone) while other users work through the web agent: the agent's code in
// this process against a real tallrod. What alice changes of items that name
// him keeps him in them, and once his line is back he has all he had.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/client_calls.h"
#include "protocol/item_calls.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/popup_entries.h"
#include "store/popup_note_files.h"
#include "store/user_sets.h"
#include "tests/webagent_session_fixture.h"
#include "testsupport/form_submission.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/event_form.h"
#include "webagent/pages/editor_frame.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::systest {
namespace {

enum : std::int32_t { ALICE, BOB, CAROL, DAVE };

// Monday 10 June 2030 (day 0-based, month 0-11, year since 1900), 10:20 UTC.
constexpr int kYear = 130;
constexpr int kMonth = 5;
constexpr int kDay = 9;
constexpr const char* kDate = "9x5x130";
constexpr std::int64_t kMorning = 1907317200;

const std::vector<std::string> kWhole = {"+alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                                         "carol,carol,,Carol Clark", "dave,dave,,Dave Dunn",
                                         "room1,,,Meeting Room 1"};

class WebagentRemovedUserTest : public WebagentSessionFixture {
 protected:
  WebagentRemovedUserTest() : WebagentSessionFixture(kMorning) {}

  void prepareTree() override {
    tree_.writeUsers(kWhole);
    writePasswords({"alice", "bob", "carol", "dave"});
  }
  void TearDown() override {
    webagent::resetWebOptions();
    webagent::freeViewCache();
    WebagentSessionFixture::TearDown();
  }

  // The editor action of the user's query (alice's unless named) on a day
  // (kDate unless given), applied as webtalyd applies it: its code, -1 when
  // nothing came back.
  int edit(const std::string& rest, const std::string& user = "alice",
           const std::string& date = kDate) {
    result_.reset();
    webagent::freeViewCache();
    const int error =
        run("ed=1&un=" + user + "&pw=" + user + "pw&Es=" + date + "&ds=" + date + "&" + rest);
    EXPECT_EQ(error, 0);
    if (error != 0) return -2;
    result_ = webagent::applyFirstAction(*request_, actions_);
    return result_ ? result_->code : -1;
  }
  std::string message() const { return result_ && result_->message ? result_->message->str() : ""; }
  // The fields of the item's editor as the user (alice unless named) opens it
  // now on a day (kDate unless given).
  std::string opened(std::int32_t id, const std::string& user = "alice",
                     const std::string& date = kDate) {
    const std::string form = "ix=" + std::to_string(id) + "&amd=2";
    edit(form, user, date);
    return form + "&ifp=" + (request_->eventForm ? request_->eventForm->openedPrint : "");
  }
  // A page of the item's editor as alice opens it.
  std::string tab(std::int32_t id, int (*generate)(webagent::WebRequest*)) {
    webagent::freeViewCache();
    EXPECT_EQ(run("ed=1&un=alice&pw=alicepw&Es=" + std::string(kDate) +
                  "&ix=" + std::to_string(id) + "&amd=2"),
              0);
    testing::PageCapture capture;
    generate(request_.get());
    return capture.take();
  }

  // The user's item of that title on the day as the server holds it now,
  // read through the agent.
  std::unique_ptr<Event> itemNamed(const std::string& title, std::int32_t user) {
    for (auto& item : storedItems(user, kYear, kMonth, kDay, 1))
      if (item->title == title) return std::move(item);
    return nullptr;
  }

  // A meeting of the day stored straight to the server: its id.
  std::int32_t storeMeeting(const std::string& title, std::int32_t owner, int hour) {
    EXPECT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    std::unique_ptr<Event> meeting = evnew();
    meeting->title = title;
    meeting->owner = owner;
    MakeTimeValue(&meeting->start, kYear, kMonth, kDay, hour, 0, 0);
    MakeTimeValue(&meeting->end, kYear, kMonth, kDay, hour + 1, 0, 0);
    for (const std::int32_t user : {ALICE, BOB, DAVE}) {
      setbit(&meeting->invitees, user);
      setbit(&meeting->readers, user);
    }
    setbit(&meeting->accepted, owner);
    setbit(&meeting->accepted, DAVE);
    setbit(&meeting->changers, owner);
    const std::int32_t id = meeting->id;
    ItemList added;
    added.append(std::move(meeting));
    EXPECT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
    return id;
  }

  std::unique_ptr<webagent::ActionResult> result_;
};

// dave is invited to alice's meeting and owns a meeting alice and bob
// attend. Taken out, his meeting stays on alice's calendar, its originator
// shown as no user now (the agent's table has no row for him); alice renames her meeting, adds a
// note to it and accepts his: with his line back, he is in both as he was, and a reader of her
// note.
TEST_F(WebagentRemovedUserTest, AUserTakenOutStaysInWhatOthersChangeThroughTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> out;  // the users file while dave is out
  };
  const Case cases[] = {
      {"marked '-'", {kWhole[0], kWhole[1], kWhole[2], "-dave,dave,,Dave Dunn", kWhole[4]}},
      {"his line gone", {kWhole[0], kWhole[1], kWhole[2], kWhole[4]}},
  };
  int hour = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string planning = std::string("planning ") + c.name;
    const std::string lunch = std::string("lunch ") + c.name;
    const std::int32_t planningId = storeMeeting(planning, ALICE, hour);
    const std::int32_t lunchId = storeMeeting(lunch, DAVE, hour + 2);
    hour += 4;
    ASSERT_NO_FATAL_FAILURE(restart(c.out));

    // His meeting is on her calendar, its originator and her meeting's
    // participant shown as no user now.
    ASSERT_NE(itemNamed(lunch, ALICE), nullptr) << tree_.serverLog();
    const std::string title = tab(lunchId, webagent::genTitleTab);
    EXPECT_NE(title.find("Originator:&nbsp;&nbsp;</b>(not a user now)"), std::string::npos)
        << title;
    EXPECT_EQ(title.find("(null)"), std::string::npos) << title;
    const std::string participants = tab(planningId, webagent::genParticipantsTab);
    EXPECT_NE(participants.find("<option>Y--(not a user now)\n"), std::string::npos)
        << participants;
    EXPECT_EQ(participants.find("(null)"), std::string::npos) << participants;
    // Removing him there changes nothing, and the page says why.
    edit("ix=" + std::to_string(planningId) + "&amd=2&sub=1&" +
         testing::formQuery({{"su", "Y--(not a user now)"}}));
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
    const std::string notice = request_->eventForm && request_->eventForm->message
                                   ? request_->eventForm->message->str()
                                   : "";
    EXPECT_NE(notice.find("(not a user now) was not removed"), std::string::npos) << notice;

    // No other page of either item's editor shows him as "(null)".
    for (const std::int32_t id : {planningId, lunchId}) {
      for (int (*generate)(webagent::WebRequest*) :
           {webagent::genHiddenParticipantFields, webagent::genPermissionTab, webagent::genNotesTab,
            webagent::genEditorPage, webagent::genHiddenPermissionFields}) {
        const std::string page = tab(id, generate);
        EXPECT_EQ(page.find("(null)"), std::string::npos) << page;
      }
    }
    // A note added, then the meeting renamed and saved with it.
    ASSERT_EQ(edit(opened(planningId) + "&atl=agenda&abd=first+point&Apu=1"), 0) << message();
    const std::string note = request_->eventForm->createdNotes.value_or("");
    ASSERT_FALSE(note.empty());
    ASSERT_EQ(edit(opened(planningId) + "&" +
                   testing::formQuery({{"etl", planning + " renamed"}, {"nfn", note}}) + "&Mev=1"),
              0)
        << message();
    ASSERT_EQ(edit(opened(lunchId) + "&rsp=0&Mev=1"), 0) << message();

    ASSERT_NO_FATAL_FAILURE(restart(kWhole));
    const std::unique_ptr<Event> renamed = itemNamed(planning + " renamed", DAVE);
    ASSERT_NE(renamed, nullptr) << tree_.serverLog();
    EXPECT_EQ(renamed->owner, ALICE);
    EXPECT_NE(testbit(&renamed->invitees, DAVE), 0);
    EXPECT_NE(testbit(&renamed->readers, DAVE), 0);
    EXPECT_NE(testbit(&renamed->accepted, DAVE), 0);
    const PopupEntry* entry = popupfind(renamed.get(), note.c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(testbit(&entry->recipients, DAVE), 0);
    {
      const CurrentDomainScope atHome(home_);
      std::string noteTitle, text;
      std::int64_t length = 0;
      std::unique_ptr<Event> header = evnew();
      ASSERT_EQ(getPopupNote(note, &noteTitle, header.get(), &text, &length, 0), 0);
      EXPECT_NE(testbit(&header->readers, DAVE), 0);
    }
    const std::unique_ptr<Event> answered = itemNamed(lunch, DAVE);
    ASSERT_NE(answered, nullptr) << tree_.serverLog();
    EXPECT_EQ(answered->owner, DAVE);
    EXPECT_NE(testbit(&answered->invitees, DAVE), 0);
    EXPECT_NE(testbit(&answered->readers, DAVE), 0);
    EXPECT_NE(testbit(&answered->changers, DAVE), 0);
    EXPECT_NE(testbit(&answered->accepted, DAVE), 0);
    EXPECT_NE(testbit(&answered->accepted, ALICE), 0);
    EXPECT_NE(itemNamed(lunch, BOB), nullptr);
  }
  EXPECT_EQ(tree_.serverLog().find("week refused"), std::string::npos) << tree_.serverLog();
}

// Dave, taken out, is invited to alice's meeting. She opens it in the editor;
// then the server starts again with another user added, so it has no row for
// dave until a week naming him is read. Her rename, saved from the form she
// opened, is stored, and with his line back dave is in it.
TEST_F(WebagentRemovedUserTest, AFormOpenedBeforeTheUsersChangedSavesWithAUserTakenOut) {
  const std::int32_t planningId = storeMeeting("planning", ALICE, 8);
  std::vector<std::string> out = {kWhole[0], kWhole[1], kWhole[2], "-dave,dave,,Dave Dunn",
                                  kWhole[4]};
  ASSERT_NO_FATAL_FAILURE(restart(out));
  const std::string form = opened(planningId);
  out.push_back("erin,erin,,Erin Ellis");
  ASSERT_NO_FATAL_FAILURE(restart(out));
  ASSERT_EQ(edit(form + "&" + testing::formQuery({{"etl", "planning renamed"}}) + "&Mev=1"), 0)
      << message() << tree_.serverLog();
  ASSERT_NO_FATAL_FAILURE(restart(kWhole));
  const std::unique_ptr<Event> renamed = itemNamed("planning renamed", DAVE);
  ASSERT_NE(renamed, nullptr) << tree_.serverLog();
  EXPECT_NE(testbit(&renamed->invitees, DAVE), 0);
  EXPECT_NE(testbit(&renamed->accepted, DAVE), 0);
  EXPECT_EQ(tree_.serverLog().find("refused"), std::string::npos) << tree_.serverLog();
}

// A weekly series of alice's three Mondays that dave only reads and whose
// note he reads, and a meeting of his that alice may change. Taken out, he
// stays reader and note reader of every instance when alice renames the
// whole series through the editor (its instances are sent as lists of
// removed and added items, not as one change), and alice, his agent, can
// delete his meeting.
TEST_F(WebagentRemovedUserTest, AUserTakenOutStaysInASeriesEditedAsAWholeAndHisMeetingCanGo) {
  const std::string series =
      "etl=weekly&stm=June&std=10&sty=2030&etm=June&etd=10&ety=2030&smn=00&emn=00&shr=9&sap=0"
      "&ehr=10&eap=0&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030";
  ASSERT_EQ(edit("ix=0&" + series + "&Aev=1"), 0) << message();
  ItemList removed, added;
  for (auto& item : storedItems(ALICE, kYear, kMonth, kDay, 15)) {
    if (item->title != "weekly") continue;
    std::unique_ptr<Event> read = evdup(item.get());
    setbit(&read->readers, DAVE);
    popupadd(read.get(), "agenda-note", -1);
    setbit(&read->popups.back().recipients, DAVE);
    added.append(std::move(read));
    removed.append(std::move(item));
  }
  ASSERT_EQ(evlistlen(&added), 3);
  const std::int32_t seriesId = added.first()->id;
  ASSERT_EQ(wire::RemDbChange(home_, &added, &removed, 0), 0) << tree_.serverLog();
  const std::int32_t lunchId = storeMeeting("his lunch", DAVE, 12);
  {
    std::unique_ptr<Event> lunch = itemNamed("his lunch", ALICE);
    ASSERT_NE(lunch, nullptr);
    std::unique_ptr<Event> agent = evdup(lunch.get());
    setbit(&agent->changers, ALICE);
    ASSERT_EQ(wire::RemDbChevent(home_, agent.get(), lunch.get(), DAVE), 0) << tree_.serverLog();
  }
  ASSERT_NO_FATAL_FAILURE(
      restart({kWhole[0], kWhole[1], kWhole[2], "-dave,dave,,Dave Dunn", kWhole[4]}));

  ASSERT_EQ(edit(opened(seriesId) + "&etl=renamed&mod=1&Mev=1"), 0) << message();
  const std::string lunchForm = "ix=" + std::to_string(lunchId) + "&amd=2";
  EXPECT_EQ(edit(lunchForm + "&Dev=1"), 3) << message();
  EXPECT_EQ(edit(lunchForm + "&qst=0&Dev:C=1"), 0) << message();
  EXPECT_EQ(itemNamed("his lunch", ALICE), nullptr);

  ASSERT_NO_FATAL_FAILURE(restart(kWhole));
  EXPECT_EQ(itemNamed("his lunch", DAVE), nullptr);
  int renamed = 0;
  for (const auto& item : storedItems(ALICE, kYear, kMonth, kDay, 15)) {
    if (item->title != "renamed") continue;
    ++renamed;
    EXPECT_NE(testbit(&item->readers, DAVE), 0);
    const PopupEntry* entry = popupfind(item.get(), "agenda-note");
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(testbit(&entry->recipients, DAVE), 0);
  }
  EXPECT_EQ(renamed, 3) << tree_.serverLog();
}

// Two weekly series of alice's three Mondays that dave and bob are invited
// to, dave having said yes. Taken out, with a '-' or with his line gone, each
// change of a whole series works as it does for everyone: alice renames one
// series, bob answers yes to all of it, alice renames it from its second
// Monday on and deletes the other series. With his line back dave is in
// every instance left, his answer kept, and the deleted series is gone.
TEST_F(WebagentRemovedUserTest, EveryChangeOfAWholeSeriesKeepsAUserTakenOutInEachInstance) {
  struct Case {
    const char* name;
    std::vector<std::string> out;  // the users file while dave is out
    int hour;                      // of both series, one after the other
  };
  const Case cases[] = {
      {"marked '-'", {kWhole[0], kWhole[1], kWhole[2], "-dave,dave,,Dave Dunn", kWhole[4]}, 7},
      {"his line gone", {kWhole[0], kWhole[1], kWhole[2], kWhole[4]}, 9},
  };
  constexpr const char* kSecondMonday = "16x5x130";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string weekly = std::string("weekly ") + c.name;
    const std::string doomed = std::string("doomed ") + c.name;
    const std::string all = std::string("all ") + c.name;
    const std::string later = std::string("later ") + c.name;
    // Both series added by alice, then bob and dave invited, dave saying yes.
    for (const auto& [title, hour] : {std::pair{weekly, c.hour}, std::pair{doomed, c.hour + 1}}) {
      const std::string series =
          testing::formQuery(
              {{"etl", title}, {"shr", std::to_string(hour)}, {"ehr", std::to_string(hour + 1)}}) +
          "&stm=June&std=10&sty=2030&etm=June&etd=10&ety=2030&smn=00&emn=00&sap=0&eap=0"
          "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030";
      ASSERT_EQ(edit("ix=0&" + series + "&Aev=1"), 0) << message();
    }
    ItemList removed, added;
    std::int32_t weeklyId = -1, secondId = -1, doomedId = -1;
    for (auto& item : storedItems(ALICE, kYear, kMonth, kDay, 15)) {
      if (item->title != weekly && item->title != doomed) continue;
      if (item->title == doomed && doomedId < 0) doomedId = item->id;
      if (item->title == weekly) {
        if (weeklyId < 0 || item->id < weeklyId) weeklyId = item->id;
        if (item->start.seconds > kMorning + 6 * 86400 &&
            item->start.seconds < kMorning + 8 * 86400)
          secondId = item->id;
      }
      std::unique_ptr<Event> invited = evdup(item.get());
      for (const std::int32_t user : {BOB, DAVE}) {
        setbit(&invited->invitees, user);
        setbit(&invited->readers, user);
      }
      setbit(&invited->accepted, DAVE);
      added.append(std::move(invited));
      removed.append(std::move(item));
    }
    ASSERT_EQ(evlistlen(&added), 6);
    ASSERT_GE(secondId, 0);
    ASSERT_EQ(wire::RemDbChange(home_, &added, &removed, 0), 0) << tree_.serverLog();
    ASSERT_NO_FATAL_FAILURE(restart(c.out));

    EXPECT_EQ(edit(opened(weeklyId) + "&" + testing::formQuery({{"etl", all}}) + "&mod=1&Mev=1"), 0)
        << message();
    EXPECT_EQ(edit(opened(weeklyId, "bob") + "&rsp=0&mod=1&Mev=1", "bob"), 0) << message();
    EXPECT_EQ(edit(opened(secondId, "alice", kSecondMonday) + "&" +
                       testing::formQuery({{"etl", later}}) + "&mod=2&Mev=1",
                   "alice", kSecondMonday),
              0)
        << message();
    const std::string doomedForm = "ix=" + std::to_string(doomedId) + "&amd=2&mod=1";
    EXPECT_EQ(edit(doomedForm + "&Dev=1"), 3) << message();
    EXPECT_EQ(edit(doomedForm + "&qst=0&Dev:C=1"), 0) << message();

    ASSERT_NO_FATAL_FAILURE(restart(kWhole));
    std::vector<std::pair<std::int32_t, std::string>> titles;
    for (const auto& item : storedItems(DAVE, kYear, kMonth, kDay, 15)) {
      EXPECT_NE(item->title, doomed);
      if (item->title != weekly && item->title != all && item->title != later) continue;
      titles.emplace_back(item->start.seconds, item->title);
      EXPECT_EQ(item->owner, ALICE);
      for (const std::int32_t user : {ALICE, BOB, DAVE}) {
        SCOPED_TRACE(user);
        EXPECT_NE(testbit(&item->invitees, user), 0);
      }
      EXPECT_NE(testbit(&item->readers, DAVE), 0);
      EXPECT_NE(testbit(&item->accepted, DAVE), 0);
      EXPECT_NE(testbit(&item->accepted, BOB), 0);
    }
    std::sort(titles.begin(), titles.end());
    std::vector<std::string> inOrder;
    for (const auto& [start, title] : titles) inOrder.push_back(title);
    EXPECT_EQ(inOrder, (std::vector<std::string>{all, later, later})) << tree_.serverLog();
    for (const auto& item : storedItems(ALICE, kYear, kMonth, kDay, 15))
      EXPECT_NE(item->title, doomed);
  }
}

// A series of three Mondays that dave owns, alice and bob invited, and one of
// alice's whose only other invitees are the room and dave. Dave taken out,
// with a '-' or with his line gone: bob answers yes to all of dave's series,
// and alice renames all of hers. Each instance is changed once, on every
// calendar, and with dave's line back he still owns his series and is in
// alice's, nothing added twice.
TEST_F(WebagentRemovedUserTest, ASeriesHeOwnsOrSharesOnlyWithARoomChangesAsAWhole) {
  constexpr std::int32_t ROOM = 4;
  struct Case {
    const char* name;
    std::vector<std::string> out;  // the users file while dave is out
    int hour;
  };
  const Case cases[] = {
      {"marked '-'", {kWhole[0], kWhole[1], kWhole[2], "-dave,dave,,Dave Dunn", kWhole[4]}, 7},
      {"his line gone", {kWhole[0], kWhole[1], kWhole[2], kWhole[4]}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string his = std::string("his ") + c.name;
    const std::string hers = std::string("hers ") + c.name;
    const std::string renamed = std::string("renamed ") + c.name;
    const auto series = [](const std::string& title, int hour) {
      return testing::formQuery({{"etl", title},
                                 {"shr", std::to_string(hour)},
                                 {"ehr", std::to_string(hour + 1)}}) +
             "&stm=June&std=10&sty=2030&etm=June&etd=10&ety=2030&smn=00&emn=00&sap=0&eap=0"
             "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030";
    };
    ASSERT_EQ(edit("ix=0&" + series(his, c.hour) + "&Aev=1", "dave"), 0) << message();
    ASSERT_EQ(edit("ix=0&" + series(hers, c.hour + 1) + "&Aev=1"), 0) << message();
    ItemList removed, added;
    std::int32_t hisId = -1, hersId = -1;
    for (const std::int32_t owner : {DAVE, ALICE}) {
      for (auto& item : storedItems(owner, kYear, kMonth, kDay, 15)) {
        const bool isHis = item->title == his;
        if (!isHis && item->title != hers) continue;
        std::int32_t& id = isHis ? hisId : hersId;
        if (id < 0 || item->id < id) id = item->id;
        std::unique_ptr<Event> invited = evdup(item.get());
        for (const std::int32_t user : isHis ? std::vector<std::int32_t>{ALICE, BOB}
                                             : std::vector<std::int32_t>{ROOM, DAVE}) {
          setbit(&invited->invitees, user);
          setbit(&invited->readers, user);
        }
        added.append(std::move(invited));
        removed.append(std::move(item));
      }
    }
    ASSERT_EQ(evlistlen(&added), 6);
    ASSERT_EQ(wire::RemDbChange(home_, &added, &removed, 0), 0) << tree_.serverLog();
    ASSERT_NO_FATAL_FAILURE(restart(c.out));

    EXPECT_EQ(edit(opened(hisId, "bob") + "&rsp=0&mod=1&Mev=1", "bob"), 0) << message();
    EXPECT_EQ(edit(opened(hersId) + "&" + testing::formQuery({{"etl", renamed}}) + "&mod=1&Mev=1"),
              0)
        << message();

    ASSERT_NO_FATAL_FAILURE(restart(kWhole));
    for (const std::int32_t user : {DAVE, ALICE, BOB}) {
      SCOPED_TRACE(user);
      int hisSeen = 0;
      int renamedSeen = 0;
      for (const auto& item : storedItems(user, kYear, kMonth, kDay, 15)) {
        EXPECT_NE(item->title, hers);
        if (item->title == his) {
          ++hisSeen;
          EXPECT_EQ(item->owner, DAVE);
          for (const std::int32_t invitee : {ALICE, BOB, DAVE})
            EXPECT_NE(testbit(&item->invitees, invitee), 0) << invitee;
          EXPECT_NE(testbit(&item->accepted, BOB), 0);
        }
        if (item->title == renamed) {
          ++renamedSeen;
          EXPECT_EQ(item->owner, ALICE);
          for (const std::int32_t invitee : std::vector<std::int32_t>{ALICE, ROOM, DAVE})
            EXPECT_NE(testbit(&item->invitees, invitee), 0) << invitee;
        }
      }
      EXPECT_EQ(hisSeen, 3);
      EXPECT_EQ(renamedSeen, user == BOB ? 0 : 3) << tree_.serverLog();
    }
  }
}

// A weekly series of alice's three Mondays that dave and bob are invited to.
// Dave taken out, alice lengthens it by a Monday through the editor, opened
// on its first Monday and on its second: the agent sends the new Monday as an
// instance of an id of its own, which the server takes for him as one more
// instance of the series he is in. With his line back he is in all four.
TEST_F(WebagentRemovedUserTest, ASeriesLengthenedThroughTheAgentKeepsAUserTakenOutInEachInstance) {
  struct Case {
    const char* name;
    const char* date;  // the Monday the series is opened on
    int hour;
    bool onSecond;
  } const cases[] = {{"opened on its first Monday", kDate, 7, false},
                     {"opened on its second Monday", "16x5x130", 9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = std::string("weekly ") + c.name;
    ASSERT_NO_FATAL_FAILURE(restart(kWhole));
    ASSERT_EQ(edit("ix=0&" +
                   testing::formQuery({{"etl", title},
                                       {"shr", std::to_string(c.hour)},
                                       {"ehr", std::to_string(c.hour + 1)}}) +
                   "&stm=June&std=10&sty=2030&etm=June&etd=10&ety=2030&smn=00&emn=00&sap=0&eap=0"
                   "&riv=3&rdy=2&rsm=June&rsd=10&rsy=2030&rem=June&red=24&rey=2030&Aev=1"),
              0)
        << message();
    ItemList removed, added;
    std::int32_t openedId = -1;
    for (auto& item : storedItems(ALICE, kYear, kMonth, kDay, 15)) {
      if (item->title != title) continue;
      const bool second =
          item->start.seconds > kMorning + 6 * 86400 && item->start.seconds < kMorning + 8 * 86400;
      const bool first = item->start.seconds < kMorning + 86400;
      if (c.onSecond ? second : first) openedId = item->id;
      std::unique_ptr<Event> invited = evdup(item.get());
      for (const std::int32_t user : {BOB, DAVE}) {
        setbit(&invited->invitees, user);
        setbit(&invited->readers, user);
      }
      added.append(std::move(invited));
      removed.append(std::move(item));
    }
    ASSERT_EQ(evlistlen(&added), 3);
    ASSERT_GE(openedId, 0);
    ASSERT_EQ(wire::RemDbChange(home_, &added, &removed, 0), 0) << tree_.serverLog();
    ASSERT_NO_FATAL_FAILURE(
        restart({kWhole[0], kWhole[1], kWhole[2], "-dave,dave,,Dave Dunn", kWhole[4]}));

    EXPECT_EQ(edit(opened(openedId, "alice", c.date) + "&rem=July&red=1&rey=2030&mod=1&Mev=1",
                   "alice", c.date),
              0)
        << message();

    ASSERT_NO_FATAL_FAILURE(restart(kWhole));
    int instances = 0;
    for (const auto& item : storedItems(DAVE, kYear, kMonth, kDay, 30)) {
      if (item->title != title) continue;
      ++instances;
      EXPECT_NE(testbit(&item->invitees, DAVE), 0) << item->start.seconds;
    }
    EXPECT_EQ(instances, 4) << tree_.serverLog();
  }
}

}  // namespace
}  // namespace tallro::systest
