// The Notes tab of the item editor, written by the web agent's code in this
// process against a real tallrod: which notes a user sees, what opening one
// stores, and the texts that come back with the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/client_calls.h"
#include "protocol/item_calls.h"
#include "protocol/service_calls.h"
#include "runtime/local_clock.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/popup_entries.h"
#include "store/popup_note_files.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "tests/lost_change_answers.h"
#include "tests/webagent_session_fixture.h"
#include "testsupport/form_submission.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/event_form.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::systest {
namespace {

using webagent::Markup;

enum User : int { ALICE = 0, BOB = 1 };

struct NoteText {
  std::string title;
  std::string text;
};

// A body longer than any fixed buffer of a page, with the characters a page
// must escape.
std::string longBody() {
  std::string body;
  for (int line = 0; body.size() < 3000; ++line)
    body += "line " + std::to_string(line) + ": <b>\"bold\"</b> & 'quoted' #" + "\n";
  return body;
}

class WebagentNotesTabTest : public WebagentSessionFixture {
 protected:
  void TearDown() override {
    webagent::resetWebOptions();
    webagent::freeViewCache();
    WebagentSessionFixture::TearDown();
  }

  // alice's meeting of today with bob invited, and her notes on it, each
  // addressed to both.
  void storeMeeting(const std::vector<NoteText>& notes) {
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    TodayDate(&year_, &month_, &day_);
    std::unique_ptr<Event> meeting = evnew();
    meeting->title = "budget review";
    meeting->owner = ALICE;
    MakeTimeValue(&meeting->start, year_, month_, day_, 10, 0, 0);
    MakeTimeValue(&meeting->end, year_, month_, day_, 11, 0, 0);
    setbit(&meeting->invitees, ALICE);
    setbit(&meeting->invitees, BOB);
    for (const NoteText& note : notes) {
      const std::optional<std::string> name = newPopupNoteName(home_, meeting.get());
      ASSERT_TRUE(name.has_value() && !name->empty()) << tree_.serverLog();
      std::unique_ptr<Event> header = evnew();
      header->owner = ALICE;
      setbit(&header->readers, ALICE);
      setbit(&header->readers, BOB);
      ASSERT_EQ(putPopupNote(*name, note.title.c_str(), header.get(), note.text.c_str(), 0), 0);
      popupadd(meeting.get(), *name, ALICE);
      setbit(&meeting->popups.back().recipients, BOB);
      names_.push_back(*name);
    }
    id_ = meeting->id;
    ItemList added;
    added.append(std::move(meeting));
    ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
  }

  // Each request below starts as one after a calendar page does: with the
  // view cache filled afresh, not holding the copy an earlier request of
  // another user fetched.
  std::string editQuery(const std::string& login, const std::string& extra) const {
    webagent::freeViewCache();
    return "ed=1&ix=" + std::to_string(id_) + "&Es=" + std::to_string(day_) + "x" +
           std::to_string(month_) + "x" + std::to_string(year_) + "&" + login + extra;
  }

  // The Notes tab of the meeting as `login` opens it.
  std::string notesTab(const std::string& login, const std::string& extra = "") {
    EXPECT_EQ(run(editQuery(login, extra)), 0);
    testing::PageCapture capture;
    webagent::genNotesTab(request_.get());
    return capture.take();
  }

  // The meeting as the server holds it now.
  std::unique_ptr<Event> stored() {
    webagent::freeViewCache();
    EXPECT_EQ(webagent::fillViewCache(0, year_, month_, day_, webagent::VIEW_RANGE_DAYS, 1, 7, 0),
              0);
    const Event* item = webagent::findViewEvent(id_);
    return item != nullptr ? evdup(item) : nullptr;
  }
  bool seenBy(int note, int user) {
    const std::unique_ptr<Event> item = stored();
    return item != nullptr && note < item->popupCount() &&
           testbit(&item->popups[static_cast<std::size_t>(note)].seen, user) != 0;
  }

