// A save from the editor whose session ended between opening the form and
// OK (the password changed in another tab, the login timed out): nothing is
// stored, and the page says so and lists what the user typed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "directory/stored_passwords.h"
#include "runtime/clock.h"
#include "runtime/message_catalogues.h"
#include "tests/webagent_session_fixture.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "webagent/agent/request_loop.h"
#include "webagent/core/session_refusal.h"
#include "webagent/pages/page_dispatcher.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::systest {
namespace {

using WebagentEndedSessionTest = WebagentSessionFixture;

// Whether any file of the tree's databases holds the text.
bool storedAnywhere(const std::string& root, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/db")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(WebagentEndedSessionTest, ASaveOfAnEndedSessionStoresNothingAndListsTheTypedValues) {
  testing::FakeClock clock(clockNow());
  // What ends alice's session after her editor opened.
  enum class Ending {
    kLoginTimedOut,    // thirteen hours without a request
    kIdleTooLong,      // eleven minutes idle, past the agent's ten-minute limit
    kPasswordChanged,  // a new password stored in another tab
  };
  struct Case {
    const char* name;
    Ending ending;
  } const cases[] = {
      // The time-outs first: the change leaves alice another password.
      {"the login timed out", Ending::kLoginTimedOut},
      {"idle past the inactivity limit", Ending::kIdleTooLong},
      {"the password changed in another tab", Ending::kPasswordChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webagent::setUrlTimeout(c.ending == Ending::kIdleTooLong ? 600 : 0);
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << tree_.serverLog();
    const std::string token = carried();
    ASSERT_EQ(run("ed=1&ix=0&un=alice&epw=" + token + "&Es=15x2x126&ds=15x2x126"), 0);
    switch (c.ending) {
      case Ending::kLoginTimedOut:
        clock.advance(13 * 3600);
        break;
      case Ending::kIdleTooLong:
        clock.advance(11 * 60);
        break;
      case Ending::kPasswordChanged:
        ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "newpw", 0), 0);
        break;
    }
    testing::PageCapture capture;
    webagent::writeQueryPage(
        "ed=1&ix=0&un=alice&epw=" + token + "&hn=" + host() +
            "&Es=15x2x126&ds=15x2x126&etl=Budget+%3Creview%3E&stm=March&std=16&sty=2026"
            "&etm=March&etd=16&ety=2026&shr=9&smn=5&sap=0&ehr=10&emn=00&eap=0&Aev=OK",
        webagent::genPage);
    const std::string page = capture.take();
    EXPECT_TRUE(webagent::lastSessionRefusal().sessionEnded);
    EXPECT_NE(page.find("Your session has ended, so nothing was saved."), std::string::npos)
        << page;
    EXPECT_NE(page.find("The values of your form were:<br>Title: Budget &lt;review&gt;<br>"
                        "Start Date: March 16 2026<br>Start Time: 9:05am<br>"
                        "End Date: March 16 2026<br>End Time: 10:00am<br>"
                        "Other values of the form, such as its participants and how it repeats, "
                        "are not listed."),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<review>"), std::string::npos) << page;
    // The window's title (and the history's) says what happened, without
    // the values.
    EXPECT_NE(page.find("<title>Tallyra Dovecal: Your session has ended, so nothing was "
                        "saved.</title>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("alt=\"Log In Again\""), std::string::npos) << page;
    EXPECT_FALSE(storedAnywhere(tree_.root(), "Budget")) << tree_.serverLog();
  }
}

// A note's save from the Notes tab lists the note's title and text, the
// lines of the text as typed: they are what the user would lose.
TEST_F(WebagentEndedSessionTest, ANoteSaveOfAnEndedSessionListsTheNotesTitleAndText) {
  struct Case {
    const char* action;
  } const cases[] = {{"Apu=Add"}, {"Mpu=Change&sp=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << tree_.serverLog();
    const std::string token = carried();
    ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "newpw", 0), 0);
    testing::PageCapture capture;
    webagent::writeQueryPage("ea=1&ix=0&un=alice&epw=" + token + "&hn=" + host() +
                                 "&Es=15x2x126&ds=15x2x126&etl=Budget&stm=March&std=16&sty=2026"
                                 "&atl=Agenda+%26+%22room%22&abd=Bring+%3Cb%3Enumbers%3C%2Fb%3E"
                                 "%0D%0ASecond+line&" +
                                 c.action,
                             webagent::genPage);
    const std::string page = capture.take();
    EXPECT_NE(page.find("Your session has ended, so nothing was saved.<br>"
                        "The values of your form were:<br>Title: Agenda &amp; &quot;room&quot;"
                        "<br>Body: <br>Bring &lt;b&gt;numbers&lt;/b&gt;<br>Second line<br>"
                        "Other values of the form"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<b>numbers"), std::string::npos) << page;
    ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "alicepw", 0), 0);
  }
}

