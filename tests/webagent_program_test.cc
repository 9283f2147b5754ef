// webtalyd as a program: started beside a tallrod on a fixture tree and asked
// for pages the way the CGI gateway asks, one framed query at a time. Every
// refusal of the session set-up shows its text on the error page, a login
// gets the frame of its page, and the process keeps to its rules (the log,
// the stop signals, a second agent on the same port).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/directory_calls.h"
#include "store/item_record.h"
#include "tests/server_process.h"
#include "tests/webagent_site.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/page_frame_text.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/session_token.h"

namespace tallro::systest {
namespace {

using testing::errorLoginLink;
using testing::errorPageText;
using testing::PAGE_FRAME_TAIL;
using testing::pageFrameHead;

constexpr const char* kMismatch = "Password mis-match.<br>";
constexpr const char* kMismatchTitle = "Tallyra Dovecal: Password mis-match.";
constexpr const char* kNoPassword =
    "The user you are trying to login as has no password.<br>Tallyra Dovecal can not "
    "authenticate a user without a password.<br>You may retry to login as another user.";
constexpr const char* kNoPasswordTitle =
    "Tallyra Dovecal: The user you are trying to login as has no password. Tallyra Dovecal can "
    "not authenticate a user without a password. You may retry to login as another user.";

// The error page of a message with its title (plain text) and the way back
// to the login page.
std::string errorPage(const std::string& title, const std::string& messageHtml,
                      const std::string& loginHtml = errorLoginLink()) {
  return errorPageText(webagent::htmlEscape(title).str(), messageHtml, loginHtml);
}

// Passwords of the fixture: alice and bob have theirs stored as hashes, erin
// an empty one, and dave none at all.
class WebtalydTest : public WebagentSiteTest {
 protected:
  WebtalydTest()
      : WebagentSiteTest({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                          "carol,carol,,Carol Clark", "dave,dave,,Dave Dunn",
                          "erin,erin,,Erin Ellis"}),
        aliceStored_(testing::FixturePasswordHash("alicepw")),
        bobStored_(testing::FixturePasswordHash("bobpw")) {
    writePasswords(aliceStored_);
  }

  void writePasswords(const std::string& aliceStored) {
    tree_.writeFile("db/database/userinfo", "\nalice:\tpasswd=" + aliceStored + "\nbob:\tpasswd=" +
                                                bobStored_ + "\nerin:\tpasswd=\n");
  }

  // A query of the weekly view as `user` with these credentials.
  std::string weekly(const std::string& credentials) {
    return page("cw=1&hn=" + host() + "&" + credentials);
  }
  // A token as the agent makes it at a login of alice at `issued`.
  std::string aliceToken(const std::string& stored, std::int64_t issued) const {
    return webagent::makeSessionToken(tree_.siteKey(), "alice", "", stored, issued);
  }

