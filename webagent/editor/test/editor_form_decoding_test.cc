#include "webagent/editor/editor_form_decoding.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "runtime/clock.h"
#include "store/item_compare.h"
#include "store/popup_entries.h"
#include "store/repeat_rule.h"
#include "testsupport/local_time_text.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/editor/test/ann_editor_session.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::membersOf;
using tallro::testing::PageCapture;
using tallro::testing::setOf;

// Editor queries as the editor's pages send them, for ann (the login user)
// on the calendar server of the fixture; the edit date is 10 March 2026.
class EditorFormTest : public AnnEditorSessionTest {
 protected:
  // Decodes "ed=1&un=ann&hn=calserver&Es=9x2x126&" + query.
  int decode(const std::string& query) {
    request_.reset();
    return decodeQuery("ed=1&un=ann&hn=calserver&Es=9x2x126&" + query, &request_, &actions_);
  }
  EventForm& form() { return *request_->eventForm; }
  ViewEditState& state() { return *request_->session->editState; }
  // The item under edit filled from the form.
  std::unique_ptr<Event> filled() {
    std::unique_ptr<Event> copy = evdup(state().item.get());
    fillItemFromForm(copy.get(), *request_);
    return copy;
  }
  std::vector<int> added(const DomainUserSet* set) { return membersOf(set->set); }

  static std::string text(std::int32_t seconds) { return testing::localTimeText(seconds); }

  std::unique_ptr<WebRequest> request_;
  FormActions actions_;
};

TEST_F(EditorFormTest, EveryFieldOfAMeeting) {
  ASSERT_EQ(decode("etl=Budget+talk&stm=April&std=5&sty=2026&etm=April&etd=5&ety=2026"
                   "&shr=9&smn=30&sap=0&ehr=12&emn=05&eap=1&rsp=1&pri=0&iuf=Sales&gpf=-%3ETeam"
                   "&avf=All&dfg=1&sp=2&atl=Agenda&abd=Bring+numbers&riv=3&rdy=2&rdy=4&rrw=2"
                   "&rsm=April&rsd=1&rsy=2026&rem=June&red=30&rey=2026&apf=Custom&atg=1"
                   "&mod=1&qst=3&hau=bob&aPr=carl&Aev=1"),
            0);
  ASSERT_TRUE(request_->eventForm);
  const EventForm& f = form();
  EXPECT_EQ(request_->kind, PAGE_EDIT_TITLE);
  EXPECT_EQ(f.kindWord, "Meeting");
  EXPECT_EQ(f.itemMode, EDIT_EVENT);
  EXPECT_EQ(f.kindNumber, 24);
  EXPECT_EQ(f.title, "Budget talk");
  EXPECT_EQ(f.start.month, 3);
  EXPECT_EQ(f.start.day, 4);
  EXPECT_EQ(f.start.year, 126);
  EXPECT_EQ(f.startClock.hour, 9);
  EXPECT_EQ(f.startClock.minute, 30);
  EXPECT_EQ(f.startClock.pm, 0);
  EXPECT_EQ(f.endClock.hour, 12);
  EXPECT_EQ(f.endClock.minute, 5);
  EXPECT_EQ(f.endClock.pm, 1);
  EXPECT_EQ(f.response, 1);
  EXPECT_EQ(f.priority, 0);
  EXPECT_EQ(f.userFilter, "Sales");
  EXPECT_EQ(f.groupFilter, "->Team");
  EXPECT_EQ(f.databaseFilter, "All");  // the defaults
  EXPECT_EQ(f.permissionDatabaseFilter, "All");
  EXPECT_EQ(f.availabilityShown, 1);
  EXPECT_EQ(f.selectedNote, 2);
  EXPECT_EQ(f.noteTitle, "Agenda");
  EXPECT_EQ(f.noteBody, "Bring numbers");
  EXPECT_EQ(f.recurrenceKind, REPEAT_WEEKLY);
  EXPECT_EQ(membersOf(f.recurrenceDays), (std::vector<int>{1, 3}));
  EXPECT_EQ(f.nonWorkdayRule, 2);
  EXPECT_EQ(f.seriesEnd.month, 5);
  EXPECT_EQ(f.seriesEnd.day, 29);
  EXPECT_EQ(f.permissionKind, 2);
  EXPECT_EQ(f.accessToggle, 1);
  EXPECT_EQ(f.recurringChoice, 1);
  EXPECT_EQ(f.question, 3);
  EXPECT_EQ(added(f.addedParticipants.get()), std::vector<int>{BOB});
  EXPECT_EQ(added(f.readersAdded.get()), std::vector<int>{CARL});
  EXPECT_TRUE(f.refusedField.empty());
  ASSERT_EQ(actions_.size(), 1U);
  EXPECT_EQ(f.pendingOperation, PENDING_ADD);

  // The add action carries the item as the form has it.
  const auto* data = std::get_if<ItemActionData>(&actions_[0]->data);
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->stored);
  ASSERT_TRUE(data->edited);
  const Event& e = *data->edited;
  EXPECT_EQ(e.title, "Budget talk");
  EXPECT_EQ(text(e.start.seconds), "2026-04-05 09:30:00");
  EXPECT_EQ(text(e.end.seconds), "2026-04-05 12:05:00");
  EXPECT_EQ(e.priority, -1);
  EXPECT_EQ(testbit(&e.declined, ANN), 1);
  EXPECT_EQ(testbit(&e.accepted, ANN), 0);
  EXPECT_EQ(membersOf(e.invitees), (std::vector<int>{ANN, BOB}));
  EXPECT_EQ(e.repeat.type, REPEAT_WEEKLY);
  EXPECT_EQ(e.repeat.dayMask, 0b1010);
  EXPECT_EQ(e.repeat.flags, REPEAT_PREVIOUS);
  EXPECT_EQ(text(e.seriesStart), "2026-04-01 00:00:00");
  EXPECT_EQ(text(e.seriesEnd), "2026-06-30 23:59:59");
  EXPECT_EQ(membersOf(e.readers), (std::vector<int>{ANN, CARL}));
}

