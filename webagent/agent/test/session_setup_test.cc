#include "webagent/core/session_setup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "directory/holidays.h"
#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "directory/users_file.h"
#include "protocol/site_key.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/item_record.h"
#include "testsupport/file_times.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/scoped_cwd.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_hooks.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/first_login.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/core/session_authentication.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/session_stamp.h"
#include "webagent/core/session_token.h"
#include "webagent/core/session_zone.h"

namespace tallro::webagent {
namespace {

using tallro::testing::FakeClock;
using tallro::testing::LogCapture;
using tallro::testing::readFile;
using tallro::testing::ScopedCwd;
using tallro::testing::ScopedDomains;
using tallro::testing::ScopedEnv;
using tallro::testing::writeFile;

// Tuesday 14 November 2023, 22:13:20 UTC.
constexpr std::int64_t kNow = 1700000000;

// Rows of the users file, which are the user indexes.
enum User : int { ANN, BOB, CAROL, ROOM, DAVE, ERIN, FAY, GONE };

constexpr const char* kUsers =
    "ann,ann,,Ann Archer\n"
    "bob,bob,,Bob Brown\n"
    "carol,carol,,Carol Clark\n"
    "room\n"
    "dave,dave,,Dave Dunn\n"
    "erin,erin,,Erin Eggs\n"
    "<b>fay,fay\n"
    "-gone,gone,,Gone Away\n";

constexpr const char* kMismatch = "Password mis-match.<br>";
constexpr const char* kNoInformation = "No password information.<br>";
constexpr const char* kWithoutPassword =
    "The user you are trying to login as has no password.<br>Tallyra Dovecal can not "
    "authenticate a user without a password.<br>You may retry to login as another user.";

// The stored hashes, made once: each is an Argon2id run.
const std::string& hashOf(const std::string& password) {
  static std::map<std::string, std::string> made;
  auto [at, fresh] = made.try_emplace(password);
  if (fresh) at->second = testing::FixturePasswordHash(password);
  return at->second;
}

wire::SiteKey keyOf(std::uint8_t seed) {
  wire::SiteKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    key.bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
  }
  return key;
}

// The installation "main" in a temporary tree, served to the agent (in this
// process) by a server that the remote calls stand for: the data are the
// tree's files, RemConnect only counts and connects or fails. Ann's password
// is "secret", bob's "bobpw", carol's "carolpw"; dave has none stored and
// erin an empty one. Carol names ann as her agent and bob lets ann read his
// calendar. The agent's clock stands at kNow.
class SessionSetupTest : public ::testing::Test {
 protected:
  SessionSetupTest() : domains_(remoteCalls()), cwd_(domains_.root()) {
    resetIdentityAndFiles();
    wire::setClientSiteKey(keyOf(1));
    saveAgentZone();
    writeFile(domains_.path("db/users"), kUsers);
    setUserinfo({{"ann", hashOf("secret")},
                 {"bob", hashOf("bobpw")},
                 {"carol", hashOf("carolpw")},
                 {"erin", ""},
                 {"gone", hashOf("gonepw")}});
    home_ = newdbdom("db/database");
    setdbdomname(home_, "main");
    initdbdoms(home_);
    int changed = 0;
    ReadUsersFile(home_, &changed);
    permit(CAROL, {}, {ANN});
    permit(BOB, {ANN}, {});
  }
  ~SessionSetupTest() override {
    restoreAgentZone();
    resetRequestEnvironment();
    setCatLanguage(nullptr);
    setSelectPadWidth(kStartSelectPadWidth);
    setUrlTimeout(0);
    setFirstLoginAllowed(false);
    clearSessionRefusal();
    wire::resetClientSiteKey();
    resetIdentityAndFiles();
  }

  static void resetIdentityAndFiles() {
    ResetSessionIdentityForTesting();
    ResetUserInfoStateForTesting();
    ResetUsersFileStateForTesting();
    resetDatFileStateForTesting();
    resetHolidays();
  }

  RemoteCalls remoteCalls() {
    RemoteCalls calls;
    calls.isRemoteDom = [](dbdom*) { return 0; };
    calls.RemConnect = [this](dbdom* d) {
      ++connects_;
      d->connectionAttempted = 1;
      d->connected = unreachable_.contains(d->host) ? 0 : 1;
      return d->connected ? 0 : -1;
    };
    return calls;
  }

