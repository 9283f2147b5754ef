/*
 * Checks how a missing database piece is reported and how a trace line is written. The two "not
 * found" reports share one rule: when the main context is served by this very process they log a
 * warning and return, and in other cases they end the process with status one. A main context is
 * therefore chosen before each report is called, and both reports run through the same table. The
 * trace line is checked against a fixed clock and time zone.
 */
#include "store/database_reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedDomains;
using testing::ScopedTz;

enum class MainContext { kNone, kServed, kClient, kRemote };

// Puts a main context of the given kind in place.
void selectMain(MainContext kind) {
  // No record is created at all, so the reports have to cope with a main context that is absent.
  if (kind == MainContext::kNone) return;
  dbdom* d = newdbdom("");
  // Marking the record with this process's own id makes the process its server. A client record
  // gets neither this mark nor a host.
  if (kind == MainContext::kServed) setserverdb(d, static_cast<std::int32_t>(getpid()));
  if (kind == MainContext::kRemote) setdbdomhost(d, "calserver:2");
  initdbdoms(d);
}

struct Reporter {
  const char* name;
  void (*report)(const char*);
  const char* text;  // what the report writes for the path "db/x"
};
const Reporter kReporters[] = {
    {"nxdbdir", nxdbdir, "nxdbdir: directory \"db/x\" not found\n"},
    {"nxdbfile", nxdbfile, "nxdbfile: file \"db/x\" not found!\n"},
};

TEST(DatabaseReports, InTheServersOwnProcessAMissingPieceIsOnlyAWarning) {
  for (const Reporter& r : kReporters) {
    SCOPED_TRACE(r.name);
    ScopedDomains domains;
    selectMain(MainContext::kServed);
    LogCapture log;
    r.report("db/x");
    // The log adds one more newline to a text that already ends in one, so a blank line follows
    // the warning.
    EXPECT_EQ(log.text(), std::string(r.text) + "\n");
  }
}

TEST(DatabaseReports, AnyOtherProcessEndsWithStatusOne) {
  const struct {
    const char* name;
    MainContext main;
  } contexts[] = {
      {"no main context", MainContext::kNone},
      {"a client of a local database", MainContext::kClient},
      {"a client of a remote database", MainContext::kRemote},
  };
  for (const Reporter& r : kReporters) {
    for (const auto& c : contexts) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      ScopedDomains domains;
      selectMain(c.main);
      // The report runs in a child process, so its exit does not end the test run. The pattern is
      // looked for in the child's error output, and [a-z]+ stands for "directory" or "file".
      EXPECT_EXIT(r.report("db/x"), ::testing::ExitedWithCode(1),
                  std::string(r.name) + ": [a-z]+ \"db/x\" not found");
    }
  }
}

TEST(DatabaseReports, AServedRecordThatIsOnlyCurrentIsNotTheServersProcess) {
  ScopedDomains domains;
  selectMain(MainContext::kClient);
  dbdom* served = newdbdom("");
  setserverdb(served, 1);
  CurrentDomainScope scope(served);  // the rule asks the main context, not the current one
  EXPECT_EXIT(nxdbdir("db/x"), ::testing::ExitedWithCode(1), "nxdbdir: directory");
}

TEST(DatabaseReports, DatTraceLineCarriesTheStampThePermissionCountAndTheRequest) {
  // The line shows local time, so the zone is fixed to keep the expected text the same on each
  // machine.
  ScopedTz tz("UTC0");
  FakeClock clock(1783069507);  // 3 July 2026 09:05:07 UTC
  ScopedDomains domains;
  dbdom* d = newdbdom("");
  // The last row takes the largest count that 16 bits hold, and a negative request, which must
  // come out signed.
  const struct {
    std::uint16_t datCount;
    int request;
    const char* line;
  } cases[] = {
      {0, 0, "7/3 09:05:07\tdatCount: 0, last req: 0\n"},
      {17, 131, "7/3 09:05:07\tdatCount: 17, last req: 131\n"},
      {65535, -1, "7/3 09:05:07\tdatCount: 65535, last req: -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The count in the line is the size of this vector; the entries' contents play no part.
    d->dats.resize(c.datCount);
    LogCapture log;
    logdattrace(*d, c.request);
    EXPECT_EQ(log.text(), c.line);
  }
}

}  // namespace
}  // namespace tallro