// The page in each installed catalogue's language: its own texts, each by its
// own number and marked with its language, as the page around them is
// English (its heading has no translation).
TEST_F(WebagentEndedSessionTest, TheEndedSessionPageSpeaksTheSessionsLanguage) {
  struct Case {
    const char* language;
    // The lang of its texts on the English page; none for English.
    const char* lang;
    const char* ended;
    const char* unlisted;
  } const cases[] = {
      {"En_US", "", "Your session has ended, so nothing was saved.",
       "Other values of the form, such as its participants and how it repeats, are not listed."},
      {"De", "de", "Ihre Sitzung ist beendet, daher wurde nichts gespeichert.",
       "Andere Werte des Formulars, etwa die Teilnehmer und die Wiederholung, werden nicht "
       "aufgeführt."},
      {"Es", "es", "Su sesión ha terminado, por lo que no se guardó nada.",
       "Otros valores del formulario, como sus participantes y su repetición, no se muestran."},
      {"Fr", "fr", "Votre session a pris fin, rien n'a donc été enregistré.",
       "Les autres valeurs du formulaire, comme ses participants et sa répétition, ne sont pas "
       "listées."},
      {"It", "it", "La vostra sessione è terminata, quindi non è stato salvato nulla.",
       "Gli altri valori del modulo, come i partecipanti e la ripetizione, non sono elencati."},
      {"No", "no", "Økten din er avsluttet, så ingenting ble lagret.",
       "Andre verdier i skjemaet, som deltakerne og gjentakelsen, er ikke listet opp."},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(installCatalogue(c.language));
  }
  resetCatalogues();
  catopen("tallro");
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << tree_.serverLog();
  const std::string token = carried();
  ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "newpw", 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    testing::PageCapture capture;
    webagent::writeQueryPage("ed=1&ix=0&un=alice&epw=" + token + "&hn=" + host() +
                                 "&lan=" + c.language + "&etl=Budget&Aev=OK",
                             webagent::genPage);
    const std::string page = capture.take();
    const auto said = [&](const char* text) {
      return *c.lang == '\0' ? std::string(text)
                             : std::string("<span lang=\"") + c.lang + "\">" + text + "</span>";
    };
    EXPECT_NE(page.find("<h4>" + said(c.ended) + "<br>"), std::string::npos) << page;
    EXPECT_NE(page.find("Budget<br>" + said(c.unlisted) + "</h4>"), std::string::npos) << page;
  }
  resetCatalogues();
}

// A request without a save keeps the refusal's own page: there is nothing
// of the user's to list.
TEST_F(WebagentEndedSessionTest, AnEndedSessionWithoutASaveKeepsItsRefusal) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << tree_.serverLog();
  const std::string token = carried();
  ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "newpw", 0), 0);
  testing::PageCapture capture;
  webagent::writeQueryPage("cw=1&un=alice&epw=" + token + "&hn=" + host(), webagent::genPage);
  const std::string page = capture.take();
  EXPECT_NE(page.find("Password mis-match."), std::string::npos) << page;
  EXPECT_EQ(page.find("nothing was saved"), std::string::npos) << page;
}

// A save with a wrong typed password keeps the refusal's own page: no
// session ended.
TEST_F(WebagentEndedSessionTest, ASaveWithAWrongTypedPasswordKeepsItsRefusal) {
  testing::PageCapture capture;
  webagent::writeQueryPage("ed=1&ix=0&un=alice&pw=wrong&etl=x&Aev=OK&hn=" + host(),
                           webagent::genPage);
  const std::string page = capture.take();
  EXPECT_NE(page.find("Password mis-match."), std::string::npos) << page;
  EXPECT_EQ(page.find("nothing was saved"), std::string::npos) << page;
}

// dave is taken out with a '-' and erin's line is gone once each has logged
// in; alice's password changes after hers.
class WebagentUnknownNameTest : public WebagentSessionFixture {
 protected:
  void prepareTree() override {
    tree_.writeUsers(kEveryone);
    writePasswords({"alice", "bob", "dave", "erin"});
  }
  std::string tokenOf(const std::string& login) {
    EXPECT_EQ(run("cw=1&un=" + login + "&pw=" + login + "pw"), 0) << tree_.serverLog();
    return carried();
  }
  // The page of the editor's save of a meeting titled Budget.
  std::string savePage(const std::string& login, const std::string& token) {
    testing::PageCapture capture;
    webagent::writeQueryPage(
        "ed=1&ix=0&un=" + login + "&epw=" + token + "&hn=" + host() +
            "&Es=15x2x126&ds=15x2x126&etl=Budget&stm=March&std=16&sty=2026&Aev=OK",
        webagent::genPage);
    std::string page = capture.take();
    // The page names the login it was asked for where it offers to log in again.
    for (std::size_t at = page.find(login); at != std::string::npos; at = page.find(login, at))
      page.replace(at, login.size(), "NAME");
    return page;
  }

