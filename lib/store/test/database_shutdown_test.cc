// Freeing the database layer at the end of a program.
#include "store/database_shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "directory/display_classes.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "testsupport/scoped_display_classes.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::ScopedDisplayClasses;
using testing::ScopedDomains;

// Asking for the descriptor's flags changes nothing and fails once the descriptor is closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(DatabaseShutdown, FreesEveryRecordTheTableAndTheClasses) {
  struct Case {
    const char* name;
    bool homeFirst;  // the home record is the first of the list
    std::uint8_t standalone;
  } cases[] = {
      {"home served through its server", true, 0},
      {"home is a standalone copy", true, 1},
      {"home is not the first record", false, 0},
      {"no home", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    ScopedDisplayClasses classes({"work"}, {}, {"team"});
    dbdom* first = newdbdom("");
    dbdom* other = newdbdom("");
    // In the "no home" row this still points at a record, but initdbdoms is skipped below, so both
    // records are in the list while no main context is set.
    dbdom* home = c.homeFirst ? first : other;
    home->standalone = c.standalone;
    const bool noHome = std::string(c.name) == "no home";
    if (!noHome) initdbdoms(home);
    // Real descriptors, so that closing them can be observed from outside the records.
    first->socket = ::open("/dev/null", O_RDONLY);
    other->socket = ::open("/dev/null", O_RDONLY);
    // The numbers are copied out because dbshutdown frees both records, and their fields must not
    // be read afterwards.
    const int firstSocket = first->socket;
    const int otherSocket = other->socket;
    auto table = newdomaintab();
    adddomainrow(table.get(), "db", "calhost", "");
    setdomaintab(std::move(table));

    dbshutdown();
    EXPECT_EQ(dbdomlist(), nullptr);
    EXPECT_EQ(curdomaintab(), nullptr);
    EXPECT_EQ(homedbdom(), nullptr);
    // The test opens nothing between the shutdown and these checks, as a new descriptor could take
    // over a number just closed and make it look open.
    EXPECT_FALSE(isOpen(firstSocket));
    EXPECT_FALSE(isOpen(otherSocket));
    EXPECT_TRUE(classes.table().user.empty());
    EXPECT_TRUE(classes.table().reference.empty());
  }
}

}  // namespace
}  // namespace tallro
