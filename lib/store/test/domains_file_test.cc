/*
 * Checks how the table of database domains is read from its file, kept up to date and looked up.
 * Most tests set a main context, write db/domains below a temporary root, call readdomains and
 * compare the table in force, the changed flag and the log. A table is replaced only by a valid
 * file newer than the one last read; otherwise the installed one stays. The remembered file time
 * and the table are shared state between calls, so the order of the calls within a test matters.
 * For a remote main context the table comes from its server instead.
 */
#include "store/domains_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/file_times.h"
#include "testsupport/no_free_descriptor.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::LogCapture;
using testing::ScopedDomains;
using testing::ScopedHooks;
using testing::setMtime;
using testing::writeFile;

std::vector<std::string> rowsOf(const DomainTable* table) {
  std::vector<std::string> rows;
  // No table and a table without rows both give an empty list, so cases that expect no rows do not
  // tell the two apart.
  if (table == nullptr) return rows;
  for (const DomainRow& row : table->rows)
    rows.push_back(row.name + "|" + row.host + "|" + row.alias);
  return rows;
}

// A plain local record as main context: paths resolve below the test's root.
dbdom* localMain() {
  dbdom* d = newdbdom("db/database");
  initdbdoms(d);
  return d;
}

// Its names appear in none of the files under test, so a table that was wrongly replaced is easy
// to spot.
std::unique_ptr<DomainTable> oldTable() {
  auto table = newdomaintab();
  adddomainrow(table.get(), "old", "localhost", "");
  adddomainrow(table.get(), "other", "far", "");
  return table;
}

