/*
 * Runs sendMailNotices on small items and compares what the mailer program receives, its arguments
 * and its input, with exact texts. The fixture puts a recording mailer behind the program hooks,
 * so a test builds an item, sends it and takes the records with runs(), which the table tests
 * count on to return just the runs since the last call. Templates are cached for the whole
 * process, so tests that read them clear the cache first. Further tests act as a client outside
 * the server, make delivery fail, or check the helpers for message text, addresses and pending
 * items directly.
 */
#include "directory/mail_notices.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/mailer.h"
#include "directory/notification_sets.h"
#include "directory/pending_items.h"
#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/notice_site.h"
#include "testsupport/recording_mailer.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using namespace testing;  // NOLINT: the site's user names

using Args = std::vector<std::string>;

// Ends in two line feeds although the built-in body stops after the title: mailMessageText adds
// them to the body it is given.
constexpr const char* kNewBody =
    "The following event has been scheduled to begin at 09:30 am, March 05, 1998:\n\n"
    "\tBudget review\n\n";

// Everything a notice test needs: the served site with every user of west in
// notify.mail, the recording mailer behind the hooks, UTC as local time, and
// no template file unless the test writes one.
class NoticeTest : public ::testing::Test {
 protected:
  // Texts stay loaded between tests, so one left by an earlier test would replace the built-in
  // texts expected here. mailer_ is declared before hooks_, so it exists when its hooks are taken
  // and outlives them.
  NoticeTest() : hooks_(mailer_.hooks()) { ResetMailTemplatesForTesting(); }
  ~NoticeTest() override { ResetMailTemplatesForTesting(); }

  void SetUp() override {
    RequireZoneFiles();
    // Being in this set is needed but not enough: in the first case below carol and room are
    // invited and in it, yet get no mail.
    site_.west->notifyMail = setOf({0, 1, 2, 3, 4, 5, 6, 7, 8});
  }

  // A meeting of west owned by gina, 09:30-10:30 UTC on 1998-03-05.
  static std::unique_ptr<Event> meeting(std::initializer_list<int> invitees) {
    std::unique_ptr<Event> item = evnew();
    item->title = "Budget review";
    item->owner = kGina;
    item->invitees = setOf(invitees);
    item->start = {Utc(1998, 3, 5, 9, 30), 0, 0};
    item->end = {Utc(1998, 3, 5, 10, 30), 0, 0};
    return item;
  }

  ScopedTz tz_{"UTC0"};
  // Unset, so that the lookup goes to the database's own template file whatever the language of
  // the person running the tests.
  ScopedEnv lang_{"LANG", nullptr};
  NoticeSite site_;
  RecordingMailer mailer_;
  ScopedHooks hooks_;
};