  std::string aliceStored_;
  std::string bobStored_;
};

std::string framedPage(const std::string& title) { return pageFrameHead(title) + PAGE_FRAME_TAIL; }

// Whether the page is the frame of that title: its head and its end; what
// lies between is the body writers'.
::testing::AssertionResult isFrameOf(const std::string& page, const std::string& title,
                                     const std::string& language = "en-US") {
  const std::string head = pageFrameHead(title, "/icons/tallro", language);
  const std::string tail = PAGE_FRAME_TAIL;
  if (page.compare(0, head.size(), head) == 0 && page.size() >= head.size() + tail.size() &&
      page.compare(page.size() - tail.size(), tail.size(), tail) == 0 &&
      page.find("An error occurred") == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the page \"" << title << "\":\n" << page;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

TEST_F(WebtalydTest, EachRefusalOfTheSessionShowsItsText) {
  start();
  const std::string h = host();
  struct Case {
    const char* name;
    std::string query;
    std::string message;
    std::string title;
  } const cases[] = {
      {"empty query", "", "Incomplete query string", "Tallyra Dovecal: Incomplete query string"},
      {"no page key", "un=alice&pw=alicepw&hn=" + h, "Incomplete query string",
       "Tallyra Dovecal: Incomplete query string"},
      {"no user", "cw=1&pw=alicepw&hn=" + h, "No such user in the database.\n<br>\n",
       "Tallyra Dovecal: No such user in the database."},
      // An unknown name gets the answer of a wrong password: a page does not
      // tell which names exist.
      {"unknown user", "cw=1&un=nobody&pw=alicepw&hn=" + h, kMismatch, kMismatchTitle},
      {"wrong password", "cw=1&un=alice&pw=bobpw&hn=" + h, kMismatch, kMismatchTitle},
      {"another user's token", "cw=1&un=bob&hn=" + h + "&epw=" + aliceToken(aliceStored_, now()),
       kMismatch, kMismatchTitle},
      {"forged token", "cw=1&un=alice&hn=" + h + "&epw=t1.forged", kMismatch, kMismatchTitle},
      {"no password information", "cw=1&un=alice&hn=" + h, "No password information.<br>",
       "Tallyra Dovecal: No password information."},
      {"empty stored password", "cw=1&un=erin&pw=x&hn=" + h, kNoPassword, kNoPasswordTitle},
      // Without the site's setting a user who never had a password gets the
      // same answer.
      {"no stored password", "cw=1&un=dave&pw=x&hn=" + h, kNoPassword, kNoPasswordTitle},
      {"no server", "cw=1&un=alice&pw=alicepw", "Couldn't find a Tallyra server.<br>\n",
       "Tallyra Dovecal: Couldn't find a Tallyra server."},
      // A server the site does not list is not even tried.
      {"unknown host", "cw=1&un=alice&pw=alicepw&hn=cal.example.org",
       "Couldn't find a Tallyra server at \"cal.example.org.\"\n<br>\n",
       "Tallyra Dovecal: Couldn't find a Tallyra server at \"cal.example.org.\""},
      // 13 hours after its login, a token of a site without an inactivity
      // limit has run out.
      {"expired token",
       "cw=1&un=alice&hn=" + h + "&epw=" + aliceToken(aliceStored_, now() - 13 * 3600),
       "This session has been inactive for too long (780 minutes),<br>exceeding the limit of "
       "720 minutes.  Please log in again.<br>",
       "Tallyra Dovecal: This session has been inactive for too long (780 minutes), exceeding "
       "the limit of 720 minutes. Please log in again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page(c.query), errorPage(c.title, c.message));
  }
  EXPECT_TRUE(agent_.running());
}

// Every error page leads back to the login page: the one the login form
// named when it is a page of this site, else the installation's own.
TEST_F(WebtalydTest, EveryErrorPageLeadsBackToTheLoginPage) {
  start();
  struct Case {
    const char* name;
    std::string log;
    std::string link;
  } const cases[] = {
      {"the form's own", "&log=/cal/login.html", errorLoginLink("/cal/login.html")},
      {"none named", "", errorLoginLink()},
      {"another site", "&log=https%3A%2F%2Fevil.example%2Flogin.html", errorLoginLink()},
      {"another host", "&log=%2F%2Fevil.example%2Flogin.html", errorLoginLink()},
      {"a backslash", "&log=%2F%5Cevil.example%2Flogin.html", errorLoginLink()},
      {"a script", "&log=javascript%3Aalert(1)", errorLoginLink()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weekly("un=alice&pw=wrong" + c.log), errorPage(kMismatchTitle, kMismatch, c.link));
  }
}

TEST_F(WebtalydTest, ALoginGetsTheFrameOfItsPage) {
  start();
  struct Case {
    const char* key;
    const char* title;
  } const cases[] = {
      {"cd", "Tallyra Dovecal: Daily Calendar"},
      {"cw", "Tallyra Dovecal: Weekly Calendar"},
      {"cm", "Tallyra Dovecal: Monthly Calendar"},
      {"ib", "Tallyra Dovecal: In Box"},
      {"fd", "Tallyra Dovecal: Find"},
      {"sc", "Tallyra Dovecal: Security"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(
        isFrameOf(page(std::string(c.key) + "=1&un=alice&pw=alicepw&hn=" + host()), c.title));
  }
  // The token of a login carries the next request, and so does bob's own.
  EXPECT_TRUE(isFrameOf(weekly("un=alice&epw=" + aliceToken(aliceStored_, now())),
                        "Tallyra Dovecal: Weekly Calendar"));
  EXPECT_TRUE(isFrameOf(weekly("un=bob&pw=bobpw"), "Tallyra Dovecal: Weekly Calendar"));
  // Pages without a session need no login at all.
  EXPECT_EQ(page("lh=1"), framedPage("Tallyra Dovecal:"));
  EXPECT_TRUE(isFrameOf(page("cr=1"), "Tallyra Dovecal: Copyright"));
}

// The help page is the installation's help file of the session's language
// with the version put in; the copyright page, served without a login, shows
// the legal notice of the installation's catalogue.
TEST_F(WebtalydTest, HelpAndCopyrightPagesComeFromTheInstallation) {
  tree_.writeFile("resources/En_US/wtalyhlp.html",
                  "<h1>Help</h1>\n<!-- start browse-->\n<p>Browse help</p>\n<!-- end browse-->\n"
                  "<PUT VERSION STRING HERE>\n");
  tree_.writeFile("resources/De/tallro.msg", "$set 58\n1 Copyright\n2 Rechtlicher Hinweis.\n");
  start();
  const std::string help = page("hp=1&un=alice&pw=alicepw&hn=" + host());
  EXPECT_TRUE(isFrameOf(help, "Tallyra Dovecal: Help"));
  EXPECT_NE(help.find("<h1>Help</h1>\n<!-- start browse-->\n<p>Browse help</p>\n"
                      "<!-- end browse-->\nTallyra(TM) Dovecal <br> Version: 2.1.0<br>\n"),
            std::string::npos)
      << help;
  const std::string notice = page("cr=1&lan=De");
  EXPECT_TRUE(isFrameOf(notice, "Tallyra Dovecal: Copyright", "de"));
  EXPECT_NE(notice.find("<p>\nRechtlicher Hinweis.</p>\n"), std::string::npos) << notice;
}

TEST_F(WebtalydTest, ATokenStopsWorkingWhenThePasswordChanges) {
  start();
  const std::string token = aliceToken(aliceStored_, now());
  ASSERT_TRUE(isFrameOf(weekly("un=alice&epw=" + token), "Tallyra Dovecal: Weekly Calendar"));
  writePasswords(testing::FixturePasswordHash("changed"));
  tree_.ageForward("db/database/userinfo", 5);
  EXPECT_EQ(weekly("un=alice&epw=" + token), errorPage(kMismatchTitle, kMismatch));
  EXPECT_EQ(weekly("un=alice&pw=alicepw"), errorPage(kMismatchTitle, kMismatch));
  EXPECT_TRUE(isFrameOf(weekly("un=alice&pw=changed"), "Tallyra Dovecal: Weekly Calendar"));
}

// pun acts for a user only when that user's permission record names the
// login user as agent.
TEST_F(WebtalydTest, ProxyNeedsTheAgentRight) {
  start();
  const std::string refused =
      errorPage("Tallyra Dovecal: You are not an agent of \"carol\": you cannot act for that user.",
                "You are not an agent of \"carol\": you cannot act for that user.<br>");
  EXPECT_EQ(weekly("un=alice&pw=alicepw&pun=carol"), refused);
  {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0);
    std::unique_ptr<Event> record = evnew();
    record->owner = 2;             // carol
    setbit(&record->accepted, 0);  // alice
    ASSERT_EQ(wire::RemWriteDatPerms(client.db(), record.get()), 0) << tree_.serverLog();
  }
  EXPECT_TRUE(
      isFrameOf(weekly("un=alice&pw=alicepw&pun=carol"), "Tallyra Dovecal: Weekly Calendar"))
      << tree_.agentLog();
  EXPECT_EQ(weekly("un=bob&pw=bobpw&pun=carol"), refused);
}

// With an inactivity limit the token's issue time is the last activity.
TEST_F(WebtalydTest, AnInactiveSessionMustLogInAgain) {
  start({"-urlTimeout", "10"});
  EXPECT_TRUE(isFrameOf(weekly("un=alice&epw=" + aliceToken(aliceStored_, now())),
                        "Tallyra Dovecal: Weekly Calendar"));
  EXPECT_EQ(weekly("un=alice&epw=" + aliceToken(aliceStored_, now() - 3600)),
            errorPage("Tallyra Dovecal: This session has been inactive for too long (60 minutes), "
                      "exceeding the limit of 10 minutes. Please log in again.",
                      "This session has been inactive for too long (60 minutes),<br>exceeding "
                      "the limit of 10 minutes.  Please log in again.<br>"));
  // A typed password is a fresh login.
  EXPECT_TRUE(isFrameOf(weekly("un=alice&pw=alicepw"), "Tallyra Dovecal: Weekly Calendar"));
}

// What comes from the query or the site's catalogue is text on the page,
// never markup.
TEST_F(WebtalydTest, MarkupInTitlesAndNamesIsShownAsText) {
  tree_.writeFile("resources/En_US/tallro.msg",
                  "$set 53\n1 <script>alert(1)</script> Day\n2 Week & <b>more</b>\n");
  start();
  EXPECT_TRUE(isFrameOf(weekly("un=alice&pw=alicepw"), "Week &#38; &#60;b&#62;more&#60;/b&#62;"));
  EXPECT_TRUE(isFrameOf(page("cd=1&un=alice&pw=alicepw&hn=" + host()),
                        "&#60;script&#62;alert(&#49;)&#60;/script&#62; Day"));
  EXPECT_EQ(page("cw=1&un=alice&pw=alicepw&hn=%3Cscript%3Ex%3C/script%3E"),
            errorPage("Tallyra Dovecal: Couldn't find a Tallyra server at \"<script>x</script>.\"",
                      "Couldn't find a Tallyra server at "
                      "\"&#60;script&#62;x&#60;/script&#62;.\"\n<br>\n"));
}

// A calendar server that stopped answering is an error on the page, never
// a page that looks like an empty calendar.
TEST_F(WebtalydTest, AStoppedServerIsAnError) {
  start();
  ASSERT_TRUE(isFrameOf(weekly("un=alice&pw=alicepw"), "Tallyra Dovecal: Weekly Calendar"));
  const std::string token = aliceToken(aliceStored_, now());
  server_.stop();
  // The request that finds the connection gone, then those that cannot
  // make a new one.
  EXPECT_EQ(weekly("un=alice&epw=" + token),
            errorPage("Tallyra Dovecal: The calendar server could not answer this request. Please "
                      "try again.",
                      "The calendar server could not answer this request. Please try again.<br>"));
  const std::string unreachable = errorPage(
      "Tallyra Dovecal: Couldn't find a Tallyra server at \"" + host() + ".\"",
      "Couldn't find a Tallyra server at \"" + webagent::htmlEscape(host()).str() + ".\"\n<br>\n");
  EXPECT_EQ(weekly("un=alice&epw=" + token), unreachable);
  EXPECT_EQ(weekly("un=alice&pw=alicepw"), unreachable);
  EXPECT_TRUE(agent_.running());
}

// The log is the agent's alone: appended to, private, and free of the
// passwords and tokens that went through; a stop signal ends the agent with
// its status.
TEST_F(WebtalydTest, TheLogKeepsNoSecretsAndAStopIsClean) {
  tree_.writeFile("db/database/server/webtalyd.log", "earlier run\n");
  start();
  const std::string token = aliceToken(aliceStored_, now());
  weekly("un=alice&pw=alicepw");
  weekly("un=alice&pw=wrongsecret");
  weekly("un=alice&epw=" + token);
  EXPECT_EQ(agent_.stop(), 0) << "SIGTERM: status 0";
  const std::string log = tree_.agentLog();
  EXPECT_EQ(log.rfind("earlier run\n", 0), 0u) << log;
  EXPECT_NE(log.find("caught signal 15"), std::string::npos) << log;
  EXPECT_NE(log.find("login of \"alice\" refused: wrong password"), std::string::npos) << log;
  for (const std::string& secret : {std::string("alicepw"), std::string("wrongsecret"), token})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  struct stat st {};
  ASSERT_EQ(::stat(tree_.path("db/database/server/webtalyd.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(agent_.start(tree_, server_.offset()));
  ASSERT_TRUE(agent_.signal(SIGINT));
  const std::optional<int> status = agent_.waitExit(kStopLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

// The log holds what happened: page views write no line of a time
// conversion (each used to convert the zero date of its new view state).
TEST_F(WebtalydTest, PageViewsWriteNoTimeConversionLines) {
  start();
  for (const char* view : {"cd=1", "cw=1", "cm=1", "fd=1", "ea=1&ix=0"})
    page(std::string(view) + "&hn=" + host() + "&un=alice&pw=alicepw");
  ASSERT_TRUE(waitFor([this] {
    return tree_.agentLog().find("closing connection") != std::string::npos;
  })) << tree_.agentLog();
  EXPECT_EQ(agent_.stop(), 0);
  const std::string log = tree_.agentLog();
  EXPECT_EQ(log.find("EmitLacol"), std::string::npos) << log;
}

// A second agent on the same offset fails on the port before it opens the
// log: the running agent's log and service stay as they were.
TEST_F(WebtalydTest, ASecondAgentOnTheSamePortTouchesNothing) {
  start();
  weekly("un=alice&pw=alicepw");
  // The agent is done with that request once it has seen the gateway go.
  ASSERT_TRUE(waitFor([this] {
    return tree_.agentLog().find("closing connection") != std::string::npos;
  })) << tree_.agentLog();
  const std::string logBefore = tree_.agentLog();
  ServerProcess second(webtalydProgram());
  ASSERT_TRUE(second.launch(tree_, server_.offset()));
  const std::optional<int> status = second.waitExit(kStopLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(second.lostThePort()) << *status;
  EXPECT_EQ(tree_.agentLog(), logBefore);
  EXPECT_TRUE(isFrameOf(weekly("un=alice&pw=alicepw"), "Tallyra Dovecal: Weekly Calendar"));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A new site has no password file until somebody sets a password, and no
// holidays file unless the site wants holidays: neither is a server failure.
TEST_F(WebtalydTest, FilesASiteHasNotMadeYetAreNoFailure) {
  ASSERT_EQ(::unlink(tree_.path("db/database/userinfo").c_str()), 0);
  start();
  const std::string noPassword = errorPage(kNoPasswordTitle, kNoPassword);
  EXPECT_EQ(weekly("un=alice&pw=alicepw"), noPassword);
  EXPECT_EQ(weekly("un=dave&pw=x"), noPassword);
  EXPECT_EQ(tree_.agentLog().find("cannot read the holidays file"), std::string::npos)
      << tree_.agentLog();
}

// A holidays file that is there but cannot be read is logged once, not at
// every request (other lines between them, so no repeat count folds them).
TEST_F(WebtalydTest, AnUnreadableHolidaysFileIsLoggedOnce) {
  std::filesystem::create_directories(tree_.path("db/database/holidays"));
  start();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(isFrameOf(weekly("un=alice&pw=alicepw"), "Tallyra Dovecal: Weekly Calendar"));
    EXPECT_EQ(weekly("un=alice&pw=wrong"), errorPage(kMismatchTitle, kMismatch));
  }
  EXPECT_EQ(occurrences(tree_.agentLog(), "cannot read the holidays file"), 1u) << tree_.agentLog();
}

// A log planted as a link is not followed: the agent writes through no link.
TEST_F(WebtalydTest, TheLogIsNotOpenedThroughALink) {
  tree_.writeFile("elsewhere.txt", "untouched\n");
  ASSERT_EQ(::symlink(tree_.path("elsewhere.txt").c_str(),
                      tree_.path("db/database/server/webtalyd.log").c_str()),
            0);
  start();
  weekly("un=alice&pw=wrong");
  EXPECT_EQ(tree_.readFile("elsewhere.txt"), "untouched\n");
  EXPECT_NE(tree_.agentEarlyOutput().find("webtalyd.log could not be opened"), std::string::npos)
      << tree_.agentEarlyOutput();
}

// Form actions through framed requests: the page that follows each, and
// what the server then holds.
TEST_F(WebtalydTest, PasswordStepsChooseTheirPage) {
  start();
  const std::string head = "PW=1&hn=" + host() + "&un=alice&pw=alicepw&";
  const std::string before = tree_.readFile("db/database/userinfo");
  EXPECT_TRUE(isFrameOf(page(head + "opw=alicepw&Cp1=1"), "Tallyra Dovecal: Password"));
  EXPECT_TRUE(isFrameOf(page(head + "opw=wrong&Cp1=1"), "Tallyra Dovecal: Error"));
  // A typed text in place of the verified token does not reach step 2.
  EXPECT_TRUE(isFrameOf(page(head + "opw=alicepw&npw=newpw&Cp2=1"), "Tallyra Dovecal: Error"));
  EXPECT_EQ(tree_.readFile("db/database/userinfo"), before);
  const std::string log = tree_.agentLog();
  EXPECT_EQ(log.find("alicepw"), std::string::npos) << log;
  EXPECT_EQ(log.find("newpw"), std::string::npos) << log;
}

TEST_F(WebtalydTest, AReadOnlyAgentChangesNothing) {
  start({"-ro"});
  const std::string head = "hn=" + host() + "&un=alice&pw=alicepw&";
  const std::string passwords = tree_.readFile("db/database/userinfo");
  const bool hadPermissions = tree_.exists("db/database/dat.perm");
  EXPECT_TRUE(isFrameOf(page("PW=1&" + head + "opw=alicepw&Cp1=1"), "Tallyra Dovecal: Error"));
  EXPECT_TRUE(isFrameOf(page("sc=1&" + head + "sra=bob&Msp=1"), "Tallyra Dovecal: Error"));
  // Keys without a handler leave the page as asked.
  EXPECT_TRUE(isFrameOf(page("cw=1&" + head + "Csp=1"), "Tallyra Dovecal: Weekly Calendar"));
  EXPECT_EQ(tree_.readFile("db/database/userinfo"), passwords);
  EXPECT_EQ(tree_.exists("db/database/dat.perm"), hadPermissions);
}

}  // namespace
}  // namespace tallro::systest
