#include "directory/permissions.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "directory/permission_file.h"
#include "directory/session_identity.h"
#include "directory/work_hours.h"
#include "runtime/install_paths.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "store/week_file_writing.h"
#include "testsupport/file_times.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/no_free_descriptor.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::membersOf;

using testing::setOf;

using testing::failWith;
using testing::ScopedDomains;
using testing::ScopedSystemCalls;
using testing::ScopedTz;

enum User : int { SMITH, JONES, LEE, ADMIN, ROOM, KIM, USER_COUNT };
const char* const kNames[] = {"smith", "jones", "lee", "admin", "room", "kim"};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The served database with users smith..kim (room a resource, admin an
// administrator), a linked database "sales" with users kim and ray, and the
// permission file in the temporary tree.
class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() {
    ResetSessionIdentityForTesting();
    resetDatFileStateForTesting();
    SetUseServerPerms(1);
    d_ = newdbdom("db/database");
    initdbdoms(d_);
    for (int i = 0; i < USER_COUNT; ++i) {
      const bool resource = i == ROOM;
      int id = adduserentry(kNames[i], resource ? "" : kNames[i], "", "");
      setbit(d_->allUsers.get(), id);
      setbit(resource ? d_->resources.get() : d_->loginUsers.get(), id);
    }
    setbit(d_->administrators.get(), ADMIN);
    sales_ = newdbdom("");
    setdbdomname(sales_, "sales");
    {
      CurrentDomainScope scope(sales_);
      setbit(sales_->allUsers.get(), adduserentry("kim", "kim", "", ""));
      setbit(sales_->allUsers.get(), adduserentry("ray", "ray", "", ""));
    }
    savedPath_ = DbPaths::get().datPerm;
    DbPaths::get().datPerm = path();
  }
  ~PermissionsTest() override {
    FreeDats(d_);
    FreeDats(sales_);
    setWorkHoursTable(d_, {});
    DbPaths::get().datPerm = savedPath_;
    resetDatFileStateForTesting();
    ResetSessionIdentityForTesting();
  }

  std::string path() const { return domains_.path("dat.perm"); }
  void serve() { setserverdb(d_, 77); }

  // Starts afresh from a permission file holding `text`, read by a load.
  void loadFile(const std::string& text) {
    resetDatFileStateForTesting();
    FreeDats(d_);
    writeAll(path(), text);
    testing::setMtime(path(), 1000);
    int changed = 0;
    LoadDatPerms(d_, &changed, -1);
    ASSERT_EQ(changed, 1);
  }

  // A record of the main database.
  static std::unique_ptr<Event> record(int owner, std::initializer_list<int> r,
                                       std::initializer_list<int> n = {},
                                       std::initializer_list<int> x = {},
                                       std::initializer_list<int> y = {}) {
    std::unique_ptr<Event> e = evnew();
    e->owner = owner;
    e->readers = setOf(r);
    e->declined = setOf(n);
    e->uninterested = setOf(x);
    e->accepted = setOf(y);
    return e;
  }

  ScopedDomains domains_;
  dbdom* d_ = nullptr;
  dbdom* sales_ = nullptr;
  std::string savedPath_;
};

const char kFixture[] =
    "\n#O\t__ALL__\n#R\tadmin\n#Y\tadmin\n"
    "\n#O\tsmith\n#B\t0x5f5e1000 @0x1e0 %0x0\n#F\t0x5f5e4c40 @0x1e0 %0x0\n#R\tjones,lee\n"
    "#N\tjones\n"
    "\n#J\tsales\n#R\tkim\n"
    "\n#O\tlee\n#W\tlee\n#X\tjones\n";