  void setUserinfo(const std::map<std::string, std::string>& passwords) {
    std::string text = "\n";
    for (const auto& [login, stored] : passwords) text += login + ":\tpasswd=" + stored + "\n";
    writeFile(domains_.path("db/database/userinfo"), text);
  }

  // The owner's permission record: readers and agents.
  void permit(User owner, std::initializer_list<int> readers, std::initializer_list<int> agents) {
    std::unique_ptr<Event> record = evnew();
    record->owner = owner;
    for (const int reader : readers) setbit(&record->readers, reader);
    for (const int agent : agents) setbit(&record->accepted, agent);
    AddToDat(home_, record.get());
  }

  // A linked database "sales" with the home database's users; its `owner`
  // gives users of main the rights of `readers` and `agents` there.
  dbdom* linkSales(User owner, std::initializer_list<int> readers,
                   std::initializer_list<int> agents) {
    writeFile(domains_.path("db/domains"), "main,localhost\nsales,saleshost\n");
    dbdom* sales = newdbdom("");
    setdbdomname(sales, "sales");
    setdbdomhost(sales, "saleshost");
    copydbdomusers(home_, sales);
    std::unique_ptr<Event> record = evnew();
    record->owner = owner;
    record->database = "sales";
    record->nextCopy = evnew();
    record->nextCopy->head = record.get();
    record->nextCopy->database = "main";
    for (const int reader : readers) setbit(&record->nextCopy->readers, reader);
    for (const int agent : agents) setbit(&record->nextCopy->accepted, agent);
    AddToDat(sales, record.get());
    return sales;
  }

  // One request as the agent gets it; a new connection each time.
  int run(const std::string& query) {
    home_->connected = 0;
    connects_ = 0;
    return decodeQuery(query, &request_, &actions_);
  }
  WebSession& session() { return *request_->session; }

  static std::string refusal() {
    const SessionRefusal& r = lastSessionRefusal();
    return std::to_string(r.code) + (r.argument ? " " + *r.argument : "");
  }

  // A token as a login of `user` (stored password `stored`) at `issued` gets it.
  static std::string token(const std::string& user, const std::string& stored, std::int64_t issued,
                           std::uint8_t key = 1) {
    return makeSessionToken(keyOf(key), user, "main", stored, issued);
  }
  std::string annToken(std::int64_t issued = kNow) {
    return token("ann", hashOf("secret"), issued);
  }
  static std::string asAnn(const std::string& epw) { return "cw=1&un=ann&hn=calhost&epw=" + epw; }

  std::string actionKeys() const {
    std::string keys;
    for (const auto& action : actions_) keys += std::string(ACTION_KEYS[action->code]) + " ";
    return keys;
  }