// Who is mailed for a new, changed or deleted meeting, and the message each
// mailer run reads, byte for byte.
TEST_F(NoticeTest, NoticesOfOneChange) {
  struct Case {
    const char* name;
    int kind;
    std::vector<int> oldInvitees;  // empty: no old version
    int movedMinutes;              // of the new version against the old
    std::vector<int> invitees;
    std::vector<int> accepted, declined, uninterested;
    int includeSelf;
    std::vector<std::pair<Args, std::string>> runs;
  };
  // The second row has smith and carol as old invitees and adds bob and frank; with the time
  // unchanged just these two are mailed, with the text for a new meeting. In the third row the
  // time moves by 90 minutes, so 09:30 becomes 11:00 and the old invitees get the text for a
  // change, except frank, who accepted. In the last row gina has accepted too, but includeSelf
  // mails her as the acting user, while smith, who also accepted, is left out.
  const Case cases[] = {
      {"a new meeting: every invitee who wants mail and has not answered",
       MAIL_NEW,
       {},
       0,
       {kSmith, kBob, kCarol, kRoom, kFrank},
       {kFrank},
       {},
       {},
       0,
       {{{"-fgina@example.com", "-t", "smith@example.com", "bob"},
         std::string("To: smith@example.com bob\nSubject: Meeting scheduled\n\n") + kNewBody}}},
      {"a change that only adds invitees mails those",
       MAIL_NEW_OR_CHANGED,
       {kSmith, kCarol},
       0,
       {kSmith, kBob, kCarol, kFrank},
       {},
       {},
       {},
       0,
       {{{"-fgina@example.com", "-t", "bob", "frank@example.com"},
         std::string("To: bob frank@example.com\nSubject: Meeting scheduled\n\n") + kNewBody}}},
      {"a change that moves the meeting mails every invitee who has not answered",
       MAIL_NEW_OR_CHANGED,
       {kSmith, kBob, kFrank},
       90,
       {kSmith, kBob, kFrank},
       {kFrank},
       {},
       {},
       0,
       {{{"-fgina@example.com", "-t", "smith@example.com", "bob"},
         "To: smith@example.com bob\nSubject: Meeting change\n\n"
         "The following event has been changed to begin at 11:00 am, March 05, 1998:\n\n"
         "\tBudget review\n\n"}}},
      {"no old version: all are new",
       MAIL_NEW_OR_CHANGED,
       {},
       0,
       {kSmith},
       {},
       {},
       {},
       0,
       {{{"-fgina@example.com", "-t", "smith@example.com"},
         std::string("To: smith@example.com\nSubject: Meeting scheduled\n\n") + kNewBody}}},
      {"a deletion mails every invitee who has not answered",
       MAIL_DELETED,
       {},
       0,
       {kSmith, kBob, kFrank},
       {},
       {kSmith},
       {},
       0,
       {{{"-fgina@example.com", "-t", "bob", "frank@example.com"},
         "To: bob frank@example.com\nSubject: Meeting deleted\n\n"
         "The following event has been deleted (originally scheduled for\n"
         "09:30 am, March 05, 1998):\n\n\tBudget review\n\n"}}},
      {"invitees who accepted, declined or lost interest hear nothing",
       MAIL_NEW_OR_CHANGED,
       {kSmith, kBob, kFrank},
       60,
       {kSmith, kBob, kFrank},
       {kSmith},
       {kBob},
       {kFrank},
       0,
       {}},
      {"the acting user is mailed when asked, answered or not",
       MAIL_DELETED,
       {},
       0,
       {kGina, kSmith},
       {kGina, kSmith},
       {},
       {},
       1,
       {{{"-fgina@example.com", "-t", "gina@example.com"},
         "To: gina@example.com\nSubject: Meeting deleted\n\n"
         "The following event has been deleted (originally scheduled for\n"
         "09:30 am, March 05, 1998):\n\n\tBudget review\n\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = meeting({});
    item->invitees = setOf(c.invitees);
    item->accepted = setOf(c.accepted);
    item->declined = setOf(c.declined);
    item->uninterested = setOf(c.uninterested);
    std::unique_ptr<Event> old;
    // An empty list stands for no old version at all, so a row cannot describe an old meeting
    // without invitees.
    if (!c.oldInvitees.empty()) {
      old = meeting({});
      old->invitees = setOf(c.oldInvitees);
      // The old item keeps its times, and this difference is what makes the notice a change for
      // the invitees of both versions. 90 minutes add 5400 seconds.
      item->start.seconds += c.movedMinutes * 60;
      item->end.seconds += c.movedMinutes * 60;
    }
    // The result is 0 also for the row in which nobody is left to mail: having no recipients is
    // not a failure.
    EXPECT_EQ(sendMailNotices(old.get(), item.get(), c.kind, kGina, 0, c.includeSelf), 0);
    const std::vector<RecordingMailer::Run> runs = mailer_.runs();
    ASSERT_EQ(runs.size(), c.runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].args, c.runs[i].first);
      EXPECT_EQ(runs[i].input, c.runs[i].second);
    }
  }
}

// Addresses that would read as a mailer option or split into two are refused
// and logged; the other recipients are still mailed.
TEST_F(NoticeTest, RefusedAddresses) {
  struct Case {
    const char* name;
    int user;
    const char* logged;
  };
  const Case cases[] = {
      {"an address starting with '-'", kDave, "refused mail address \"-oQ/tmp/x\" of dave"},
      {"an address holding a blank", kErin, "refused mail address \"erin x@example.com\" of erin"},
      {"an address holding a tab", kHal, "refused mail address \"hal\t@example.com\" of hal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row, so that a line logged for an earlier address cannot satisfy this
    // check.
    LogCapture log;
    std::unique_ptr<Event> item = meeting({kSmith});
    setbit(&item->invitees, c.user);
    EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
    const std::vector<RecordingMailer::Run> runs = mailer_.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (Args{"-fgina@example.com", "-t", "smith@example.com"}));
    // The refused address must be missing from the header too, since with -t a sendmail-style
    // mailer takes its recipients from there.
    EXPECT_TRUE(runs[0].input.starts_with("To: smith@example.com\nSubject: ")) << runs[0].input;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
  // Nobody left to mail: no mailer run at all.
  std::unique_ptr<Event> item = meeting({kDave, kErin});
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  EXPECT_TRUE(mailer_.runs().empty());
}

// dave acts here while gina still owns the meeting, so the -f argument comes from the acting user,
// not the owner. When his address is refused the whole argument is dropped and the notice goes out
// without it.
TEST_F(NoticeTest, RefusedSenderIsLeftOut) {
  LogCapture log;
  std::unique_ptr<Event> item = meeting({kSmith});
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kDave, 0, 0), 0);
  const std::vector<RecordingMailer::Run> runs = mailer_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Args{"-t", "smith@example.com"}));
  EXPECT_NE(log.text().find("refused sender address \"-oQ/tmp/x\""), std::string::npos);
}