TEST_F(PermissionsTest, FileRoundTripIsByteExact) {
  serve();
  writeAll(path(), kFixture);
  readDats(d_, path());
  ASSERT_EQ(d_->dats.size(), 4u);  // site defaults, derived defaults, smith, lee
  EXPECT_EQ(datAt(d_, 0)->owner, OWNER_ALL);
  EXPECT_EQ(datAt(d_, 1)->owner, -1);
  const Event* smith = datAt(d_, 2);
  ASSERT_NE(smith->nextCopy, nullptr);
  EXPECT_EQ(smith->nextCopy->database, "sales");
  EXPECT_EQ(smith->nextCopy->id, smith->id);
  EXPECT_EQ(membersOf(smith->nextCopy->readers), std::vector<int>{0});  // kim, row 0 of sales

  const std::string copy = domains_.path("copy.perm");
  ASSERT_EQ(writeDats(d_, copy), 0);
  EXPECT_EQ(readAll(copy), kFixture);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the reader makes of a file, shown by what the writer gives back.
TEST_F(PermissionsTest, ReadingRearrangesJoinsAndDrops) {
  serve();
  struct Case {
    const char* what;
    const char* file;
    const char* written;
  };
  const Case cases[] = {
      {"site defaults move first", "\n#O\tsmith\n#R\tjones\n\n#O\t__ALL__\n#R\tadmin\n",
       "\n#O\t__ALL__\n#R\tadmin\n\n#O\tsmith\n#R\tjones\n"},
      {"an owner no user has is kept as read, after the table's records",
       "\n#O\tnobody\n#R\tlee,\\\n\tgone\n\n#J\tsales\n#R\tkim\n\n#O\tsmith\n#R\tjones\n",
       "\n#O\tsmith\n#R\tjones\n\n#O\tnobody\n#R\tlee,\\\n\tgone\n\n#J\tsales\n#R\tkim\n"},
      {"names no user has stay in the owner's own part, not in another database's",
       "\n#O\tsmith\n#R\tjones,gone\n#N\tgone\n\n#J\tsales\n#R\tkim,gone\n",
       "\n#O\tsmith\n#R\tjones,gone\n#N\tgone\n\n#J\tsales\n#R\tkim\n"},
      {"a listed owner's linked part after an unknown owner's chain stays his",
       "\n#O\tnobody\n#R\tlee\n\n#J\tsales\n#R\tray\n"
       "\n#O\tsmith\n#R\tjones\n\n#J\tsales\n#R\tkim\n",
       "\n#O\tsmith\n#R\tjones\n\n#J\tsales\n#R\tkim\n"
       "\n#O\tnobody\n#R\tlee\n\n#J\tsales\n#R\tray\n"},
      {"unknown owner of a linked database joins the record before",
       "\n#O\tsmith\n#R\tjones\n\n#O\tnobody\n#J\tsales\n#R\tkim\n",
       "\n#O\tsmith\n#R\tjones\n\n#J\tsales\n#R\tkim\n"},
      {"a linked part with nothing before it is dropped", "\n#J\tsales\n#R\tkim\n\n#O\tlee\n",
       "\n#O\tlee\n"},
      {"count line skipped", "\n#O\tsmith\n#R\tjones\n\n#n\t3\n\n#O\tlee\n#R\tkim\n",
       "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tkim\n"},
      {"a start alone is no working day", "\n#O\tsmith\n#B\t0x5f5e1000 @0x1e0 %0x0\n",
       "\n#O\tsmith\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(path(), c.file);
    readDats(d_, path());
    EXPECT_EQ(datFileText(d_), c.written);
  }
}

// A name no user had when the file was read is a user again (his line back)
// before the file is read again: what the file holds for him is written once,
// and gives way to what the table holds for him by now.
TEST_F(PermissionsTest, AUserBackBeforeTheFileIsReadAgainKeepsHisPartsOnce) {
  serve();
  struct Case {
    const char* what;
    const char* file;
    std::function<void(std::int32_t gone)> meanwhile;
    const char* written;
  };
  const Case cases[] = {
      {"his own chain, no record for him in the table",
       "\n#O\tsmith\n#R\tjones\n\n#O\tgone\n#R\tlee\n", [](std::int32_t) {},
       "\n#O\tsmith\n#R\tjones\n\n#O\tgone\n#R\tlee\n"},
      {"his own chain, a record stored for him since",
       "\n#O\tsmith\n#R\tjones\n\n#O\tgone\n#R\tlee\n",
       [this](std::int32_t gone) { AddToDat(d_, record(gone, {KIM}).get()); },
       "\n#O\tsmith\n#R\tjones\n\n#O\tgone\n#R\tkim\n"},
      {"a grant to him the set does not hold", "\n#O\tsmith\n#R\tjones,gone\n", [](std::int32_t) {},
       "\n#O\tsmith\n#R\tjones,gone\n"},
      {"a grant to him the set holds by now", "\n#O\tsmith\n#R\tjones,gone\n",
       [this](std::int32_t gone) {
         std::unique_ptr<Event> smith = record(SMITH, {JONES});
         setbit(&smith->readers, gone);
         AddToDat(d_, smith.get());
       },
       "\n#O\tsmith\n#R\tjones,gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreeDats(d_);
    freenametabs(d_);
    for (int i = 0; i < USER_COUNT; ++i) adduserentry(kNames[i], kNames[i], "", "");
    writeAll(path(), c.file);
    ASSERT_EQ(readDats(d_, path()), 0);
    ASSERT_LT(useridbyname("gone"), 0);
    const std::int32_t gone = adduserentry("gone", "gone", "", "");
    c.meanwhile(gone);
    EXPECT_EQ(datFileText(d_), c.written);
  }
}

TEST_F(PermissionsTest, ClientNeverTakesSiteDefaultsFromALocalFile) {
  writeAll(path(), kFixture);
  readDats(d_, path());
  EXPECT_EQ(FindDat(d_, OWNER_ALL), -1);
  EXPECT_GE(FindDat(d_, SMITH), 0);
  EXPECT_GE(FindDat(d_, LEE), 0);
}

// Who may read, change, schedule and act for whom, in the server.
TEST_F(PermissionsTest, RuleTable) {
  serve();
  struct Case {
    const char* what;
    int user;
    int mode;
    std::vector<int> want;
  };
  // Site defaults: admin reads and acts for everybody without a list of his own.
  // smith lets jones read and only jones schedule; lee reads nobody's list
  // (follows the defaults) and is closed to scheduling; room (a resource) lets
  // jones read; kim lets lee change and act.
  const Case cases[] = {
      {"own R list decides", JONES, DAT_READ, {SMITH, ROOM}},
      {"not listed anywhere", LEE, DAT_READ, {}},
      {"site default R: owners without a list, and resources",
       ADMIN,
       DAT_READ,
       {JONES, LEE, ADMIN, ROOM, KIM}},
      {"change list", LEE, DAT_CHANGE, {KIM}},
      {"site default without C gives nothing", ADMIN, DAT_CHANGE, {}},
      {"agent list", LEE, DAT_AGENT, {KIM}},
      {"site default Y; administrator acts for resources",
       ADMIN,
       DAT_AGENT,
       {SMITH, JONES, LEE, ADMIN, ROOM}},
      {"listed scheduler", JONES, DAT_SCHEDULE, {SMITH, JONES, ADMIN, ROOM, KIM}},
      {"N excludes, X closes", KIM, DAT_SCHEDULE, {JONES, ADMIN, ROOM, KIM}},
      {"refuses overlaps", JONES, DAT_NO_CONFLICT, {LEE}},
  };
  for (bool siteDefaultLast : {false, true}) {
    FreeDats(d_);
    std::vector<std::unique_ptr<Event>> records;
    records.push_back(record(SMITH, {JONES}, {JONES}));
    records.push_back(record(LEE, {}, {}, {JONES}));
    records.back()->invitees = setOf({LEE});
    records.push_back(record(ROOM, {JONES}));
    records.push_back(record(KIM, {}, {}, {}, {LEE}));
    records.back()->changers = setOf({LEE});
    auto site = record(OWNER_ALL, {ADMIN}, {}, {}, {ADMIN});
    if (!siteDefaultLast) AddToDat(d_, site.get());
    for (const auto& r : records) AddToDat(d_, r.get());
    if (siteDefaultLast) AddToDat(d_, site.get());
    // Wherever it was added, the site-default record stands first.
    ASSERT_EQ(FindDat(d_, OWNER_ALL), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (siteDefaultLast ? " (site default added last)" : ""));
      UserSet got = QueryPermUsers(d_, c.user, c.mode, nullptr);
      EXPECT_EQ(membersOf(got), c.want);
    }
  }
}

TEST_F(PermissionsTest, SchedulingRules) {
  serve();
  struct Case {
    const char* what;
    bool siteDefault;
    std::vector<int> siteN, siteX;
    bool ownRecord;  // smith's
    std::vector<int> ownN, ownX;
    int user;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"no records: everybody",
       false,
       {},
       {},
       false,
       {},
       {},
       KIM,
       {SMITH, JONES, LEE, ADMIN, ROOM, KIM}},
      {"empty N: anybody", false, {}, {}, true, {}, {}, KIM, {SMITH, JONES, LEE, ADMIN, ROOM, KIM}},
      {"own X closes even for listed",
       false,
       {},
       {},
       true,
       {KIM},
       {LEE},
       KIM,
       {JONES, LEE, ADMIN, ROOM, KIM}},
      {"site X: unlisted user schedules nobody", true, {JONES}, {LEE}, true, {KIM}, {}, KIM, {}},
      {"site X: listed user schedules all",
       true,
       {JONES},
       {LEE},
       true,
       {},
       {},
       JONES,
       {SMITH, JONES, LEE, ADMIN, ROOM, KIM}},
      {"site X: listed user still excluded by own N",
       true,
       {JONES},
       {LEE},
       true,
       {KIM},
       {},
       JONES,
       {JONES, LEE, ADMIN, ROOM, KIM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreeDats(d_);
    if (c.siteDefault) {
      auto site = evnew();
      site->owner = OWNER_ALL;
      for (int u : c.siteN) setbit(&site->declined, u);
      for (int u : c.siteX) setbit(&site->uninterested, u);
      AddToDat(d_, site.get());
    }
    if (c.ownRecord) {
      auto own = evnew();
      own->owner = SMITH;
      for (int u : c.ownN) setbit(&own->declined, u);
      for (int u : c.ownX) setbit(&own->uninterested, u);
      AddToDat(d_, own.get());
    }
    UserSet got = QueryPermUsers(d_, c.user, DAT_SCHEDULE, nullptr);
    EXPECT_EQ(membersOf(got), c.want);
  }
}

TEST_F(PermissionsTest, NoRecordsGiveOnlyAnAdministratorsResources) {
  serve();
  struct Case {
    int user;
    int mode;
    std::vector<int> want;
  };
  const Case cases[] = {{ADMIN, DAT_READ, {ROOM}},
                        {ADMIN, DAT_AGENT, {ROOM}},
                        {ADMIN, DAT_CHANGE, {}},
                        {JONES, DAT_READ, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user * 10 + c.mode);
    EXPECT_EQ(membersOf(QueryPermUsers(d_, c.user, c.mode, nullptr)), c.want);
  }
}

// The client's wrappers about the login user.
TEST_F(PermissionsTest, LoginUserRights) {
  SetLoginUser(JONES);
  auto smith = record(SMITH, {LEE}, {LEE});
  AddToDat(d_, smith.get());
  EXPECT_EQ(MayReadCalendar(JONES), 1);
  EXPECT_EQ(MayWriteCalendar(JONES), 1);
  EXPECT_EQ(IsAgentFor(JONES), 1);
  EXPECT_EQ(MaySchedule(JONES), 1);  // nobody restricts jones's own calendar
  EXPECT_EQ(MayReadCalendar(SMITH), 0);
  EXPECT_EQ(MaySchedule(SMITH), 0);  // smith's N names only lee
  EXPECT_EQ(DatAllowsRead(SMITH, LEE), 1);
  EXPECT_EQ(DatAllowsRead(SMITH, JONES), 0);
}

// Each query hands back a set of the caller's own: an earlier answer stays
// what it was when the next query runs (they once shared one static set).
TEST_F(PermissionsTest, QueryAnswersStayTheCallersOwn) {
  auto smith = record(SMITH, {JONES});
  auto kim = record(KIM, {}, {}, {}, {JONES});
  auto lee = record(LEE, {});
  lee->invitees = setOf({LEE});
  AddToDat(d_, smith.get());
  AddToDat(d_, kim.get());
  AddToDat(d_, lee.get());
  const UserSet readable = GetReadableCalendars(d_, JONES);
  const UserSet writable = GetWritableCalendars(d_, JONES);
  const UserSet agentFor = GetAgentCalendars(d_, JONES);
  const UserSet noConflict = GetNoConflictUsers(d_, JONES);
  const UserSet schedulable = GetSchedulableCalendars(d_, JONES);
  EXPECT_EQ(membersOf(readable), std::vector<int>{SMITH});
  EXPECT_EQ(membersOf(writable), std::vector<int>{});
  EXPECT_EQ(membersOf(agentFor), std::vector<int>{KIM});
  EXPECT_EQ(membersOf(noConflict), std::vector<int>{LEE});
  EXPECT_EQ(membersOf(schedulable), (std::vector<int>{SMITH, JONES, LEE, ADMIN, ROOM, KIM}));
}

TEST_F(PermissionsTest, ReplyListForOneUserFillsEmptyListsFromSiteDefaults) {
  serve();
  setdbdomname(d_, "db/database");
  auto site = record(OWNER_ALL, {ADMIN}, {}, {}, {ADMIN});
  auto smith = record(SMITH, {}, {JONES});
  AddToDat(d_, site.get());
  AddToDat(d_, smith.get());
  auto all = MakeDatReplyList(d_, -1, nullptr, 0, nullptr);
  EXPECT_EQ(evlistlen(all.get()), 3);
  EXPECT_TRUE(MakeDatReplyList(d_, -1, nullptr, 1, nullptr)->empty());

  auto one = MakeDatReplyList(d_, -1, "db/database", 0, "smith");
  ASSERT_EQ(evlistlen(one.get()), 2);
  const Event* computed = one->first();
  EXPECT_EQ(computed->noteUnseen, 1);
  EXPECT_EQ(computed->workMark, 100);
  const Event* own = one->next(computed);
  EXPECT_EQ(own->owner, SMITH);
  EXPECT_EQ(membersOf(own->readers), std::vector<int>{ADMIN});
  EXPECT_EQ(membersOf(own->declined), std::vector<int>{JONES});
}

TEST_F(PermissionsTest, ReceivedRecordsAreInstalledOnce) {
  auto list = std::make_unique<ItemList>();
  list->append(record(-1, {JONES}));  // a computed answer first is kept
  list->append(record(SMITH, {LEE}));
  list->append(record(-1, {KIM}));  // later ownerless records are dropped
  ApplyReceivedDats(d_, std::move(list));
  ASSERT_EQ(d_->dats.size(), 2u);
  EXPECT_EQ(membersOf(datAt(d_, 0)->readers), std::vector<int>{JONES});
  EXPECT_EQ(datAt(d_, 1)->owner, SMITH);

  serve();
  auto again = std::make_unique<ItemList>();
  again->append(record(KIM, {LEE}));
  ApplyReceivedDats(d_, std::move(again));
  EXPECT_EQ(FindDat(d_, KIM), -1);  // the served database takes nothing received
}

// A failed write is reported as a failure and leaves the old file in place.
TEST_F(PermissionsTest, FailedWriteIsReported) {
  serve();
  struct Case {
    const char* what;
    std::string target;
    mode_t mode;            // of the old file; 0 = none
    std::int64_t expected;  // expected file size before the write
    bool tableDropped;
  };
  const std::string old = "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tjones\n\n#O\tkim\n#R\tjones\n";
  const Case cases[] = {
      {"directory missing", domains_.path("no/such/dat.perm"), 0, -1, false},
      {"file not writable", path(), 0400, -1, false},
      {"new file far smaller", path(), 0600, 10000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetDatFileStateForTesting();
    DbPaths::get().datPerm = c.target;
    ::unlink(c.target.c_str());
    if (c.mode != 0) {
      writeAll(c.target, old);
      int changed = 0;
      LoadDatPerms(d_, &changed, -1);
      ASSERT_EQ(changed, 1);
      ::chmod(c.target.c_str(), c.mode);
    }
    FreeDats(d_);
    auto smith = record(SMITH, {LEE});
    AddToDat(d_, smith.get());
    setExpectedDatSize(c.expected);
    EXPECT_EQ(SaveDatPerms(d_), -1);
    if (c.mode != 0) {
      EXPECT_EQ(readAll(c.target), old);
    }
    EXPECT_EQ(d_->dats.empty(), c.tableDropped);
  }
  DbPaths::get().datPerm = path();
}

// The names in a directory that start with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* stream = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    ::closedir(stream);
  }
  return names;
}

// A save that is refused (the new file far smaller than expected) or fails on
// the way to disk (full disk, failing fsync, close or rename) leaves the old
// file whole, is reported, and the next load reads the file again: the queries
// see every owner's rights, and the next user's save keeps every record.
TEST_F(PermissionsTest, RefusedOrFailedSaveMakesTheNextLoadReadTheFile) {
  serve();
  struct Case {
    const char* what;
    std::int64_t expected;  // expected file size before the save; -1 = as read
    SystemCalls calls;
  };
  SystemCalls full;
  full.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
  SystemCalls shortThenFull;
  bool wrote = false;
  shortThenFull.write = [&wrote](int fd, const void* data, size_t size) -> ssize_t {
    if (wrote) return failWith(ENOSPC);
    wrote = true;
    return ::write(fd, data, size / 2);
  };
  SystemCalls fsyncFails;
  fsyncFails.fsync = [](int) { return failWith(ENOSPC); };
  SystemCalls closeFails;
  closeFails.close = [](int fd) {
    ::close(fd);
    return failWith(EIO);
  };
  SystemCalls renameFails;
  renameFails.rename = [](const char*, const char*) { return failWith(EROFS); };
  const Case cases[] = {
      {"new file far smaller than expected", 10000, {}},
      {"disk full on the first write", -1, full},
      {"disk full after a short write", -1, shortThenFull},
      {"fsync fails", -1, fsyncFails},
      {"close fails", -1, closeFails},
      {"rename fails", -1, renameFails},
  };
  const std::string old = "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tjones\n\n#O\tkim\n#R\tjones\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wrote = false;
    ASSERT_NO_FATAL_FAILURE(loadFile(old));
    int changed = 0;

    // jones's change cannot be stored.
    auto jones = record(JONES, {KIM});
    AddToDat(d_, jones.get());
    if (c.expected >= 0) setExpectedDatSize(c.expected);
    {
      ScopedSystemCalls injected(c.calls);
      EXPECT_EQ(SaveDatPerms(d_), -1);
    }
    EXPECT_EQ(readAll(path()), old);
    EXPECT_EQ(namesStartingWith(domains_.root(), "dat.perm"), std::vector<std::string>{"dat.perm"});

    // The next load reads the file: every owner's rights, not the lost change.
    LoadDatPerms(d_, &changed, -1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(membersOf(QueryPermUsers(d_, JONES, DAT_READ, nullptr)),
              (std::vector<int>{SMITH, LEE, KIM}));
    EXPECT_EQ(FindDat(d_, JONES), -1);

    // Another user's save adds to every record of the file.
    auto admin = record(ADMIN, {SMITH});
    EXPECT_EQ(StoreReceivedDat(d_, admin.get()), 0);
    EXPECT_EQ(readAll(path()), old + "\n#O\tadmin\n#R\tsmith\n");
  }
}

// A part for a linked database this site does not know (any more) keeps its J
// line, so that it is still that database's part when the file is read again.
TEST_F(PermissionsTest, PartOfAnUnknownLinkedDatabaseIsKept) {
  serve();
  const std::string fixture =
      "\n#O\tsmith\n#R\tjones\n"
      "\n#J\tsales\n#R\tkim\n"
      "\n#J\tarchive\n#R\tlee\n#N\tjones\n"
      "\n#O\tlee\n#R\tkim\n"
      "\n#J\tarchive\n#C\tsmith\n";
  writeAll(path(), fixture);
  readDats(d_, path());
  EXPECT_EQ(datFileText(d_), fixture);
  ASSERT_EQ(writeDats(d_, path()), 0);
  EXPECT_EQ(readAll(path()), fixture);

  readDats(d_, path());
  const int smith = FindDat(d_, SMITH);
  ASSERT_GE(smith, 0);
  const Event* archive = datAt(d_, smith)->nextCopy->nextCopy.get();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->database, "archive");
  EXPECT_EQ(membersOf(archive->readers), std::vector<int>{LEE});
  const int lee = FindDat(d_, LEE);
  ASSERT_GE(lee, 0);
  ASSERT_NE(datAt(d_, lee)->nextCopy, nullptr);
  EXPECT_EQ(datAt(d_, lee)->nextCopy->database, "archive");
  EXPECT_EQ(datFileText(d_), fixture);
}

// A received record is stored only as the file gives it back: an owner that
// is no user was written "(null)" and lost at the next read, as was a set
// member that is no user of its part's database; an owner of -1 was answered
// as stored while nothing was written. Such a record is refused and the file
// stays as it was; the names are judged in the database the part's J line
// names when it is known here, else in the served one, as the reader takes
// them.
TEST_F(PermissionsTest, AReceivedRecordTheFileCannotKeepIsRefused) {
  serve();
  const std::string stored = "\n#O\tsmith\n#R\tjones\n";
  auto withPart = [](std::unique_ptr<Event> first, const char* database,
                     std::initializer_list<int> readers) {
    std::unique_ptr<Event> part = record(-1, readers);
    part->database = database;
    testing::appendCopy(first.get(), std::move(part));
    return first;
  };
  auto withHours = [](std::unique_ptr<Event> e) {
    e->start = {0x5f5e1000, 480, 0};
    e->end = {0x5f5e4c40, 480, 0};
    return e;
  };
  struct Case {
    const char* name;
    std::unique_ptr<Event> record;
    const char* file;  // the file after the store; null: refused, the file as it was
  };
  Case cases[] = {
      {"an owner that is no user", record(99, {SMITH}), nullptr},
      {"no owner", record(-1, {SMITH}), nullptr},
      {"an owner below -1", record(-5, {SMITH}), nullptr},
      {"a reader that is no user", record(KIM, {SMITH, 50}), nullptr},
      {"every user and one more declined", record(KIM, {SMITH}, {0, 1, 2, 3, 4, 5, 6}), nullptr},
      {"a part of a known database naming a user of the main one only",
       withPart(record(KIM, {SMITH}), "sales", {LEE}), nullptr},
      {"a working day without its end",
       [&] {
         std::unique_ptr<Event> kim = withHours(record(KIM, {SMITH}));
         kim->end.seconds = TIME_UNSET;
         return kim;
       }(),
       nullptr},
      {"a line feed in a part's database name",
       withPart(record(KIM, {SMITH}), "sales\n#O\tadmin", {SMITH}), nullptr},
      {"kim, read by smith", record(KIM, {SMITH}),
       "\n#O\tsmith\n#R\tjones\n\n#O\tkim\n#R\tsmith\n"},
      {"the site defaults", record(OWNER_ALL, {ADMIN}),
       "\n#O\t__ALL__\n#R\tadmin\n\n#O\tsmith\n#R\tjones\n"},
      {"kim's working day", withHours(record(KIM, {SMITH})),
       "\n#O\tsmith\n#R\tjones\n\n#O\tkim\n#B\t0x5f5e1000 @0x1e0 %0x0\n"
       "#F\t0x5f5e4c40 @0x1e0 %0x0\n#R\tsmith\n"},
      {"a part of sales read by ray", withPart(record(KIM, {SMITH}), "sales", {1}),
       "\n#O\tsmith\n#R\tjones\n\n#O\tkim\n#R\tsmith\n\n#J\tsales\n#R\tray\n"},
      {"a part of an unknown database named in the main one",
       withPart(record(KIM, {SMITH}), "archive", {LEE}),
       "\n#O\tsmith\n#R\tjones\n\n#O\tkim\n#R\tsmith\n\n#J\tarchive\n#R\tlee\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(loadFile(stored));
    testing::LogCapture log;
    EXPECT_EQ(StoreReceivedDat(d_, c.record.get()), c.file != nullptr ? 0 : -1);
    EXPECT_EQ(readAll(path()), c.file != nullptr ? c.file : stored);
    if (c.file == nullptr) {
      EXPECT_NE(log.text().find("cannot be kept by the permission file"), std::string::npos)
          << log.text();
    }
  }
}

// A record received while the file changed on disk keeps both changes.
TEST_F(PermissionsTest, ReceivedRecordKeepsAChangeMadeMeanwhile) {
  serve();
  writeAll(path(), "\n#O\tsmith\n#R\tjones\n");
  testing::setMtime(path(), 1000);
  int changed = 0;
  LoadDatPerms(d_, &changed, -1);
  ASSERT_EQ(changed, 1);
  // Someone else adds lee's record to the file.
  writeAll(path(), "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tkim\n");
  testing::setMtime(path(), 2000);
  auto kim = record(KIM, {SMITH});
  ASSERT_EQ(DatPermWritable(d_), 1);
  EXPECT_EQ(StoreReceivedDat(d_, kim.get()), 0);
  EXPECT_EQ(readAll(path()), "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tkim\n\n#O\tkim\n#R\tsmith\n");
  // The server's own write does not make it read the file again.
  LoadDatPerms(d_, &changed, -1);
  EXPECT_EQ(changed, 0);
}

TEST_F(PermissionsTest, SaveAfterTheFileChangedMeanwhileIsNotReportedStored) {
  serve();
  writeAll(path(), "\n#O\tsmith\n#R\tjones\n");
  testing::setMtime(path(), 1000);
  int changed = 0;
  LoadDatPerms(d_, &changed, -1);
  auto lee = record(LEE, {KIM});
  AddToDat(d_, lee.get());
  writeAll(path(), "\n#O\tsmith\n#R\tkim\n");
  testing::setMtime(path(), 2000);
  EXPECT_EQ(SaveDatPerms(d_), -1);
  EXPECT_EQ(readAll(path()), "\n#O\tsmith\n#R\tkim\n");
}

// A load that could not read the file (no descriptor left to open it) still
// remembered the file's time: the table stayed empty, no later load read the
// file, and the next save wrote the one new record over every stored one. A
// failed read now leaves the time forgotten, and a save is refused while the
// file on disk could not be read.
TEST_F(PermissionsTest, AFileThatCouldNotBeReadIsNeverWrittenOver) {
  const std::string stored = "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tkim\n";
  struct Case {
    const char* name;
    bool served;
    bool readAgain;  // the file can be read once more before the save
    int saved;
    const char* file;
  };
  // The client comes first: a database once served stays served.
  const Case cases[] = {
      {"a client saves without a load in between", false, false, -1, nullptr},
      {"the server stores a received record once the file reads again", true, true, 0,
       "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tkim\n\n#O\tkim\n#R\tsmith\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetDatFileStateForTesting();
    FreeDats(d_);
    if (c.served) serve();
    writeAll(path(), stored);
    testing::setMtime(path(), 1000);
    testing::LogCapture log;
    int changed = 1;
    {
      testing::NoFreeDescriptor noDescriptor;
      LoadDatPerms(d_, &changed, -1);
    }
    EXPECT_EQ(changed, 0);
    EXPECT_NE(log.text().find("LoadDatPerms: " + path() + " cannot be read (errno=24)"),
              std::string::npos)
        << log.text();
    auto kim = record(KIM, {SMITH});
    if (c.readAgain) {
      EXPECT_EQ(StoreReceivedDat(d_, kim.get()), c.saved);
    } else {
      AddToDat(d_, kim.get());
      EXPECT_EQ(SaveDatPerms(d_), c.saved);
      EXPECT_NE(log.text().find("putDats: dat.perm not read again since the table was left "
                                "incomplete, not written over"),
                std::string::npos)
          << log.text();
    }
    EXPECT_EQ(readAll(path()), c.file != nullptr ? c.file : stored);
  }
}

// A save refused by the size guard drops the table. A process that opened the
// database itself then took the next user's record into an empty table and,
// with the expected size forgotten along with the table, wrote a file holding
// that record alone: every other owner's record was lost. Until a load reads
// the file again, no save writes over it.
TEST_F(PermissionsTest, ATableDroppedByARefusedSaveIsNeverWrittenOver) {
  const std::string stored = "\n#O\tsmith\n#R\tjones\n\n#O\tlee\n#R\tkim\n";
  struct Case {
    const char* name;
    bool served;
  };
  // The client comes first: a database once served stays served.
  const Case cases[] = {
      {"a process that opened the database itself", false},
      {"the server", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.served) serve();
    ASSERT_NO_FATAL_FAILURE(loadFile(stored));
    int changed = 0;

    // jones's save is refused by the size guard and drops the table.
    auto jones = record(JONES, {KIM});
    AddToDat(d_, jones.get());
    setExpectedDatSize(10000);
    EXPECT_EQ(SaveDatPerms(d_), -1);
    EXPECT_TRUE(d_->dats.empty());

    // kim's save without a load in between keeps the file whole.
    auto kim = record(KIM, {SMITH});
    AddToDat(d_, kim.get());
    EXPECT_EQ(SaveDatPerms(d_), -1);
    EXPECT_EQ(readAll(path()), stored);

    // Once the file was read again, a save adds to every stored record.
    LoadDatPerms(d_, &changed, -1);
    EXPECT_EQ(changed, c.served ? 0 : 1);  // the server's save above read it
    AddToDat(d_, kim.get());
    EXPECT_EQ(SaveDatPerms(d_), 0);
    EXPECT_EQ(readAll(path()), stored + "\n#O\tkim\n#R\tsmith\n");
  }
}

// A file replaced within the same second keeps its modification time; once a
// cache is emptied the next load must read it all the same.
TEST_F(PermissionsTest, EmptyingACacheMakesTheNextLoadReadTheFile) {
  struct Case {
    const char* what;
    void (*forget)(dbdom* d);
  };
  const Case cases[] = {
      {"stamp forgotten", [](dbdom*) { ResetDatPermStamp(); }},
      {"cache emptied", [](dbdom* d) { ASSERT_EQ(flushAndClearCache(d, 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetDatFileStateForTesting();
    writeAll(path(), "\n#O\tsmith\n#R\tjones\n");
    testing::setMtime(path(), 1000);
    int changed = 0;
    LoadDatPerms(d_, &changed, -1);
    ASSERT_EQ(changed, 1);
    writeAll(path(), "\n#O\tsmith\n#R\tkim\n");
    testing::setMtime(path(), 1000);
    LoadDatPerms(d_, &changed, -1);
    EXPECT_EQ(changed, 0);
    c.forget(d_);
    LoadDatPerms(d_, &changed, -1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(datFileText(d_), "\n#O\tsmith\n#R\tkim\n");
  }
}

TEST_F(PermissionsTest, WorkingHoursOfADay) {
  ScopedTz tz("UTC");
  testing::FakeClock clock(1700000000);  // 2023-11-14 22:13:20 UTC
  auto withDay = [](int owner, int startHour, int endHour) {
    auto e = evnew();
    e->owner = owner;
    // Another day's times: only the clock time counts.
    MakeTimeValue(&e->start, 100, 0, 0, startHour, 0, 0);
    MakeTimeValue(&e->end, 100, 0, 0, endHour, 30, 0);
    return e;
  };
  auto smith = withDay(SMITH, 9, 17);
  auto lee = withDay(LEE, 10, 15);
  auto onlyStart = evnew();
  onlyStart->owner = KIM;
  MakeTimeValue(&onlyStart->start, 100, 0, 0, 6, 0, 0);
  AddToDat(d_, smith.get());
  AddToDat(d_, lee.get());
  AddToDat(d_, onlyStart.get());

  TimeRange today = GetTodayWorkHours(d_, SMITH);
  EXPECT_EQ(today.start.seconds, smith->start.seconds);
  TimeRange fallback = GetTodayWorkHours(d_, KIM);  // only a start: no working hours
  TimeValue eight, five;
  MakeTimeValue(&eight, 123, 10, 13, 8, 0, 0);
  MakeTimeValue(&five, 123, 10, 13, 17, 0, 0);
  EXPECT_EQ(fallback.start.seconds, eight.seconds);
  EXPECT_EQ(fallback.end.seconds, five.seconds);

  struct Case {
    const char* what;
    std::vector<int> invitees;
    int fromHour, fromMinute, toHour, toMinute;
  };
  const Case cases[] = {
      {"latest start, earliest end", {SMITH, LEE}, 10, 0, 15, 30},
      {"uncovered invitee clamps to 8-17", {SMITH, JONES}, 9, 0, 17, 0},
      {"nobody has hours", {JONES, KIM}, 8, 0, 17, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = evnew();
    for (int u : c.invitees) setbit(&item->invitees, u);
    TimeRange got = CommonWorkHours(item.get(), 124, 1, 27);  // 2024-02-28
    TimeValue from, to;
    MakeTimeValue(&from, 124, 1, 27, c.fromHour, c.fromMinute, 0);
    MakeTimeValue(&to, 124, 1, 27, c.toHour, c.toMinute, 0);
    EXPECT_EQ(got.start.seconds, from.seconds);
    EXPECT_EQ(got.end.seconds, to.seconds);
  }
}

TEST_F(PermissionsTest, WorkHoursTableCrossesTheWireWithEveryRecord) {
  serve();
  auto site = record(OWNER_ALL, {ADMIN});
  auto kim = evnew();
  kim->owner = KIM;
  kim->start.seconds = 0x01020304;
  kim->end.seconds = 0x05060708;
  AddToDat(d_, site.get());
  AddToDat(d_, kim.get());
  std::vector<WorkHoursEntry> net = WorkHoursToNet(d_);
  ASSERT_EQ(net.size(), 3u);  // site defaults, derived defaults, kim
  const auto* bytes = reinterpret_cast<const unsigned char*>(&net[2]);
  EXPECT_EQ(bytes[3], KIM);
  EXPECT_EQ(bytes[4], 0x01);
  EXPECT_EQ(bytes[7], 0x04);
  std::vector<WorkHoursEntry> host =
      WorkHoursFromNet(net.data(), static_cast<std::uint16_t>(net.size()));
  ASSERT_EQ(host.size(), 3u);
  EXPECT_EQ(host[0].user, OWNER_ALL);
  EXPECT_EQ(host[1].user, -1);
  EXPECT_EQ(host[2].start, 0x01020304);
  EXPECT_EQ(host[2].end, 0x05060708);
  EXPECT_TRUE(WorkHoursFromNet(nullptr, 3).empty());
  EXPECT_TRUE(WorkHoursFromNet(net.data(), 0).empty());
}

}  // namespace
}  // namespace tallro

namespace tallro {
namespace {

// A client's view of a server's database: records and working hours come from
// the server, a saved record goes back to it, and a failed send is reported.
TEST_F(PermissionsTest, RemoteDomainFetchesAndSendsThroughItsServer) {
  dbdom* r = newdbdom("");
  setdbdomname(r, "hq");
  setdbdomhost(r, "calhost:1");
  r->peerMajor = 1;
  r->peerMinor = 6;
  int sends = 0;
  int sendResult = 0;
  std::int32_t sentOwner = -2;
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemReadDatPerms = [](dbdom* d, int) {
    auto list = std::make_unique<ItemList>();
    auto computed = evnew();
    computed->noteUnseen = 1;
    setbit(&computed->readers, SMITH);
    list->append(std::move(computed));
    auto own = evnew();
    own->owner = JONES;
    setbit(&own->readers, LEE);
    list->append(std::move(own));
    ApplyReceivedDats(d, std::move(list));
    return 0;
  };
  calls.RemGetUserWorkdays = [](dbdom*) {
    RemoteAnswer<RemoteWorkdays> answer;
    answer.status = RemoteStatus::kAnswered;
    answer.value.table = {{SMITH, 0x1000, 0x2000}};
    return answer;
  };
  calls.RemWriteDatPerms = [&](dbdom*, Event* record) {
    ++sends;
    sentOwner = record->owner;
    return sendResult;
  };
  installRemoteCalls(calls);
  SetLoginUser(JONES);

  EXPECT_EQ(membersOf(GetReadableCalendars(r, JONES)), std::vector<int>{SMITH});
  const WorkHoursEntry* hours = FindWorkHours(r, SMITH);
  ASSERT_NE(hours, nullptr);
  EXPECT_EQ(hours->end, 0x2000);
  EXPECT_EQ(GetTodayWorkHours(r, SMITH).start.seconds, 0x1000);

  struct Case {
    int serverResult;
    int want;
  };
  for (const Case& c : {Case{0, 0}, Case{-1, -1}}) {
    SCOPED_TRACE(c.serverResult);
    sendResult = c.serverResult;
    EXPECT_EQ(SaveDatPerms(r), c.want);
    EXPECT_EQ(sentOwner, JONES);
  }
  EXPECT_EQ(sends, 2);
  FreeDats(r);
  setWorkHoursTable(r, {});
}

// A working-hours fetch that the server did not answer emptied the table, as
// if nobody had working hours; the table received before now stays, and an
// answer without entries still empties it.
TEST_F(PermissionsTest, AWorkHoursFetchThatFailedKeepsTheTable) {
  dbdom* r = newdbdom("");
  setdbdomname(r, "hq");
  setdbdomhost(r, "calhost:1");
  r->peerMajor = 1;
  r->peerMinor = 6;
  RemoteStatus status = RemoteStatus::kAnswered;
  std::vector<WorkHoursEntry> table = {{SMITH, 0x1000, 0x2000}};
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemReadDatPerms = [](dbdom*, int) { return -1; };
  calls.RemGetUserWorkdays = [&](dbdom*) {
    RemoteAnswer<RemoteWorkdays> answer;
    answer.status = status;
    if (status == RemoteStatus::kAnswered) answer.value.table = table;
    return answer;
  };
  installRemoteCalls(calls);
  struct Case {
    const char* name;
    RemoteStatus status;
    std::vector<WorkHoursEntry> table;
    bool kept;  // SMITH's hours are still known afterwards
  };
  const Case cases[] = {
      {"answered", RemoteStatus::kAnswered, {{SMITH, 0x1000, 0x2000}}, true},
      {"no answer", RemoteStatus::kFailed, {}, true},
      {"asked to ask again", RemoteStatus::kRetry, {}, true},
      {"answered with none", RemoteStatus::kAnswered, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    table = c.table;
    int changed = 0;
    LoadDatPerms(r, &changed, JONES);
    const WorkHoursEntry* hours = FindWorkHours(r, SMITH);
    EXPECT_EQ(hours != nullptr, c.kept);
    if (hours != nullptr) {
      EXPECT_EQ(hours->end, 0x2000);
    }
  }
  setWorkHoursTable(r, {});
}

}  // namespace
}  // namespace tallro
