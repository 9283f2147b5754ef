// The web agent's code run in this process as webtalyd runs it for each
// request, in the installation root of a fixture tree, against that tree's
// tallrod (proving the site key).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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
#include "runtime/clock.h"
#include "runtime/install_paths.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/programs/test_clock.h"
#include "tests/server_process.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/scoped_cwd.h"
#include "testsupport/scoped_tz.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/action_records.h"
#include "webagent/core/calendar_servers.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/session_zone.h"
#include "webagent/editor/form_actions.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/editor/web_request.h"

namespace tallro::systest {

// A tree whose users alice and carol have hashed passwords ("alicepw",
// "carolpw") and bob one still in the old scrambled form ("bobpw"), its
// server, and the agent's home database as webtalyd makes it at start-up.
class WebagentSessionFixture : public ::testing::Test {
 protected:
  WebagentSessionFixture() = default;
  // The agent's code and the server run on a clock that starts at
  // `clockStart` (seconds since the epoch) and runs on.
  explicit WebagentSessionFixture(std::int64_t clockStart)
      : clockStart_(clockStart), server_(tallrodTestBuildProgram()) {}

  void SetUp() override {
    static const bool installed = [] {
      wire::installClientCalls();
      ::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    static_cast<void>(installed);
    // The tests give working hours and meetings as hours of a UTC day: the
    // server, the agent's code and the zone it saves as its own run in UTC,
    // whatever the machine's zone.
    zone_ = std::make_unique<testing::ScopedTz>("UTC");
    tree_.writeFile("db/database/userinfo",
                    "\nalice:\tpasswd=" + testing::FixturePasswordHash("alicepw") +
                        "\nbob:\tpasswd=" + *ScramblePassword("bobpw") +
                        "\ncarol:\tpasswd=" + testing::FixturePasswordHash("carolpw") + "\n");
    if (clockStart_) testing::runClockFrom(*clockStart_);
    prepareTree();
    const bool started = onTheClock([this] { return server_.startOnFreeOffset(tree_); });
    ASSERT_TRUE(started) << tree_.earlyOutput() << tree_.serverLog();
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
  // The installation's catalogue of `language` copied into the tree, where
  // catopen looks.
  void installCatalogue(const std::string& language) const {
    std::ifstream installed(std::string(TALLRO_TESTS_DIR "/../install/resources/") + language +
                            "/tallro.msg");
    std::stringstream text;
    text << installed.rdbuf();
    ASSERT_FALSE(text.str().empty()) << language;
    tree_.writeFile("resources/" + language + "/tallro.msg", text.str());
  }
  void TearDown() override {
    // A request's zone (tzs) stays in TZ after it: the next test must not
    // start there, nor save it as the agent's own.
    webagent::restoreAgentZone();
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
    // The editor's memory of questions asked and versions opened belongs to
    // this test's server: the next test's users never saw them.
    webagent::forgetEveryPendingChoice();
    webagent::forgetOpenedVersions();
    webagent::resetRequestEnvironment();
    webagent::setUrlTimeout(0);
    webagent::setAgentSocketOffset(0);
    wire::resetClientSiteKey();
    resetdbroot();
    cwd_.reset();
    if (server_.running()) server_.stop();
    if (clockStart_) setClock({}, {});
    zone_.reset();
  }

  // What `start` starts (a test build of the server) runs on the fixture's
  // clock as it reads now.
  template <class Start>
  bool onTheClock(Start start) {
    if (clockStart_) ::setenv(testing::kTestClockVariable, std::to_string(clockNow()).c_str(), 1);
    const bool started = start();
    ::unsetenv(testing::kTestClockVariable);
    return started;
  }

  // Files the tree needs before its server starts (options, notice sets).
  virtual void prepareTree() {}

  // The host the login page names: the installation's server.
  std::string host() const { return "localhost:" + std::to_string(server_.offset()); }
  int run(const std::string& query) {
    return webagent::decodeQuery(query + "&hn=" + host(), &request_, &actions_);
  }
  std::string carried() const { return request_->session->epw; }

  // db/database/userinfo giving each named user the password "<name>pw".
  void writePasswords(const std::vector<std::string>& users) {
    std::string text;
    for (const std::string& user : users)
      text += "\n" + user + ":\tpasswd=" + testing::FixturePasswordHash(user + "pw");
    tree_.writeFile("db/database/userinfo", text + "\n");
  }

  // The server started again on its port with these users.
  void restart(const std::vector<std::string>& users) {
    const int offset = server_.offset();
    ASSERT_EQ(server_.stop(), 0) << tree_.serverLog();
    tree_.writeUsers(users);
    ASSERT_TRUE(onTheClock([&] { return server_.start(tree_, offset); }))
        << tree_.earlyOutput() << tree_.serverLog();
  }

  // What the server holds for the user over `days` days from a day (the
  // year, month and day as MakeTimeValue takes them), fetched through the
  // agent's home record in alice's session.
  std::vector<std::unique_ptr<Event>> storedItems(std::int32_t user, int year, int month, int day,
                                                  int days) {
    TimeRange span;
    UnsetTimeRange(&span);
    MakeTimeValue(&span.start, year, month, day, 0, 0, 0);
    MakeTimeValue(&span.end, year, month, day + days, 0, 0, 0);
    return storedItems(user, span);
  }
  std::vector<std::unique_ptr<Event>> storedItems(std::int32_t user, const TimeRange& span) {
    EXPECT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    const CurrentDomainScope atHome(home_);
    UserSet users;
    setbit(&users, user);
    FetchedItems fetched = GetEventsWith(&users, span, ITEM_ANY);
    std::vector<std::unique_ptr<Event>> items;
    EXPECT_TRUE(fetched.fetched()) << tree_.serverLog();
    if (!fetched.fetched()) return items;
    for (Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e))
      items.push_back(evdup(e));
    return items;
  }

  std::optional<std::int64_t> clockStart_;
  std::unique_ptr<testing::ScopedTz> zone_;
  InstallationTree tree_;
  ServerProcess server_;
  std::unique_ptr<testing::ScopedCwd> cwd_;
  dbdom* home_ = nullptr;
  std::unique_ptr<webagent::WebRequest> request_;
  webagent::FormActions actions_;
};

}  // namespace tallro::systest