// A line break in a title cannot add a header line: CR and LF in the subject
// become blanks; the body keeps the title as it is.
TEST_F(NoticeTest, TitleCannotAddHeaders) {
  writeFile(site_.path("db/database/mailmsg"),
            "NewEventSubject:\nInvitation: %t\n\nNewEventBody:\n%t\n\n");
  std::unique_ptr<Event> item = meeting({kSmith});
  item->title = "Budget\r\nBcc: all@example.com\nX";
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  const std::vector<RecordingMailer::Run> runs = mailer_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // CR LF gives two blanks and a lone LF one, so "Budget\r\nBcc" becomes "Budget  Bcc" on one
  // line. The empty line after the subject ends the headers, so the line breaks kept in the body
  // cannot start a new one.
  EXPECT_EQ(runs[0].input,
            "To: smith@example.com\n"
            "Subject: Invitation: Budget  Bcc: all@example.com X\n\n"
            "Budget\r\nBcc: all@example.com\nX\n\n");
}

// The template of LANG's language, with its codes, in place of the built-in texts.
TEST_F(NoticeTest, TemplatesPerLanguage) {
  writeFile(site_.path("db/database/mailmsg"), "NewEventSubject:\nInvitation: %t\n\n");
  // The string is split after \xa4 because a hex escape takes in all hex digits that follow, and
  // the d of the next letters would be one.
  writeFile(site_.path("db/database/de/mailmsg"),
            "NewEventSubject:\nEinladung: %t\n\n"
            "NewEventBody:\n%o l\xc3\xa4"
            "dt ein: %t am %s.%nEingeladen: %i%nBis %e (100%%)\n\n"
            "DeleteEventSubject: Abgesagt: %t\n\n");
  // There is no de_DE.UTF-8 directory here, so the lookup falls to the language part, de. This
  // value hides the fixture's unset LANG until the test ends.
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  std::unique_ptr<Event> item = meeting({kSmith, kBob});
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_DELETED, kGina, 0, 0), 0);
  const std::vector<RecordingMailer::Run> runs = mailer_.runs();
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> inputs = {runs[0].input, runs[1].input};
  // Makes the checks independent of the order of the two runs. The texts first differ in the
  // subject, where the deletion has a second blank; that sorts before the E of Einladung, so the
  // deletion comes first.
  std::sort(inputs.begin(), inputs.end());
  // The subject stood on the key's line and keeps its blank, hence two after the colon. The file
  // has no DeleteEventBody, so the built-in body is used: subject and body fall back separately.
  EXPECT_EQ(inputs[0],
            "To: smith@example.com bob\n"
            "Subject:  Abgesagt: Budget review\n\n"
            "The following event has been deleted (originally scheduled for\n"
            "09:30 am, March 05, 1998):\n\n\tBudget review\n\n");
  EXPECT_EQ(inputs[1],
            "To: smith@example.com bob\n"
            "Subject: Einladung: Budget review\n\n"
            "Gina Lee l\xc3\xa4"
            "dt ein: Budget review am 09:30AM Mar 05, 1998.\n"
            "Eingeladen: Ann Smith, Bob Jones \nBis 10:30AM Mar 05, 1998 (100%)\n\n");
}

