// The store reaching a database through its server once the protocol layer's
// calls are installed: the answers and failures the store sees are the
// server's, carried by the real transport.
#include "protocol/client_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/item_calls.h"
#include "protocol/service_calls.h"
#include "protocol/sub_messages.h"
#include "store/current_domain.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/remote_calls.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/item_fixtures.h"

namespace tallro::testing {
namespace {

class InstalledClientCallsTest : public ClientCallTest {
 protected:
  InstalledClientCallsTest() { wire::installClientCalls(); }

  static TimeRange week() {
    TimeRange span;
    span.start = {1700000000, 0, 0};
    span.end = {1700000000 + 7 * 86400, 0, 0};
    return span;
  }

  // One meeting of alice's in the week, as the server would send it.
  Bytes weekReply() {
    auto list = std::make_unique<ItemList>();
    std::unique_ptr<Event> meeting = evnew();
    meeting->type = ITEM_EVENT;
    meeting->title = "Planning";
    meeting->id = 1;
    meeting->created = 1690000001;
    meeting->invitees = setOf({0});
    meeting->start = {1700000000 + 3600, 0, 0};
    meeting->end = {1700000000 + 7200, 0, 0};
    list->append(std::move(meeting));
    return builtReply([&](NetBuf* buf, int socket) {
      return wire::ReplyGetEventsWith(db_, buf, socket, list.get(), SUB_ITEM_LIST, 77);
    });
  }

  FetchedItems fetchWeek() {
    CurrentDomainScope scope(remote_);
    UserSet alice = setOf({0});
    return GetEventsWith(&alice, week(), ITEM_ANY);
  }
};

TEST_F(InstalledClientCallsTest, TheStoreTellsARemoteDatabaseFromItsOwn) {
  EXPECT_EQ(isRemoteDom(remote_), 1);
  EXPECT_EQ(isRemoteDom(db_), 0);
}

TEST_F(InstalledClientCallsTest, AFetchThroughTheStoreCarriesTheServersItems) {
  server_->reply(weekReply());
  FetchedItems fetched = fetchWeek();
  ASSERT_TRUE(fetched.fetched());
  EXPECT_EQ(titlesOf(fetched.items.get()), (std::vector<std::string>{"Planning"}));
  ASSERT_EQ(requestCount(), 1u);
  EXPECT_EQ(request(0).at(0).type, 101);
}

TEST_F(InstalledClientCallsTest, AServerThatNeverAnswersIsAFailureNotAnEmptyWeek) {
  server_->closeAfterRequest();
  FetchedItems fetched = fetchWeek();
  EXPECT_EQ(fetched.status, FetchStatus::kFailed);
  EXPECT_EQ(fetched.items, nullptr);
}

TEST_F(InstalledClientCallsTest, AServiceCallReturnsTheServersResult) {
  server_->reply(
      builtReply([&](NetBuf* buf, int socket) { return wire::ReplyMkDir(db_, buf, socket, 17); }));
  EXPECT_EQ(RemMkDir(remote_, "db/new"), 17);
  // Sent and never answered: whether the server made it is not known.
  server_->closeAfterRequest();
  EXPECT_EQ(RemMkDir(remote_, "db/new"), kChangeUnanswered);
}

}  // namespace
}  // namespace tallro::testing