  static inline const std::vector<std::string> kEveryone = {
      "alice,alice,,Alice Adams", "bob,bob,,Bob Brown", "carol,carol,,Carol Clark",
      "dave,dave,,Dave Dunn", "erin,erin,,Erin Evans"};
};

// A save sent with a token the agent never made, or one that no longer holds,
// answered a user's name "Your session has ended" and a name nobody has
// "Password mis-match.": the page told which names exist. Every name now gets
// the ended session's page with the typed values, and nothing is stored.
TEST_F(WebagentUnknownNameTest, AnEndedOrForgedSessionsSaveGivesEveryNameTheSamePage) {
  testing::FakeClock clock(clockNow());
  std::map<std::string, std::string> tokens;
  for (const char* login : {"alice", "dave", "erin"}) tokens[login] = tokenOf(login);
  ASSERT_EQ(PutPasswdEntry(home_, 0, "passwd", "newpw", 0), 0);
  ASSERT_NO_FATAL_FAILURE(restart({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                                   "carol,carol,,Carol Clark", "-dave,dave,,Dave Dunn"}));
  struct Case {
    const char* name;
    const char* login;
    std::string token;
  } const cases[] = {
      {"a user, a token never made", "alice", "t1.1.forged"},
      {"a user taken out with '-', a token never made", "dave", "t1.1.forged"},
      {"a name nobody has, a token never made", "zed", "t1.1.forged"},
      {"a user whose line is gone, a token never made", "erin", "t1.1.forged"},
      {"a user, his password changed since", "alice", tokens["alice"]},
      {"a user taken out with '-' since", "dave", tokens["dave"]},
      {"a name nobody has, another's token", "zed", tokens["alice"]},
      {"a user whose line is gone since", "erin", tokens["erin"]},
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = savePage(c.login, c.token);
    EXPECT_TRUE(webagent::lastSessionRefusal().sessionEnded);
    EXPECT_NE(page.find("Your session has ended, so nothing was saved.<br>"
                        "The values of your form were:<br>Title: Budget<br>"
                        "Start Date: March 16 2026<br>"),
              std::string::npos)
        << page;
    if (first.empty()) first = page;
    EXPECT_EQ(page, first);
  }
  EXPECT_FALSE(storedAnywhere(tree_.root(), "Budget")) << tree_.serverLog();
}

// What the agent sends its server for a request: the size of each send, in
// order. A name nobody has cost no fetch of the stored passwords, which a
// user's name does.
TEST_F(WebagentUnknownNameTest, ANameNobodyHasCostsTheServerWhatAUsersDoes) {
  testing::FakeClock clock(clockNow());
  ASSERT_NO_FATAL_FAILURE(restart({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                                   "carol,carol,,Carol Clark", "-dave,dave,,Dave Dunn"}));
  const auto sends = [&](const std::string& query) {
    auto sizes = std::make_shared<std::vector<std::size_t>>();
    SystemCalls calls;
    calls.send = [sizes](int fd, const void* data, size_t size, int flags) {
      sizes->push_back(size);
      return ::send(fd, data, size, flags);
    };
    const testing::ScopedSystemCalls counting(calls);
    testing::PageCapture capture;
    webagent::writeQueryPage(query + "&hn=" + host(), webagent::genPage);
    return *sizes;
  };
  struct Way {
    const char* name;
    const char* query;  // after un=<login>
  } const ways[] = {
      {"a typed password", "&pw=wrong&cw=1"},
      {"a token", "&epw=t1.1.forged&cw=1"},
      {"a save with a token", "&epw=t1.1.forged&ed=1&ix=0&etl=Budget&Aev=OK"},
      {"nothing", "&cw=1"},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    // The connection is made and the users read before any of them.
    sends(std::string("un=alice") + w.query);
    const std::vector<std::size_t> user = sends(std::string("un=alice") + w.query);
    EXPECT_FALSE(user.empty());
    for (const char* login : {"dave", "zed", "erin"}) {
      SCOPED_TRACE(login);
      EXPECT_EQ(sends("un=" + std::string(login) + w.query), user);
    }
  }
}

