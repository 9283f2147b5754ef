#include "store/remote_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/item_lists.h"
#include "testsupport/fake_remote_calls.h"

namespace tallro {
namespace {

using testing::FakeRemoteCalls;

// Stand-ins for records of other modules: the calls only pass pointers on.
dbdom* const kDomain = reinterpret_cast<dbdom*>(0x1000);
ItemList* const kList = reinterpret_cast<ItemList*>(0x2000);

TEST(RemoteCalls, WithNothingInstalledEveryCallFails) {
  installRemoteCalls(RemoteCalls{});
  const TimeRange span{};
  struct Case {
    const char* name;
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"isRemoteDom takes the remote road", [] { return isRemoteDom(kDomain) == -1; }},
      {"NewBuf", [] { return NewBuf() == nullptr; }},
      {"RemConnect", [] { return RemConnect(kDomain) < 0; }},
      {"RemGetDomains", [] { return RemGetDomains(kDomain) == -1; }},
      {"RemCheckRemoteDom", [] { return RemCheckRemoteDom(kDomain, "d", 1) == -1; }},
      {"RemCheckRemoteUsers", [] { return RemCheckRemoteUsers(kDomain, "d", 1) == -1; }},
      {"RemDbChange", [] { return RemDbChange(kDomain, kList, nullptr, 0) == -1; }},
      {"RemDbChevent", [] { return RemDbChevent(kDomain, nullptr, nullptr, 0) == -1; }},
      {"RemGetEventsWithStamp",
       [&] {
         auto a = RemGetEventsWithStamp(kDomain, nullptr, span, 99, -1);
         return a.status == RemoteStatus::kFailed && a.value == nullptr;
       }},
      {"RemGetEventsCached",
       [&] {
         return RemGetEventsCached(kDomain, nullptr, span, 99).status == RemoteStatus::kFailed;
       }},
      {"RemGetUnfinishedEvents",
       [&] { return !RemGetUnfinishedEvents(kDomain, "d", span, 2).answered(); }},
      {"RemPutUnfinishedEvents",
       [&] { return RemPutUnfinishedEvents(kDomain, "d", kList, span) == -1; }},
      {"RemGetHotDays", [&] { return !RemGetHotDays(kDomain, 0, span, 99, 0).answered(); }},
      {"RemGetFoundEvents",
       [&] { return !RemGetFoundEvents(kDomain, nullptr, span, 99, 0, "x", 1, 0).answered(); }},
      {"RemGetPopupNote",
       [] { return RemGetPopupNote(kDomain, "n", nullptr, nullptr, nullptr) < 0; }},
      {"RemPutPopupNote", [] { return RemPutPopupNote(kDomain, "n", "t", nullptr, "x") == -1; }},
      {"RemCreatePopupNoteFile",
       [] { return !RemCreatePopupNoteFile(kDomain, nullptr).answered(); }},
      {"RemGetUsers", [] { return RemGetUsers(kDomain, nullptr) == -1; }},
      {"RemAddNewUser", [] { return RemAddNewUser(kDomain, "n", "l", "m", "f") == -1; }},
      {"RemLoadUserGroups", [] { return RemLoadUserGroups(kDomain) == -1; }},
      {"RemPutPasswdEntry", [] { return RemPutPasswdEntry(kDomain, 0, "k", "v", 0) == -1; }},
      {"RemCheckNotifyDelete", [] { return RemCheckNotifyDelete(kDomain) == -1; }},
      {"RemCheckNotifyByMail", [] { return RemCheckNotifyByMail(kDomain) == -1; }},
      {"RemSetNotifyDelete", [] { return RemSetNotifyDelete(kDomain, nullptr) == -1; }},
      {"RemSetNotifyByMail", [] { return RemSetNotifyByMail(kDomain, nullptr) == -1; }},
      {"RemReadDatPerms", [] { return RemReadDatPerms(kDomain, 0) == -1; }},
      {"RemWriteDatPerms", [] { return RemWriteDatPerms(kDomain, nullptr) == -1; }},
      {"RemGetUserWorkdays", [] { return !RemGetUserWorkdays(kDomain).answered(); }},
      {"RemGetDefaultAlarm", [] { return !RemGetDefaultAlarm(kDomain, 0).answered(); }},
      {"RemPutDefaultAlarm", [] { return RemPutDefaultAlarm(kDomain, AlarmEntry{}) == -1; }},
      {"RemSendMail", [] { return RemSendMail(kDomain, nullptr, nullptr, 1, 0, 0, 0) == -1; }},
      {"RemReadRoloFile", [] { return RemReadRoloFile(kDomain, 0, nullptr, nullptr) == nullptr; }},
      {"RemChangeRoloList", [] { return RemChangeRoloList(kDomain, 0, nullptr, nullptr) == -1; }},
      {"RemReadArray",
       [] { return RemReadArray(kDomain, "db/x").status == RemoteStatus::kFailed; }},
      {"RemWriteArray", [] { return RemWriteArray(kDomain, "db/x", "text") == -1; }},
      {"RemMkDir", [] { return RemMkDir(kDomain, "db/x") == -1; }},
      {"RemMvDir", [] { return RemMvDir(kDomain, "db/x", "db/y") == -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.fails());
  }
  // Calls without a result must not crash.
  FreeBuf(nullptr);
  ClearWithCache(kDomain);
  reportConnError(kDomain, ECONNREFUSED);
}

TEST(RemoteCalls, AnInstalledTableAnswersAndAnEmptyAnswerIsNotAFailure) {
  std::vector<std::string> asked;
  const ItemList* sent = nullptr;
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom*) { return 1; };
  calls.RemGetEventsWithStamp = [&](dbdom* d, UserSet*, const TimeRange& span, int kind,
                                    int asker) {
    asked.push_back("events " + std::to_string(kind) + " " + std::to_string(asker) + " " +
                    std::to_string(span.start.seconds));
    EXPECT_EQ(d, kDomain);
    RemoteAnswer<std::unique_ptr<ItemList>> answer;
    answer.status = RemoteStatus::kAnswered;
    answer.value = std::make_unique<ItemList>();  // nothing found is an answer
    sent = answer.value.get();
    return answer;
  };
  calls.RemReadArray = [&](dbdom*, const std::string& name) {
    asked.push_back("read " + name);
    RemoteAnswer<std::string> answer;
    answer.status = RemoteStatus::kAnswered;  // an empty file is an answer
    return answer;
  };
  calls.RemMkDir = [&](dbdom*, const std::string& path) {
    asked.push_back("mkdir " + path);
    return EEXIST;
  };
  FakeRemoteCalls fake(calls);