  // The labels of the "sp" list, the selected one marked with ">".
  static std::vector<std::string> noteList(const std::string& page) {
    std::vector<std::string> labels;
    const std::size_t from = page.find("<select size=1 name=sp id=sp ");
    const std::size_t to = page.find("</select>", from);
    for (std::size_t at = from; (at = page.find("<option", at)) < to; ++at) {
      const std::size_t close = page.find('>', at);
      std::size_t end = page.find_first_of("<\n", close + 1);
      const bool selected = page.compare(at, 16, "<option selected") == 0;
      labels.push_back((selected ? ">" : "") +
                       testing::unescapeHtml(page.substr(close + 1, end - close - 1)));
    }
    return labels;
  }
  static std::string field(const std::string& page, const std::string& name) {
    for (const auto& [key, value] : testing::formFields(page))
      if (key == name) return value;
    return "<none>";
  }

  int year_ = 0;
  int month_ = 0;
  int day_ = 0;
  std::int32_t id_ = 0;
  std::vector<std::string> names_;
};

using Labels = std::vector<std::string>;

TEST_F(WebagentNotesTabTest, OpeningTheFirstNoteShowsItWholeAndStoresTheSeenMark) {
  const std::string body = longBody();
  const std::string title = "say \"hi\" & <go>";
  storeMeeting({{title, body}, {"minutes", "none yet"}});
  std::string page = notesTab("un=bob&pw=bobpw");
  EXPECT_EQ(noteList(page),
            (Labels{"Attached Notes", ">*" + title + " - Alice Adams*", "*minutes - Alice Adams*"}))
      << page;
  // The texts come back with the next request as they were written.
  EXPECT_EQ(field(page, "atl"), title);
  EXPECT_EQ(field(page, "abd"), body);
  EXPECT_EQ(field(page, "pfn"), names_[0]);
  EXPECT_EQ(field(page, "sp"), "0");
  // Opening it was reading it: bob's mark is stored, and the star gone.
  EXPECT_TRUE(seenBy(0, BOB));
  EXPECT_FALSE(seenBy(1, BOB));
  page = notesTab("un=bob&pw=bobpw");
  EXPECT_EQ(noteList(page),
            (Labels{"Attached Notes", ">" + title + " - Alice Adams", "*minutes - Alice Adams*"}));
  // The second note by its position.
  page = notesTab("un=bob&pw=bobpw", "&sp=1");
  EXPECT_EQ(field(page, "atl"), "minutes");
  EXPECT_EQ(field(page, "abd"), "none yet\n");
  EXPECT_TRUE(seenBy(1, BOB));
}

// The server's changes of one item refused while it lives.
class RefusedItemChanges {
 public:
  RefusedItemChanges() {
    RemoteCalls calls = wire::clientCalls();
    calls.RemDbChevent = [](dbdom*, Event*, Event*, int) { return -1; };
    installRemoteCalls(calls);
  }
  ~RefusedItemChanges() { wire::installClientCalls(); }
  RefusedItemChanges(const RefusedItemChanges&) = delete;
  RefusedItemChanges& operator=(const RefusedItemChanges&) = delete;
};

// The server stores the seen mark and stops before its answer comes: the
// mark is never answered, and nothing asked of the server after it is.
class ServerStoppedAtTheMark {
 public:
  ServerStoppedAtTheMark() {
    RemoteCalls calls = wire::clientCalls();
    calls.RemDbChevent = [this](dbdom* d, Event* newItem, Event* oldItem, int user) {
      if (gone_) return kChangeUnanswered;
      const int taken = wire::RemDbChevent(d, newItem, oldItem, user);
      if (taken != 0) return taken;
      gone_ = true;
      return kChangeUnanswered;
    };
    calls.RemGetPopupNote = [this](dbdom* d, const std::string& name, std::string* title,
                                   Event* header, std::string* text) {
      return gone_ ? -1 : wire::RemGetPopupNote(d, name, title, header, text);
    };
    installRemoteCalls(calls);
  }
  ~ServerStoppedAtTheMark() { wire::installClientCalls(); }
  ServerStoppedAtTheMark(const ServerStoppedAtTheMark&) = delete;
  ServerStoppedAtTheMark& operator=(const ServerStoppedAtTheMark&) = delete;