// Each part of an item is mailed in its own database, with its own users.
TEST_F(NoticeTest, EachPartInItsDatabase) {
  site_.east->notifyMail = setOf({kIvy});
  std::unique_ptr<Event> item = meeting({kSmith});
  item->database = "west";
  std::unique_ptr<Event> east = evnew();
  east->database = "east";
  east->invitees = setOf({kIvy, kJay});
  appendCopy(item.get(), std::move(east));
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  const std::vector<RecordingMailer::Run> runs = mailer_.runs();
  ASSERT_EQ(runs.size(), 2u);
  // Both runs carry the same sender, gina, while the recipients come from the users of the part's
  // own database. jay is invited in east but does not want mail, so ivy stands alone.
  EXPECT_EQ(runs[0].args, (Args{"-fgina@example.com", "-t", "ivy@east.example"}));
  EXPECT_EQ(runs[1].args, (Args{"-fgina@example.com", "-t", "smith@example.com"}));
  EXPECT_TRUE(runs[0].input.starts_with("To: ivy@east.example\n"));
}

// Only the added invitees of each database's part count as new.
TEST_F(NoticeTest, AddedInviteesPerDatabase) {
  site_.east->notifyMail = setOf({kIvy, kJay});
  std::unique_ptr<Event> old = meeting({kSmith, kBob});
  old->database = "west";
  std::unique_ptr<Event> oldEast = evnew();
  oldEast->database = "east";
  oldEast->invitees = setOf({kIvy});
  appendCopy(old.get(), std::move(oldEast));
  // evdup copies the parts along with the head, so the next line can change the east part of the
  // copy and leave old as it was.
  std::unique_ptr<Event> item = evdup(old.get());
  // If the numbers of both parts were pooled, jay's would be found among the old invitees as
  // bob's, and nobody would count as added.
  setbit(&item->nextCopy->invitees, kJay);  // jay has bob's row number in west
  EXPECT_EQ(sendMailNotices(old.get(), item.get(), MAIL_NEW_OR_CHANGED, kGina, 0, 0), 0);
  const std::vector<RecordingMailer::Run> runs = mailer_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Args{"-fgina@example.com", "-t", "jay@east.example"}));
}

// Options are words of their own; a delimiter other than a blank joins the
// "To:" line but every address stays an argument of its own.
TEST_F(NoticeTest, OptionsAndDelimiter) {
  // Blanks and tabs both part the options, and several in a row give no empty word. These hooks
  // stand in for the fixture's until the test ends.
  ScopedHooks hooks(mailer_.hooks(" -t  -i\t-oem ", ","));
  std::unique_ptr<Event> item = meeting({kSmith, kBob});
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  const std::vector<RecordingMailer::Run> runs = mailer_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args,
            (Args{"-fgina@example.com", "-t", "-i", "-oem", "smith@example.com", "bob"}));
  EXPECT_TRUE(runs[0].input.starts_with("To: smith@example.com,bob\nSubject: "));
}

