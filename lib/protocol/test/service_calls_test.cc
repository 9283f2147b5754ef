// The service calls against a scripted server: the exact requests, the
// handling of every kind of reply and the calls' own rules; the service reply
// builders read back with the parser.
#include "protocol/service_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/request_codes.h"
#include "store/item_changes.h"
#include "store/popup_note_files.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::builtReply;
using testing::Bytes;
using testing::describe;
using testing::Expected;
using testing::headerOnly;
using testing::parsedMessage;
using namespace tallro::wire;

// Answered 0, ask again 1, failed -1.
template <class T>
int statusOf(const RemoteAnswer<T>& answer) {
  // Turns the three outcomes into an int, so that calls returning a RemoteAnswer fit the same
  // tables as calls returning a plain status. The answer's value is dropped; a test that needs it
  // has to look at the answer itself.
  return answer.status == RemoteStatus::kAnswered ? 0
         : answer.status == RemoteStatus::kRetry  ? 1
                                                  : -1;
}

class ServiceCallsTest : public testing::ClientCallTest {
 protected:
  // Sets just the title and the owner. PopupNoteHeaderMustBeANote relies on both being passed
  // through unchecked, since it builds notes with an empty title or an owner of -1.
  static std::unique_ptr<Event> note(const char* title, std::int32_t owner) {
    std::unique_ptr<Event> item = evnew();
    item->title = title;
    item->owner = owner;
    return item;
  }
  static std::unique_ptr<RolodexCard> card(const char* value) {
    std::unique_ptr<RolodexCard> c = newrolo();
    setrolofield(c.get(), 1, value);
    return c;
  }
  // The usual short reply: an empty sub-message whose type is the reply code, then one number. The
  // 2 given to messageBytes is the count of sub-messages and must follow any change to the lambda,
  // which returns a negative value as soon as one put fails.
  Bytes int32Reply(int request, std::int32_t value) {
    return testing::messageBytes(2, [&](NetBuf* b) {
      return PutEmptySub(b, static_cast<std::uint16_t>(ReplyCode(request))) < 0
                 ? -1
                 : PutInt32Sub(b, value);
    });
  }
};

TEST_F(ServiceCallsTest, Requests) {
  std::unique_ptr<Event> item = note("Lunch", 0);
  std::unique_ptr<RolodexCard> ann = card("Ann");
  const AlarmEntry alarm{1, 15, 0, "ring"};
  std::string title;
  std::string text;
  // Shows up in the rolodex request as 51=55: the caller's stamp is sent along, which lets the
  // server answer that nothing changed.
  std::int32_t roloStamp = 55;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string request;
  };
  // Each expected text is the request code followed by the sub-messages in order. A missing item
  // goes as 55 instead of 54, and a missing note text as 56-, while a missing password goes as an
  // empty string, 56'\0'. A missing card still takes its place as a 58. In the mail case the
  // argument 5 is sent as 1, so that argument travels as a flag and not as a number.
  const Case cases[] = {
      {"note with text", [&] { wire::RemGetPopupNote(remote_, "n1", &title, nullptr, &text); },
       "112 56'n1\\0' 51=1"},
      {"note header only", [&] { wire::RemGetPopupNote(remote_, "n1", &title, nullptr, nullptr); },
       "112 56'n1\\0' 51=0"},
      {"store a note", [&] { wire::RemPutPopupNote(remote_, "n1", "T", item.get(), "hello"); },
       "113 56'n1\\0' 54 56'hello\\0'"},
      {"store a note without text or header",
       [&] { wire::RemPutPopupNote(remote_, "n1", nullptr, nullptr, nullptr); },
       "113 56'n1\\0' 54 56-"},
      {"new note file", [&] { wire::RemCreatePopupNoteFile(remote_, item.get()); }, "116 54"},
      {"new note file, no item", [&] { wire::RemCreatePopupNoteFile(remote_, nullptr); }, "116 55"},
      {"default alarm", [&] { wire::RemGetDefaultAlarm(remote_, 2); }, "114 51=2"},
      {"store default alarm", [&] { wire::RemPutDefaultAlarm(remote_, alarm); }, "115 7"},
      {"rolodex", [&] { RoloList(wire::RemReadRoloFile(remote_, 3, nullptr, &roloStamp)); },
       "119 51=3 51=55 51=7"},
      {"rolodex change", [&] { wire::RemChangeRoloList(remote_, 3, ann.get(), nullptr); },
       "120 51=3 58 58"},
      {"read a file", [&] { wire::RemReadArray(remote_, "db/x"); }, "126 56'db/x\\0'"},
      {"write a file", [&] { wire::RemWriteArray(remote_, "db/x", "abc"); },
       "127 56'db/x\\0' 56'abc\\0'"},
      {"password, no value", [&] { wire::RemPutPasswdEntry(remote_, 1, "passwd", nullptr, 0); },
       "128 51=1 56'passwd\\0' 56'\\0' 51=7 51=0"},
      {"password in stored form", [&] { wire::RemPutPasswdEntry(remote_, 1, "passwd", "h", 1); },
       "128 51=1 56'passwd\\0' 56'h\\0' 51=7 51=1"},
      {"mail notices", [&] { wire::RemSendMail(remote_, nullptr, item.get(), 2, 1, 5, 0); },
       "131 55 54 51=2 51=1 51=1 51=0"},
      {"move a directory", [&] { wire::RemMvDir(remote_, "a", "b"); }, "132 56'a\\0' 56'b\\0'"},
      {"make a directory", [&] { wire::RemMkDir(remote_, "a"); }, "133 56'a\\0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    // An error reply is enough to end any of these calls. Their results are ignored here, because
    // the test is about what was sent.
    server_->reply(headerOnly(REPLY_ERROR));
    c.call();
    // Exactly one request also means that an error reply is not followed by a resend. The check
    // has to stop the test, since request(0) is read next.
    ASSERT_EQ(requestCount(), 1u);
    EXPECT_EQ(describe(request(0)), c.request);
  }
}