TEST_F(EditorFormTest, TwelveHourClockOfTheForm) {
  struct Case {
    std::string clock;
    std::string start;
  };
  const Case cases[] = {
      {"shr=12&smn=30&sap=0", "00:30"}, {"shr=12&smn=00&sap=1", "12:00"},
      {"shr=1&smn=00&sap=1", "13:00"},  {"shr=11&smn=55&sap=0", "11:55"},
      {"shr=10&smn=07&sap=0", "10:07"},  // an item's own minute off the picker's step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    ASSERT_EQ(decode(c.clock + "&stm=March&std=12&sty=2026"), 0);
    EXPECT_EQ(text(filled()->start.seconds), "2026-03-12 " + c.start + ":00");
  }
}

TEST_F(EditorFormTest, BadValuesAreRefusedWithAMessage) {
  struct Case {
    std::string query;
    std::string field;
  };
  const std::string longTitle(101, 'x');
  const Case cases[] = {
      {"stm=Smarch", "stm"},
      {"dmn=13", "dmn"},
      {"std=0", "std"},
      {"etd=32", "etd"},
      {"ddy=5th", "ddy"},
      {"sty=1969", "sty"},
      {"ety=2038", "ety"},
      {"sty=2036", "sty"},  // past the calendar's last day: it would become 31 Dec 2035
      {"ety=2037", "ety"},
      {"dyr=99999999999", "dyr"},
      {"shr=0", "shr"},
      {"ehr=13", "ehr"},
      {"smn=7.5", "smn"},
      {"emn=60", "emn"},
      {"sap=2", "sap"},
      {"dof=-1", "dof"},
      {"rsp=5", "rsp"},
      {"pri=high", "pri"},
      {"isc=-1", "isc"},
      {"etl=" + longTitle, "etl"},
      {"atl=" + std::string(30, 'n'), "atl"},
      {"pfn=..%2F..%2Fetc%2Fpasswd", "pfn"},
      {"nfn=%2Fetc%2Fpasswd", "nfn"},
      {"hpf=notes%0Aforged", "hpf"},
      {"riv=10", "riv"},
      {"rdy=33", "rdy"},
      {"rnf=-1", "rnf"},
      {"rfm=3", "rfm"},
      {"rrw=4", "rrw"},
      {"rsy=1800", "rsy"},
      {"apf=Closed", "apf"},
      {"atg=2", "atg"},
      {"mod=3", "mod"},
      {"qst=-7", "qst"},  // below the checks' questions
      {"sp=x", "sp"},
      {"ofd=2026-03-16T23:00", "ofd"},
      {"ofd=2026-03-16T24:00,2026-03-17T00:00", "ofd"},
      {"ofd=2026-13-16T23:00,2026-03-17T00:00", "ofd"},
      {"ofd=2026-03-16T23:00,2036-03-17T00:00", "ofd"},
      {"ofd=2026-03-16T23:60,2026-03-17T00:00", "ofd"},
      {"ofd=2026-03-16,2026-03-17", "ofd"},
      {"ofd=2026-03-16T23:00,2026-03-17T00:00x", "ofd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(decode(c.query + "&etl=Kept&Aev=1&Apu=1&Mpu=1"), 0);
    EXPECT_EQ(form().refusedField, c.field);
    EXPECT_EQ(request_->kind, PAGE_EDIT_MESSAGE);
    EXPECT_EQ(form().messageKind, EDITOR_MESSAGE_NOTICE);
    ASSERT_TRUE(form().message);
    EXPECT_NE(form().message->view().find(c.field), std::string::npos);
    // Nothing half-read is stored: the item and note actions are gone.
    EXPECT_TRUE(actions_.empty());
    EXPECT_EQ(form().pendingOperation, PENDING_NONE);
  }
}

// The page sends back the question it asked: the checks' questions are
// numbered from -6 up.
TEST_F(EditorFormTest, AConfirmationCarriesItsQuestion) {
  for (const int question : {-6, -5, -1, 0}) {
    SCOPED_TRACE(question);
    ASSERT_EQ(decode("etl=Kept&qst=" + std::to_string(question) + "&Aev:C=1"), 0);
    EXPECT_EQ(form().refusedField, "");
    EXPECT_EQ(form().question, question);
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_EQ(actions_.front()->question, question);
    EXPECT_EQ(actions_.front()->confirmed, 1);
  }
}

TEST_F(EditorFormTest, ValuesAtTheEdgesAreTaken) {
  const std::string title = "\xC3\xB8" + std::string(99, 't');  // 100 characters, 101 bytes
  ASSERT_EQ(decode("etl=" + title + "&std=31&sty=1970&ety=2035&smn=55&hsc=-1&sp=-1&rdy=32"), 0);
  EXPECT_EQ(form().refusedField, "");
  EXPECT_EQ(form().title, title);
  EXPECT_EQ(form().status, -1);
  EXPECT_EQ(form().selectedNote, -1);
  EXPECT_EQ(membersOf(form().recurrenceDays), std::vector<int>{31});
}

// Values beyond the editor's own lists that the item already has (a title
// longer than the field, a year before 1970) go back unchanged; the same
// values for another item are still refused.
TEST_F(EditorFormTest, AnItemsOwnLongTitleAndEarlyYearGoBackUnchanged) {
  const std::string longTitle(150, 'T');
  Event* talk = serve(meeting(longTitle, at(9, 9), at(9, 10), ANN, {ANN}));
  const std::int32_t born = DateToTime(65, kMarch, 9) + 11 * 3600;
  Event* birthday = serve(record(ITEM_REMINDER, "Birthday", born, born + 3600, ANN, {ANN}));
  struct Case {
    const Event* item;
    std::string fields;
    std::string refused;
  };
  const Case cases[] = {
      {talk, "etl=" + longTitle, ""},
      {talk, "etl=" + longTitle + "U", "etl"},
      {birthday, "stm=March&std=10&sty=1965", ""},
      {birthday, "stm=March&std=10&sty=1966", "sty"},
      {talk, "stm=March&std=10&sty=1965", "sty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 40));
    ASSERT_EQ(decode("ix=" + std::to_string(c.item->id) + "&" + c.fields + "&Mev=1"), 0);
    EXPECT_EQ(form().refusedField, c.refused);
    if (!c.refused.empty()) continue;
    const std::unique_ptr<Event> item = filled();
    EXPECT_EQ(item->title, c.item->title);
    EXPECT_EQ(item->start.seconds, c.item->start.seconds);
  }
}

// A participant shown as no user now (a row this agent's table lacks) is
// removed by no one: the page says why nothing changed.
TEST_F(EditorFormTest, ParticipantListButtons) {
  struct Case {
    std::string query;
    std::vector<int> added, removed;
    bool noUserNotice = false;
  };
  const Case cases[] = {
      // ann is invited already (she owns the new meeting).
      {"add=1&au=ann", {}, {}},
      {"add=1&au=bob", {BOB}, {}},
      {"add=1&au=A--bob", {BOB}, {}},
      // Taken out again before it was applied: not marked removed.
      {"hau=bob&sub=1&su=U--bob", {}, {}},
      {"sub=1&su=ann", {}, {ANN}},
      // Without a direction the lists stay.
      {"au=bob&su=ann", {}, {}},
      {"add=1&au=nobody", {}, {}},
      {"sub=1&su=nobody", {}, {}},
      {"sub=1&su=Y--%28not+a+user+now%29", {}, {}, true},
      {"sub=1&su=ann&su=%28not+a+user+now%29", {}, {ANN}, true},
      {"sub=1&su=%60%60%28not+a+user+now%29", {}, {}, true},
      // Not a removal: nothing to say.
      {"add=1&au=%28not+a+user+now%29", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(decode(c.query), 0);
    EXPECT_EQ(added(form().addedParticipants.get()), c.added);
    EXPECT_EQ(added(form().removedParticipants.get()), c.removed);
    if (!c.noUserNotice) {
      EXPECT_NE(request_->kind, PAGE_EDIT_MESSAGE);
      EXPECT_FALSE(form().message.has_value());
      continue;
    }
    EXPECT_EQ(request_->kind, PAGE_EDIT_MESSAGE);
    EXPECT_EQ(form().messageKind, EDITOR_MESSAGE_NOTICE);
    EXPECT_EQ(form().message.value_or(Markup()),
              "(not a user now) was not removed: the users list does not name him now, and he "
              "keeps his place in the item until he is a user again.");
  }
}

TEST_F(EditorFormTest, ReaderAndWriterMoves) {
  struct Case {
    std::string query;
    std::vector<int> readersAdded, readersRemoved, writersAdded;
  };
  const Case cases[] = {
      {"acd=1&ara=bob", {BOB}, {}, {}},
      {"acd=1&ara=ann", {}, {}, {}},  // invited already
      {"apr=bob&acd=1&ara=bob", {}, {}, {}},
      {"aPr=bob&acs=1&ars=bob", {}, {}, {}},
      {"acs=1&ars=carl", {}, {CARL}, {}},
      {"acd=1&awa=carl", {}, {}, {CARL}},
      {"ara=bob", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(decode(c.query), 0);
    EXPECT_EQ(added(form().readersAdded.get()), c.readersAdded);
    EXPECT_EQ(added(form().readersRemoved.get()), c.readersRemoved);
    EXPECT_EQ(added(form().writersAdded.get()), c.writersAdded);
  }
}

TEST_F(EditorFormTest, ChangingTheNthModeEmptiesTheDaySets) {
  ASSERT_EQ(decode("riv=5&rdy=3&rnf=2&rpf=2&rfm=0"), 0);
  EXPECT_EQ(countbits(&form().recurrenceDays), 0);
  EXPECT_EQ(countbits(&form().weeksOfMonth), 0);
  ASSERT_EQ(decode("riv=5&rdy=3&rnf=2&rpf=0&rfm=0"), 0);
  EXPECT_EQ(countbits(&form().recurrenceDays), 1);
}

TEST_F(EditorFormTest, ATaskWithADeadline) {
  ASSERT_EQ(decode("ix=1&dof=1&dmn=March&ddy=5&dyr=1998&isc=1"), 0);
  EXPECT_EQ(form().kindWord, "Task");
  EXPECT_EQ(request_->session->amd, 1);
  std::unique_ptr<Event> task = filled();
  EXPECT_EQ(task->type, ITEM_TODO);
  EXPECT_EQ(text(task->deadline), "1998-03-05 02:00:00");
  EXPECT_EQ(task->statusMark, 2);
  // Deadline off: none.
  ASSERT_EQ(decode("ix=1&dof=0&dmn=March&ddy=5&dyr=1998"), 0);
  EXPECT_EQ(filled()->deadline, TIME_UNSET);
}

// A deadline notice moves a task's deadline on by the hour; the form shows its
// date alone, so a form keeping that date keeps the deadline, and another date
// takes the deadline's own hour.
TEST_F(EditorFormTest, ATaskKeepsItsDeadlineOnTheDateShown) {
  std::unique_ptr<Event> task = record(ITEM_TODO, "Report", at(9, 2), at(9, 3), ANN, {ANN});
  task->deadline = at(12, 3);
  const Event* served = serve(std::move(task));
  struct Case {
    const char* date;
    const char* deadline;
  };
  const Case cases[] = {
      {"dmn=March&ddy=13&dyr=2026", "2026-03-13 03:00:00"},
      {"dmn=March&ddy=14&dyr=2026", "2026-03-14 02:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    ASSERT_EQ(decode("ix=" + std::to_string(served->id) + "&amd=2&etl=Report&dof=1&" + c.date), 0);
    EXPECT_EQ(text(filled()->deadline), c.deadline);
  }
}

TEST_F(EditorFormTest, AReminderMovesToElevenOfItsNewDate) {
  ASSERT_EQ(decode("ix=2&stm=March&std=20&sty=2026"), 0);
  EXPECT_EQ(form().kindWord, "Reminder");
  std::unique_ptr<Event> reminder = filled();
  EXPECT_EQ(text(reminder->start.seconds), "2026-03-20 11:00:00");
  EXPECT_EQ(text(reminder->end.seconds), "2026-03-20 12:00:00");
}

TEST_F(EditorFormTest, OpenMakesEveryCopyPublic) {
  ASSERT_EQ(decode("apf=Open"), 0);
  EXPECT_EQ(form().permissionKind, 1);
  std::unique_ptr<Event> item = filled();
  EXPECT_EQ(isPublicPrivacy(&item->readers, &item->changers, item->owner), 1);
  ASSERT_EQ(decode("apf=Default"), 0);
  std::unique_ptr<Event> closed = filled();
  EXPECT_EQ(isPrivatePrivacy(&closed->readers, &closed->changers, closed->owner), 1);
}

// An item whose readers name nobody is open to all, never Default: its editor
// shows it Open, and Default chosen makes it readable by its owner alone (its
// invitees are added when it is stored), not by everyone as it was.
TEST_F(EditorFormTest, AnItemOpenToAllIsNotTakenAsDefault) {
  std::unique_ptr<Event> item = meeting("Review", at(9, 14), at(9, 15), ANN, {ANN, BOB});
  setbit(&item->changers, ANN);
  const Event* served = serve(std::move(item));
  struct Case {
    const char* query;
    int kind;  // the permission kind the form holds
    std::vector<int> readers;
  } const cases[] = {
      {"", 1, {}},
      {"&apf=Default", 0, {ANN}},
      {"&apf=Open", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(decode("ix=" + std::to_string(served->id) + "&amd=2" + c.query), 0);
    EXPECT_EQ(form().permissionKind, c.kind);
    EXPECT_EQ(membersOf(filled()->readers), c.readers);
  }
}

// An item that another client, an older file or the demo stored keeps its
// readers and writers through a form the user did not touch, whatever rights
// it has: the form changes what the user changed, and nothing else, so the
// editor finds no change to ask about.
TEST_F(EditorFormTest, AnUntouchedFormKeepsTheStoredRights) {
  struct Case {
    const char* name;
    std::vector<int> readers, writers;
    int second;  // of the start, which the pickers do not show
  };
  const Case cases[] = {
      {"nobody named: everyone reads and changes", {}, {}, 0},
      {"writers without the owner", {}, {BOB}, 0},
      {"a reader, everyone changes", {CARL}, {}, 0},
      {"the invitees read", {ANN, BOB}, {ANN}, 0},
      {"open", {}, {ANN}, 0},
      {"private", {ANN}, {ANN}, 0},
      {"a start to the second", {ANN}, {ANN}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item =
        meeting("Review", at(9, 14) + c.second, at(9, 15), ANN, {ANN, BOB});
    for (const int user : c.readers) setbit(&item->readers, user);
    for (const int user : c.writers) setbit(&item->changers, user);
    const Event* served = serve(std::move(item));
    ASSERT_EQ(decode("ix=" + std::to_string(served->id) +
                     "&amd=2&etl=Review&stm=March&std=10&sty=2026&etm=March&etd=10&ety=2026"
                     "&shr=2&smn=00&sap=1&ehr=3&emn=00&eap=1&Dev=1"),
              0);
    const auto* data = std::get_if<ItemActionData>(&actions_[0]->data);
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->edited && data->stored);
    EXPECT_EQ(membersOf(data->edited->readers), c.readers);
    EXPECT_EQ(membersOf(data->edited->changers), c.writers);
    EXPECT_EQ(evdiffer(data->edited.get(), data->stored.get()), 0);
  }
}

// Nobody named among an item's writers lets everyone change it, and the
// Permission tab lists everyone: a writer taken off that list leaves the
// others, and one put on it changes nothing.
TEST_F(EditorFormTest, AWriterTakenFromAnOpenItemLeavesEveryoneElse) {
  std::unique_ptr<Event> item = meeting("Review", at(9, 14), at(9, 15), ANN, {ANN, BOB});
  const Event* served = serve(std::move(item));
  const std::string open = "ix=" + std::to_string(served->id) + "&amd=2&apf=Custom&atg=1";
  struct Case {
    const char* query;
    std::vector<int> writers;
  };
  const Case cases[] = {
      {"&acs=1&aws=bob", {ANN, CARL}},
      {"&apw=bob", {ANN, CARL}},  // carried to the next page
      {"&acd=1&awa=carl", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(decode(open + c.query), 0);
    EXPECT_EQ(membersOf(filled()->changers), c.writers);
    // The readers, untouched, still name nobody.
    EXPECT_EQ(membersOf(filled()->readers), std::vector<int>{});
  }
}

// An open item with a copy in another database: once the owner copy names
// someone, a copy naming nobody lets nobody of its database in, so a user taken
// off the list of one database leaves everyone of the other on it, as the tab
// listed them.
TEST_F(EditorFormTest, AUserTakenFromAnOpenItemLeavesTheOtherDatabasesUsers) {
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  for (int user = 0; user < 4; ++user) setbit(far->allUsers.get(), user);
  const Event* served = serve(meeting("Review", at(9, 14), at(9, 15), ANN, {ANN, BOB}));
  struct Case {
    const char* query;
    UserSet Event::*member;
    std::vector<int> here, there;
  };
  const Case cases[] = {
      {"&apw=bob", &Event::changers, {ANN, CARL}, {0, 1, 2, 3}},
      {"&apr=bob", &Event::readers, {ANN, CARL}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(decode("ix=" + std::to_string(served->id) + "&amd=2&apf=Custom&atg=1" + c.query), 0);
    std::unique_ptr<Event> item = meeting("Review", at(9, 14), at(9, 15), ANN, {ANN, BOB});
    item->database = "main";
    item->nextCopy = evnew();
    item->nextCopy->database = "far";
    item->nextCopy->owner = -1;
    fillItemFromForm(item.get(), *request_);
    EXPECT_EQ(membersOf(item.get()->*c.member), c.here);
    EXPECT_EQ(membersOf(item->nextCopy.get()->*c.member), c.there);
  }
}

TEST_F(EditorFormTest, AnItemOfTheViewIsEditedAsStored) {
  Event* served = serve(meeting("Review", at(9, 14), at(9, 15), ANN, {ANN, BOB}));
  ASSERT_EQ(decode("ix=" + std::to_string(served->id) + "&amd=2&ifp=" + storedItemPrint(served) +
                   "&etl=Review+2&Mev=1"),
            0);
  ASSERT_TRUE(state().stored);
  EXPECT_EQ(state().item->title, "Review");
  EXPECT_EQ(state().newItem, 0);
  const auto* data = std::get_if<ItemActionData>(&actions_[0]->data);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->stored);
  EXPECT_EQ(data->stored->title, "Review");
  EXPECT_EQ(data->edited->title, "Review 2");
  // The clock is kept from the item when the form has none.
  EXPECT_EQ(text(data->edited->start.seconds), "2026-03-10 14:00:00");
}

TEST_F(EditorFormTest, NoItemOfTheIndexIsTheErrorPage) {
  PageCapture capture;
  EXPECT_EQ(decode("ix=4242"), ERROR_NO_ITEM);
  EXPECT_NE(capture.take().find("4242"), std::string::npos);
}

// The editor opens only what the viewer may read: not an item of another
// user's request left in the view cache, not a private item that the views
// show masked.
TEST_F(EditorFormTest, AnItemTheUserMayNotReadIsNotOpened) {
  struct Case {
    const char* name;
    std::int32_t owner;
    bool privateItem;
    std::int32_t nextLogin;  // who sends the editor's request
    bool opened;
  };
  const Case cases[] = {
      {"her own meeting", ANN, false, ANN, true},
      {"a meeting of the request before, another user's", ANN, false, BOB, false},
      {"a private meeting of a calendar she reads", BOB, true, ANN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served_.clear();
    ResetSessionIdentityForTesting();
    SetLoginUser(ANN);
    std::unique_ptr<Event> m = meeting("Interview", at(9, 14), at(9, 15), c.owner, {c.owner});
    Event* item = serve(c.privateItem ? privateOf(std::move(m)) : std::move(m));
    const std::int32_t id = item->id;
    // The view of the request before filled the cache.
    ASSERT_EQ(fillViewCache(ANN, kYear, kMarch, 9, VIEW_RANGE_DAYS, 1, 7, 0), 0);
    ASSERT_NE(findViewEvent(id), nullptr);
    if (c.nextLogin != ANN) {
      served_.clear();  // nothing of ann's on bob's calendar
      SetLoginUser(c.nextLogin);
      setSessionSetupForTesting([login = c.nextLogin](DecodedRequest& r) {
        r.session->effectiveUser = login;
        return 0;
      });
    }
    PageCapture capture;
    const int decoded = decode("ix=" + std::to_string(id));
    if (c.opened) {
      ASSERT_EQ(decoded, 0);
      EXPECT_EQ(state().item->title, "Interview");
    } else {
      EXPECT_EQ(decoded, ERROR_NO_ITEM);
      EXPECT_EQ(capture.take().find("Interview"), std::string::npos);
    }
    setSessionSetupForTesting([](DecodedRequest& r) {
      r.session->effectiveUser = ANN;
      return 0;
    });
  }
}

TEST_F(EditorFormTest, MovingTheMeetingToAFoundSlotKeepsItsLength) {
  const std::int32_t slot = at(11, 15, 30);
  ASSERT_EQ(decode("stm=March&std=10&sty=2026&etm=March&etd=10&ety=2026&shr=10&smn=00&sap=0"
                   "&ehr=11&emn=30&eap=0&cft=" +
                   std::to_string(slot) + ",0,0&smt=1"),
            0);
  EXPECT_EQ(form().start.day, 11);
  EXPECT_EQ(form().startClock.hour, 3);
  EXPECT_EQ(form().startClock.minute, 30);
  EXPECT_EQ(form().startClock.pm, 1);
  EXPECT_EQ(form().endClock.hour, 5);
  EXPECT_EQ(form().endClock.pm, 1);
  EXPECT_EQ(form().foundSlot.seconds, slot);
  // A participant button forgets the slot.
  ASSERT_EQ(decode("cft=" + std::to_string(slot) + ",0,0&add=1&au=bob"), 0);
  EXPECT_EQ(form().foundSlot.seconds, 0);
}

// Late in the evening a new meeting is offered from 11pm to midnight, its end
// on the next day: the end date follows the start date the user sets, unless
// he set the end date himself; a meeting offered for more than a day keeps
// its days. A form of an older page, which offers no times, is taken as sent.
TEST_F(EditorFormTest, AMeetingsEndDateFollowsItsStartUnlessTheUserSetIt) {
  const std::int64_t now = at(15, 22, 35);  // March 16
  setClock([now] { return now; }, {});
  const std::string late = "&ofd=2026-03-16T23:00,2026-03-17T00:00";
  const std::string long_ = "&ofd=2026-03-16T09:00,2026-03-17T17:00";
  const auto dates = [](int startDay, int endDay) {
    return "&stm=March&std=" + std::to_string(startDay) +
           "&sty=2026&etm=March&etd=" + std::to_string(endDay) + "&ety=2026";
  };
  const std::string oneToHalfPast = "&shr=1&smn=00&sap=1&ehr=1&emn=30&eap=1";
  const std::string elevenToMidnight = "&shr=11&smn=00&sap=1&ehr=12&emn=00&eap=0";
  const std::string wholeDay = "&ofd=2026-03-16T10:00,2026-03-17T10:00";
  const std::string tenToTen = "&shr=10&smn=00&sap=0&ehr=10&emn=00&eap=0";
  struct Case {
    const char* name;
    std::string fields;
    const char* start;
    const char* end;
  } const cases[] = {
      {"the clocks set", dates(16, 17) + oneToHalfPast + late, "2026-03-16 13:00:00",
       "2026-03-16 13:30:00"},
      {"the start date set", dates(18, 17) + elevenToMidnight + late, "2026-03-18 23:00:00",
       "2026-03-19 00:00:00"},
      {"the start date and the clocks set", dates(18, 17) + oneToHalfPast + late,
       "2026-03-18 13:00:00", "2026-03-18 13:30:00"},
      {"the start clock set, still before midnight",
       dates(16, 17) + "&shr=10&smn=00&sap=1&ehr=12&emn=00&eap=0" + late, "2026-03-16 22:00:00",
       "2026-03-17 00:00:00"},
      {"the end date set by the user", dates(16, 18) + oneToHalfPast + late, "2026-03-16 13:00:00",
       "2026-03-18 13:30:00"},
      {"the clocks set to one time",
       dates(16, 17) + "&shr=1&smn=00&sap=1&ehr=1&emn=00&eap=1" + late, "2026-03-16 13:00:00",
       "2026-03-16 13:00:00"},
      // A meeting of a whole day keeps its day when its end clock moves.
      {"a meeting of a whole day, untouched", dates(16, 17) + tenToTen + wholeDay,
       "2026-03-16 10:00:00", "2026-03-17 10:00:00"},
      {"a meeting of a whole day, its end clock set later",
       dates(16, 17) + "&shr=10&smn=00&sap=0&ehr=11&emn=00&eap=0" + wholeDay, "2026-03-16 10:00:00",
       "2026-03-17 11:00:00"},
      {"a meeting of a whole day, its start date set", dates(19, 17) + tenToTen + wholeDay,
       "2026-03-19 10:00:00", "2026-03-20 10:00:00"},
      {"a meeting of more than a day, its clock set",
       dates(16, 17) + "&shr=10&smn=00&sap=0&ehr=5&emn=00&eap=1" + long_, "2026-03-16 10:00:00",
       "2026-03-17 17:00:00"},
      {"a meeting of more than a day, its start date set",
       dates(20, 17) + "&shr=9&smn=00&sap=0&ehr=5&emn=00&eap=1" + long_, "2026-03-20 09:00:00",
       "2026-03-21 17:00:00"},
      {"an older form", dates(16, 17) + oneToHalfPast, "2026-03-16 13:00:00",
       "2026-03-17 13:30:00"},
      // Offered times no page sends (a forged or garbled form) never move the
      // end date before the start or past the dates a form may name.
      {"an offered end days before its start",
       dates(16, 17) + elevenToMidnight + "&ofd=2026-03-18T23:00,2026-03-17T00:00",
       "2026-03-16 23:00:00", "2026-03-17 00:00:00"},
      {"an offered span that would carry the end past the last year",
       "&stm=March&std=16&sty=2030&etm=December&etd=31&ety=2035" + elevenToMidnight +
           "&ofd=1904-01-01T23:00,2035-12-31T00:00",
       "2030-03-16 23:00:00", "2035-12-31 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(decode("ix=0&etl=Plan" + c.fields + "&Aev=1"), 0);
    EXPECT_EQ(form().refusedField, "");
    ASSERT_EQ(actions_.size(), 1u);
    const auto* data = std::get_if<ItemActionData>(&actions_[0]->data);
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->edited);
    EXPECT_EQ(text(data->edited->start.seconds), c.start);
    EXPECT_EQ(text(data->edited->end.seconds), c.end);
  }
}

// The free-time search moves the meeting: the dates it gave are offered, so
// the end date still follows a start date set afterwards.
TEST_F(EditorFormTest, AMeetingMovedToAFoundSlotOffersItsNewDates) {
  const std::int32_t slot = at(16, 23, 0);  // March 17, 11pm
  ASSERT_EQ(decode("stm=March&std=10&sty=2026&etm=March&etd=10&ety=2026&shr=10&smn=00&sap=0"
                   "&ehr=11&emn=00&eap=0&ofd=2026-03-10T10:00,2026-03-10T11:00&cft=" +
                   std::to_string(slot) + ",0,0&smt=1"),
            0);
  EXPECT_EQ(offeredTimesText(form().offered), "2026-03-17T23:00,2026-03-18T00:00");
  EXPECT_EQ(form().end.day, 17);
  EXPECT_EQ(meetingEndDate(form()).day, 17);
}

// A found slot comes back from the page: one whose meeting would fall outside
// the dates a form may name (or past 32-bit seconds) is refused, never moved
// to a clamped or wrapped date.
TEST_F(EditorFormTest, AFoundSlotOutsideTheFormsYearsIsRefused) {
  const std::string meeting =
      "stm=March&std=10&sty=2026&etm=March&etd=10&ety=2026&shr=10&smn=00&sap=0"
      "&ehr=11&emn=30&eap=0&smt=1&cft=";
  const struct Case {
    std::int64_t slot;
    std::string refused;
  } cases[] = {
      {at(11, 15, 30), ""},
      {2147483000, "cft"},  // the end would pass 19 January 2038
      {2082758400, "cft"},  // 1 January 2036: past the calendar's last day
      {-86400, "cft"},      // 31 December 1969
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    ASSERT_EQ(decode(meeting + std::to_string(c.slot) + ",0,0&Mev=1"), 0);
    EXPECT_EQ(form().refusedField, c.refused);
    if (c.refused.empty()) continue;
    EXPECT_EQ(request_->kind, PAGE_EDIT_MESSAGE);
    EXPECT_TRUE(actions_.empty());
    // The form keeps the meeting's own dates.
    EXPECT_EQ(form().start.year, 126);
    EXPECT_EQ(form().end.year, 126);
    EXPECT_EQ(form().end.day, 9);
  }
}

// The free-time search goes on from the slot found before, which comes back
// from the page: a slot outside the form's years is refused before the search
// adds to it, and the form keeps its times.
TEST_F(EditorFormTest, TheFreeTimeSearchRefusesASlotFromOutsideTheFormsYears) {
  const std::string meeting =
      "stm=March&std=4&sty=2026&etm=March&etd=4&ety=2026&shr=9&smn=00&sap=0"
      "&ehr=10&emn=00&eap=0&fft=1&cft=";
  const struct Case {
    std::string slot;
    std::string refused;
  } cases[] = {
      {std::to_string(at(3, 10, 30)) + ",0,0", ""},
      {"2147483647,0,0", "cft"},  // the next search would start past 32-bit seconds
      {"-2147483648,0,0", "cft"},
      {"-1,0,0", "cft"},
      {"99999999999999999999,0,0", "cft"},
      {"2082758400,0,0", "cft"},  // 1 January 2036
      {std::to_string(at(3, 10, 30)) + ",2147483647,0", "cft"},
      {std::to_string(at(3, 10, 30)) + ",0,-2147483648", "cft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    ASSERT_EQ(decode(meeting + c.slot), 0);
    EXPECT_EQ(form().refusedField, c.refused);
    if (c.refused.empty()) {
      EXPECT_EQ(form().foundSlot.seconds, at(3, 11, 0));
      continue;
    }
    EXPECT_EQ(request_->kind, PAGE_EDIT_MESSAGE);
    EXPECT_EQ(form().foundSlot.seconds, 0);
    EXPECT_EQ(form().startClock.hour, 9);
    EXPECT_EQ(form().endClock.hour, 10);
  }
}

// The free-time button on today's date (the clock reads 4 March 2026, 10:10).
TEST_F(EditorFormTest, TheFreeTimeButtonMovesTheMeetingOrSaysWhyNot) {
  const std::string meeting =
      "stm=March&std=4&sty=2026&etm=March&etd=4&ety=2026&shr=9&smn=00&sap=0"
      "&ehr=10&emn=00&eap=0&fft=1";
  // Nobody busy: from the next half hour.
  ASSERT_EQ(decode(meeting), 0);
  EXPECT_NE(request_->kind, PAGE_EDIT_MESSAGE);
  EXPECT_EQ(form().foundSlot.seconds, at(3, 10, 30));
  EXPECT_EQ(form().startClock.hour, 10);
  EXPECT_EQ(form().startClock.minute, 30);
  EXPECT_EQ(form().endClock.hour, 11);
  EXPECT_EQ(form().endClock.minute, 30);
  // The next search starts half an hour after the slot found before.
  ASSERT_EQ(decode(meeting + "&cft=" + std::to_string(at(3, 10, 30)) + ",0,0"), 0);
  EXPECT_EQ(form().foundSlot.seconds, at(3, 11, 0));
  // Ann is busy until 12:15.
  serve(ViewItemsTest::meeting("busy", at(3, 10, 0), at(3, 12, 15)));
  ASSERT_EQ(decode(meeting), 0);
  EXPECT_EQ(form().foundSlot.seconds, at(3, 12, 15));
  // The calendar server does not answer: no time is called free.
  script({RemoteStatus::kFailed, RemoteStatus::kFailed, RemoteStatus::kFailed,
          RemoteStatus::kFailed, RemoteStatus::kFailed, RemoteStatus::kFailed});
  ASSERT_EQ(decode(meeting), 0);
  EXPECT_EQ(request_->kind, PAGE_EDIT_MESSAGE);
  EXPECT_EQ(form().foundSlot.seconds, 0);
  EXPECT_EQ(form().messageKind, EDITOR_MESSAGE_NOTICE);
  EXPECT_EQ(form().message.value_or(Markup()),
            "The calendar server of database main could not be asked; no free time can be "
            "given.");
  // A meeting longer than the working day.
  script({});
  ASSERT_EQ(decode("stm=March&std=4&sty=2026&etm=March&etd=4&ety=2026&shr=7&smn=00&sap=0"
                   "&ehr=6&emn=00&eap=1&fft=1"),
            0);
  EXPECT_EQ(request_->kind, PAGE_EDIT_MESSAGE);
  EXPECT_EQ(form().message.value_or(Markup()), "No valid common workday.");
}

TEST_F(EditorFormTest, RepeatRulesOfTheRecurringTab) {
  struct Case {
    std::string fields;
    int type, dayMask, weekMask, flags;
  };
  const Case cases[] = {
      {"riv=1", REPEAT_DAILY, 0, 0, 0},
      {"riv=3", REPEAT_NONE, 0, 0, 0},  // weekly without a day: no repetition
      {"riv=3&rdy=1&rdy=7&rrw=1", REPEAT_WEEKLY, 0b1000001, 0, REPEAT_PREVIOUS | REPEAT_NEXT},
      {"riv=5&rdy=2&rnf=1&rfm=0", REPEAT_MONTHLY, 0b10, 0b10, 0},
      {"riv=5&rdy=2&rnf=0&rfm=1&rrw=3", REPEAT_MONTHLY, 0b10, 0b1, REPEAT_LAST | REPEAT_NEXT},
      {"riv=9&rdy=15&rfm=2", REPEAT_YEARLY, 1 << 14, 0, REPEAT_DATES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    ASSERT_EQ(decode(c.fields), 0);
    const RepeatRule rule = formRepeatRule(form());
    EXPECT_EQ(rule.type, c.type);
    EXPECT_EQ(rule.dayMask, c.dayMask);
    EXPECT_EQ(rule.weekMask, c.weekMask);
    EXPECT_EQ(rule.flags, c.flags);
  }
}

TEST_F(EditorFormTest, CreatedNotesAreAddressedToEveryoneOfTheItem) {
  std::unique_ptr<Event> item = meeting("Plan", at(2, 9), at(2, 10), ANN, {ANN, BOB});
  item->readers = setOf({CARL});
  popupadd(item.get(), "a", ANN);
  setCreatedNoteRecipients(item.get(), "a\r\nb");
  ASSERT_EQ(item->popupCount(), 2);
  for (const PopupEntry& entry : item->popups) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(membersOf(entry.recipients), (std::vector<int>{ANN, BOB, CARL}));
  }
  EXPECT_EQ(appendNoteName("", nullptr), "");
  const std::string b = "b";
  EXPECT_EQ(appendNoteName("", &b), "b");
  EXPECT_EQ(appendNoteName("a", &b), "a\rb");
}

// A new item's editor opened without a date starts on today (the fixture's
// clock: 4 March 2026, 10:10), not on an unset time shown as a date.
TEST_F(EditorFormTest, WithoutADateANewItemOpensOnToday) {
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  ASSERT_EQ(decodeQuery("ed=1&un=ann&hn=calserver&ix=0", &request, &actions), 0);
  const ViewEditState& edited = *request->session->editState;
  ASSERT_TRUE(edited.item);
  EXPECT_EQ(text(edited.item->start.seconds), "2026-03-04 11:00:00");
  EXPECT_EQ(text(edited.item->end.seconds), "2026-03-04 12:00:00");
  int fields[6] = {};
  itemStartFields(edited.item.get(), fields);
  EXPECT_EQ((std::vector<int>(fields, fields + 3)), (std::vector<int>{126, 2, 3}));
  EXPECT_EQ(request->session->Es, "3x2x126");
}

TEST_F(EditorFormTest, TheMonthOfTheGoToFields) {
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  ASSERT_EQ(decodeQuery("cd=1&un=ann&hn=calserver&ds=1x1x90&mon=April&day=5&yer=2026", &request,
                        &actions),
            0);
  EXPECT_EQ(request->session->shownMonth, 3);
  EXPECT_EQ(request->session->shownDay, 4);
  EXPECT_TRUE(request->session->ds.empty());
}

}  // namespace
}  // namespace tallro::webagent