// A save that reaches no server (it stopped after the editor opened) is
// refused with the server's failure, and the page lists what the user typed,
// as the page of an ended session does: nothing else keeps it.
TEST_F(WebagentEndedSessionTest, ASaveRefusedForAServerNotReachedListsTheTypedValues) {
  struct Case {
    const char* name;
    const char* query;
    const char* values;
  } const cases[] = {
      {"an item's save", "ed=1&etl=Budget+%3Creview%3E&stm=March&std=16&sty=2026&Aev=OK",
       "The values of your form were:<br>Title: Budget &lt;review&gt;<br>"
       "Start Date: March 16 2026<br>"},
      {"a note's save", "ea=1&atl=Agenda+%26+%22room%22&abd=Bring+it&Apu=Add",
       "The values of your form were:<br>Title: Agenda &amp; &quot;room&quot;<br>"
       "Body: <br>Bring it<br>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << tree_.serverLog();
    const std::string token = carried();
    const int offset = server_.offset();
    ASSERT_EQ(server_.stop(), 0) << tree_.serverLog();
    testing::PageCapture capture;
    webagent::writeQueryPage(
        "ix=0&un=alice&epw=" + token + "&hn=" + host() + "&Es=15x2x126&ds=15x2x126&" + c.query,
        webagent::genPage);
    const std::string page = capture.take();
    EXPECT_FALSE(webagent::lastSessionRefusal().sessionEnded);
    EXPECT_NE(page.find("<title>Tallyra Dovecal: The calendar server could not answer this "
                        "request. Please try again.</title>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(std::string("Please try again.<br>") + c.values), std::string::npos)
        << page;
    EXPECT_NE(page.find("alt=\"Log In Again\""), std::string::npos) << page;
    ASSERT_TRUE(server_.start(tree_, offset)) << tree_.earlyOutput() << tree_.serverLog();
  }
  EXPECT_FALSE(storedAnywhere(tree_.root(), "Budget")) << tree_.serverLog();
}

// A Security page save refused before it is sent (the session ended, a token
// the agent never made, the calendar server not reached) lists the working
// hours, overbooking and rights the user chose, escaped, with the refusal's
// own message: nothing else keeps them. They are the whole form.
TEST_F(WebagentEndedSessionTest, ARefusedSecuritySaveListsTheTypedHoursAndRights) {
  enum class Refusal { kPasswordChanged, kForged, kServerStopped };
  struct Case {
    const char* name;
    Refusal refusal;
    const char* message;  // what the page says before the values
  } const cases[] = {
      {"the password changed in another tab", Refusal::kPasswordChanged,
       "Your session has ended, so nothing was saved.<br>"},
      {"a token the agent never made", Refusal::kForged,
       "Your session has ended, so nothing was saved.<br>"},
      {"the calendar server stopped", Refusal::kServerStopped,
       "The calendar server could not answer this request. Please try again.<br>"},
  };
  const std::string form =
      "&sc=1&sob=2&ssh=8&ssm=15&ssP=0&seh=5&sem=30&seP=1&sra=Bob+Brown"
      "&sra=%3Cb%3Ecarol%3C%2Fb%3E&saa=carol&sss=Dan+%26+%22Co%22&Msp=OK";
  const std::string listed =
      "The values of your form were:<br>Workday Start Time: 8:15am<br>"
      "Workday End Time: 5:30pm<br>Overbooking: Disallow overbooking<br>"
      "Browsers added: Bob Brown, &lt;b&gt;carol&lt;/b&gt;<br>Proxies added: carol<br>"
      "Schedulers removed: Dan &amp; &quot;Co&quot;<br>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << tree_.serverLog();
    std::string token = carried();
    const int offset = server_.offset();
    switch (c.refusal) {
      case Refusal::kPasswordChanged:
        ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "newpw", 0), 0);
        break;
      case Refusal::kForged:
        token = "t1.1.forged";
        break;
      case Refusal::kServerStopped:
        ASSERT_EQ(server_.stop(), 0) << tree_.serverLog();
        break;
    }
    testing::PageCapture capture;
    webagent::writeQueryPage("ix=0&un=alice&epw=" + token + "&hn=" + host() + form,
                             webagent::genPage);
    const std::string page = capture.take();
    EXPECT_EQ(webagent::lastSessionRefusal().sessionEnded, c.refusal != Refusal::kServerStopped);
    EXPECT_NE(page.find(c.message + listed + "</h4>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>carol"), std::string::npos) << page;
    EXPECT_NE(page.find("alt=\"Log In Again\""), std::string::npos) << page;
    switch (c.refusal) {
      case Refusal::kPasswordChanged:
        ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "alicepw", 0), 0);
        break;
      case Refusal::kForged:
        break;
      case Refusal::kServerStopped:
        ASSERT_TRUE(server_.start(tree_, offset)) << tree_.earlyOutput() << tree_.serverLog();
        break;
    }
  }
}

}  // namespace
}  // namespace tallro::systest