// The rolodex cards and the note header go as copies; the caller's stay as they were.
TEST_F(ServiceCallsTest, SentRecordsAreCopies) {
  std::unique_ptr<Event> header = note("Old", 0);
  // The second copy has a title of its own, so a call that renamed the caller's chain in place
  // would be caught on either link.
  header->nextCopy = note("Old copy", -1);
  server_->reply(headerOnly(ReplyCode(PUTPOP_REQ)));
  EXPECT_EQ(wire::RemPutPopupNote(remote_, "n1", "New", header.get(), "x"), 0);
  EXPECT_EQ(header->title, "Old");
  EXPECT_EQ(header->nextCopy->title, "Old copy");
  // The fields are the request code, the name, the header and the text, which puts the header at
  // index 2.
  std::vector<MsgField> fields = request(0);
  ASSERT_EQ(fields.size(), 4u);
  auto* sent = fields[2].get<std::unique_ptr<Event>>();
  ASSERT_NE(sent, nullptr);
  // The title argument replaces the header's own title, and it does so along the whole nextCopy
  // chain that was sent.
  for (Event* copy = sent->get(); copy != nullptr; copy = copy->nextCopy.get())
    EXPECT_EQ(copy->title, "New");

  freshServer();
  std::unique_ptr<RolodexCard> ann = card("Ann");
  std::unique_ptr<RolodexCard> bob = card("Bob");
  // The 1234 in the reply is not the call's result: a change that was answered returns 0.
  server_->reply(int32Reply(CHROLO_REQ, 1234));
  EXPECT_EQ(wire::RemChangeRoloList(remote_, 3, ann.get(), bob.get()), 0);
  // Sending puts cards into lists. Had the caller's own cards been linked into them, they would no
  // longer be lone, and freeing card and list would then collide.
  EXPECT_TRUE(ann->lone());
  EXPECT_TRUE(bob->lone());
  fields = request(0);
  ASSERT_EQ(fields.size(), 4u);
  // Index 2 carries the first card argument and index 3 the second, each as a list of its own. The
  // count of 1 is asserted before next() is followed, because on an empty ring next() is the head,
  // which has no fields to index.
  for (std::size_t i : {2u, 3u}) {
    auto* list = fields[i].get<RoloList>();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(*list, nullptr);
    ASSERT_EQ(rolocount(list->get()), 1);
    EXPECT_EQ((*list)->next()->fields[0].value, i == 2 ? "Ann" : "Bob");
  }
}