TEST(DomainsFile, ValidityRulesAndTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    // With -1 only the literal "localhost" is local. From 0 up, this host's name counts too if its
    // port offset matches: "calhost.example:2" is local for offset 2 and is stored as "localhost",
    // while "calhost:2" is foreign to offset 0.
    int offset;
    bool installedBefore;
    int wantChanged;
    std::vector<std::string> wantRows;  // the table in force afterwards
    std::vector<std::string> wantLog;   // messages, in order, after the path
    // The hook is called only for an invalid file when no table was installed before; with a table
    // in force the program can go on with that one.
    bool wantHook;
  };
  const std::vector<std::string> old = {"old|localhost|", "other|far|"};
  // A valid file has exactly one local row and at least one other. Rows without a host, such as
  // "a" or "b,", are dropped first, and a file left with no rows is passed over in silence unless
  // a table is already installed.
  const Case cases[] = {
      {"one local row and a remote one",
       "a,localhost\nb,remote1,bee\n",
       -1,
       false,
       1,
       {"a|localhost|", "b|remote1|bee"},
       {},
       false},
      {"only localhost",
       "a,localhost\n",
       -1,
       false,
       0,
       {},
       {" file has only entry of localhost", " file is not valid"},
       true},
      {"this host by name and as localhost, server's offset",
       "a,localhost\nb,calhost\n",
       0,
       false,
       0,
       {},
       {" file has multiple entries for localhost", " file is not valid"},
       true},
      {"this host by name, offset -1: only literal localhost is local",
       "a,localhost\nb,calhost\n",
       -1,
       false,
       1,
       {"a|localhost|", "b|calhost|"},
       {},
       false},
      {"this host's name and port offset match",
       "a,remote\nb,calhost.example:2\n",
       2,
       false,
       1,
       {"a|remote|", "b|localhost|"},
       {},
       false},
      {"another port offset is not this server",
       "a,remote\nb,calhost:2\n",
       0,
       false,
       0,
       {},
       {" file has no entry for localhost", " file is not valid"},
       true},
      {"no local row",
       "a,remote1\nb,remote2\n",
       -1,
       false,
       0,
       {},
       {" file has no entry for localhost", " file is not valid"},
       true},
      {"a single remote row", "a,remote1\n", -1, false, 0, {}, {" file is not valid"}, true},
      {"no usable row, nothing installed", "# comment\n\na\nb,\n", -1, false, 0, {}, {}, false},
      {"invalid file keeps the installed table",
       "a,localhost\n",
       -1,
       true,
       0,
       old,
       {" file has only entry of localhost", " file is no longer valid",
        " file changes are not effected"},
       false},
      {"no usable row keeps the installed table",
       "# nothing\n",
       -1,
       true,
       0,
       old,
       {" file is no longer valid", " file changes are not effected"},
       false},
      {"quoted comma in a host",
       "a,localhost\nb,\"far,x\",bee\n",
       -1,
       false,
       1,
       {"a|localhost|", "b|far,x|bee"},
       {},
       false},
      {"last line without newline keeps its alias",
       "a,localhost\nb,remote1,bee",
       -1,
       false,
       1,
       {"a|localhost|", "b|remote1|bee"},
       {},
       false},
      {"CR LF lines and blanks",
       " a , localhost \r\n\tb,remote1 , bee\r\n",
       -1,
       false,
       1,
       {"a|localhost|", "b|remote1|bee"},
       {},
       false},
      {"a fourth field is ignored",
       "a,localhost,al,x\nb,r,bee,y\n",
       -1,
       false,
       1,
       {"a|localhost|al", "b|r|bee"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    int hookCalls = 0;
    ProgramHooks table;
    table.onDomainsFileInvalid = [&] { ++hookCalls; };
    ScopedHooks hooks(std::move(table));
    dbdom* d = localMain();
    // Installed before the file is read, so an invalid file has something to leave in place.
    if (c.installedBefore) setdomaintab(oldTable());
    const std::string path = domains.path("db/domains");
    writeFile(path, c.text);
    LogCapture log;
    // Starts at a value that readdomains never reports here, so a call that failed to set it would
    // be noticed.
    int changed = -1;
    readdomains(d, &changed, c.offset);
    EXPECT_EQ(changed, c.wantChanged);
    EXPECT_EQ(rowsOf(curdomaintab()), c.wantRows);
    EXPECT_EQ(hookCalls, c.wantHook ? 1 : 0);
    std::string text = log.text();
    // Each search starts just after the previous hit, so the messages must come in the listed
    // order, though other text may stand between them.
    std::size_t at = 0;
    for (const std::string& message : c.wantLog) {
      std::size_t found = text.find(path + message, at);
      EXPECT_NE(found, std::string::npos) << message << " in\n" << text;
      if (found != std::string::npos) at = found + 1;
    }
    // Cases without listed messages must log nothing whatever, which the search above could not
    // show.
    if (c.wantLog.empty()) {
      EXPECT_EQ(text, "");
    }
  }
}

TEST(DomainsFile, ReadsAgainOnlyWhenTheFileGetsNewer) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/domains");
  writeFile(path, "a,localhost\nb,far\n");
  // The time is set by hand after each write, as writing changes it and two quick writes might
  // otherwise get times in either relation.
  setMtime(path, 1000000);
  int changed = 0;
  readdomains(d, &changed, -1);
  ASSERT_EQ(changed, 1);

  // New contents, same time: not read.
  writeFile(path, "a,localhost\nc,farther\n");
  setMtime(path, 1000000);
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(rowsOf(curdomaintab()), (std::vector<std::string>{"a|localhost|", "b|far|"}));

  // One second more is enough. The contents are the same as in the skipped read, so the time alone
  // makes the difference.
  setMtime(path, 1000001);
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(rowsOf(curdomaintab()), (std::vector<std::string>{"a|localhost|", "c|farther|"}));

  // An older file, an emptied one and a removed one never change the table.
  setMtime(path, 999);
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 0);
  writeFile(path, "");
  // The emptied file is given a newer time on purpose: it is turned down for having no rows, not
  // for its age.
  setMtime(path, 2000000);
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 0);
  ::unlink(path.c_str());
  {
    LogCapture log;
    readdomains(d, &changed, -1);
    EXPECT_NE(log.text().find(" file is no longer accessable"), std::string::npos);
  }
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(domaincount(), 2);

  // A forgotten stamp reads the same file again.
  writeFile(path, "a,localhost\nb,far\n");
  setMtime(path, 1000);
  readdomains(d, &changed, -1);
  // The file is valid, but its time of 1000 lies below the one remembered from the earlier reads,
  // so it is skipped until the stamp is reset.
  EXPECT_EQ(changed, 0);
  resetDomainsFileStamp();
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 1);
}

TEST(DomainsFile, UnreadableFileKeepsTheTableAndSaysSo) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/domains");
  writeFile(path, "a,localhost\nb,far\n");
  setMtime(path, 1000);
  int changed = 0;
  readdomains(d, &changed, -1);
  ASSERT_EQ(changed, 1);
  writeFile(path, "a,localhost\nc,else\n");
  // Newer than the first read, so the reader really tries to open the file and does not stop at
  // the time check.
  setMtime(path, 2000);
  ::chmod(path.c_str(), 0200);
  LogCapture log;
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 0);
  EXPECT_NE(log.text().find(path + " file is no longer accessable"), std::string::npos);
  EXPECT_EQ(rowsOf(curdomaintab()), (std::vector<std::string>{"a|localhost|", "b|far|"}));
}

