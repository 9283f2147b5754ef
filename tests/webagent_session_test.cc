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
#include "tests/webagent_session_fixture.h"
#include "testsupport/scoped_cwd.h"
#include "webagent/agent/request_decoding.h"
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

// The tests expect this one text for a wrong password, another user's token and an unknown name
// alike, so the reply does not tell which of them was at fault.
constexpr const char* kMismatch = "71 Password mis-match.<br>";

// Joins the code and the optional argument of the latest refusal with a space, or gives the code
// alone when there is no argument: code 10 with argument "localhost:5" reads "10 localhost:5".
// Call it straight after the run() it is to explain.
std::string refusal() {
  const webagent::SessionRefusal& r = webagent::lastSessionRefusal();
  return std::to_string(r.code) + (r.argument ? " " + *r.argument : "");
}

using WebagentSessionTest = WebagentSessionFixture;

TEST_F(WebagentSessionTest, LoginsAndTokensThroughTheServer) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << refusal() << tree_.serverLog();
  // The fixture never sets a host on home_; it has to come from the hn parameter that run()
  // appends.
  EXPECT_EQ(home_->host, host());
  EXPECT_EQ(request_->session->loginName, "alice");
  EXPECT_EQ(GetLoginUser(), 0);
  // Copied out because carried() reads request_, which the next run() hands to decodeQuery again.
  const std::string token = carried();
  ASSERT_EQ(token.rfind("t1.", 0), 0u) << token;
  EXPECT_EQ(run("cw=1&un=alice&epw=" + token), 0) << refusal();
  EXPECT_NE(run("cw=1&un=carol&epw=" + token), 0);
  EXPECT_EQ(refusal(), kMismatch);
  // This is a real password, but carol's: it must be checked against the user named in the query.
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
  // Only the prefix is compared, as an argon2id hash is salted and its remainder cannot be
  // predicted.
  EXPECT_NE(stored.find("bob:\tpasswd=$argon2id$"), std::string::npos) << stored;
  EXPECT_EQ(run("cw=1&un=bob&epw=" + carried()), 0) << refusal();
  EXPECT_NE(run("cw=1&un=bob&epw=" + oldForm), 0);
  EXPECT_EQ(refusal(), kMismatch);
}

TEST_F(WebagentSessionTest, APasswordChangedOnTheServerEndsTheTokens) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << refusal();
  const std::string token = carried();
  // The write goes through home_ in the session that the login above set up, so that login must
  // come first.
  ASSERT_EQ(PutPasswdEntry(home_, request_->session->loginIndex, "passwd", "newpw", 0), 0);
  EXPECT_NE(run("cw=1&un=alice&epw=" + token), 0);
  EXPECT_EQ(refusal(), kMismatch);
  // Shows that the change itself took effect, and that the refusal above was not a broken session.
  EXPECT_EQ(run("cw=1&un=alice&pw=newpw"), 0) << refusal();
}

TEST_F(WebagentSessionTest, AServerThatFailsIsAnErrorNotAnEmptySession) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << refusal();
  const std::string token = carried();
  server_.stop();
  // The users are still known here, the password cannot be read.
  EXPECT_NE(run("cw=1&un=alice&epw=" + token), 0);
  // The code is 71 as for a mismatch, so only the text tells a failed server from a wrong
  // password.
  EXPECT_EQ(refusal(),
            "71 The calendar server could not answer this request. Please try again.<br>");
  // No connection at all.
  home_->connected = 0;
  // With the record marked as unconnected the request needs a new connection, which the stopped
  // server cannot give, hence code 10 and the host.
  EXPECT_NE(run("cw=1&un=alice&epw=" + token), 0);
  EXPECT_EQ(refusal(), "10 " + host());
}

TEST_F(WebagentSessionTest, AServerThatRefusesTheAgentsKeyIsNoServer) {
  wire::SiteKey other = tree_.siteKey();
  // Flipping all eight bits changes the byte whatever its value, for example 0x3A to 0xC5. Only
  // this copy changes, so the server keeps the tree's real key.
  other.bytes[0] ^= 0xFF;
  wire::setClientSiteKey(other);
  // The password is right, so the key alone causes the refusal.
  EXPECT_NE(run("cw=1&un=alice&pw=alicepw"), 0);
  EXPECT_EQ(refusal(), "10 " + host());
}

}  // namespace
}  // namespace tallro::systest
