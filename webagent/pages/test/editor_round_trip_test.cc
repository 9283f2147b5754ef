// The item editor's pages posted back as a browser posts them: whatever tab
// is shown, the next request decodes the whole form, and the item filled from
// it is the item as edited.
#include "webagent/pages/test/editor_page_fixture.h"

namespace tallro::webagent {
namespace {

using EditorRoundTripTest = EditorPageTest;

// A stored meeting years from today at minutes off the picker's step, with
// changes made on the Title tab: they all survive every tab.
TEST_F(EditorRoundTripTest, StoredMeetingKeepsEveryFieldOnEveryTab) {
  std::unique_ptr<Event> m = meeting("Plan", localTime(2031, 6, 13, 10, 7),
                                     localTime(2031, 6, 13, 11, 43), ANN, {ANN, BOB});
  m->id = 7001;
  m->priority = 1;
  m->accepted = setOf({BOB});
  const Event* stored = serve(std::move(m));

  decode("ed=1&un=ann&hn=calserver&Es=13x6x131&ix=7001&etl=Budget+%26+%22plans%22&rsp=2"
         "&hau=carl");
  travel();
  if (HasFatalFailure()) return;

  const std::unique_ptr<Event> e = filled();
  EXPECT_EQ(e->type, ITEM_EVENT);
  EXPECT_EQ(e->title, "Budget & \"plans\"");
  EXPECT_EQ(text(e->start.seconds), "2031-07-14 10:07:00");
  EXPECT_EQ(text(e->end.seconds), "2031-07-14 11:43:00");
  EXPECT_EQ(e->owner, ANN);
  EXPECT_EQ(membersOf(e->invitees), (std::vector<int>{ANN, BOB, CARL}));
  EXPECT_EQ(membersOf(e->accepted), (std::vector<int>{ANN, BOB}));  // ann: maybe
  EXPECT_EQ(membersOf(e->declined), (std::vector<int>{ANN}));
  EXPECT_EQ(membersOf(e->uninterested), std::vector<int>{});
  EXPECT_EQ(e->priority, stored->priority);
  EXPECT_EQ(e->repeat.type, 0);
  EXPECT_EQ(e->deadline, TIME_UNSET);
  EXPECT_EQ(e->id, 7001);
}

// A new to-do and a new reminder dated decades from today: the dates, the
// deadline, priority and status come back as given.
TEST_F(EditorRoundTripTest, NewItemsFarFromTodayKeepTheirDates) {
  decode("ed=1&un=ann&hn=calserver&Es=3x0x75&ix=1&etl=Taxes&stm=January&std=4&sty=1975"
         "&dof=1&dmn=December&ddy=31&dyr=2035&pri=2&isc=1");
  travel();
  if (HasFatalFailure()) return;
  std::unique_ptr<Event> t = filled();
  EXPECT_EQ(t->type, ITEM_TODO);
  EXPECT_EQ(t->title, "Taxes");
  EXPECT_EQ(text(t->start.seconds).substr(0, 10), "1975-01-04");
  EXPECT_EQ(text(t->deadline), "2035-12-31 02:00:00");
  EXPECT_EQ(t->priority, 1);
  EXPECT_EQ(t->statusMark, 2);

  decode("ed=1&un=ann&hn=calserver&Es=3x0x75&ix=2&etl=Call&stm=February&std=28&sty=2030");
  travel();
  if (HasFatalFailure()) return;
  std::unique_ptr<Event> r = filled();
  EXPECT_EQ(r->type, ITEM_REMINDER);
  EXPECT_EQ(r->title, "Call");
  EXPECT_EQ(text(r->start.seconds), "2030-02-28 11:00:00");
  EXPECT_EQ(text(r->end.seconds), "2030-02-28 12:00:00");
}

// The meeting's times as the user set them, clock fields on the 12-hour
// form around midnight and noon, and an end date in another month.
TEST_F(EditorRoundTripTest, TimesSetOnTheTitleTabSurvive) {
  decode("ed=1&un=ann&hn=calserver&Es=30x2x126&ix=0&etl=Night+shift"
         "&stm=March&std=31&sty=2026&shr=12&smn=35&sap=0"
         "&etm=April&etd=1&ety=2026&ehr=12&emn=05&eap=1");
  travel();
  if (HasFatalFailure()) return;
  std::unique_ptr<Event> e = filled();
  EXPECT_EQ(text(e->start.seconds), "2026-03-31 00:35:00");
  EXPECT_EQ(text(e->end.seconds), "2026-04-01 12:05:00");
}

// Participants added and removed in this edit travel in the hidden fields of
// every tab and stay pending (not stored) until saved.
TEST_F(EditorRoundTripTest, PendingParticipantChangesTravel) {
  std::unique_ptr<Event> m =
      meeting("Review", at(12, 9), at(12, 10), ANN, {ANN, BOB});
  m->id = 7002;
  serve(std::move(m));
  decode("ed=1&un=ann&hn=calserver&Es=12x2x126&ix=7002&hau=carl&hsu=bob");
  travel();
  if (HasFatalFailure()) return;
  EXPECT_EQ(membersOf(request_->eventForm->addedParticipants->set), std::vector<int>{CARL});
  EXPECT_EQ(membersOf(request_->eventForm->removedParticipants->set), std::vector<int>{BOB});
  EXPECT_EQ(membersOf(filled()->invitees), (std::vector<int>{ANN, CARL}));
}

}  // namespace
}  // namespace tallro::webagent