// Calls that fail before anything is sent: empty names, a peer older than 1.2.
TEST_F(ServiceCallsTest, NothingIsSentForWhatCannotBeAsked) {
  struct Case {
    const char* name;
    std::uint8_t minor;
    std::function<int()> call;
    int result;
  };
  // Names with an inner NUL are built with an explicit length, since a std::string made from a
  // plain literal ends at the first NUL and the case would test a harmless name. Line feed,
  // carriage return and escape are refused like NUL. For the move, source and target are tried
  // separately, so that a check on just one of them does not pass.
  const Case cases[] = {
      {"read a file from a 1.1 peer", 1,
       [&] { return statusOf(wire::RemReadArray(remote_, "db/x")); }, -1},
      {"write a file to a 1.1 peer", 1, [&] { return wire::RemWriteArray(remote_, "db/x", "abc"); },
       -1},
      {"password to a 1.1 peer", 1,
       [&] { return wire::RemPutPasswdEntry(remote_, 1, "passwd", "v", 0); }, -1},
      {"read a file without a name", 6, [&] { return statusOf(wire::RemReadArray(remote_, "")); },
       -1},
      {"write a file without a name", 6, [&] { return wire::RemWriteArray(remote_, "", "abc"); },
       -1},
      {"password without a key", 6, [&] { return wire::RemPutPasswdEntry(remote_, 1, "", "v", 0); },
       -1},
      {"note without a name", 6,
       [&] { return wire::RemGetPopupNote(remote_, "", nullptr, nullptr, nullptr); }, -1},
      // A name the server would cut at its NUL names another file.
      {"read a name with a NUL", 6,
       [&] { return statusOf(wire::RemReadArray(remote_, std::string("db/a\0/../x", 11))); }, -1},
      {"write a name with a line feed", 6,
       [&] { return wire::RemWriteArray(remote_, "db/a\nb", "abc"); }, -1},
      {"make a directory with a NUL", 6,
       [&] { return wire::RemMkDir(remote_, std::string("db/d\0x", 7)); }, -1},
      {"move from a name with a CR", 6, [&] { return wire::RemMvDir(remote_, "db/a\r", "db/b"); },
       -1},
      {"move to a name with a NUL", 6,
       [&] { return wire::RemMvDir(remote_, "db/a", std::string("db/b\0c", 7)); }, -1},
      {"get a note with a NUL", 6,
       [&] {
         return wire::RemGetPopupNote(remote_, std::string("n\0x", 3), nullptr, nullptr, nullptr);
       },
       -1},
      {"put a note with an escape", 6,
       [&] { return wire::RemPutPopupNote(remote_, "n\x1bx", "t", nullptr, "text"); }, -1},
      {"password key with a NUL", 6,
       [&] { return wire::RemPutPasswdEntry(remote_, 1, std::string("pw\0x", 4), "v", 0); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    // Set anew for every case, as the table mixes peers of minor version 1 and 6. The 1.1 cases
    // use good names and the others a new enough peer, so each case has a single reason to fail.
    remote_->peerMinor = c.minor;
    EXPECT_EQ(c.call(), c.result);
    // The result alone would not tell a local refusal from a failed exchange; a request count of 0
    // does.
    EXPECT_EQ(requestCount(), 0u);
  }
}

TEST_F(ServiceCallsTest, RepliesToEachCall) {
  std::unique_ptr<Event> item = note("Lunch", 0);
  std::unique_ptr<RolodexCard> ann = card("Ann");
  RoloList cards = newrololist();
  roloappend(cards.get(), card("Cy"));
  const AlarmEntry alarm{1, 15, 0, "ring"};
  std::int32_t roloStamp = 55;
  struct Case {
    const char* name;
    std::function<Bytes()> own;
    std::function<int()> call;
    Expected expected;
  };
  // The first value of Expected is the result for the call's own good reply: 17 for the directory
  // that exists, since that number is handed through, but 0 for the rolodex change although its
  // reply holds 77. Calls that go through statusOf have 1, ask again, in third and fourth place,
  // where the others have -1. kChangeUnanswered appears with calls that change something on the
  // server, though creating a note file and sending mail give -1 instead.
  const Case cases[] = {
      {"get note",
       [&] {
         // The text length counts the closing NUL, so "hello" is passed with 6.
         return builtReply([&](NetBuf* b, int s) {
           return ReplyGetPopupNote(db_, b, s, item.get(), "hello", 6);
         });
       },
       [&] {
         std::string title;
         std::string text;
         return wire::RemGetPopupNote(remote_, "n1", &title, nullptr, &text);
       },
       Expected{0, -1, -1, -1, -ENOENT}},
      {"put note", [&] { return headerOnly(ReplyCode(PUTPOP_REQ)); },
       [&] { return wire::RemPutPopupNote(remote_, "n1", "T", item.get(), "x"); },
       Expected{0, -1, -1, -1, kChangeUnanswered}},
      {"new note file",
       [&] {
         return builtReply(
             [&](NetBuf* b, int s) { return ReplyCreatePopupNoteFile(db_, b, s, "n2"); });
       },
       [&] { return statusOf(wire::RemCreatePopupNoteFile(remote_, item.get())); },
       Expected{0, -1, 1, 1, -1}},
      {"default alarm",
       [&] {
         return builtReply(
             [&](NetBuf* b, int s) { return ReplyGetDefaultAlarm(db_, b, s, &alarm); });
       },
       [&] { return statusOf(wire::RemGetDefaultAlarm(remote_, 1)); }, Expected{0, -1, 1, 1, -1}},
      {"store default alarm", [&] { return headerOnly(ReplyCode(PUTDFALRM_REQ)); },
       [&] { return wire::RemPutDefaultAlarm(remote_, alarm); },
       Expected{0, -1, -1, -1, kChangeUnanswered}},
      {"rolodex",
       [&] {
         return builtReply(
             [&](NetBuf* b, int s) { return ReplyReadRoloFile(db_, b, s, cards.get(), 66, 0); });
       },
       [&] {
         // No list of the caller's is passed in, so whatever comes back is a new list that has to
         // be freed here. The RoloList does that when the lambda returns.
         RoloList got(wire::RemReadRoloFile(remote_, 3, nullptr, &roloStamp));
         return got != nullptr ? 0 : -1;
       },
       Expected{0, -1, -1, -1, -1, true, false}},
      {"rolodex change", [&] { return int32Reply(CHROLO_REQ, 77); },
       [&] { return wire::RemChangeRoloList(remote_, 3, ann.get(), nullptr); },
       Expected{0, -1, -1, -1, kChangeUnanswered, true, true}},
      {"read a file",
       [&] {
         return builtReply([&](NetBuf* b, int s) { return ReplyReadArray(db_, b, s, "abc", 4); });
       },
       [&] { return statusOf(wire::RemReadArray(remote_, "db/x")); }, Expected{0, -1, 1, 1, -1}},
      {"write a file", [&] { return int32Reply(WRITEARR_REQ, 0); },
       [&] { return wire::RemWriteArray(remote_, "db/x", "abc"); },
       Expected{0, -1, -1, -1, kChangeUnanswered}},
      {"password", [&] { return int32Reply(PUTPASSWD_REQ, 0); },
       [&] { return wire::RemPutPasswdEntry(remote_, 1, "passwd", "v", 0); },
       Expected{0, -1, -1, -1, kChangeUnanswered, true, true}},
      {"mail notices", [&] { return headerOnly(ReplyCode(SENDMAIL_REQ)); },
       [&] { return wire::RemSendMail(remote_, nullptr, item.get(), 2, 1, 0, 0); },
       Expected{0, -1, -1, -1, -1}},
      {"move a directory", [&] { return int32Reply(MVDIR_REQ, 0); },
       [&] { return wire::RemMvDir(remote_, "a", "b"); },
       Expected{0, -1, -1, -1, kChangeUnanswered}},
      {"make an existing directory", [&] { return int32Reply(MKDIR_REQ, 17); },
       [&] { return wire::RemMkDir(remote_, "a"); }, Expected{17, -1, -1, -1, kChangeUnanswered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runAnswers(c.own, c.call, c.expected);
  }
}

// A directory request whose reply was lost and whose resend was answered:
// "already there" may be the first send's own work, so whether this call
// made the directory is not known. Made by the resend, it is made.
TEST_F(ServiceCallsTest, AMkdirWhoseReplyWasLostAndWhoseResendFoundItThereIsNotKnown) {
  struct Case {
    const char* name;
    std::int32_t resendAnswer;
    int result;
  };
  // A 0 from the resend is the one definite outcome. EEXIST may come from the first send having
  // made the directory, and EACCES on the resend does not tell what the first send did, so both
  // are reported as unanswered.
  const Case cases[] = {
      {"already there", EEXIST, kChangeUnanswered},
      {"made", 0, 0},
      {"refused", EACCES, kChangeUnanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    // On an open connection, as a client is after its first request.
    server_->reply(int32Reply(MKDIR_REQ, 0));
    // This call uses up the reply above and leaves the connection open. The next steps are queued
    // after it, because the server answers in script order.
    ASSERT_EQ(wire::RemMkDir(remote_, "a"), 0);
    // The second call's request is read and the connection closed without a reply, so the client
    // cannot know whether it was carried out.
    server_->closeAfterRequest();
    // Answers the connect request that comes before the resend. Without this step the client's
    // connect would be given the mkdir reply. The string length again counts the NUL.
    server_->reply(testing::messageBytes(3, [](NetBuf* b) {
      const std::string greeting = "2.0.7.2";
      return PutEmptySub(b, 200) < 0 || PutStringSub(b, greeting.c_str(), greeting.size() + 1) < 0
                 ? -1
                 : PutInt32Sub(b, 0);
    }));
    server_->reply(int32Reply(MKDIR_REQ, c.resendAnswer));
    EXPECT_EQ(wire::RemMkDir(remote_, "a"), c.result);
    EXPECT_EQ(requestCount(), 4u);  // the first call, the lost send, the connect, the resend
  }
}

TEST_F(ServiceCallsTest, PopupNoteHeaderMustBeANote) {
  struct Case {
    const char* name;
    const char* title;
    std::int32_t owner;
    int result;
  };
  // The first title is long on purpose, to reach the cut at POPUP_TITLE_MAX. The other two replies
  // are well formed as messages and are refused for the missing title or the owner of -1.
  const Case cases[] = {
      {"a note", "A very long note title that goes on", 2, 0},
      {"no title", "", 2, -1},
      {"no owner", "Lunch", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    std::unique_ptr<Event> sent = note(c.title, c.owner);
    server_->reply(builtReply(
        [&](NetBuf* b, int s) { return ReplyGetPopupNote(db_, b, s, sent.get(), "hello", 6); }));
    // Marker values: they show whether a refused reply has written to the caller's strings.
    std::string title = "before";
    std::string text = "before";
    std::unique_ptr<Event> header = evnew();
    EXPECT_EQ(wire::RemGetPopupNote(remote_, "n1", &title, header.get(), &text), c.result);
    if (c.result == 0) {
      EXPECT_EQ(title, std::string(c.title).substr(0, POPUP_TITLE_MAX));
      EXPECT_EQ(header->owner, c.owner);
      EXPECT_EQ(text, "hello");
    } else {
      // The reply did carry a good text, yet nothing of it may reach the caller once the header is
      // refused. The outputs are filled after the check, not while reading.
      EXPECT_EQ(title, "before");
      EXPECT_EQ(text, "before");
    }
  }
}

TEST_F(ServiceCallsTest, RolodexUnchangedOrNew) {
  RoloList mine = newrololist();
  roloappend(mine.get(), card("Ann"));
  RoloList theirs = newrololist();
  roloappend(theirs.get(), card("Bob"));
  roloappend(theirs.get(), card("Cy"));
  struct Case {
    const char* name;
    int unchanged;
    bool ownList;
    std::int32_t stamp;
    int cards;
  };
  // Both replies carry the stamp 66. When unchanged, the caller keeps its own list with one card
  // and its stamp of 55; when changed, it gets a second list with the two cards and the stamp
  // becomes 66.
  const Case cases[] = {
      {"unchanged: the caller's list", 1, true, 55, 1},
      {"changed: a new list and its stamp", 0, false, 66, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    server_->reply(builtReply([&](NetBuf* b, int s) {
      // The server's cards are passed in both cases; with the unchanged flag set they do not go
      // into the reply.
      return ReplyReadRoloFile(db_, b, s, theirs.get(), 66, c.unchanged);
    }));
    std::int32_t stamp = 55;
    RolodexCard* got = wire::RemReadRoloFile(remote_, 3, mine.get(), &stamp);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got == mine.get(), c.ownList);
    EXPECT_EQ(stamp, c.stamp);
    EXPECT_EQ(rolocount(got), c.cards);
    // A new list belongs to the caller and is freed here, after the last use of got. The caller's
    // own list is still held by mine, and a second owner would free it twice.
    if (got != mine.get()) RoloList owned(got);
  }
}

// The password is a secret: it reaches no log line, whatever happens.
TEST_F(ServiceCallsTest, PasswordNeverLogged) {
  // Must exist before the first call and outlive the loop, because the log is searched once at the
  // end for all three outcomes together.
  testing::LogCapture log;
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  const Case cases[] = {
      {"stored", [&] { server_->reply(int32Reply(PUTPASSWD_REQ, 0)); }},
      {"refused", [&] { server_->reply(headerOnly(REPLY_ERROR)); }},
      {"no reply", [&] { server_->closeAfterRequest(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshServer();
    c.script();
    // The result is ignored, since the secret has to stay hidden whether the call succeeds, is
    // refused or gets no reply.
    wire::RemPutPasswdEntry(remote_, 1, "passwd", "s3cr3t-value", 0);
    // Nor does it stay behind in the record's buffer.
    ASSERT_NE(remote_->buf, nullptr);
    // Copies the whole data vector, whatever part of it is in use, so that leftovers of the
    // request are found too. The string is built from a range, so NUL bytes in the message do not
    // end the search early.
    const std::string held(remote_->buf->data.begin(), remote_->buf->data.end());
    EXPECT_EQ(held.find("s3cr3t-value"), std::string::npos);
  }
  EXPECT_EQ(log.text().find("s3cr3t-value"), std::string::npos);
}

TEST_F(ServiceCallsTest, ReplyLayouts) {
  std::unique_ptr<Event> item = note("Lunch", 0);
  const AlarmEntry alarm{1, 15, 0, "ring"};
  struct Case {
    const char* name;
    std::function<int(NetBuf*, int)> builder;
    std::string fields;
  };
  // A reply code is the request code plus 100, for example 112 and 212 for getting a note. Missing
  // parts keep their place: no note is 55 and 56-, no file name is 56-. Null cards go out as an
  // empty list, 58, unless the unchanged flag turns that into 59; the stamp follows either way.
  const Case cases[] = {
      {"note", [&](NetBuf* b, int s) { return ReplyGetPopupNote(db_, b, s, item.get(), "hi", 3); },
       "212 54 56'hi\\0'"},
      {"no note",
       [&](NetBuf* b, int s) { return ReplyGetPopupNote(db_, b, s, nullptr, nullptr, 0); },
       "212 55 56-"},
      {"note stored", [&](NetBuf* b, int s) { return ReplyPutPopupNote(db_, b, s); }, "213"},
      {"note file", [&](NetBuf* b, int s) { return ReplyCreatePopupNoteFile(db_, b, s, "n2"); },
       "216 56'n2\\0'"},
      {"no note file",
       [&](NetBuf* b, int s) { return ReplyCreatePopupNoteFile(db_, b, s, nullptr); }, "216 56-"},
      {"alarm", [&](NetBuf* b, int s) { return ReplyGetDefaultAlarm(db_, b, s, &alarm); }, "214 7"},
      {"alarm stored", [&](NetBuf* b, int s) { return ReplyPutDefaultAlarm(db_, b, s); }, "215"},
      {"mail taken", [&](NetBuf* b, int s) { return ReplySendMail(db_, b, s); }, "231"},
      {"cards", [&](NetBuf* b, int s) { return ReplyReadRoloFile(db_, b, s, nullptr, 5, 0); },
       "219 58 51=5"},
      {"cards unchanged",
       [&](NetBuf* b, int s) { return ReplyReadRoloFile(db_, b, s, nullptr, 5, 1); },
       "219 59 51=5"},
      {"card changed", [&](NetBuf* b, int s) { return ReplyChangeRoloList(db_, b, s, 9); },
       "220 51=9"},
      {"file written", [&](NetBuf* b, int s) { return ReplyWriteArray(db_, b, s, 0); }, "227 51=0"},
      {"password stored", [&](NetBuf* b, int s) { return ReplyPutPasswdEntry(db_, b, s, 0); },
       "228 51=0"},
      {"moved", [&](NetBuf* b, int s) { return ReplyMvDir(db_, b, s, 20); }, "232 51=20"},
      {"made", [&](NetBuf* b, int s) { return ReplyMkDir(db_, b, s, 17); }, "233 51=17"},
      {"file text", [&](NetBuf* b, int s) { return ReplyReadArray(db_, b, s, "ab", 3); },
       "226 56'ab\\0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a failure, so a builder that is never run does not pass for one that returned 0.
    int result = -1;
    Bytes bytes = builtReply(c.builder, 1, 6, &result);
    EXPECT_EQ(result, 0);
    // Read back with the same parser the calls use, so builder and reader are held to one layout.
    EXPECT_EQ(describe(parsedMessage(remote_, bytes)), c.fields);
  }
}

}  // namespace
}  // namespace tallro
