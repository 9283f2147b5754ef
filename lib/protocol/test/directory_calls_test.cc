// The directory calls against a scripted server: the exact requests, the
// handling of every kind of reply, and that each call installs what its own
// reply carries and nothing else; the directory reply builders read back with
// the parser.
#include "protocol/directory_calls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "directory/groups.h"
#include "directory/notification_sets.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "protocol/directory_records.h"
#include "protocol/item_serialisation.h"
#include "protocol/request_codes.h"
#include "store/domains_file.h"
#include "store/item_changes.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/item_fixtures.h"

namespace tallro {
namespace {

using testing::Answer;
using testing::builtReply;
using testing::Bytes;
using testing::describe;
using testing::Expected;
using testing::headerOnly;
using testing::membersOf;
using testing::messageBytes;
using testing::parsedMessage;
using testing::setOf;
using namespace tallro::wire;

// Runs the client side of the directory calls against bytes that the reply builders produce in the
// same process. A test scripts one or more replies on server_, makes a call on remote_, then
// checks the result, the recorded request, or the state left on remote_, east_ and the
// process-wide domain table. db_ stands on the serving side: its users, groups and notify sets are
// what the builders read. Since client and builders share one process, records found by name, such
// as east_, can be changed from either side. Loops over cases call freshServer() where recorded
// requests or scripted replies must not carry over from the case before.
class DirectoryCallsTest : public testing::ClientCallTest {
 protected:
  // east_ needs its name set before a call can find it: the same RemGetUsers call that works for
  // "east" fails for "nowhere" without sending anything. The scope makes db_ the current domain
  // just while the login user is set, and ends with the constructor body.
  DirectoryCallsTest() {
    east_ = newdbdom("");
    setdbdomname(east_, "east");
    CurrentDomainScope scope(db_);
    SetLoginUser(0);  // alice acts
  }
  // The login user and the server-permissions switch are set through free functions and so outlive
  // the fixture object. Both are put back here, otherwise the last case of Requests, or a test
  // that stopped early, would change what later tests send.
  ~DirectoryCallsTest() override {
    StoreLoginUser(-1, std::nullopt);
    SetUseServerPerms(0);
  }

  // Lists built here differ in nothing but their names, so two lists with the same names in the
  // same order count as the same list in GetUsersChangedFlag, and one more name is enough to make
  // a change.
  static std::unique_ptr<UserList> usersNamed(std::initializer_list<const char*> names) {
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : names) NewUlistEntry(nullptr, list.get(), name, name, "", name, 0, -1);
    return list;
  }

  // Reply 204 with the list as type 2 (or 8 named `domain`) and the stamp.
  Bytes usersReply(const UserList* list, std::int32_t stamp, const char* domain = nullptr) {
    return builtReply([&](NetBuf* buf, int socket) {
      return ReplyGetUsers(db_, buf, socket, list, stamp, domain);
    });
  }

  // A notify set or permission record travels as an event whose readers field holds the member
  // numbers. The owner is user 0, the same user the constructor logs in.
  static std::unique_ptr<Event> setRecord(std::initializer_list<int> members) {
    std::unique_ptr<Event> record = evnew();
    record->owner = 0;
    record->readers = setOf(members);
    return record;
  }