// Outside the server the notice carries no sender argument.
TEST(NoticeClientTest, NoSenderOutsideTheServer) {
  RequireZoneFiles();
  ScopedTz tz("UTC0");
  ScopedEnv lang("LANG", nullptr);
  ResetMailTemplatesForTesting();
  NoticeSite site(false);
  RecordingMailer mailer;
  ScopedHooks hooks(mailer.hooks());
  SetLoginUser(kGina);
  // gina wants mail and is invited, so it is her role as the acting user, with includeSelf at 0,
  // that keeps her out of the recipients.
  site.west->notifyMail = setOf({kSmith, kGina});
  std::unique_ptr<Event> item = evnew();
  item->invitees = setOf({kSmith, kGina});
  item->start = {Utc(1998, 3, 5, 9, 30), 0, 0};
  EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  const std::vector<RecordingMailer::Run> runs = mailer.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Args{"-t", "smith@example.com"})) << "nor the user himself";
}

// A client whose server speaks protocol 1.3 hands the whole request over,
// naming its login user as the sender.
TEST(NoticeClientTest, DelegatedToTheServer) {
  // Both answers are tried because the server's result must come back to the caller unchanged, and
  // a -1 must not make the client start a mailer of its own.
  for (const int answer : {0, -1}) {
    SCOPED_TRACE(answer);
    int calls = 0;
    RemoteCalls remote;
    // user and sender differ here: ivy is the acting user passed in by the caller, jay the login
    // user that the client adds.
    remote.RemSendMail = [&](dbdom* d, Event* oldItem, Event* newItem, int kind, int user,
                             int includeSelf, int sender) {
      ++calls;
      EXPECT_EQ(d->name, "east");
      EXPECT_EQ(oldItem, nullptr);
      EXPECT_EQ(newItem->title, "Budget review");
      EXPECT_EQ(kind, MAIL_DELETED);
      EXPECT_EQ(user, kIvy);
      EXPECT_EQ(includeSelf, 1);
      EXPECT_EQ(sender, kJay);
      return answer;
    };
    NoticeSite site(false, remote);
    RecordingMailer mailer;
    ScopedHooks hooks(mailer.hooks());
    // The item names no database, so the current domain set here decides which server gets the
    // request.
    initdbdoms(site.east);
    site.east->peerMajor = 1;
    site.east->peerMinor = 3;
    SetLoginUser(kJay);
    std::unique_ptr<Event> item = evnew();
    item->title = "Budget review";
    item->invitees = setOf({kIvy});
    EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_DELETED, kIvy, 1, 1), answer);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(mailer.runs().empty());
  }
}

TEST_F(NoticeTest, OnlyMeetingsGetNotices) {
  for (const std::uint16_t type : {ITEM_TODO, ITEM_REMINDER}) {
    // As a meeting the same item would mail smith, so the type alone stops the notice, and it does
    // so with result 0, not with an error.
    std::unique_ptr<Event> item = meeting({kSmith});
    item->type = type;
    EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  }
  EXPECT_TRUE(mailer_.runs().empty());
}

