/*
 * Checks which host names count as servers of this site and which database record a host leads to.
 * The answers depend on three things the fixture controls: the machine's own name, the agent's
 * socket offset and the domains file. Host lookup is replaced by functions that answer from fixed
 * names, so the tests need no network and can tell which names were asked about.
 */
#include "webagent/core/calendar_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"
#include "testsupport/scoped_cwd.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/temp_dir.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedCwd;
using tallro::testing::ScopedDomains;
using tallro::testing::writeFile;

// This machine is "calhost" (canonical "calhost.example"); the names the
// resolver was asked about are kept. The agent works in its installation root.
class CalendarServersTest : public ::testing::Test {
 protected:
  CalendarServersTest() {
    setHostLookup(HostLookup{
        [] { return std::string("calhost"); },
        [this](const std::string& name, std::string* canonical, std::vector<std::string>* aliases) {
          // The name is kept before it is judged, so refused names show up in the list too.
          resolved_.push_back(name);
          // cal-alias resolves to this machine, but is not one of its names.
          if (name != "calhost" && name != "calhost.example" && name != "cal-alias") return false;
          *canonical = "calhost.example";
          aliases->clear();
          return true;
        }});
  }
  // The offset is shared by the process and would otherwise reach the next test.
  ~CalendarServersTest() override { setAgentSocketOffset(0); }

  void writeDomains(const std::string& text) { writeFile(domains_.path("db/domains"), text); }

  // The order of these members matters: cwd_ needs the root that domains_ makes, and it is
  // destroyed first, so the process leaves the root before domains_ goes.
  ScopedDomains domains_;
  ScopedCwd cwd_{domains_.root()};
  std::vector<std::string> resolved_;
};

TEST_F(CalendarServersTest, TheSitesServers) {
  struct Case {
    const char* host;
    bool withoutFile;  // no domains file, offset 0
    bool withFile;     // the file below, offset 3
  };
  // The number after the colon must match the agent's offset for this machine's names: "calhost"
  // means offset 0 and stops counting once the offset is 3, when "calhost:3" starts to. A missing
  // number equals 0, so "saleshost" and "saleshost:0" agree, while "hrhost" does not match the
  // listed "hrhost:2".
  const Case cases[] = {
      {"localhost", true, true},    {"localhost:0", true, true},
      {"localhost:3", false, true}, {"calhost", true, false},
      {"calhost:0", true, false},   {"calhost.example", true, false},
      {"calhost:3", false, true},   {"calhost.example:3", false, true},
      {"saleshost", false, true},   {"saleshost:0", false, true},
      {"hrhost:2", false, true},    {"hrhost", false, false},
      {"hrhost:22", false, false},  {"elsewhere.example", false, false},
      {"cal-alias", false, false},  {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isSiteServer(c.host), c.withoutFile);
  }
  // The comment row and the row without a host must not spoil the rows around them.
  writeDomains("# the site\nmain,calhost:3,Main\nsales,saleshost:0\nhr,hrhost:2\nbroken\n");
  setAgentSocketOffset(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("with the file: ") + c.host);
    EXPECT_EQ(isSiteServer(c.host), c.withFile);
  }
}

TEST_F(CalendarServersTest, TheQuerysNamesAreNeverLookedUp) {
  writeDomains("main,localhost\nsales,saleshost\n");
  // The results are dropped on purpose; only the names passed to the lookup matter here.
  for (const char* host : {"saleshost", "localhost", "elsewhere.example", "cal-alias:0"}) {
    isSiteServer(host);
    findSiteDatabase(host);
  }
  for (const std::string& asked : resolved_) EXPECT_EQ(asked, "calhost");
}

TEST_F(CalendarServersTest, TheInstallationsServerIsTheHomeDatabases) {
  EXPECT_EQ(installationServerHost(), "localhost");
  setAgentSocketOffset(3);
  EXPECT_EQ(installationServerHost(), "localhost:3");
  // This record has a directory and no host yet, so it receives the installation's server. The
  // sales record below already names a host and keeps it.
  dbdom* home = newdbdom("db/database");
  initdbdoms(home);
  useInstallationServer(home);
  EXPECT_EQ(home->host, "localhost:3");
  dbdom* sales = newdbdom("");
  setdbdomhost(sales, "saleshost");
  useInstallationServer(sales);
  EXPECT_EQ(sales->host, "saleshost");
  struct Case {
    const char* host;
    dbdom* found;
  };
  // "calhost:3" finds the record stored as "localhost:3", since both name this machine at offset
  // 3. Without the number it means offset 0 and finds nothing.
  const Case cases[] = {
      {"saleshost", sales}, {"saleshost:0", sales}, {"localhost:3", home}, {"calhost:3", home},
      {"calhost", nullptr}, {"hrhost", nullptr},    {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(findSiteDatabase(c.host), c.found);
  }
}

}  // namespace
}  // namespace tallro::webagent