  TimeRange span;
  span.start.seconds = 86400;
  auto events = RemGetEventsWithStamp(kDomain, nullptr, span, 1, 7);
  EXPECT_TRUE(events.answered());
  ASSERT_NE(events.value, nullptr);
  EXPECT_EQ(events.value.get(), sent);
  auto file = RemReadArray(kDomain, "db/database/holidays");
  EXPECT_TRUE(file.answered());
  EXPECT_EQ(file.value, "");
  EXPECT_EQ(RemMkDir(kDomain, "db/copy"), EEXIST);
  EXPECT_EQ(isRemoteDom(kDomain), 1);
  // Members left out of the table still fail.
  EXPECT_EQ(RemWriteArray(kDomain, "db/x", "t"), -1);
  EXPECT_EQ(asked, (std::vector<std::string>{"events 1 7 86400", "read db/database/holidays",
                                             "mkdir db/copy"}));
}

TEST(RemoteCalls, TheFakeIsRemovedWithItsScope) {
  {
    RemoteCalls calls;
    calls.RemGetDomains = [](dbdom*) { return 0; };
    FakeRemoteCalls fake(calls);
    EXPECT_EQ(RemGetDomains(kDomain), 0);
  }
  EXPECT_EQ(RemGetDomains(kDomain), -1);
}

TEST(RoundUp, RoundsTowardsTheNextMultiple) {
  struct Case {
    std::int64_t n, step, want;
  };
  const Case cases[] = {
      {0, 8, 0},  {1, 8, 8},   {8, 8, 8},          {9, 8, 16},
      {-1, 8, 0}, {-8, 8, -8}, {-9, 8, -8},        {-5, 4, -4},
      {7, 1, 7},  {5, -4, 8},  {1000, 1024, 1024}, {INT32_MAX, 2, std::int64_t{INT32_MAX} + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.step));
    EXPECT_EQ(roundUp(c.n, c.step), c.want);
  }
}

class IsLocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLookup lookup;
    lookup.hostName = [] { return std::string("calhost"); };
    lookup.resolve = [](const std::string& name, std::string* canonical,
                        std::vector<std::string>* aliases) {
      aliases->clear();
      if (name == "calhost" || name == "calhost.example.org") {
        *canonical = "calhost.example.org";
        *aliases = {"cal", "calendar"};
        return true;
      }
      if (name == "www.example.org") {  // another name of this machine
        *canonical = "calhost.example.org";
        return true;
      }
      if (name == "other.example.org") {
        *canonical = "other.example.org";
        return true;
      }
      return false;
    };
    setHostLookup(lookup);
  }
  void TearDown() override { setHostLookup(HostLookup{}); }
};

TEST_F(IsLocalServerTest, MatchesThisMachinesNamesAtTheGivenOffset) {
  struct Case {
    const char* host;  // nullptr: no text
    int offset;
    int want;
    int own = -1;  // isOwnServerName, which asks the resolver only about this machine: as want
  };
  const Case cases[] = {
      {nullptr, 0, 0},
      {"localhost", -1, 1},
      {"localhost", 3, 1},
      {"localhost:0", -1, 0},
      {"localhost:0", 0, 1},
      {"localhost:2", 2, 1},
      {"localhost:2", 0, 0},
      {"calhost", 0, 1},
      {"calhost", -1, 0},
      {"calhost:1", 1, 1},
      {"calhost:1", 0, 0},
      {"calhost:x", 0, 0},  // no digit: the whole text is the name
      {"calhost.example.org", 0, 1},
      {"cal", 0, 1},
      {"calendar:4", 4, 1},
      {"www.example.org", 0, 1, 0},
      {"other.example.org", 0, 0},
      {"unknown", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + " at " + std::to_string(c.offset));
    EXPECT_EQ(isLocalServer(c.host, c.offset), c.want);
    EXPECT_EQ(isOwnServerName(c.host, c.offset), c.own < 0 ? c.want : c.own);
  }
}

}  // namespace
}  // namespace tallro