// Failures are reported and logged, and no mailer runs.
TEST_F(NoticeTest, FailedDeliveries) {
  struct Case {
    const char* name;
    bool noCommand;
    bool missingProgram;
    bool fullDisk;
    const char* logged;
  };
  // One step breaks in each row: getting the command, starting it, or writing the message. The
  // result is -1 in all three, so the logged text is what tells the causes apart.
  const Case cases[] = {
      {"no mailer command", true, false, false, "deliverMail: cannot get mailer command string"},
      {"no such mailer program", false, true, false, "deliverMail: cannot start"},
      {"the message cannot be written", false, false, true,
       "deliverMail: cannot write the message file: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHooks h = mailer_.hooks();
    if (c.noCommand) h.getMailerCmd = [] { return std::string(); };
    if (c.missingProgram) h.getMailerCmd = [this] { return site_.path("no-such-mailer"); };
    ScopedHooks hooks(h);
    SystemCalls calls;
    if (c.fullDisk)
      calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
    LogCapture log;
    std::unique_ptr<Event> item = meeting({kSmith});
    {
      // Ends right after the send, so that the failing write is not in force while the records and
      // the log are read.
      ScopedSystemCalls failing(calls);
      EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), -1);
    }
    EXPECT_TRUE(mailer_.runs().empty());
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

TEST_F(NoticeTest, MailersAreReaped) {
  std::unique_ptr<Event> item = meeting({kSmith});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sendMailNotices(nullptr, item.get(), MAIL_NEW, kGina, 0, 0), 0);
  // After three sends no mailer may be left over; the three records checked next show that each
  // still did its work.
  EXPECT_EQ(reapMailers(1), 0);
  EXPECT_EQ(mailer_.runs().size(), 3u);
}

TEST(MailMessageTest, BuiltInBodyClock) {
  struct Case {
    int hour, minute;
    int clock24;
    const char* time;
  };
  // The 12-hour clock keeps 00 for the hour after midnight and 12 for the one after noon; from 13
  // on, 12 is taken off, so 13:05 shows as 01:05 pm. With clock24 set the hour stays as it is,
  // without am or pm.
  const Case cases[] = {
      {0, 15, 0, "00:15 am, "}, {11, 59, 0, "11:59 am, "}, {12, 15, 0, "12:15 pm, "},
      {13, 5, 0, "01:05 pm, "}, {23, 0, 0, "11:00 pm, "},  {13, 5, 1, "13:05, "},
  };
  RequireZoneFiles();
  ScopedTz tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    ProgramHooks h;
    h.clock24Hour = [&c] { return c.clock24; };
    ScopedHooks hooks(h);
    EXPECT_EQ(builtInMailBody(MAIL_CHANGED, "T", Utc(1998, 12, 25, c.hour, c.minute)),
              std::string("The following event has been changed to begin at ") + c.time +
                  "December 25, 1998:\n\n\tT");
  }
  // This kind has no text of its own: it must be settled as new or changed before a text can be
  // picked.
  EXPECT_EQ(builtInMailBody(MAIL_NEW_OR_CHANGED, "T", 0), "");
  EXPECT_EQ(builtInMailSubject(MAIL_NEW), "Meeting scheduled");
  EXPECT_EQ(builtInMailSubject(MAIL_CHANGED), "Meeting change");
  EXPECT_EQ(builtInMailSubject(MAIL_DELETED), "Meeting deleted");
  EXPECT_EQ(builtInMailSubject(0), "");
}

// A long recipient list goes on several "To:" lines, each break at a
// delimiter, so that no address is cut.
TEST(MailMessageTest, LongRecipientListsSplitAtDelimiters) {
  for (const char* delimiter : {" ", ",", ", "}) {
    SCOPED_TRACE(delimiter);
    std::vector<std::string> addresses;
    // 400 addresses of 18 to 20 characters come to about 8,300 with a one-character delimiter, so
    // lines of under 1,930 characters must number at least five, more than the three checked for
    // below.
    for (int i = 0; i < 400; ++i) addresses.push_back("user" + std::to_string(i) + "@mail.example");
    const std::string message = mailMessageText(addresses, delimiter, "S", "B");
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (message.compare(at, 4, "To: ") == 0) {
      const std::size_t end = message.find('\n', at);
      lines.push_back(message.substr(at + 4, end - at - 4));
      at = end + 1;
    }
    EXPECT_EQ(message.substr(at), "Subject: S\n\nB\n\n");
    ASSERT_GT(lines.size(), 3u);
    std::vector<std::string> seen;
    for (const std::string& line : lines) {
      // The 30 characters on top of 1900 leave room for one more address, at most 20 long here,
      // and its delimiter.
      EXPECT_LT(line.size(), 1900u + 30u);
      std::size_t from = 0;
      for (;;) {
        // A line that ended in a delimiter would yield an empty last address here, and an address
        // cut by a line break two halves; either makes the comparison with the full list fail.
        const std::size_t cut = line.find(delimiter, from);
        seen.push_back(line.substr(from, cut == std::string::npos ? cut : cut - from));
        if (cut == std::string::npos) break;
        from = cut + std::string(delimiter).size();
      }
    }
    EXPECT_EQ(seen, addresses);
  }
  EXPECT_EQ(mailMessageText({"a", "b"}, " ", "S", "B"), "To: a b\nSubject: S\n\nB\n\n");
}