  dbdom* east_ = nullptr;
};

// What each call sends, sub-message by sub-message.
TEST_F(DirectoryCallsTest, Requests) {
  // User 0 is the acting user, so membership of 0 is what separates joining from leaving: {0, 2}
  // ends the delete-set request with 51=1, while {2} ends the mail-set request with 51=0.
  std::unique_ptr<Event> withAlice = setRecord({0, 2});
  std::unique_ptr<Event> withoutAlice = setRecord({2});
  struct Case {
    const char* name;
    std::function<int()> call;
    Bytes reply;
    // The expected text is the header code followed by each field as type and value. 51 is an
    // INT32, 56 a string whose terminator is sent and shown as \0, and 56- a string field sent for
    // a null pointer. For example "104 51=7 56-" is code 104, stamp 7 and no domain name.
    std::string request;
    bool serverPerms = false;
    bool servingMain = false;
  };
  // Each case is answered with 400, the code ReplyError builds, so a call has nothing to install
  // and the cases cannot affect each other through reply data. Results are ignored here; the
  // Replies tests check them. With the server-permissions switch on, request 106 grows from a bare
  // header to the user number, the domain name and the user name, and user -1 gives a null name.
  const Case cases[] = {
      {"users of the record", [&] { return wire::RemGetUsers(remote_, nullptr); }, headerOnly(400),
       "104 51=7 56-"},
      {"users inside a process serving main", [&] { return wire::RemGetUsers(remote_, nullptr); },
       headerOnly(400), "104 51=-1 56-", false, true},
      {"users of a named domain", [&] { return wire::RemGetUsers(remote_, "east"); },
       headerOnly(400), "104 51=7 56'east\\0'"},
      {"groups", [&] { return wire::RemLoadUserGroups(remote_); }, headerOnly(400), "105"},
      {"permission records", [&] { return wire::RemReadDatPerms(remote_, 1); }, headerOnly(400),
       "106"},
      {"permission records computed by the server",
       [&] { return wire::RemReadDatPerms(remote_, 1); }, headerOnly(400),
       "106 51=1 56'main\\0' 56'bob\\0'", true},
      {"permission records, no user", [&] { return wire::RemReadDatPerms(remote_, -1); },
       headerOnly(400), "106 51=-1 56'main\\0' 56-", true},
      {"delete set", [&] { return wire::RemCheckNotifyDelete(remote_); }, headerOnly(400), "107"},
      {"mail set", [&] { return wire::RemCheckNotifyByMail(remote_); }, headerOnly(400), "108"},
      {"store a permission record",
       [&] { return wire::RemWriteDatPerms(remote_, withAlice.get()); }, headerOnly(400),
       "109 54 51=7 56'alice\\0' 51=1"},
      {"join the delete set", [&] { return wire::RemSetNotifyDelete(remote_, withAlice.get()); },
       headerOnly(400), "110 54 51=7 56'alice\\0' 51=1"},
      {"leave the mail set", [&] { return wire::RemSetNotifyByMail(remote_, withoutAlice.get()); },
       headerOnly(400), "111 54 51=7 56'alice\\0' 51=0"},
      {"put record without a user",
       [&] { return wire::RemPutRecord(remote_, withAlice.get(), PUTDAT_REQ, "test", -1, 0); },
       headerOnly(400), "109 54 51=7 56- 51=0"},
      {"domains", [&] { return wire::RemGetDomains(remote_); }, headerOnly(400), "121"},
      {"add a user", [&] { return wire::RemAddNewUser(remote_, "dave", "dl", "d@x", "Dave D"); },
       headerOnly(400), "123 56'dave\\0' 56'dl\\0' 56'd@x\\0' 56'Dave D\\0'"},
      {"check a domain", [&] { return wire::RemCheckRemoteDom(remote_, "east", 5); },
       headerOnly(400), "124 56'east\\0' 51=5"},
      {"check a domain's users", [&] { return wire::RemCheckRemoteUsers(remote_, "east", 5); },
       headerOnly(400), "130 56'east\\0' 51=5"},
      {"working hours", [&] { return static_cast<int>(wire::RemGetUserWorkdays(remote_).status); },
       headerOnly(400), "134"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    // Set on each pass, not just for the cases that want it, so that a case after the two
    // server-permissions ones goes back to the short form of request 106.
    SetUseServerPerms(c.serverPerms ? 1 : 0);
    server_->reply(c.reply);
    servingMain(c.servingMain);
    c.call();
    // Cleared straight after the call and before the ASSERT below, because a failing ASSERT
    // returns from the test at once and would leave the process marked as serving main.
    servingMain(false);
    // Exactly one request also shows that a 400 answer is not followed by a second try, and it
    // guards the request(0) read below.
    ASSERT_EQ(requestCount(), 1u);
    std::vector<MsgField> fields = request(0);
    EXPECT_EQ(describe(fields), c.request);
  }
}

// Calls that fail before anything is sent.
TEST_F(DirectoryCallsTest, NothingIsSentForWhatCannotBeAsked) {
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  // No reply is scripted, because these calls must give up before they reach the server. An
  // unknown domain name, an empty user name, an empty domain name and a null record each have to
  // return -1 with a request count of zero.
  const Case cases[] = {
      {"users of an unknown domain", [&] { return wire::RemGetUsers(remote_, "nowhere"); }},
      {"a user without a name", [&] { return wire::RemAddNewUser(remote_, "", "l", "m", "f"); }},
      {"users of no domain", [&] { return wire::RemCheckRemoteUsers(remote_, "", 5); }},
      {"no record to store", [&] { return wire::RemSetNotifyDelete(remote_, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(requestCount(), 0u);
  }
}

TEST_F(DirectoryCallsTest, RepliesToGetUsers) {
  // The list is built once and outlives the lambdas, which capture it by reference and may be run
  // whenever runAnswers needs fresh reply bytes.
  std::unique_ptr<UserList> list = usersNamed({"ann", "ben"});
  runAnswers([&] { return usersReply(list.get(), 7); },
             [&] { return wire::RemGetUsers(remote_, nullptr); },
             Expected{0, -1, -1, 0, -1, true, true});
}

TEST_F(DirectoryCallsTest, RepliesToLoadUserGroups) {
  // The last builder argument 0 gives the short answer "205 51=0", meaning the groups held are
  // current, and the call returns 0 for it. With 1 the group list itself is sent and the call
  // returns 1, as InstallsWhatItsOwnReplyCarries checks.
  runAnswers(
      [&] {
        return builtReply([&](NetBuf* b, int s) { return ReplyLoadUserGroups(db_, b, s, 0); });
      },
      [&] { return wire::RemLoadUserGroups(remote_); }, Expected{0, -1, -1, -1, -1});
}

TEST_F(DirectoryCallsTest, RepliesToReadDatPerms) {
  // An empty list still goes out as a field of its own, so having no permission records is a
  // successful answer of 0. That differs from a 206 header with no field, which
  // AnOwnReplyWithoutItsFieldFails expects to give -1.
  ItemList empty;
  runAnswers(
      [&] {
        return builtReply([&](NetBuf* b, int s) { return ReplyReadDatPerms(db_, b, s, &empty); });
      },
      [&] { return wire::RemReadDatPerms(remote_, 0); }, Expected{0, -1, -1, -1, -1});
}

TEST_F(DirectoryCallsTest, RepliesToNotifySetChecks) {
  std::unique_ptr<Event> record = setRecord({1});
  runAnswers(
      [&] {
        return builtReply(
            [&](NetBuf* b, int s) { return ReplyCheckNotifyDelete(db_, b, s, record.get()); });
      },
      [&] { return wire::RemCheckNotifyDelete(remote_); }, Expected{0, -1, -1, -1, -1});
  runAnswers(
      [&] {
        return builtReply(
            [&](NetBuf* b, int s) { return ReplyCheckNotifyByMail(db_, b, s, record.get()); });
      },
      [&] { return wire::RemCheckNotifyByMail(remote_); }, Expected{0, -1, -1, -1, -1});
}

TEST_F(DirectoryCallsTest, RepliesToPutRecords) {
  std::unique_ptr<Event> record = setRecord({0});
  struct Case {
    const char* name;
    int code;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"109", PUTDAT_REQ, [&] { return wire::RemWriteDatPerms(remote_, record.get()); }},
      {"110", PUTDEL_REQ, [&] { return wire::RemSetNotifyDelete(remote_, record.get()); }},
      {"111", PUTMAIL_REQ, [&] { return wire::RemSetNotifyByMail(remote_, record.get()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header alone is the whole acknowledgement for these three calls, as ReplyLayouts shows
    // for 209, 210 and 211. They change data on the server, so their expectation has
    // kChangeUnanswered where the other directory calls have -1: a caller must be able to tell a
    // change that may have been made from one that failed.
    runAnswers([&] { return headerOnly(static_cast<std::uint16_t>(ReplyCode(c.code))); }, c.call,
               Expected{0, -1, -1, -1, kChangeUnanswered, true, true});
  }
}

TEST_F(DirectoryCallsTest, RepliesToTheOtherDirectoryCalls) {
  DomainTable table;
  adddomainrow(&table, "east", "easthost", "");
  std::unique_ptr<UserList> list = usersNamed({"ann"});
  // One row of three numbers, user 1 from 100 to 200, in network byte order. ReplyGetUserWorkdays
  // copies the bytes unchanged and the client converts them, so the test has to do the htonl
  // itself.
  const std::int32_t rows[3] = {static_cast<std::int32_t>(htonl(1)),
                                static_cast<std::int32_t>(htonl(100)),
                                static_cast<std::int32_t>(htonl(200))};
  struct Case {
    const char* name;
    std::function<Bytes()> own;
    std::function<int()> call;
    Expected expected;
  };
  // Success is not the same number for each call: RemCheckRemoteUsers returns 1 for its own reply,
  // while the others here give 0. For the domain check 0 means that the named domain is not the
  // server itself, because the builder is given 0 for that flag.
  const Case cases[] = {
      {"domains",
       [&] {
         return builtReply([&](NetBuf* b, int s) { return ReplyGetDomains(db_, b, s, &table); });
       },
       [&] { return wire::RemGetDomains(remote_); }, Expected{0, -1, -1, -1, -1}},
      {"add a user", [&] { return headerOnly(ReplyCode(ADDUSER_REQ)); },
       [&] { return wire::RemAddNewUser(remote_, "dave", "dl", "", ""); },
       Expected{0, -1, -1, -1, -1}},
      {"check a domain",
       [&] {
         return builtReply([&](NetBuf* b, int s) { return ReplyCheckRemoteDom(db_, b, s, 0, 5); });
       },
       [&] { return wire::RemCheckRemoteDom(remote_, "east", 5); }, Expected{0, -1, -1, -1, -1}},
      {"check a domain's users",
       [&] {
         return builtReply([&](NetBuf* b, int s) {
           return ReplyCheckRemoteUsers(db_, b, s, list.get(), "east", 5);
         });
       },
       [&] { return wire::RemCheckRemoteUsers(remote_, "east", 5); }, Expected{1, -1, -1, -1, -1}},
      // Answered 0, ask again 1, failed -1.
      {"working hours",
       [&] {
         return builtReply([&](NetBuf* b, int s) {
           return ReplyGetUserWorkdays(db_, b, s, reinterpret_cast<const WorkHoursEntry*>(rows), 1);
         });
       },
       [&] {
         // This call returns a status and a value, not an int, so the status is mapped to numbers
         // that fit the shared table. The two 1s in the expectation below therefore stand for
         // kRetry, which must stay distinct from a failure.
         RemoteStatus status = wire::RemGetUserWorkdays(remote_).status;
         return status == RemoteStatus::kAnswered ? 0 : status == RemoteStatus::kRetry ? 1 : -1;
       },
       Expected{0, -1, 1, 1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runAnswers(c.own, c.call, c.expected);
  }
}

// A reply of the call's own code whose data field is missing or of another
// type answers nothing: the call fails instead of reporting success.
TEST_F(DirectoryCallsTest, AnOwnReplyWithoutItsFieldFails) {
  struct Call {
    const char* name;
    int request;
    std::function<int()> call;
  };
  const Call calls[] = {
      {"groups", GETGROUPS_REQ, [&] { return wire::RemLoadUserGroups(remote_); }},
      {"permissions", GETDAT_REQ, [&] { return wire::RemReadDatPerms(remote_, 0); }},
      {"delete notices", GETDEL_REQ, [&] { return wire::RemCheckNotifyDelete(remote_); }},
      {"mail notices", GETMAIL_REQ, [&] { return wire::RemCheckNotifyByMail(remote_); }},
      {"domains", GETDOMAIN_REQ, [&] { return wire::RemGetDomains(remote_); }},
  };
  struct Reply {
    const char* name;
    std::function<Bytes(std::uint16_t)> bytes;
  };
  // Each reply has the right header code, so a call that looked no further than the code would
  // report success. The three shapes cover no field at all, a field of type 56 and a field of type
  // 51.
  const Reply replies[] = {
      {"header alone", [](std::uint16_t code) { return headerOnly(code); }},
      {"a string instead",
       [](std::uint16_t code) {
         return messageBytes(2, [code](NetBuf* b) {
           return PutEmptySub(b, code) < 0 ? -1 : PutStringSub(b, "x", 2);
         });
       }},
      {"an INT32 1 instead",
       [](std::uint16_t code) {
         // The value is 1 and not 0 for a reason: for the groups call "205 51=0" is a valid answer
         // meaning that the held copy is current, and it would return 0 instead of failing.
         return messageBytes(
             2, [code](NetBuf* b) { return PutEmptySub(b, code) < 0 ? -1 : PutInt32Sub(b, 1); });
       }},
  };
  for (const Call& call : calls) {
    for (const Reply& reply : replies) {
      SCOPED_TRACE(std::string(call.name) + ", " + reply.name);
      freshServer();
      // The reply code is derived from the request code of the call under test, so the header
      // check passes and the failure can come only from the field.
      server_->reply(reply.bytes(static_cast<std::uint16_t>(ReplyCode(call.request))));
      EXPECT_EQ(call.call(), -1);
    }
  }
}

// The users-changed flag follows the server's session and the list: the same
// list under the same session is no change, and either one changing is.
TEST_F(DirectoryCallsTest, GetUsersChangedFlag) {
  std::unique_ptr<UserList> first = usersNamed({"ann", "ben"});
  std::unique_ptr<UserList> other = usersNamed({"ann", "ben", "cy"});
  struct Case {
    const char* name;
    const UserList* second;
    std::int32_t secondStamp;
    int changed;
  };
  // Both parts are compared with what the first answer left behind, stamp 40 and {ann, ben}. Stamp
  // 41 with the same names still counts as a change, while an answer without a list under stamp 40
  // leaves the flag at 0.
  const Case cases[] = {
      {"same list, same session", first.get(), 40, 0},
      {"new list, same session", other.get(), 40, 1},
      {"same list, new session", first.get(), 41, 1},
      {"no list, same session", nullptr, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    // The record starts with stamp -1 and no users, so the first answer must count as a change
    // whatever the previous case left. freshServer alone would not do: other tests rely on remote_
    // holding stamp 7 after it.
    remote_->sessionStamp = -1;
    remote_->users.reset();
    remote_->newUsers.reset();
    // The two replies are consumed in order, one for each RemGetUsers below. Both are built before
    // the first call, so nothing the client does can alter the second.
    server_->reply(usersReply(first.get(), 40));
    server_->reply(usersReply(c.second, c.secondStamp));
    ASSERT_EQ(wire::RemGetUsers(remote_, nullptr), 0);
    EXPECT_EQ(remote_->usersChanged, 1);
    EXPECT_EQ(remote_->sessionStamp, 40);
    ASSERT_NE(remote_->newUsers, nullptr);
    // RemGetUsers leaves the fetched list in newUsers. It has to be moved into users before the
    // second call, as users is the copy in force and the next list should be compared with it.
    remote_->users = std::move(remote_->newUsers);  // installed, as EffectUserChanges would

    ASSERT_EQ(wire::RemGetUsers(remote_, nullptr), 0);
    EXPECT_EQ(remote_->usersChanged, c.changed);
    EXPECT_EQ(remote_->sessionStamp, c.secondStamp);
  }
}

// A named list goes to the named record, never to the record asked.
TEST_F(DirectoryCallsTest, GetUsersOfANamedDomain) {
  // north is a known domain, so the second case is refused because the reply names a domain other
  // than the one asked for, not because the name cannot be found.
  dbdom* north = newdbdom("");
  setdbdomname(north, "north");
  std::unique_ptr<UserList> list = usersNamed({"ann"});
  struct Case {
    const char* name;
    const char* replyDomain;
    int result;
    bool installed;
  };
  const Case cases[] = {
      {"the domain asked for", "east", 0, true},
      {"another domain", "north", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    east_->newUsers.reset();
    north->newUsers.reset();
    server_->reply(usersReply(list.get(), 9, c.replyDomain));
    EXPECT_EQ(wire::RemGetUsers(remote_, "east"), c.result);
    EXPECT_EQ(east_->newUsers != nullptr, c.installed);
    EXPECT_EQ(north->newUsers, nullptr);
    EXPECT_EQ(remote_->newUsers, nullptr);
    // The reply carries stamp 9, yet remote_ keeps 7: the stamp in an answer about another domain
    // must not replace the session stamp of the server that was asked, or the next plain request
    // for users would send a wrong one.
    EXPECT_EQ(remote_->sessionStamp, 7);
  }
}

TEST_F(DirectoryCallsTest, CheckRemoteDomStamps) {
  struct Case {
    const char* name;
    int isSelf;
    std::int32_t ownStampBefore;
    std::int32_t eastStampBefore;
    int result;
    std::int32_t ownStampAfter;
    std::int32_t eastStampAfter;
  };
  // The reply carries stamp 42 in each case. If the server says the domain is itself, the result
  // is 1 and east_ is left alone; remote_ gets 1 when it had no stamp and otherwise keeps its 7.
  // If it is another server, the result is 0 and 42 is stored on east_ only when east_ held -1, so
  // an existing 3 stays.
  const Case cases[] = {
      {"the server itself, no stamp yet", 1, -1, -1, 1, 1, -1},
      {"the server itself, a stamp held", 1, 7, -1, 1, 7, -1},
      {"another server, named record without stamp", 0, 7, -1, 0, 7, 42},
      {"another server, named record with a stamp", 0, 7, 3, 0, 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    remote_->sessionStamp = c.ownStampBefore;
    east_->sessionStamp = c.eastStampBefore;
    server_->reply(
        builtReply([&](NetBuf* b, int s) { return ReplyCheckRemoteDom(db_, b, s, c.isSelf, 42); }));
    EXPECT_EQ(wire::RemCheckRemoteDom(remote_, "east", 5), c.result);
    EXPECT_EQ(remote_->sessionStamp, c.ownStampAfter);
    EXPECT_EQ(east_->sessionStamp, c.eastStampAfter);
  }
}

TEST_F(DirectoryCallsTest, CheckRemoteUsersKeepsOnlyTheNamedList) {
  std::unique_ptr<UserList> list = usersNamed({"ann", "ben"});
  struct Case {
    const char* name;
    const UserList* list;
    const char* domain;
    bool installed;
  };
  // The call returns 1 in each case, so the result does not tell whether a list arrived; callers
  // have to look at newUsers. A list sent without a domain name is dropped and does not fall back
  // to remote_, whose own users it could otherwise replace.
  const Case cases[] = {
      {"a list for the domain", list.get(), "east", true},
      {"the copy held is current", nullptr, "east", false},
      {"a list without a name", list.get(), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    east_->newUsers.reset();
    server_->reply(builtReply(
        [&](NetBuf* b, int s) { return ReplyCheckRemoteUsers(db_, b, s, c.list, c.domain, 5); }));
    EXPECT_EQ(wire::RemCheckRemoteUsers(remote_, "east", 5), 1);
    EXPECT_EQ(east_->newUsers != nullptr, c.installed);
    EXPECT_EQ(remote_->newUsers, nullptr);
  }
}

TEST_F(DirectoryCallsTest, InstallsWhatItsOwnReplyCarries) {
  // Groups.
  GrowGroupArray(&db_->groups);
  auto all = std::make_unique<DomainUserSet>();
  all->domain = "main";
  all->set = setOf({0, 1});
  db_->groups->entries.push_back({"All", std::move(all), nullptr});
  server_->reply(builtReply([&](NetBuf* b, int s) { return ReplyLoadUserGroups(db_, b, s, 1); }));
  EXPECT_EQ(wire::RemLoadUserGroups(remote_), 1);
  ASSERT_NE(remote_->groups, nullptr);
  EXPECT_NE(FindGroupMembers(remote_->groups.get(), "All"), nullptr);

  // Permission records.
  freshServer();
  std::unique_ptr<Event> record = evnew();
  record->owner = 2;
  record->readers = setOf({1});
  ItemList dats;
  // The list is given a copy, so record stays owned by the test.
  dats.append(evdup(record.get()));
  server_->reply(builtReply([&](NetBuf* b, int s) { return ReplyReadDatPerms(db_, b, s, &dats); }));
  EXPECT_EQ(wire::RemReadDatPerms(remote_, 0), 0);
  // The record is found under its owner, user 2, although the call was made for user 0: what is
  // installed follows the records in the reply and not the user number passed in.
  EXPECT_GE(FindDat(remote_, 2), 0);

  // A set the server sends is taken whole, however far it is from the one held.
  freshServer();
  // Starting from an empty set makes the reply differ from the held copy by three members at once.
  // The mail set is checked afterwards because a delete-set answer must not touch it.
  remote_->notifyDelete = setOf({});
  std::unique_ptr<Event> set = setRecord({0, 1, 2});
  server_->reply(
      builtReply([&](NetBuf* b, int s) { return ReplyCheckNotifyDelete(db_, b, s, set.get()); }));
  EXPECT_EQ(wire::RemCheckNotifyDelete(remote_), 0);
  EXPECT_EQ(membersOf(remote_->notifyDelete), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(membersOf(remote_->notifyMail), std::vector<int>{});

  // Domains; a reply without a table keeps the one in force.
  freshServer();
  DomainTable table;
  adddomainrow(&table, "east", "easthost", "E");
  server_->reply(builtReply([&](NetBuf* b, int s) { return ReplyGetDomains(db_, b, s, &table); }));
  // Both replies are queued before either call. The second comes from a null table, and the call
  // still returns 0, so success from RemGetDomains does not promise that the table was replaced.
  server_->reply(builtReply([&](NetBuf* b, int s) { return ReplyGetDomains(db_, b, s, nullptr); }));
  EXPECT_EQ(wire::RemGetDomains(remote_), 0);
  // The domain table belongs to the process, not to remote_. The ASSERTs on the pointer and the
  // count protect the rows[0] read that follows.
  ASSERT_NE(curdomaintab(), nullptr);
  ASSERT_EQ(curdomaintab()->count(), 1);
  EXPECT_EQ(curdomaintab()->rows[0].host, "easthost");
  EXPECT_EQ(wire::RemGetDomains(remote_), 0);
  ASSERT_NE(curdomaintab(), nullptr);
  EXPECT_EQ(curdomaintab()->count(), 1);
}

// A new session's users (reply 218) become the record's users at once in a
// client; a process serving its main database leaves them to its periodic pass.
TEST_F(DirectoryCallsTest, ANewSessionsUsersAreInstalledInAClient) {
  struct Case {
    const char* name;
    bool servingMain;
    int installed;
    int pending;
  };
  // The same three users end up in one of two places: in the list in use for a client, or in
  // newUsers for a process serving main. Exactly one of the two counts is 3, which shows that the
  // list is moved and not kept twice.
  const Case cases[] = {
      {"a client", false, 3, 0},
      {"a process serving main", true, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    // Both lists are emptied first, so the counts below can come only from the reply.
    remote_->users.reset();
    remote_->newUsers.reset();
    server_->reply(newStampReply());
    servingMain(c.servingMain);
    wire::RemGetUsers(remote_, nullptr);
    servingMain(false);
    EXPECT_EQ(UserListCount(CtxUserList(remote_)), c.installed);
    EXPECT_EQ(UserListCount(remote_->newUsers.get()), c.pending);
  }
}

// A reply of another code installs nothing, whatever it carries.
TEST_F(DirectoryCallsTest, NothingFromAReplyOfAnotherCode) {
  std::unique_ptr<Event> set = setRecord({0, 1});
  DomainTable table;
  adddomainrow(&table, "east", "easthost", "");
  struct Case {
    const char* name;
    std::function<Bytes()> reply;
    std::function<int()> call;
    std::function<bool()> untouched;
  };
  // Each reply is well formed and carries usable data, so the header code is what has to stop it.
  // In the last case the domain check brings stamp 3, and a remote_ stamp still at 7 shows it was
  // not taken.
  const Case cases[] = {
      {"delete set answered with the mail set",
       [&] {
         return builtReply(
             [&](NetBuf* b, int s) { return ReplyCheckNotifyByMail(db_, b, s, set.get()); });
       },
       [&] { return wire::RemCheckNotifyDelete(remote_); },
       [&] { return membersOf(remote_->notifyDelete).empty(); }},
      {"domains answered with a delete set",
       [&] {
         return builtReply(
             [&](NetBuf* b, int s) { return ReplyCheckNotifyDelete(db_, b, s, set.get()); });
       },
       [&] { return wire::RemGetDomains(remote_); }, [&] { return curdomaintab() == nullptr; }},
      {"users answered with a domain check",
       [&] {
         return builtReply([&](NetBuf* b, int s) { return ReplyCheckRemoteDom(db_, b, s, 1, 3); });
       },
       [&] { return wire::RemGetUsers(remote_, nullptr); },
       [&] { return remote_->sessionStamp == 7 && remote_->newUsers == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    // The domain table outlives a case and even a test, so it is cleared here; otherwise the null
    // check in the second case could fail on a table installed earlier.
    cleardomaintab();
    remote_->notifyDelete = setOf({});
    server_->reply(c.reply());
    EXPECT_EQ(c.call(), -1);
    EXPECT_TRUE(c.untouched());
  }
}

TEST_F(DirectoryCallsTest, WorkdaysTable) {
  const std::int32_t rows[6] = {
      static_cast<std::int32_t>(htonl(1)),   static_cast<std::int32_t>(htonl(100)),
      static_cast<std::int32_t>(htonl(200)), static_cast<std::int32_t>(htonl(2)),
      static_cast<std::int32_t>(htonl(300)), static_cast<std::int32_t>(htonl(400))};
  const auto* entries = reinterpret_cast<const WorkHoursEntry*>(rows);
  struct Case {
    const char* name;
    Bytes reply;
    RemoteStatus status;
    std::size_t rows;
  };
  // An answer with no rows is kAnswered with an empty table, which callers can tell from kFailed.
  // The last case sends 12 bytes, enough for one row, with a count of 2 that would need 24; the
  // client must refuse it instead of reading past the data.
  const Case cases[] = {
      {"two rows",
       builtReply([&](NetBuf* b, int s) { return ReplyGetUserWorkdays(db_, b, s, entries, 2); }),
       RemoteStatus::kAnswered, 2},
      {"no rows",
       builtReply([&](NetBuf* b, int s) { return ReplyGetUserWorkdays(db_, b, s, nullptr, 0); }),
       RemoteStatus::kAnswered, 0},
      {"a count the bytes cannot hold",
       messageBytes(3,
                    [&](NetBuf* b) {
                      return PutEmptySub(b, ReplyCode(GETWDAY_REQ)) < 0 ||
                                     PutStringSub(b, rows, 12) < 0
                                 ? -1
                                 : PutInt32Sub(b, 2);
                    }),
       RemoteStatus::kFailed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    server_->reply(c.reply);
    RemoteAnswer<RemoteWorkdays> answer = wire::RemGetUserWorkdays(remote_);
    EXPECT_EQ(answer.status, c.status);
    ASSERT_EQ(answer.value.table.size(), c.rows);
    // The second row is the one examined because it is right only if the client steps 12 bytes per
    // row and converts each number from network order: 2, 300, 400.
    if (c.rows == 2) {
      EXPECT_EQ(answer.value.table[1].user, 2);
      EXPECT_EQ(answer.value.table[1].start, 300);
      EXPECT_EQ(answer.value.table[1].end, 400);
    }
  }
}

// A server without a handler for 123 never answers: the call fails.
TEST_F(DirectoryCallsTest, AddNewUserUnansweredFails) {
  // The server takes the request and stays silent. The result is plain -1, not the
  // kChangeUnanswered that the put calls use. The count is checked as at least one, so the test
  // does not fix how often the call tries.
  server_->stayQuiet();
  EXPECT_EQ(wire::RemAddNewUser(remote_, "dave", "dl", "", ""), -1);
  EXPECT_GE(requestCount(), 1u);
}

// Builders.

TEST_F(DirectoryCallsTest, OobInfoCarriesSevenFields) {
  std::unique_ptr<Event> record = evnew();
  record->owner = 1;
  // Gives db_ one permission record and a mail set of user 2, so that the fields read below can be
  // told from empty ones.
  AddToDat(db_, record.get());
  db_->notifyMail = setOf({2});
  struct Case {
    const char* name;
    std::uint8_t minor;
    std::size_t dats;
  };
  const Case cases[] = {
      {"a 1.4 peer gets every permission record", 4, 1},
      {"a 1.5 peer asks for them itself", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that a result never written by builtReply cannot pass for the success value
    // 0.
    int result = -1;
    Bytes bytes = builtReply([&](NetBuf* b, int s) { return ReplyOobInfo(db_, b, s, 77); }, 1,
                             c.minor, &result);
    EXPECT_EQ(result, 0);
    std::vector<MsgField> fields = parsedMessage(remote_, bytes);
    // The layout is the same for both peer versions: the header, then users, groups, permission
    // records, delete set, mail set and the stamp. A 1.5 peer still gets field 3, with an empty
    // list in it, so the fields after it keep their positions.
    EXPECT_EQ(describe(fields), "218 12 4 3 5 6 51=77");
    ASSERT_EQ(fields.size(), 7u);
    auto* users = fields[1].get<ReceivedUserList>();
    ASSERT_NE(users, nullptr);
    ASSERT_NE(users->list, nullptr);
    EXPECT_EQ(users->list->count(), 3);
    auto* dats = fields[3].get<std::unique_ptr<ItemList>>();
    ASSERT_NE(dats, nullptr);
    ASSERT_NE(*dats, nullptr);
    EXPECT_EQ(testing::titlesOf(dats->get()).size(), c.dats);
    auto* mail = fields[5].get<std::unique_ptr<Event>>();
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(membersOf((*mail)->readers), std::vector<int>{2});
  }
}

TEST_F(DirectoryCallsTest, ReplyLayouts) {
  std::unique_ptr<UserList> list = usersNamed({"ann"});
  std::unique_ptr<Event> set = setRecord({1});
  const std::int32_t rows[3] = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<int(NetBuf*, int)> builder;
    std::string fields;
  };
  // The null arguments show which fields survive without data: permission records still go out as
  // type 3 and domains as type 1, while a null mail set becomes type 55. In the check of a domain
  // the flag is reduced to 0 or 1, so the 5 passed in is sent as 51=1.
  const Case cases[] = {
      {"users of the served database",
       [&](NetBuf* b, int s) { return ReplyGetUsers(db_, b, s, list.get(), 5, nullptr); },
       "204 2 51=5"},
      {"users of a named domain",
       [&](NetBuf* b, int s) { return ReplyGetUsers(db_, b, s, list.get(), 5, "east"); },
       "204 8 51=5"},
      {"groups", [&](NetBuf* b, int s) { return ReplyLoadUserGroups(db_, b, s, 1); }, "205 4"},
      {"groups current", [&](NetBuf* b, int s) { return ReplyLoadUserGroups(db_, b, s, 0); },
       "205 51=0"},
      {"permission records",
       [&](NetBuf* b, int s) { return ReplyReadDatPerms(db_, b, s, nullptr); }, "206 3"},
      {"delete set", [&](NetBuf* b, int s) { return ReplyCheckNotifyDelete(db_, b, s, set.get()); },
       "207 5"},
      {"no mail set", [&](NetBuf* b, int s) { return ReplyCheckNotifyByMail(db_, b, s, nullptr); },
       "208 55"},
      {"dat stored", [&](NetBuf* b, int s) { return ReplyWriteDatPerms(db_, b, s); }, "209"},
      {"delete set stored", [&](NetBuf* b, int s) { return ReplySetNotifyDelete(db_, b, s); },
       "210"},
      {"mail set stored", [&](NetBuf* b, int s) { return ReplySetNotifyByMail(db_, b, s); }, "211"},
      {"domains", [&](NetBuf* b, int s) { return ReplyGetDomains(db_, b, s, nullptr); }, "221 1"},
      {"user added", [&](NetBuf* b, int s) { return ReplyAddNewUser(db_, b, s); }, "223"},
      {"domain is this server",
       [&](NetBuf* b, int s) { return ReplyCheckRemoteDom(db_, b, s, 5, 8); }, "224 51=1 51=8"},
      {"busy", [&](NetBuf* b, int s) { return ReplyBusy(db_, b, s); }, "217"},
      {"error", [&](NetBuf* b, int s) { return ReplyError(db_, b, s); }, "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    Bytes bytes = builtReply(c.builder, 1, 6, &result);
    EXPECT_EQ(result, 0);
    std::vector<MsgField> fields = parsedMessage(remote_, bytes);
    EXPECT_EQ(describe(fields), c.fields);
  }

  // Working hours: count x 12 bytes as they are, then the count.
  int result = -1;
  // The numbers in rows are in host order here, because this part checks the bytes and not their
  // meaning. An htonl would make no difference to the comparison.
  Bytes bytes = builtReply(
      [&](NetBuf* b, int s) {
        return ReplyGetUserWorkdays(db_, b, s, reinterpret_cast<const WorkHoursEntry*>(rows), 1);
      },
      1, 6, &result);
  EXPECT_EQ(result, 0);
  std::vector<MsgField> fields = parsedMessage(remote_, bytes);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].type, ReplyCode(GETWDAY_REQ));
  auto* text = fields[1].get<std::string>();
  ASSERT_NE(text, nullptr);
  // The row data is held in a std::string, so its size must be compared first: the integers
  // contain zero bytes, and memcmp needs 12 readable bytes on both sides.
  ASSERT_EQ(text->size(), 12u);
  EXPECT_EQ(std::memcmp(text->data(), rows, 12), 0);
  ASSERT_NE(fields[2].get<std::int32_t>(), nullptr);
  EXPECT_EQ(*fields[2].get<std::int32_t>(), 1);
}

TEST_F(DirectoryCallsTest, CheckRemoteUsersReplyRules) {
  std::unique_ptr<UserList> list = usersNamed({"ann"});
  std::unique_ptr<UserList> none = NewUserList();
  struct Case {
    const char* name;
    const UserList* list;
    const char* domain;
    std::int32_t stamp;
    std::string fields;
    std::int32_t eastStamp;
  };
  // Type 8, the named list, needs a name, a stamp other than -1 and at least one user. When any of
  // these is lacking the builder falls back to type 2, which carries no domain name.
  const Case cases[] = {
      {"a list for a named domain", list.get(), "east", 5, "230 8", 5},
      {"no stamp", list.get(), "east", -1, "230 2", 3},
      {"no name", list.get(), nullptr, 5, "230 2", 3},
      {"an empty list", none.get(), "east", 5, "230 2", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because building a named reply writes to this record.
    east_->sessionStamp = 3;
    Bytes bytes = builtReply([&](NetBuf* b, int s) {
      return ReplyCheckRemoteUsers(db_, b, s, c.list, c.domain, c.stamp);
    });
    std::vector<MsgField> fields = parsedMessage(remote_, bytes);
    EXPECT_EQ(describe(fields), c.fields);
    // The builder also updates the serving process's own record of the domain: sending a type 8
    // list with stamp 5 changes east_ from 3 to 5, while the type 2 fallbacks leave it at 3.
    EXPECT_EQ(east_->sessionStamp, c.eastStamp);
    if (c.list == none.get()) {
      ASSERT_EQ(fields.size(), 2u);
      EXPECT_EQ(fields[1].length, 0u);  // the header alone
    }
  }
}

}  // namespace
}  // namespace tallro
