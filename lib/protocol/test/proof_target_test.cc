// The server a connect proof is made for: the client names it by the site's
// domains file as the server names itself there.
#include "protocol/proof_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/site_key.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "testsupport/scoped_domains.h"

namespace tallro::wire {
namespace {

using testing::ScopedDomains;

// This machine is "calhost" (ScopedDomains); north is its server at offset 5.
const std::vector<DomainRow> kSite = {{"north", "calhost:5", ""},
                                      {"south", "far.example:6", ""},
                                      {"west", "127.0.0.1:7", ""},
                                      {"east", "solo.example", ""}};

TEST(ServerNameAmongTest, NamesTheRowOfTheServerAClientTargets) {
  ScopedDomains domains;
  struct Case {
    const char* name;
    std::vector<DomainRow> rows;
    const char* host;
    std::optional<std::string> want;
    bool own = false;  // the installation's own server, by whatever address
  };
  const std::string unlisted(UNLISTED_SERVER_NAME);
  const Case cases[] = {
      {"the row's own text", kSite, "calhost:5", "north"},
      {"a remote row", kSite, "far.example:6", "south"},
      {"an address row", kSite, "127.0.0.1:7", "west"},
      {"offset 0 written out", kSite, "solo.example:0", "east"},
      {"this machine as localhost", kSite, "localhost:5", "north"},
      {"this machine by its canonical name", kSite, "calhost.example:5", "north"},
      {"this machine at an offset no row serves", kSite, "localhost:6", std::nullopt},
      {"this machine at offset 0", kSite, "localhost", std::nullopt},
      {"another machine at north's offset", kSite, "elsewhere.example:5", std::nullopt},
      {"the own server by its loopback address", kSite, "127.0.0.2:5", "north", true},
      {"the own server by the address it listens on", kSite, "10.1.2.3:5", "north", true},
      {"the own server at an offset no row serves", kSite, "10.1.2.3:8", std::nullopt, true},
      {"a single database", {{"north", "calhost:5", ""}}, "localhost:5", unlisted},
      {"no rows", {}, "localhost:5", unlisted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serverNameAmong(c.rows, c.host, c.own), c.want);
  }
}

// The server and a client of it read the same file and find the same name;
// a changed file is read again.
TEST(ProvedServerNameTest, TheClientFindsTheNameTheServerGoesBy) {
  ScopedDomains domains;
  std::filesystem::create_directories(domains.path("db"));
  const auto writeDomains = [&](const std::string& text) {
    std::ofstream(domains.path("db/domains"), std::ios::trunc) << text;
  };
  dbdom* server = newdbdom("db/database");
  initdbdoms(server);
  dbdom* client = newdbdom("");
  setdbdomhost(client, "localhost:5");
  dbdom* home = newdbdom("db/database");  // as the router's own, by its server's address
  setdbdomhost(home, "127.0.0.1:5");
  dbdom* named = newdbdom("");
  setdbdomhost(named, "nowhere.example:9");
  setdbdomname(named, "far");

  struct Step {
    const char* name;
    std::optional<std::string> file;  // none: no domains file
    std::string own;                  // the server's name for itself (offset 5)
    std::string client;               // the client's for localhost:5, or its own server
    std::string named;                // for a host no row names, of a record named "far"
  };
  const std::string unlisted(UNLISTED_SERVER_NAME);
  const Step steps[] = {
      {"no domains file", std::nullopt, unlisted, unlisted, unlisted},
      {"north here, south there", "north,calhost:5\nsouth,far.example:6\n", "north", "north",
       "far"},
      {"renamed", "northern,calhost:5\nsouth,far.example:6\n", "northern", "northern", "far"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.file) writeDomains(*step.file);
    cleardomaintab();
    resetDomainsFileStamp();
    int changed = 0;
    readdomains(server, &changed, 5);
    EXPECT_EQ(ownServerName(), step.own);
    EXPECT_EQ(provedServerName(client), step.client);
    EXPECT_EQ(provedServerName(home), step.client);
    EXPECT_EQ(provedServerName(named), step.file ? step.named : unlisted);
  }
}

// The server keeps its table while the domains file is missing, empty or
// invalid; a client reads the file as it stands on connect. A proof the
// installation's own client makes is taken by its server whatever happened to
// the file since the server read it.
TEST(ProvedServerNameTest, TheServerTakesItsClientsProofsAcrossChangesOfTheFile) {
  ScopedDomains domains;
  std::filesystem::create_directories(domains.path("db"));
  const std::string file = domains.path("db/domains");
  dbdom* server = newdbdom("db/database");
  initdbdoms(server);
  dbdom* home = newdbdom("db/database");  // the web agent's home: localhost:5
  setdbdomhost(home, "localhost:5");
  SiteKey key;
  key.bytes.fill(7);

  struct Step {
    const char* name;
    std::optional<std::string> file;  // none: removed
  };
  const Step steps[] = {
      {"north here, south there", "north,calhost:5\nsouth,far.example:6\n"},
      {"removed", std::nullopt},
      {"back", "north,calhost:5\nsouth,far.example:6\n"},
      {"emptied", ""},
      {"south alone", "south,far.example:6\n"},
      {"no row of this server", "south,far.example:6\neast,solo.example\n"},
      {"two rows of this server", "north,calhost:5\nnord,localhost:5\nsouth,far.example:6\n"},
      {"renamed", "northern,calhost:5\nsouth,far.example:6\n"},
  };
  std::int64_t now = 1'800'000'000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.file) {
      std::ofstream(file, std::ios::trunc) << *step.file;
    } else {
      std::filesystem::remove(file);
    }
    // The server's check reads the file again (a table it cannot take leaves
    // the one it has).
    resetDomainsFileStamp();
    int changed = 0;
    readdomains(server, &changed, 5);
    const std::vector<std::string> names = ownServerNames(5);
    const std::vector<std::string_view> servers(names.begin(), names.end());
    ProofChecker checker(key);
    EXPECT_TRUE(checker.accept(makeConnectProof(key, provedServerName(home), now), servers, now));
    // A proof for another server of the site stays refused.
    EXPECT_FALSE(checker.accept(makeConnectProof(key, "south", now), servers, now));
    now += 1000;
  }
}

// The domains file is read on connect: a FIFO or a device in its place
// neither holds the client nor feeds it without end.
TEST(ProvedServerNameTest, ADomainsFileThatIsNoRegularFileNamesNoServer) {
  struct Case {
    const char* name;
    void (*place)(const std::string& path);
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to an endless device",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    std::filesystem::create_directories(domains.path("db"));
    const std::string file = domains.path("db/domains");
    c.place(file);
    initdbdoms(newdbdom("db/database"));
    dbdom* client = newdbdom("");
    setdbdomhost(client, "far.example:6");
    // Run aside, so that a read that never ends fails the test instead of
    // holding the run (a FIFO's writer then lets it go).
    auto named = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = named->get_future();
    std::thread([named, client] { named->set_value(provedServerName(client)); }).detach();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the client is held reading the domains file";
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      continue;
    }
    EXPECT_EQ(answer.get(), std::string(UNLISTED_SERVER_NAME));
  }
}

}  // namespace
}  // namespace tallro::wire
