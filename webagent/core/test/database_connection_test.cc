/*
 * Checks when ensureDbConnected tries a connection and when it asks for the user groups. The
 * remote calls are replaced by functions that count and answer as the current row says.
 */
#include "webagent/core/database_connection.h"

#include <gtest/gtest.h>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"
#include "testsupport/scoped_domains.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedDomains;

TEST(DatabaseConnectionTest, ConnectsOnceUnlessForcedAndLoadsTheGroups) {
  int connects = 0;
  int groupLoads = 0;
  bool answers = false;
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom*) { return 1; };
  calls.RemConnect = [&](dbdom* d) {
    ++connects;
    d->connectionAttempted = 1;
    d->connected = answers ? 1 : 0;
    return answers ? 0 : -1;
  };
  calls.RemLoadUserGroups = [&](dbdom*) {
    ++groupLoads;
    return -1;
  };
  ScopedDomains domains(calls);
  dbdom* d = newdbdom("");
  setdbdomhost(d, "saleshost");
  struct Case {
    const char* name;
    int force;
    bool answers;
    int result;
    int connects;
  };
  // The rows share one record and run in order, and the connects column is a running total: the
  // forced try raises it to 2, and the last row finds the connection open.
  const Case cases[] = {
      {"first try fails", 0, false, -1, 1},
      {"tried before: not again", 0, true, -1, 1},
      {"forced", 1, true, 0, 2},
      {"connected", 1, true, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers = c.answers;
    EXPECT_EQ(ensureDbConnected(d, c.force), c.result);
    EXPECT_EQ(connects, c.connects);
  }
  // No group table came: every call asked for it.
  EXPECT_EQ(groupLoads, 4);
  EXPECT_EQ(ensureDbConnected(nullptr, 1), -1);
}

}  // namespace
}  // namespace tallro::webagent
