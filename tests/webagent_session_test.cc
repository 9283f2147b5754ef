// The web agent's session set-up against a real tallrod: the agent's code
// runs in this process as webtalyd runs it for each request, in the
// installation root, proving the site key to the server of the tree.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "directory/holidays.h"
#include "directory/permission_file.h"
#include "directory/session_identity.h"
#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "directory/users_file.h"
#include "protocol/client_calls.h"
#include "protocol/site_key.h"
#include "protocol/transport.h"
#include "runtime/install_paths.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "tests/server_process.h"
#include "testsupport/scoped_cwd.h"
#include "webagent/core/calendar_servers.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/session_zone.h"

namespace tallro::systest {
namespace {

using webagent::decodeQuery;
using webagent::FormActions;
using webagent::WebRequest;

constexpr const char* kMismatch = "71 Password mis-match.<br>";

std::string refusal() {
  const webagent::SessionRefusal& r = webagent::lastSessionRefusal();
  return std::to_string(r.code) + (r.argument ? " " + *r.argument : "");
}

// A tree whose users alice and carol have hashed passwords ("alicepw",
// "carolpw") and bob one still in the old scrambled form ("bobpw"), its
// server, and the agent's home database as webtalyd makes it at start-up.
class WebagentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool installed = [] {
      wire::installClientCalls();
      ::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    static_cast<void>(installed);
    tree_.writeFile("db/database/userinfo", "\nalice:\tpasswd=" + *HashPassword("alicepw") +
                                                "\nbob:\tpasswd=" + *ScramblePassword("bobpw") +
                                                "\ncarol:\tpasswd=" + *HashPassword("carolpw") +
                                                "\n");
    ASSERT_TRUE(server_.startOnFreeOffset(tree_)) << tree_.earlyOutput() << tree_.serverLog();
    cwd_ = std::make_unique<testing::ScopedCwd>(tree_.root());
    usedbroot(tree_.root());
    wire::setClientSiteKey(tree_.siteKey());
    webagent::setAgentSocketOffset(server_.offset());
    home_ = newdbdom("db/database");
    home_->sessionStamp = 1;
    setdbdomtimeout(home_, 7);
    home_->kind = DBDOM_WEBAGENT;
    initdbdoms(home_);
    webagent::saveAgentZone();
  }
  void TearDown() override {
    initdbdoms(nullptr);
    std::vector<dbdom*> records;
    for (dbdom* d = dbdomlist()->next; d != dbdomlist(); d = d->next) records.push_back(d);
    for (dbdom* d : records) {
      if (d->socket >= 0) wire::CloseConnection(d);
      freedbdom(d);
    }
    cleardomaintab();
    resetDomainsFileStamp();
    ResetSessionIdentityForTesting();
    ResetUserInfoStateForTesting();
    ResetUsersFileStateForTesting();
    resetDatFileStateForTesting();
    resetHolidays();
    webagent::clearSessionRefusal();
    webagent::resetRequestEnvironment();
    webagent::setUrlTimeout(0);
    webagent::setAgentSocketOffset(0);
    wire::resetClientSiteKey();
    resetdbroot();
    cwd_.reset();
    if (server_.running()) server_.stop();
  }

  // The host the login page names: the installation's server.
  std::string host() const { return "localhost:" + std::to_string(server_.offset()); }
  int run(const std::string& query) {
    return decodeQuery(query + "&hn=" + host(), &request_, &actions_);
  }
  std::string carried() const { return request_->session->epw; }

  InstallationTree tree_;
  ServerProcess server_;
  std::unique_ptr<testing::ScopedCwd> cwd_;
  dbdom* home_ = nullptr;
  std::unique_ptr<WebRequest> request_;
  FormActions actions_;
};

TEST_F(WebagentSessionTest, LoginsAndTokensThroughTheServer) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << refusal() << tree_.serverLog();
  EXPECT_EQ(home_->host, host());
  EXPECT_EQ(request_->session->loginName, "alice");
  EXPECT_EQ(GetLoginUser(), 0);
  const std::string token = carried();
  ASSERT_EQ(token.rfind("t1.", 0), 0u) << token;
  EXPECT_EQ(run("cw=1&un=alice&epw=" + token), 0) << refusal();
  EXPECT_NE(run("cw=1&un=carol&epw=" + token), 0);
  EXPECT_EQ(refusal(), kMismatch);
  EXPECT_NE(run("cw=1&un=alice&pw=carolpw"), 0);
  EXPECT_EQ(refusal(), kMismatch);
  EXPECT_NE(run("cw=1&un=nobody&pw=alicepw"), 0);
  EXPECT_EQ(refusal(), kMismatch);
}

TEST_F(WebagentSessionTest, TheOldFormIsReplacedThroughTheServer) {
  const std::string oldForm = *ScramblePassword("bobpw");
  ASSERT_EQ(run("cw=1&un=bob&pw=bobpw"), 0) << refusal();
  const std::string stored = tree_.readFile("db/database/userinfo");
  EXPECT_EQ(stored.find(oldForm), std::string::npos) << stored;
  EXPECT_NE(stored.find("bob:\tpasswd=$argon2id$"), std::string::npos) << stored;
  EXPECT_EQ(run("cw=1&un=bob&epw=" + carried()), 0) << refusal();
  EXPECT_NE(run("cw=1&un=bob&epw=" + oldForm), 0);
  EXPECT_EQ(refusal(), kMismatch);
}

TEST_F(WebagentSessionTest, APasswordChangedOnTheServerEndsTheTokens) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << refusal();
  const std::string token = carried();
  ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "newpw", 0), 0);
  EXPECT_NE(run("cw=1&un=alice&epw=" + token), 0);
  EXPECT_EQ(refusal(), kMismatch);
  EXPECT_EQ(run("cw=1&un=alice&pw=newpw"), 0) << refusal();
}

TEST_F(WebagentSessionTest, AServerThatFailsIsAnErrorNotAnEmptySession) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << refusal();
  const std::string token = carried();
  server_.stop();
  // The users are still known here, the password cannot be read.
  EXPECT_NE(run("cw=1&un=alice&epw=" + token), 0);
  EXPECT_EQ(refusal(),
            "71 The calendar server could not answer this request. Please try again.<br>");
  // No connection at all.
  home_->connected = 0;
  EXPECT_NE(run("cw=1&un=alice&epw=" + token), 0);
  EXPECT_EQ(refusal(), "10 " + host());
}

TEST_F(WebagentSessionTest, AServerThatRefusesTheAgentsKeyIsNoServer) {
  wire::SiteKey other = tree_.siteKey();
  other.bytes[0] ^= 0xFF;
  wire::setClientSiteKey(other);
  EXPECT_NE(run("cw=1&un=alice&pw=alicepw"), 0);
  EXPECT_EQ(refusal(), "10 " + host());
}

}  // namespace
}  // namespace tallro::systest