// A file that could not be opened (no descriptor left) still had its time
// remembered, so no later turn read it until it changed again.
TEST(DomainsFile, AFileThatCouldNotBeOpenedIsReadAtTheNextTurn) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/domains");
  writeFile(path, "a,localhost\nb,far\n");
  setMtime(path, 1000);
  // Starts at 1 so that the failed read has to set it to 0 itself.
  int changed = 1;
  {
    // Descriptors are available again when this scope closes, before the second read.
    testing::NoFreeDescriptor noDescriptor;
    readdomains(d, &changed, -1);
  }
  EXPECT_EQ(changed, 0);
  // The file is untouched since the failed turn, so it is read now only because a failed open
  // leaves the remembered time alone.
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(rowsOf(curdomaintab()), (std::vector<std::string>{"a|localhost|", "b|far|"}));
}

// A site may keep its domains file elsewhere and link it into db/: the link is
// followed to the regular file it names, by the server and by every client.
TEST(DomainsFile, ALinkToARegularFileIsReadThroughTheLink) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string kept = domains.path("site/domains");
  writeFile(kept, "a,localhost\nb,far\n");
  setMtime(kept, 1000);
  // The kept file lies under site/, so the directory for the link has to be made here.
  std::filesystem::create_directories(domains.path("db"));
  ASSERT_EQ(::symlink(kept.c_str(), domains.path("db/domains").c_str()), 0);
  int changed = 0;
  readdomains(d, &changed, -1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(rowsOf(curdomaintab()), (std::vector<std::string>{"a|localhost|", "b|far|"}));
  // This gives the rows themselves and does not depend on the remembered time: readdomains has
  // just read the same file, and the rows still come back.
  const std::optional<std::vector<DomainRow>> rows = readDomainsFileRows();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
}

TEST(DomainsFile, RemoteRecordAsksItsServer) {
  int asked = 0;
  RemoteCalls calls;
  // Plays the server: it installs the table itself and returns 0 for success, upon which
  // readdomains reports a change without any file being present.
  calls.RemGetDomains = [&](dbdom*) {
    ++asked;
    auto table = newdomaintab();
    adddomainrow(table.get(), "x", "localhost", "");
    adddomainrow(table.get(), "y", "far", "why");
    setdomaintab(std::move(table));
    return 0;
  };
  ScopedDomains domains(std::move(calls));
  dbdom* d = newdbdom("");
  // The host is what makes this record remote, so its server is asked and no local path is read.
  setdbdomhost(d, "server1");
  initdbdoms(d);
  int changed = 0;
  readdomains(d, &changed, -1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(domaincount(), 2);
}

TEST(DomainsFile, TableLookups) {
  ScopedDomains domains;
  // With no table installed the lookups answer with nothing and the count is 0.
  EXPECT_FALSE(domainbyalias("bee"));
  EXPECT_FALSE(domainrowlabel(0));
  EXPECT_EQ(domaincount(), 0);
  auto table = newdomaintab();
  // A null alias or host is stored as an empty text. A null name drops the row along with its
  // alias, while an empty name is kept, so four calls leave three rows and the row with the empty
  // name gets index 2.
  adddomainrow(table.get(), "a", "localhost", nullptr);
  adddomainrow(table.get(), "b", nullptr, "bee");
  adddomainrow(table.get(), nullptr, "h", "ignored");
  adddomainrow(table.get(), "", "h", "");
  setdomaintab(std::move(table));
  EXPECT_EQ(domaincount(), 3);
  EXPECT_EQ(domainbyalias("bee"), "b");
  EXPECT_FALSE(domainbyalias("ignored"));
  EXPECT_EQ(domainrowlabel(0), "a");
  // The alias is preferred as label; the name serves only where there is no alias, as in row 0.
  EXPECT_EQ(domainrowlabel(1), "bee");
  EXPECT_FALSE(domainrowlabel(2));  // neither alias nor name
  EXPECT_FALSE(domainrowlabel(3));
  EXPECT_EQ(curdomaintab()->rows[1].host, "");
  cleardomaintab();
  EXPECT_EQ(curdomaintab(), nullptr);
}

}  // namespace
}  // namespace tallro
