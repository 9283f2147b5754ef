// Form actions applied by the web agent's code in this process against a
// real tallrod, as webtalyd applies them for each request: what is stored on
// the server, and the page that follows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/permissions.h"
#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "runtime/local_clock.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/popup_note_files.h"
#include "store/user_sets.h"
#include "tests/lost_change_answers.h"
#include "tests/webagent_session_fixture.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/editor/action_results.h"

namespace tallro::systest {
namespace {

using webagent::Markup;

using webagent::ActionResult;

class WebagentActionsTest : public WebagentSessionFixture {
 protected:
  void TearDown() override {
    webagent::resetWebOptions();
    WebagentSessionFixture::TearDown();
  }

  // Decodes the query as `user` logged in with `password`, and applies its
  // action. The result's code, -1 when nothing came back.
  int apply(const std::string& query) {
    result_.reset();
    const int error = run(query);
    EXPECT_EQ(error, 0) << webagent::lastSessionRefusal().code;
    if (error != 0) return -2;
    result_ = webagent::applyFirstAction(*request_, actions_);
    return result_ ? result_->code : -1;
  }
  std::string message() const { return result_ && result_->message ? result_->message->str() : ""; }
  const webagent::DialogForm& dialog() const { return *request_->dialogForm; }
  std::string storedPasswords() const { return tree_.readFile("db/database/userinfo"); }