  ScopedEnv tz_{"TZ", "UTC"};
  FakeClock clock_{kNow};
  int connects_ = 0;
  std::set<std::string> unreachable_;
  ScopedDomains domains_;
  ScopedCwd cwd_;
  dbdom* home_ = nullptr;
  std::unique_ptr<WebRequest> request_;
  FormActions actions_;
};

TEST_F(SessionSetupTest, RefusalsAndTheirTexts) {
  struct Case {
    const char* query;
    std::string refusal;  // code, then the error page's argument
    int connects;
    bool serverDown = false;
  };
  const std::string mismatch = std::string("71 ") + kMismatch;
  const std::string noInformation = std::string("71 ") + kNoInformation;
  const std::string withoutPassword = std::string("71 ") + kWithoutPassword;
  const Case cases[] = {
      {"un=ann&hn=calhost&pw=secret", "40", 0},
      {"cw=1&hn=calhost&pw=secret", "20", 0},
      {"cw=1&un=ann&pw=secret", "10", 0},
      // An unknown user gets the answer of a wrong password.
      {"cw=1&un=nobody&hn=calhost&pw=secret", mismatch, 1},
      {"cw=1&un=nobody&hn=calhost", noInformation, 1},
      // So does one who left, whose line keeps a "-", with his own password.
      {"cw=1&un=gone&hn=calhost&pw=gonepw", mismatch, 1},
      {"cw=1&un=ann&hn=calhost&pw=wrong", mismatch, 1},
      {"cw=1&un=ann&hn=calhost", noInformation, 1},
      {"cw=1&un=dave&hn=calhost&pw=any", withoutPassword, 1},
      {"cw=1&un=erin&hn=calhost&pw=any", withoutPassword, 1},
      // A server the site does not list is never connected to.
      {"cw=1&un=ann&hn=elsewhere.example&pw=secret", "10 elsewhere.example", 0},
      {"cw=1&un=ann&hn=calhost&rdb=elsewhere.example%24%24&pw=secret", "10 elsewhere.example", 0},
      {"cw=1&un=ann&hn=calhost&tdb=elsewhere.example&pw=secret", "10 elsewhere.example", 0},
      {"cw=1&un=ann&hn=calhost:7&pw=secret", "10 calhost:7", 0},
      // The installation's server does not answer.
      {"cw=1&un=ann&hn=calhost&pw=secret", "10 calhost", 1, true},
  };
  writeFile(domains_.path("db/domains"), "main,localhost\nsales,saleshost\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    unreachable_.clear();
    if (c.serverDown) unreachable_.insert("localhost");
    EXPECT_NE(run(c.query), 0);
    EXPECT_EQ(refusal(), c.refusal);
    EXPECT_EQ(connects_, c.connects);
  }
  EXPECT_EQ(finddbdomhost("elsewhere.example"), nullptr);
  unreachable_.clear();
  EXPECT_EQ(run("cw=1&un=ann&hn=calhost&pw=secret"), 0);
  EXPECT_EQ(refusal(), "0");
}

TEST_F(SessionSetupTest, PagesWithoutSessionNeedNoLogin) {
  EXPECT_EQ(run("cr=1"), 0);
  EXPECT_EQ(run("lh=1"), 0);
  EXPECT_EQ(connects_, 0);
}

TEST_F(SessionSetupTest, TheLogTellsWhichRefusalWithoutSecrets) {
  LogCapture log;
  run("cw=1&un=nobody&hn=calhost&pw=secret");
  run("cw=1&un=ann&hn=calhost&pw=wrongsecret");
  run(asAnn(token("bob", hashOf("bobpw"), kNow)));
  const std::string text = log.text();
  EXPECT_NE(text.find("\"nobody\" refused: no such user"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ann\" refused: wrong password"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ann\" refused: its token is not valid"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("t1."), std::string::npos) << text;
}

TEST_F(SessionSetupTest, ALoginGivesTheTokenThatPagesCarry) {
  ASSERT_EQ(run("cw=1&un=ann&hn=calhost&pw=secret"), 0);
  const std::string issued = session().epw;
  EXPECT_EQ(issued, annToken());
  EXPECT_EQ(session().loginName, "ann");
  EXPECT_EQ(session().effectiveUser, ANN);
  EXPECT_EQ(GetLoginUser(), ANN);
  EXPECT_EQ(GetProxyUser(), ANN);
  // Without an inactivity limit the token stays as issued, for 12 hours.
  clock_.advance(SESSION_TOKEN_DEFAULT_LIFETIME);
  ASSERT_EQ(run(asAnn(issued)), 0) << refusal();
  EXPECT_EQ(session().epw, issued);
  clock_.advance(1);
  EXPECT_NE(run(asAnn(issued)), 0);
  EXPECT_EQ(refusal(),
            "71 This session has been inactive for too long (720 minutes),<br>exceeding the limit "
            "of 720 minutes.  Please log in again.<br>");
  // A typed password logs in again whatever the page carries.
  EXPECT_EQ(run(asAnn(issued) + "&pw=secret"), 0);
}

TEST_F(SessionSetupTest, TheInactivityLimitRunsFromTheLastRequest) {
  setUrlTimeout(600);
  ASSERT_EQ(run("cw=1&un=ann&hn=calhost&pw=secret"), 0);
  EXPECT_EQ(session().stampTime, kNow);
  std::string carried = session().epw;
  for (const std::int64_t pause : {300, 600}) {
    SCOPED_TRACE(pause);
    clock_.advance(pause);
    ASSERT_EQ(run(asAnn(carried)), 0) << refusal();
    EXPECT_EQ(session().stampTime, clock_.now());
    EXPECT_EQ(session().epw, annToken(clock_.now()));
    carried = session().epw;
  }
  // 11 minutes later; a fresh ets does not move the session on.
  clock_.advance(660);
  EXPECT_NE(run(asAnn(carried) + "&ets=" + scrambleStamp(static_cast<std::uint32_t>(clock_.now()))),
            0);
  EXPECT_EQ(refusal(),
            "71 This session has been inactive for too long (11 minutes),<br>exceeding the limit "
            "of 10 minutes.  Please log in again.<br>");
  // A token from the future, or one of more than a year ago.
  for (const std::int64_t issued : {clock_.now() + 120, clock_.now() - 366 * 24 * 3600}) {
    SCOPED_TRACE(issued);
    EXPECT_NE(run(asAnn(annToken(issued))), 0);
    EXPECT_EQ(refusal(),
              "71 This session has been inactive for too long, exceeding the limit<br>of 10 "
              "minutes. Please log in again.<br>");
  }
}

TEST_F(SessionSetupTest, TokensOfAnotherUserKeyOrPasswordAreRefused) {
  struct Case {
    const char* name;
    std::string query;
  };
  std::string tampered = annToken();
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const std::string oldForm = *ScramblePassword("secret");
  const Case cases[] = {
      {"bob's token", asAnn(token("bob", hashOf("bobpw"), kNow))},
      {"ann's token for bob", "cw=1&un=bob&hn=calhost&epw=" + annToken()},
      {"a changed digit", asAnn(tampered)},
      {"another site key", asAnn(token("ann", hashOf("secret"), kNow, 2))},
      {"the old stored form", asAnn(oldForm)},
      {"the stored hash", asAnn(hashOf("secret"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(run(c.query), 0);
    EXPECT_EQ(refusal(), std::string("71 ") + kMismatch);
  }
}

TEST_F(SessionSetupTest, APasswordChangeEndsTheTokensIssuedBefore) {
  ASSERT_EQ(run("cw=1&un=ann&hn=calhost&pw=secret"), 0);
  const std::string before = session().epw;
  ASSERT_EQ(PutPasswdEntry(home_, ANN, "passwd", "newsecret", 0), 0);
  EXPECT_NE(run(asAnn(before)), 0);
  EXPECT_EQ(refusal(), std::string("71 ") + kMismatch);
  ASSERT_EQ(run("cw=1&un=ann&hn=calhost&pw=newsecret"), 0);
  EXPECT_EQ(run(asAnn(session().epw)), 0) << refusal();
}

TEST_F(SessionSetupTest, TheOldScrambledFormIsAcceptedOnceAndReplaced) {
  const std::string oldForm = *ScramblePassword("bobpw");
  setUserinfo({{"ann", hashOf("secret")}, {"bob", oldForm}});
  ASSERT_EQ(run("cw=1&un=bob&hn=calhost&pw=bobpw"), 0) << refusal();
  const std::string userinfo = readFile(domains_.path("db/database/userinfo"));
  EXPECT_EQ(userinfo.find(oldForm), std::string::npos) << userinfo;
  EXPECT_NE(userinfo.find("bob:\tpasswd=$argon2id$"), std::string::npos) << userinfo;
  // The token is made for the new hash, so the next page goes on.
  EXPECT_EQ(run("cw=1&un=bob&hn=calhost&epw=" + session().epw), 0) << refusal();
  // The old form itself proves nothing any more, the password still does.
  EXPECT_NE(run("cw=1&un=bob&hn=calhost&epw=" + oldForm), 0);
  EXPECT_EQ(run("cw=1&un=bob&hn=calhost&pw=bobpw"), 0);
}

TEST_F(SessionSetupTest, FirstLoginLeadsOnlyToThePasswordPage) {
  setFirstLoginAllowed(true);
  // Any page becomes the message page; its actions are dropped.
  ASSERT_EQ(run("cw=1&un=dave&hn=calhost&Aev=1&epw=made-up"), 0) << refusal();
  EXPECT_EQ(session().epw, "");
  EXPECT_EQ(request_->kind, PAGE_MESSAGE);
  ASSERT_NE(request_->dialogForm, nullptr);
  EXPECT_EQ(request_->dialogForm->messageKind, MESSAGE_KIND_FIRST_LOGIN);
  EXPECT_EQ(request_->dialogForm->message,
            "Since you've never logged in before, the first thing<br>\nyou need to do is set a "
            "password. Clicking \"OK\"<br>\nwill take you to the password page.");
  EXPECT_EQ(actionKeys(), "");
  // The Password page with the first-login flag: only the password steps apply.
  ASSERT_EQ(run("PW=1&SFG=1&un=dave&hn=calhost&Cp1=1&Apu=1&Dpu=1&Cp2=1&epw=made-up"), 0)
      << refusal();
  EXPECT_EQ(request_->kind, PAGE_PASSWORD);
  EXPECT_EQ(session().firstLogin, 1);
  EXPECT_EQ(session().epw, "");
  EXPECT_EQ(actionKeys(), "Cp1 Cp2 ");
  // An empty stored password passes on that path too, but is no login.
  EXPECT_EQ(run("PW=1&SFG=1&un=erin&hn=calhost"), 0) << refusal();
  EXPECT_NE(run("cw=1&un=erin&hn=calhost"), 0);
  EXPECT_EQ(refusal(), std::string("71 ") + kWithoutPassword);
  // With a stored password the flag opens nothing.
  EXPECT_NE(run("PW=1&SFG=1&un=ann&hn=calhost"), 0);
  EXPECT_EQ(refusal(), std::string("71 ") + kNoInformation);
  // Off (the default), the flag opens nothing either.
  setFirstLoginAllowed(false);
  EXPECT_NE(run("PW=1&SFG=1&un=dave&hn=calhost"), 0);
  EXPECT_EQ(refusal(), std::string("71 ") + kWithoutPassword);
}

// A login name that names nobody, or one whose line keeps a "-", and a wrong
// password for a user whose stored one is still in the old form cost the
// check of a typed password against a hash of the cost stored passwords
// have, as a wrong password does: no refusal comes sooner.
TEST_F(SessionSetupTest, ALoginOfANameThatNamesNobodyChecksThePasswordAsAWrongOneDoes) {
  std::vector<std::string> checked;
  setHashCheckForTesting([&checked](const char* hash, std::string_view) {
    checked.emplace_back(hash);
    return -1;
  });
  struct PutBack {
    ~PutBack() { setHashCheckForTesting({}); }
  } putBack;
  // "$argon2id$v=19$m=...,t=...,p=...$salt$hash": the cost, before the salt.
  const auto cost = [](const std::string& hash) {
    return hash.substr(0, hash.rfind('$', hash.rfind('$') - 1));
  };
  const std::string stored = *HashPassword("made as a stored password is");
  struct Case {
    const char* query;
    std::string costOf;  // the hash checked against
  };
  const Case cases[] = {
      {"cw=1&un=nobody&hn=calhost&pw=secret", stored},
      {"cw=1&un=gone&hn=calhost&pw=gonepw", stored},
      {"cw=1&un=ann&hn=calhost&pw=wrong", hashOf("secret")},
      // A password still in the old scrambled form compares in no time:
      // its refusal costs the same check.
      {"cw=1&un=bob&hn=calhost&pw=wrong", stored},
  };
  setUserinfo({{"ann", hashOf("secret")}, {"bob", *ScramblePassword("bobpw")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    checked.clear();
    EXPECT_NE(run(c.query), 0);
    EXPECT_EQ(refusal(), std::string("71 ") + kMismatch);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(cost(checked.front()), cost(c.costOf));
  }
}

// A user whose line keeps a "-" keeps his password through another user's
// change; his "-" taken away, he logs in with it, and the first-login path
// lets nobody set another.
TEST_F(SessionSetupTest, AUserBackInTheListHasHisPasswordAfterAnothersChange) {
  setFirstLoginAllowed(true);
  ASSERT_EQ(run("cw=1&un=bob&hn=calhost&pw=bobpw"), 0) << refusal();
  {
    const CurrentDomainScope atHome(home_);
    ASSERT_EQ(PutPasswdEntry(home_, BOB, "passwd", hashOf("bob's new"), 1), 0);
  }
  std::string users = kUsers;
  users.replace(users.find("-gone"), 5, "gone");
  writeFile(domains_.path("db/users"), users);
  testing::setMtime(domains_.path("db/users"), kNow + 60);
  EXPECT_NE(run("PW=1&SFG=1&un=gone&hn=calhost"), 0);
  EXPECT_EQ(refusal(), std::string("71 ") + kNoInformation);
  EXPECT_EQ(run("cw=1&un=gone&hn=calhost&pw=gonepw"), 0) << refusal();
  EXPECT_EQ(run("cw=1&un=bob&hn=calhost&pw=bob's new"), 0) << refusal();
}

// The refusal of a browsed calendar that no user or room of the list has.
std::string notThere(const std::string& name) {
  return "The calendar of \"" + name +
         "\" is not there: no user or room of that name is in the calendar's list.<br>";
}

TEST_F(SessionSetupTest, ProxyAndBrowseNeedTheirRights) {
  struct Case {
    const char* users;
    std::string refusal;
    int effective;
    int proxy;    // GetProxyUser
    int browsed;  // GetBrowsedUser
  };
  const Case cases[] = {
      {"pun=carol", "0", CAROL, CAROL, -1},
      {"pun=bob", "71 You are not an agent of \"bob\": you cannot act for that user.<br>", -1, -1,
       -1},
      {"pun=%3Cb%3Efay",
       "71 You are not an agent of \"&#60;b&#62;fay\": you cannot act for that user.<br>", -1, -1,
       -1},
      {"pun=ann", "0", ANN, ANN, -1},
      // Not the login user's calendar in its place, without a word.
      {"pun=nobody", std::string("71 ") + notThere("nobody"), -1, -1, -1},
      {"pun=%3Cb%3Egone", std::string("71 ") + notThere("&#60;b&#62;gone"), -1, -1, -1},
      {"bun=bob&pun=nobody", std::string("71 ") + notThere("nobody"), -1, -1, -1},
      {"bun=bob", "0", BOB, ANN, BOB},
      {"bun=carol", "71 You may not look at the calendar of \"carol\".<br>", -1, -1, -1},
      {"bun=room", "0", ROOM, ANN, ROOM},
      {"bun=ann", "0", ANN, ANN, -1},
      {"bun=nobody", std::string("71 ") + notThere("nobody"), -1, -1, -1},
      {"bun=nobody&pun=ann", std::string("71 ") + notThere("nobody"), -1, -1, -1},
      {"bun=%3Cb%3Egone", std::string("71 ") + notThere("&#60;b&#62;gone"), -1, -1, -1},
      // A proxy user other than the login user wins over browsing.
      {"bun=bob&pun=carol", "0", CAROL, CAROL, -1},
      {"bun=carol&pun=carol", "0", CAROL, CAROL, -1},
      {"bun=nobody&pun=carol", "0", CAROL, CAROL, -1},
      {"bun=bob&pun=ann", "0", BOB, ANN, BOB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users);
    ResetSessionIdentityForTesting();
    const int result = run(asAnn(annToken()) + "&" + c.users);
    EXPECT_EQ(refusal(), c.refusal);
    if (result != 0) continue;
    EXPECT_EQ(session().effectiveUser, c.effective);
    EXPECT_EQ(GetLoginUser(), ANN);
    EXPECT_EQ(GetProxyUser(), c.proxy);
    EXPECT_EQ(GetBrowsedUser(), c.browsed);
  }
}

// A user of a linked database is browsed only with a right its permission
// records give the login user: the one with the login user's number there is
// someone else, and its resources are not the home database's.
TEST_F(SessionSetupTest, BrowsingALinkedDatabaseNeedsTheRight) {
  // bob of sales lets ann of main read his calendar.
  linkSales(BOB, {ANN}, {});
  struct Case {
    const char* bun;
    std::string refusal;
    int browsed;  // GetBrowsedUser
  };
  const Case cases[] = {
      {"%60sales%60bob", "0", BOB},
      {"%60sales%60ann", "71 You may not look at the calendar of \"`sales`ann\".<br>", -1},
      {"%60sales%60room", "71 You may not look at the calendar of \"`sales`room\".<br>", -1},
      {"%60sales%60carol", "71 You may not look at the calendar of \"`sales`carol\".<br>", -1},
      {"%60sales%60nobody", std::string("71 ") + notThere("`sales`nobody"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bun);
    ResetSessionIdentityForTesting();
    const int result = run(asAnn(annToken()) + "&bun=" + c.bun);
    EXPECT_EQ(refusal(), c.refusal);
    if (result != 0) continue;
    EXPECT_EQ(session().effectiveUser, c.browsed);
    EXPECT_EQ(GetLoginUser(), ANN);
    EXPECT_EQ(GetBrowsedUser(), c.browsed);
  }
}

TEST_F(SessionSetupTest, EachRequestStartsFromTheInstallationsDatabase) {
  // ann of sales lets ann of main read her calendar and act for her: shown
  // under sales alone is hers, with these rights.
  dbdom* sales = linkSales(ANN, {ANN}, {ANN});
  struct Case {
    const char* databases;
    dbdom* domain;  // the session's database
    dbdom* main;
    dbdom* login;
  };
  const Case cases[] = {
      {"tdb=saleshost%24%24", home_, sales, home_},
      {"tdb=saleshost", home_, sales, sales},
      {"rdb=saleshost%24%24", sales, home_, home_},
      {"rdb=calhost", home_, home_, home_},
      {"", home_, home_, home_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.databases);
    ASSERT_EQ(run(asAnn(annToken()) + "&" + c.databases), 0) << refusal();
    EXPECT_EQ(session().domain, c.domain);
    EXPECT_EQ(maindbdom(), c.main);
    EXPECT_EQ(logindbdom(), c.login);
    EXPECT_EQ(curdbdom(), c.main);
    EXPECT_EQ(homedbdom(), home_);
  }
  EXPECT_EQ(home_->host, "localhost");
  // A linked server that does not answer.
  sales->connected = 0;
  unreachable_.insert("saleshost");
  EXPECT_NE(run(asAnn(annToken()) + "&tdb=saleshost"), 0);
  EXPECT_EQ(refusal(), "10 saleshost");
}

TEST_F(SessionSetupTest, TheSessionStateThePagesUse) {
  struct Case {
    const char* query;
    const char* ds;
    const char* shown;  // year/month/day
    int help;
  };
  const Case cases[] = {
      {"cw=1", "13x10x123", "123/10/13", 0},
      {"cw=1&ds=4x5x98", "4x5x98", "98/5/4", 0},
      {"cw=1&day=10&yer=2001", "9x10x101", "101/10/9", 0},
      // Help goes off on the way into an editor or the Security page.
      {"HLP=1&pp=0&ed=1", "13x10x123", "123/10/13", 0},
      {"HLP=1&pp=14&ep=1", "13x10x123", "123/10/13", 1},
      {"HLP=1&pp=0&cm=1", "13x10x123", "123/10/13", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(run(std::string(c.query) + "&un=ann&hn=calhost&epw=" + annToken()), 0) << refusal();
    const WebSession& s = session();
    EXPECT_EQ(s.ds, c.ds);
    EXPECT_EQ(std::to_string(s.shownYear) + "/" + std::to_string(s.shownMonth) + "/" +
                  std::to_string(s.shownDay),
              c.shown);
    EXPECT_EQ(s.help, c.help);
  }
  ASSERT_EQ(run(asAnn(annToken()) + "&Es=1x2x99"), 0);
  EXPECT_EQ(session().editYear, 99);
  EXPECT_EQ(session().editMonth, 2);
  EXPECT_EQ(session().editDay, 1);
}

TEST_F(SessionSetupTest, TheRequestEnvironmentFollowsTheSession) {
  ASSERT_EQ(run(asAnn(annToken()) +
                "&bnv=Mozilla,3.01+(Win95)&rpt=/img&cbn=/cgi/w&dow=mon&lan=De&log=/login.html"),
            0);
  EXPECT_EQ(selectPadWidth(), 35);
  EXPECT_EQ(iconPath(), "/img");
  EXPECT_EQ(cgiPath(), "/cgi/w");
  EXPECT_TRUE(weekStartsMonday());
  EXPECT_EQ(sessionLocale(), "De");
  EXPECT_EQ(loginPagePath(), "/login.html");
  EXPECT_STREQ(getCatLanguage(), "De");
  ASSERT_EQ(run(asAnn(annToken()) + "&bnv=MSIE,2.0"), 0);
  EXPECT_EQ(selectPadWidth(), 20);
  EXPECT_EQ(iconPath(), DEFAULT_ICON_ROOT);
  EXPECT_EQ(loginPagePath(), "");
  EXPECT_STREQ(getCatLanguage(), "En_US");
  ASSERT_EQ(run(asAnn(annToken())), 0);
  EXPECT_EQ(selectPadWidth(), 15);
}

}  // namespace
}  // namespace tallro::webagent