TEST(MailMessageTest, AddressesAcceptedAsArguments) {
  struct Case {
    const char* address;
    const char* delimiter;
    int accepted;
  };
  // A dash is refused just at the start, so x-y passes. A comma depends on the delimiter: with ","
  // it would split "a,b" in two on the "To:" line, with " " it is part of one address.
  const Case cases[] = {
      {"smith@example.com", " ", 1},
      {"bob", " ", 1},
      {"", " ", 0},
      {"-t", " ", 0},
      {"a b@x", " ", 0},
      {"a\tb", " ", 0},
      {"a\nb", " ", 0},
      {"a\rb", " ", 0},
      {"a\x7f", " ", 0},
      {"a,b", ",", 0},
      {"a,b", " ", 1},
      {"x-y@example.com", " ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(mailAddressAcceptable(c.address, c.delimiter), c.accepted);
  }
  EXPECT_EQ(headerSafe("a\r\nb\nc"), "a  b c");
  EXPECT_EQ(mailerWords("  -t\t-i  "), (std::vector<std::string>{"-t", "-i"}));
  EXPECT_TRUE(mailerWords("").empty());
  EXPECT_EQ(isRFC821Mailer("RFC821"), 0) << "threads are off";
}

// An item waits for a user who has not answered it or has an unseen note.
TEST(PendingItemsTest, EventPendingForUser) {
  struct Case {
    const char* name;
    std::uint8_t readable, unseen;  // the computed note flags
    bool answered;
    bool unseenNote;  // a note to the user he has not seen
    int pending;
    int note;
  };
  // Computed flags decide by themselves: the first row holds no note and still expects an unseen
  // one. NOTE_NOT_COMPUTED makes the function go through the item's notes instead. In the third
  // row nothing waits, but the note is still reported as readable.
  const Case cases[] = {
      {"computed: unseen note", 1, 1, true, false, 1, 1},
      {"computed: not answered", 0, 0, false, false, 1, 0},
      {"computed: answered, notes seen", 1, 0, true, false, 0, 1},
      {"not computed: unseen note", NOTE_NOT_COMPUTED, NOTE_NOT_COMPUTED, true, true, 1, 1},
      {"not computed: not answered", NOTE_NOT_COMPUTED, NOTE_NOT_COMPUTED, false, false, 1, 0},
      {"not computed: nothing waits", NOTE_NOT_COMPUTED, NOTE_NOT_COMPUTED, true, false, 0, 0},
  };
  NoticeSite site;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = evnew();
    item->invitees = setOf({kBob});
    item->noteReadable = c.readable;
    item->noteUnseen = c.unseen;
    if (c.answered) item->accepted = setOf({kBob});
    if (c.unseenNote) {
      PopupEntry note;
      note.name = "popupnotes/1/2.a00001";
      note.recipients = setOf({kBob});
      item->popups.push_back(note);
    }
    // Starts at a value that no row expects, so a call that left it unwritten would fail.
    int readable = -1;
    EXPECT_EQ(eventPendingForUser(item.get(), kBob, &readable), c.pending);
    EXPECT_EQ(readable, c.note);
    EXPECT_EQ(eventPendingForUser(item.get(), kBob, nullptr), c.pending);
  }
}

}  // namespace
}  // namespace tallro
