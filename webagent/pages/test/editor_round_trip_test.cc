// The item editor's pages posted back as a browser posts them: whatever tab
// is shown, the next request decodes the whole form, and the item filled from
// it is the item as edited.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/time_value.h"
#include "store/name_tables.h"
#include "testsupport/form_submission.h"
#include "testsupport/local_time_text.h"
#include "testsupport/page_capture.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/editor_form_decoding.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_request.h"
#include "webagent/pages/editor_frame.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

using tallro::testing::formFields;
using tallro::testing::formQuery;
using tallro::testing::PageCapture;
using tallro::testing::membersOf;
using tallro::testing::setOf;

class EditorRoundTripTest : public tallro::testing::ViewItemsTest {
 protected:
  EditorRoundTripTest() {
    saveAgentZone();
    setSessionSetupForTesting([](WebRequest& r) {
      r.session->effectiveUser = ANN;
      return 0;
    });
    const std::int64_t now = at(3, 10, 10);
    setClock([now] { return now; }, {});
  }
  ~EditorRoundTripTest() override {
    setSessionSetupForTesting({});
    setClock({}, {});
    restoreAgentZone();
    resetRequestEnvironment();
    freeViewCache();
  }

  void decode(const std::string& query) {
    request_.reset();
    actions_.clear();
    ASSERT_EQ(decodeQuery(query, &request_, &actions_), 0) << query;
    ASSERT_TRUE(request_->eventForm) << query;
    EXPECT_EQ(request_->eventForm->refusedField, "") << query;
  }

  // Shows the decoded request's page and posts it back with the page key of
  // `next` (the tab the user goes to).
  std::string showAndPost(std::int32_t next) {
    std::string page;
    {
      PageCapture capture;
      genEditorPage(request_.get());
      page = capture.take();
    }
    const std::string query =
        formQuery(formFields(page)) + "&" + std::string(pageKeyOfKind(next)) + "=1";
    decode(query);
    EXPECT_EQ(request_->kind, next);
    return page;
  }

  // Every tab, the message dialog, and back to the Title tab.
  void travel() {
    for (std::int32_t next :
         {PAGE_EDIT_PARTICIPANTS, PAGE_EDIT_NOTES, PAGE_EDIT_RECURRING, PAGE_EDIT_PERMISSION,
          PAGE_EDIT_MESSAGE, PAGE_EDIT_TITLE, PAGE_EDIT_TITLE}) {
      SCOPED_TRACE(std::string(pageKeyOfKind(request_->kind)) + " to " +
                   std::string(pageKeyOfKind(next)));
      showAndPost(next);
      if (HasFatalFailure()) return;
    }
  }

  std::unique_ptr<Event> filled() {
    std::unique_ptr<Event> copy = evdup(request_->session->editState->item.get());
    fillItemFromForm(copy.get(), *request_);
    return copy;
  }

  static std::int32_t localTime(int year, int month, int day, int hour, int minute) {
    TimeValue t;
    MakeTimeValue(&t, year - 1900, month, day, hour, minute, 0);
    return t.seconds;
  }
  static std::string text(std::int32_t seconds) { return testing::localTimeText(seconds); }

  std::unique_ptr<WebRequest> request_;
  FormActions actions_;
};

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