  std::unique_ptr<ActionResult> result_;
};

// Alice's change of her password, one step per request, each carrying what
// the page of the step before carried.
TEST_F(WebagentActionsTest, APasswordChangeInThreeSteps) {
  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&psw:0=&opw=alicepw&Cp1=1"), 0) << message();
  EXPECT_EQ(request_->kind, webagent::PAGE_PASSWORD);
  EXPECT_EQ(dialog().passwordStep, 1);
  const std::string epw = carried();
  const std::string verified = dialog().oldPassword.value_or("");
  EXPECT_EQ(verified.rfind("o1.", 0), 0u) << verified;

  ASSERT_EQ(
      apply("PW=1&un=alice&epw=" + epw + "&psw:1=&opw=" + verified + "&npw=fresh+start&Cp2=1"), 0)
      << message();
  EXPECT_EQ(request_->kind, webagent::PAGE_PASSWORD);
  EXPECT_EQ(dialog().passwordStep, 2);
  EXPECT_EQ(dialog().oldPassword.value_or(""), verified);
  const std::string entered = dialog().newPassword.value_or("");
  EXPECT_EQ(entered.rfind("n1.", 0), 0u) << entered;
  EXPECT_EQ(entered.find("fresh"), std::string::npos);

  const std::string before = storedPasswords();
  ASSERT_EQ(apply("PW=1&mrc=1&un=alice&epw=" + epw + "&psw:2=&opw=" + verified + "&npw=" + entered +
                  "&vpw=fresh+start&Cp3=1"),
            0)
      << message();
  EXPECT_EQ(request_->kind, webagent::PAGE_WEEKLY);
  EXPECT_FALSE(dialog().oldPassword.has_value());
  EXPECT_FALSE(dialog().newPassword.has_value());
  const std::string after = storedPasswords();
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("alice:\tpasswd=$argon2id$"), std::string::npos) << after;
  EXPECT_EQ(after.find("fresh"), std::string::npos);
  // The pages go on with a token of the new password; the old password and
  // the token made from it no longer log in.
  const std::string renewed = carried();
  EXPECT_NE(renewed, epw);
  EXPECT_EQ(run("cw=1&un=alice&epw=" + renewed), 0);
  EXPECT_NE(run("cw=1&un=alice&epw=" + epw), 0);
  EXPECT_NE(run("cw=1&un=alice&pw=alicepw"), 0);
  EXPECT_EQ(run("cw=1&un=alice&pw=fresh+start"), 0);
  // The verified token of the old password is spent with it.
  EXPECT_EQ(apply("PW=1&un=alice&pw=fresh+start&psw:1=&opw=" + verified + "&npw=again&Cp2=1"), 1);
}

// bob's password is still in the old stored form: his login replaces it by
// a hash. When the server stores the hash and its answer is lost, the token
// his pages carry is made from what the server then holds, so that his next
// page is not refused as from an ended session.
TEST_F(WebagentActionsTest, AnOldPasswordFormReplacedWithoutAnAnswerKeepsTheSession) {
  ASSERT_EQ(storedPasswords().find("bob:\tpasswd=$argon2id$"), std::string::npos);
  {
    systest::LostChangeAnswers answers;
    answers.lost = true;
    ASSERT_EQ(run("cw=1&un=bob&pw=bobpw"), 0);
  }
  EXPECT_NE(storedPasswords().find("bob:\tpasswd=$argon2id$"), std::string::npos)
      << storedPasswords();
  EXPECT_EQ(run("cw=1&un=bob&epw=" + carried()), 0) << webagent::lastSessionRefusal().code;
  EXPECT_EQ(run("cw=1&un=bob&pw=bobpw"), 0);
}

TEST_F(WebagentActionsTest, EachRefusedPasswordStepStoresNothing) {
  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&opw=alicepw&Cp1=1"), 0);
  const std::string aliceVerified = dialog().oldPassword.value_or("");
  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&opw=" + aliceVerified + "&npw=newone&Cp2=1"), 0);
  const std::string aliceEntered = dialog().newPassword.value_or("");
  ASSERT_EQ(apply("PW=1&un=carol&pw=carolpw&opw=carolpw&Cp1=1"), 0);
  const std::string carolVerified = dialog().oldPassword.value_or("");
  const std::string before = storedPasswords();

  const std::string restart =
      "Your old password was not verified, or that was too long ago.<br>Please start the "
      "password change again.";
  const std::string length = "Password needs to be 1-128 characters. Try again.";
  struct Case {
    const char* name;
    std::string query;
    int code;
    std::string message;
  } const cases[] = {
      {"wrong old password", "un=alice&pw=alicepw&opw=carolpw&Cp1=1", 2,
       "Invalid password: please try again."},
      {"no old password", "un=alice&pw=alicepw&Cp1=1", 1, "Internal error."},
      // The typed old password is not a proof at the later steps.
      {"typed text for the token", "un=alice&pw=alicepw&opw=alicepw&npw=newone&Cp2=1", 1, restart},
      // One user's step never satisfies another's.
      {"another user's token", "un=alice&pw=alicepw&opw=" + carolVerified + "&npw=newone&Cp2=1", 1,
       restart},
      {"forged token", "un=alice&pw=alicepw&opw=o1.1." + std::string(64, 'a') + "&npw=x&Cp2=1", 1,
       restart},
      {"empty new password", "un=alice&pw=alicepw&opw=" + aliceVerified + "&Cp2=1", 2, length},
      {"too long",
       "un=alice&pw=alicepw&opw=" + aliceVerified + "&npw=" + std::string(129, 'x') + "&Cp2=1", 2,
       length},
      {"mismatch",
       "un=alice&pw=alicepw&opw=" + aliceVerified + "&npw=" + aliceEntered + "&vpw=newtwo&Cp3=1", 2,
       "This password does not match the one<br>you just entered.  Please try again."},
      // The step that stores checks the token of the new password: a typed
      // new password in its place is no proof.
      {"typed new password",
       "un=alice&pw=alicepw&opw=" + aliceVerified + "&npw=newone&vpw=newone&Cp3=1", 2,
       "This password does not match the one<br>you just entered.  Please try again."},
      {"carol with alice's tokens",
       "un=carol&pw=carolpw&opw=" + aliceVerified + "&npw=" + aliceEntered + "&vpw=newone&Cp3=1", 1,
       restart},
      {"no repetition",
       "un=alice&pw=alicepw&opw=" + aliceVerified + "&npw=" + aliceEntered + "&Cp3=1", 1,
       "Internal error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply("PW=1&" + c.query), c.code);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(request_->kind, webagent::PAGE_MESSAGE);
    EXPECT_EQ(dialog().message.value_or(Markup()), c.message);
    // Nothing typed stays in the form for the page to write back.
    for (const auto& text : {dialog().oldPassword, dialog().newPassword}) {
      if (text) {
        EXPECT_TRUE(text->rfind("o1.", 0) == 0 || text->rfind("n1.", 0) == 0) << *text;
      }
    }
    EXPECT_FALSE(dialog().repeatedPassword.has_value());
    EXPECT_EQ(storedPasswords(), before);
  }
}

// A new password out of range gets the notice of the session's language from
// the installation's catalogue, with the limits in force.
TEST_F(WebagentActionsTest, ThePasswordLengthNoticeSpeaksTheSessionsLanguage) {
  struct Case {
    const char* language;
    const char* notice;
  } const cases[] = {
      {"En_US", "Password needs to be 1-128 characters. Try again."},
      {"De", "Das Passwort muss 1-128 Zeichen lang sein. Bitte noch einmal."},
      {"Es", "La contraseña debe tener de 1 a 128 caracteres. Inténtelo de nuevo."},
      {"Fr", "Le mot de passe doit compter de 1 à 128 caractères. Veuillez réessayer."},
      {"No", "Passordet må ha 1-128 tegn. Prøv igjen."},
      {"It", "La password deve avere da 1 a 128 caratteri. Riprovare."},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(installCatalogue(c.language));
  }
  resetCatalogues();
  catopen("tallro");
  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&opw=alicepw&Cp1=1"), 0);
  const std::string verified = dialog().oldPassword.value_or("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::string session =
        std::string("PW=1&lan=") + c.language + "&un=alice&pw=alicepw&opw=" + verified;
    EXPECT_EQ(apply(session + "&Cp2=1"), 2);
    EXPECT_EQ(message(), c.notice);
    EXPECT_EQ(apply(session + "&npw=" + std::string(129, 'x') + "&Cp2=1"), 2);
    EXPECT_EQ(message(), c.notice);
  }
  resetCatalogues();
}

// A page shown without a step keeps no typed text either, even one that
// starts like a token.
TEST_F(WebagentActionsTest, APasswordPageKeepsNoTypedText) {
  EXPECT_EQ(apply("PW=1&un=alice&pw=alicepw&opw=o1.mine&npw=n1.123.secret&vpw=again"), -1);
  EXPECT_FALSE(dialog().oldPassword.has_value());
  EXPECT_FALSE(dialog().newPassword.has_value());
  EXPECT_FALSE(dialog().repeatedPassword.has_value());
}

TEST_F(WebagentActionsTest, APasswordIsChangedOnlyByItsOwnUser) {
  // carol names alice as her agent: alice may act for her, but not change
  // her password, not even with her own verified old password.
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  std::unique_ptr<Event> record = evnew();
  record->owner = 2;             // carol
  setbit(&record->accepted, 0);  // alice
  ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  const std::string before = storedPasswords();
  EXPECT_EQ(apply("PW=1&un=alice&pw=alicepw&pun=carol&opw=alicepw&Cp1=1"), 1);
  EXPECT_EQ(message(),
            "You may change only your own password, and only while<br>you are not acting for "
            "or browsing another user.");
  EXPECT_FALSE(dialog().oldPassword.has_value());
  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&opw=alicepw&Cp1=1"), 0);
  const std::string verified = dialog().oldPassword.value_or("");
  EXPECT_EQ(apply("PW=1&un=alice&pw=alicepw&pun=carol&opw=" + verified + "&npw=mine&Cp2=1"), 1);
  EXPECT_EQ(storedPasswords(), before);
}

// carol names alice as her agent; bob is nobody's.
class WebagentPermissionsTest : public WebagentActionsTest {
 protected:
  void SetUp() override {
    WebagentActionsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    std::unique_ptr<Event> record = evnew();
    record->owner = 2;             // carol
    setbit(&record->accepted, 0);  // alice
    ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  }
  // The user's permission record as the server now holds it, read as alice
  // (the records a session loads are those its user may see).
  std::unique_ptr<Event> stored(std::int32_t user) {
    EXPECT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    const CurrentDomainScope atHome(home_);
    FreeDats(home_);
    EXPECT_EQ(wire::RemReadDatPerms(home_, -1), 0);
    return GetUserDatCopy(user);
  }
  std::string readers(std::int32_t user) {
    std::unique_ptr<Event> record = stored(user);
    if (!record) return "<none>";
    std::string text;
    for (int i = 0; i < 3; ++i) {
      if (testbit(&record->readers, i) != 0) text += std::to_string(i);
    }
    return text;
  }
};

TEST_F(WebagentPermissionsTest, OwnRecordAndAsAgent) {
  EXPECT_EQ(apply("sc=1&mrc=2&un=alice&pw=alicepw&sra=bob&ssh=9&ssm=0&ssP=0&seh=5&sem=30&seP=1"
                  "&Msp=1"),
            0)
      << message();
  EXPECT_EQ(request_->kind, webagent::PAGE_MONTHLY);
  std::unique_ptr<Event> own = stored(0);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(testbit(&own->readers, 1), 0);
  EXPECT_EQ(ZoneAdjustedTime(&own->start) % 86400, 9 * 3600);
  EXPECT_EQ(ZoneAdjustedTime(&own->end) % 86400, 17 * 3600 + 30 * 60);
  // Taking bob out again.
  EXPECT_EQ(apply("sc=1&un=alice&pw=alicepw&srs=bob&Msp=1"), 0) << message();
  EXPECT_EQ(readers(0), "0");
  // As carol's agent, alice sets carol's record.
  EXPECT_EQ(apply("sc=1&un=alice&pw=alicepw&pun=carol&sra=bob&Msp=1"), 0) << message();
  EXPECT_NE(readers(2).find('1'), std::string::npos);
}

// Working hours the page cannot send would land on another day: refused,
// the stored record kept.
TEST_F(WebagentPermissionsTest, WorkingHoursOutOfRangeAreRefused) {
  ASSERT_EQ(apply("sc=1&un=alice&pw=alicepw&ssh=9&ssm=0&ssP=0&seh=5&sem=0&seP=1&Msp=1"), 0)
      << message();
  const std::string before = tree_.readFile("db/database/dat.perm");
  const char* const clocks[] = {
      "ssh=9&ssm=99999999&ssP=0",
      "ssh=2147483647&ssm=0&ssP=0",
      "seh=13&sem=0&seP=1",
      "seh=5&sem=60&seP=1",
  };
  for (const char* clock : clocks) {
    SCOPED_TRACE(clock);
    EXPECT_EQ(apply(std::string("sc=1&un=alice&pw=alicepw&sra=bob&") + clock + "&Msp=1"), 1);
    EXPECT_EQ(message(), "The working hours given cannot be used. Nothing was changed.");
    EXPECT_EQ(tree_.readFile("db/database/dat.perm"), before);
  }
  const std::unique_ptr<Event> own = stored(0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(ZoneAdjustedTime(&own->start) % 86400, 9 * 3600);
  EXPECT_EQ(ZoneAdjustedTime(&own->end) % 86400, 17 * 3600);
  EXPECT_EQ(testbit(&own->readers, 1), 0);
}

TEST_F(WebagentPermissionsTest, AnotherUsersRecordIsRefused) {
  // carol lets bob read her calendar: he may browse it, not set her record.
  std::unique_ptr<Event> record = evnew();
  record->owner = 2;
  setbit(&record->accepted, 0);
  setbit(&record->readers, 1);
  ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  const std::string before = tree_.readFile("db/database/dat.perm");
  ASSERT_NE(before.find("#O\tcarol\n#R\tbob\n"), std::string::npos) << before;
  EXPECT_EQ(apply("sc=1&un=bob&pw=bobpw&bun=carol&srs=bob&sra=alice&Msp=1"), 1);
  EXPECT_EQ(request_->kind, webagent::PAGE_MESSAGE);
  EXPECT_EQ(message(),
            "You may not set calendar permissions<br>while browsing another user's schedule.");
  // Acting for her needs the agent right, which the session checks first.
  EXPECT_NE(run("sc=1&un=bob&pw=bobpw&pun=carol&sra=bob&Msp=1"), 0);
  EXPECT_EQ(tree_.readFile("db/database/dat.perm"), before);
}

// bob's meeting today, alice invited, as the server stores it.
class WebagentInBoxTest : public WebagentActionsTest {
 protected:
  void SetUp() override {
    WebagentActionsTest::SetUp();
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    TodayDate(&year_, &month_, &day_);
    ASSERT_NO_FATAL_FAILURE(storeMeeting("budget review", 10, &id_));
  }
  // bob's meeting today from `hour` for an hour, alice invited.
  void storeMeeting(const char* title, int hour, std::int32_t* id) {
    std::unique_ptr<Event> meeting = evnew();
    meeting->title = title;
    meeting->owner = 1;
    MakeTimeValue(&meeting->start, year_, month_, day_, hour, 0, 0);
    MakeTimeValue(&meeting->end, year_, month_, day_, hour + 1, 0, 0);
    setbit(&meeting->invitees, 0);
    setbit(&meeting->invitees, 1);
    setbit(&meeting->accepted, 1);
    *id = meeting->id;
    ItemList added;
    added.append(std::move(meeting));
    ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
  }
  // Whether `user` accepted the meeting (the first one by default), as the
  // server has it now.
  bool accepted(std::int32_t user, std::int32_t id = -1) {
    const std::string shown =
        "&ds=" + std::to_string(day_) + "x" + std::to_string(month_) + "x" + std::to_string(year_);
    EXPECT_EQ(run("cd=1&un=alice&pw=alicepw" + shown), 0);
    webagent::freeViewCache();
    EXPECT_EQ(webagent::fillViewCache(0, year_, month_, day_, webagent::VIEW_RANGE_DAYS, 1, 7, 0),
              0);
    const Event* item = webagent::findViewEvent(id < 0 ? id_ : id);
    return item != nullptr && testbit(&item->accepted, user) != 0;
  }
  std::string tick(const char* user) const {
    return std::string("ib=1&un=") + user + "&pw=" + user + "pw&ibt=" + std::to_string(id_);
  }

  int year_ = 0;
  int month_ = 0;
  int day_ = 0;
  std::int32_t id_ = 0;
};

// alice ticks bob's invitation in her In Box.
TEST_F(WebagentInBoxTest, ATickAcceptsAnInvitation) {
  ASSERT_FALSE(accepted(0));
  // carol is not invited: her tick finds nothing of hers and marks nothing.
  EXPECT_EQ(run(tick("carol")), 0);
  EXPECT_FALSE(accepted(2));
  EXPECT_FALSE(accepted(0));
  // Read-only, nothing is marked either.
  char program[] = "webtalyd";
  char ro[] = "-ro";
  char* argv[] = {program, ro};
  webagent::parseWebOptions(2, argv);
  EXPECT_EQ(run(tick("alice")), 0);
  webagent::resetWebOptions();
  EXPECT_FALSE(accepted(0));
  EXPECT_EQ(run(tick("alice")), 0);
  EXPECT_TRUE(accepted(0)) << tree_.serverLog();
}

// A tick the server never answered: the page says that whether it was stored
// is not known, rather than the In Box listing the invitation as if nothing
// had been stored, and nothing else of the request runs. The server stored
// it: sent again (a reload), it changes nothing more.
TEST_F(WebagentInBoxTest, ATickTheServerNeverAnsweredIsShownAsNotKnown) {
  {
    systest::LostChangeAnswers answers;
    answers.lost = true;
    EXPECT_EQ(run(tick("alice")), 0);
  }
  EXPECT_EQ(request_->kind, webagent::PAGE_MESSAGE);
  ASSERT_TRUE(request_->dialogForm && request_->dialogForm->message);
  EXPECT_EQ(request_->dialogForm->message->str(),
            "The calendar server did not answer, so whether the change was stored is not "
            "known.<br>Look at the calendar before you save it again.");
  EXPECT_TRUE(actions_.empty());
  EXPECT_TRUE(accepted(0));
  EXPECT_EQ(run(tick("alice")), 0);
  EXPECT_EQ(request_->kind, webagent::PAGE_IN_BOX);
  EXPECT_TRUE(accepted(0));
}

// Two ticks in one request, the first never answered and the second stored:
// the page says that whether the change was stored is not known, as for one.
TEST_F(WebagentInBoxTest, AnUnansweredTickIsNotKnownThoughALaterOneWasStored) {
  std::int32_t second = 0;
  ASSERT_NO_FATAL_FAILURE(storeMeeting("planning", 14, &second));
  {
    systest::LostChangeAnswers answers;
    answers.lostNext = 1;
    EXPECT_EQ(run(tick("alice") + "&ibt=" + std::to_string(second)), 0);
    EXPECT_EQ(answers.lostNext, 0);
  }
  EXPECT_EQ(request_->kind, webagent::PAGE_MESSAGE);
  ASSERT_TRUE(request_->dialogForm && request_->dialogForm->message);
  EXPECT_EQ(request_->dialogForm->message->str(),
            "The calendar server did not answer, so whether the change was stored is not "
            "known.<br>Look at the calendar before you save it again.");
  EXPECT_TRUE(accepted(0));
  EXPECT_TRUE(accepted(0, second));
}

// alice's note on her item: only she (its owner) changes it, and only a
// note of the item under edit, by a name the database accepts.
TEST_F(WebagentActionsTest, PopupNotesAreChangedOnlyByTheirOwner) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  std::unique_ptr<Event> item = evnew();
  item->owner = 0;
  setbit(&item->invitees, 0);
  setbit(&item->invitees, 1);
  const std::optional<std::string> name = newPopupNoteName(home_, item.get());
  ASSERT_TRUE(name.has_value() && !name->empty()) << tree_.serverLog();
  std::unique_ptr<Event> header = evnew();
  header->owner = 0;
  setbit(&header->readers, 1);
  ASSERT_EQ(putPopupNote(*name, "agenda", header.get(), "first draft", 0), 0);
  PopupEntry entry;
  entry.name = *name;
  item->popups.push_back(entry);
  const auto noteText = [&] {
    std::string title;
    std::string text;
    std::int64_t length = 0;
    std::unique_ptr<Event> read = evnew();
    EXPECT_EQ(getPopupNote(*name, &title, read.get(), &text, &length, 0), 0);
    return title + ":" + text;
  };
  const auto change = [&](const std::string& file, const std::string& text) {
    webagent::FormAction action;
    action.code = webagent::AK_Mpu;
    webagent::PopupActionData data;
    data.item = item.get();
    data.noteFile = file;
    data.title = "";
    data.text = text;
    action.data = std::move(data);
    result_ = webagent::applyAction(*request_, action);
    return result_ ? result_->code : -1;
  };
  // bob may read it, not change it.
  ASSERT_EQ(run("cw=1&un=bob&pw=bobpw"), 0);
  EXPECT_EQ(change(*name, "bob was here"), 2);
  EXPECT_EQ(message(), "You do not have permission to change this popup note.");
  // A name that is not a note of the item, or not a note name at all.
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  EXPECT_EQ(change("db/database/userinfo", "x"), 2);
  EXPECT_EQ(message(), "Unable to get popup note from the server.");
  item->popups.push_back(PopupEntry{});
  item->popups.back().name = "../../db/database/userinfo";
  EXPECT_EQ(change("../../db/database/userinfo", "x"), 2);
  EXPECT_EQ(noteText(), "agenda:first draft\n");
  // alice changes it; an empty title becomes "(No title)".
  EXPECT_EQ(change(*name, "second\r\ndraft"), 0) << message();
  EXPECT_EQ(noteText(), "(No title):second\ndraft\n");
}

TEST_F(WebagentActionsTest, ReadOnlyModeRefusesEveryAction) {
  char program[] = "webtalyd";
  char ro[] = "-ro";
  char* argv[] = {program, ro};
  webagent::parseWebOptions(2, argv);
  const std::string before = storedPasswords();
  const std::string readOnly = "Read-only mode, cannot apply changes to the database";
  for (const char* action : {"Cp1", "Cp2", "Cp3", "Msp"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(
        apply(std::string("PW=1&un=alice&pw=alicepw&opw=alicepw&npw=a&vpw=a&") + action + "=1"), 1);
    EXPECT_EQ(message(), readOnly);
    EXPECT_EQ(request_->kind, webagent::PAGE_MESSAGE);
    EXPECT_FALSE(dialog().oldPassword.has_value());
  }
  for (const char* action : {"Aev", "Mev", "Dev", "Cev", "Apu", "Dpu", "Mpu"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(apply(std::string("ed=1&ix=1&un=alice&pw=alicepw&") + action + "=1"), 1);
    EXPECT_EQ(message(), readOnly);
    EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_MESSAGE);
  }
  // The keys without a handler are refused too, and leave the page as decoded.
  EXPECT_EQ(apply("cw=1&un=alice&pw=alicepw&Csp=1"), 1);
  EXPECT_EQ(request_->kind, webagent::PAGE_WEEKLY);
  EXPECT_EQ(storedPasswords(), before);
}

}  // namespace
}  // namespace tallro::systest