 private:
  bool gone_ = false;
};

// The seen mark of the note bob opens is refused, or never answered (the
// server stopped): he reads the note all the same, and the tab says what
// became of its mark.
TEST_F(WebagentNotesTabTest, ANoteWhoseSeenMarkWasNotStoredIsShown) {
  storeMeeting({{"agenda", "first draft"}});
  ASSERT_NO_FATAL_FAILURE(installCatalogue("De"));
  resetCatalogues();
  catopen("tallro");
  struct Case {
    const char* name;
    bool refused;
    std::string language;  // the query's lan
    const char* notice;
    bool seen;  // as the server holds it after
  } const cases[] = {
      // The line says its own language where the tab is English.
      {"refused, in German", true, "&lan=De",
       "<span lang=\"de\">Dass Sie diese Notiz gesehen haben, konnte nicht gespeichert werden; "
       "die Notiz bleibt als ungesehen markiert.</span>",
       false},
      {"refused", true, "",
       "That you have seen this note could not be stored: it is still marked as unseen.", false},
      {"never answered", false, "",
       "The calendar server did not answer, so whether this note is marked as seen by you is not "
       "known.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page;
    {
      std::optional<RefusedItemChanges> refused;
      std::optional<ServerStoppedAtTheMark> stopped;
      if (c.refused) {
        refused.emplace();
      } else {
        stopped.emplace();
      }
      page = notesTab("un=bob&pw=bobpw" + c.language);
    }
    EXPECT_EQ(field(page, "atl"), "agenda") << page;
    EXPECT_EQ(field(page, "abd"), "first draft\n");
    EXPECT_EQ(field(page, "pfn"), names_[0]);
    EXPECT_NE(page.find(std::string("<p role=status>") + c.notice + "</p>"), std::string::npos)
        << page;
    EXPECT_EQ(seenBy(0, BOB), c.seen);
  }
  // Stored, or seen already: nothing to say.
  const std::string page = notesTab("un=bob&pw=bobpw");
  EXPECT_EQ(field(page, "atl"), "agenda");
  EXPECT_EQ(page.find("role=status"), std::string::npos) << page;
  resetCatalogues();
}

// bob is invited, not a writer: opening a note stores his seen mark on the
// meeting as the server holds it, never what his form says of the meeting.
TEST_F(WebagentNotesTabTest, OpeningANoteStoresOnlyTheSeenMark) {
  storeMeeting({{"agenda", "first draft"}});
  const std::string page = notesTab("un=bob&pw=bobpw", "&etl=mine&aPw=bob&apf=Custom");
  EXPECT_EQ(field(page, "atl"), "agenda");
  const std::unique_ptr<Event> kept = stored();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->title, "budget review");
  EXPECT_EQ(testbit(&kept->changers, BOB), 0);
  EXPECT_NE(testbit(&kept->popups[0].seen, BOB), 0);
}

TEST_F(WebagentNotesTabTest, ReadOnlyAgentShowsTheNoteAndStoresNothing) {
  storeMeeting({{"agenda", "first draft"}});
  char program[] = "webtalyd";
  char ro[] = "-ro";
  char* argv[] = {program, ro};
  webagent::parseWebOptions(2, argv);
  const std::string page = notesTab("un=bob&pw=bobpw");
  EXPECT_EQ(field(page, "atl"), "agenda");
  EXPECT_EQ(field(page, "abd"), "first draft\n");
  webagent::resetWebOptions();
  EXPECT_FALSE(seenBy(0, BOB));
  EXPECT_EQ(noteList(notesTab("un=bob&pw=bobpw", "&sp=-1")),
            (Labels{">Attached Notes", "*agenda - Alice Adams*"}));
}

TEST_F(WebagentNotesTabTest, NewNoteButtonShowsEmptyFieldsAndNoNoteFile) {
  storeMeeting({{"agenda", "first draft"}});
  const std::string page = notesTab("un=bob&pw=bobpw", "&sp=-1");
  EXPECT_EQ(noteList(page), (Labels{">Attached Notes", "*agenda - Alice Adams*"}));
  EXPECT_EQ(field(page, "atl"), "");
  EXPECT_EQ(field(page, "abd"), "");
  EXPECT_EQ(field(page, "pfn"), "<none>");
  EXPECT_FALSE(seenBy(0, BOB));
}

TEST_F(WebagentNotesTabTest, AnItemWithoutNotesShowsOnlyTheListHead) {
  storeMeeting({});
  const std::string page = notesTab("un=bob&pw=bobpw");
  EXPECT_EQ(noteList(page), (Labels{"Attached Notes"}));
  EXPECT_EQ(field(page, "pfn"), "<none>");
  EXPECT_EQ(field(page, "atl"), "");
  // The four note buttons under the body.
  for (const char* button : {"name=cnp", "name=Apu", "name=Mpu", "name=Dpu"})
    EXPECT_NE(page.find(button), std::string::npos) << button;
}

TEST_F(WebagentNotesTabTest, ChangedAndDeletedNotesThroughTheTabsButtons) {
  storeMeeting({{"agenda", "first draft"}, {"minutes", "none yet"}});
  const std::string body = longBody();
  // alice changes the first note with what the tab sends back.
  const std::string change = "&sp=0&pfn=" + testing::formQuery({{"x", names_[0]}}).substr(2) + "&" +
                             testing::formQuery({{"atl", "new \"title\""}, {"abd", body}}) +
                             "&Mpu=1";
  ASSERT_EQ(run(editQuery("un=alice&pw=alicepw", change)), 0);
  std::unique_ptr<webagent::ActionResult> result = webagent::applyFirstAction(*request_, actions_);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->code, 0) << result->message.value_or(Markup());
  // The tab that follows selects the newest note, and says so in its form.
  testing::PageCapture capture;
  webagent::genNotesTab(request_.get());
  std::string page = capture.take();
  EXPECT_EQ(noteList(page),
            (Labels{"Attached Notes", "new \"title\" - Alice Adams", ">minutes - Alice Adams"}))
      << page;
  EXPECT_EQ(request_->eventForm->selectedNote, 1);
  page = notesTab("un=bob&pw=bobpw", "&sp=0");
  EXPECT_EQ(field(page, "atl"), "new \"title\"");
  EXPECT_EQ(field(page, "abd"), body);

  // alice deletes the second one; bob's list loses it.
  const std::string remove =
      "&sp=1&pfn=" + testing::formQuery({{"x", names_[1]}}).substr(2) + "&Dpu=1";
  ASSERT_EQ(run(editQuery("un=alice&pw=alicepw", remove)), 0);
  result = webagent::applyFirstAction(*request_, actions_);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->code, 0) << result->message.value_or(Markup());
  EXPECT_EQ(noteList(notesTab("un=bob&pw=bobpw", "&sp=-1")),
            (Labels{">Attached Notes", "new \"title\" - Alice Adams"}));
}

// A note's change sent with a value the editor refuses (its own, or the
// item's in the same form) stores nothing: the note keeps its title and text.
TEST_F(WebagentNotesTabTest, ARefusedSaveStoresNoNoteChange) {
  storeMeeting({{"agenda", "first draft"}});
  struct Case {
    const char* name;
    std::string fields;
  } const cases[] = {
      {"a note title longer than its field",
       testing::formQuery({{"atl", std::string(30, 'n')}, {"abd", "changed"}})},
      {"a day the month does not have",
       testing::formQuery({{"atl", "renamed"}, {"abd", "changed"}, {"std", "0"}})},
      {"the item's save refused with it",
       testing::formQuery({{"atl", "renamed"}, {"abd", "changed"}, {"std", "0"}}) + "&Mev=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string change =
        "&sp=0&pfn=" + testing::formQuery({{"x", names_[0]}}).substr(2) + "&" + c.fields + "&Mpu=1";
    ASSERT_EQ(run(editQuery("un=alice&pw=alicepw", change)), 0);
    const std::unique_ptr<webagent::ActionResult> result =
        webagent::applyFirstAction(*request_, actions_);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
    ASSERT_TRUE(request_->eventForm->message.has_value());
    EXPECT_NE(request_->eventForm->message->str().find("nothing was changed"), std::string::npos)
        << request_->eventForm->message->str();
    const std::string page = notesTab("un=alice&pw=alicepw", "&sp=0");
    EXPECT_EQ(field(page, "atl"), "agenda");
    EXPECT_EQ(field(page, "abd"), "first draft\n");
  }
}

// The server takes a note's save or removal and its answer is lost (it
// stopped, the connection broke): the tab says that whether the note was
// stored or removed is not known, never that it could not be. A removed
// note's file stays (the item may still name it) until the removal is made
// again.
TEST_F(WebagentNotesTabTest, ANoteChangeTheServerNeverAnsweredIsShownAsNotKnown) {
  storeMeeting({{"agenda", "first draft"}, {"minutes", "none yet"}});
  LostChangeAnswers answers;
  const auto noteFile = [&](int note) {
    return "&pfn=" + testing::formQuery({{"x", names_[static_cast<std::size_t>(note)]}}).substr(2);
  };
  const std::string saved =
      "The calendar server did not answer, so whether the note was stored is not known.<br>"
      "Look at the item's notes before you save the note again.";
  struct Case {
    const char* name;
    std::string action;
    std::string message;
  } const cases[] = {
      {"a note added", "&" + testing::formQuery({{"atl", "added"}, {"abd", "new"}}) + "&Apu=1",
       saved},
      {"a note changed",
       "&sp=0" + noteFile(0) + "&" + testing::formQuery({{"atl", "renamed"}, {"abd", "changed"}}) +
           "&Mpu=1",
       saved},
      {"a note removed", "&sp=1" + noteFile(1) + "&Dpu=1",
       "The calendar server did not answer, so whether the note was removed is not known.<br>"
       "Look at the item's notes before you remove it again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(editQuery("un=alice&pw=alicepw", c.action)), 0);
    answers.lost = true;
    const std::unique_ptr<webagent::ActionResult> result =
        webagent::applyFirstAction(*request_, actions_);
    answers.lost = false;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->code, webagent::RESULT_REFUSED);
    EXPECT_EQ(result->message.value_or(Markup()).str(), c.message);
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
  }
  // The server took each. The removed note's file stays, as the item may
  // have kept naming it, and bob still sees it there, until alice removes it
  // again.
  const auto noteThere = [&](int note) {
    const CurrentDomainScope atHome(home_);
    std::string title;
    std::unique_ptr<Event> header = evnew();
    return getPopupNote(names_[static_cast<std::size_t>(note)], &title, header.get(), nullptr,
                        nullptr, 0) == 0;
  };
  EXPECT_TRUE(noteThere(1));
  EXPECT_EQ(noteList(notesTab("un=bob&pw=bobpw", "&sp=-1")),
            (Labels{">Attached Notes", "*renamed - Alice Adams*", "*minutes - Alice Adams*"}));
  ASSERT_EQ(run(editQuery("un=alice&pw=alicepw", "&sp=1" + noteFile(1) + "&Dpu=1")), 0);
  const std::unique_ptr<webagent::ActionResult> again =
      webagent::applyFirstAction(*request_, actions_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->code, webagent::RESULT_DONE) << again->message.value_or(Markup());
  EXPECT_FALSE(noteThere(1));
  EXPECT_EQ(noteList(notesTab("un=bob&pw=bobpw", "&sp=-1")),
            (Labels{">Attached Notes", "*renamed - Alice Adams*"}));
}

}  // namespace
}  // namespace tallro::systest
