#include "directory/notification_sets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "directory/user_data_caches.h"
#include "directory/users_file.h"
#include "runtime/file_routines.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "testsupport/fifo_feeder.h"
#include "testsupport/file_times.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/notice_site.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"

namespace tallro {
namespace {

using namespace testing;  // NOLINT: the site's user names

constexpr const char* kMailFile = "db/database/notify.mail";
constexpr const char* kDeleteFile = "db/database/notify.del";

std::unique_ptr<Event> recordWith(std::initializer_list<int> members) {
  std::unique_ptr<Event> record = evnew();
  record->owner = 0;
  record->readers = setOf(members);
  return record;
}

mode_t modeOf(const std::string& path) {
  struct stat st = {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A set goes to the file as one R line and comes back whole; the empty set
// is a record of its own, so that reading it empties the set.
TEST(NotificationSetsTest, FileRoundTrip) {
  struct Case {
    const char* name;
    std::vector<int> members;
    const char* text;
  };
  const Case cases[] = {
      {"two members", {kSmith, kBob}, "#R\tsmith,bob\n\n"},
      {"every user of the database", {0, 1, 2, 3, 4, 5, 6, 7, 8}, "#R\t__ALL__\n\n"},
      {"the empty set", {}, "#R\t\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site;
    const UserSet written = setOf(c.members);
    ASSERT_EQ(putExtBitInfo(notifyMailPath(), &written), 0);
    EXPECT_EQ(readFile(site.path(kMailFile)), c.text);
    EXPECT_EQ(modeOf(site.path(kMailFile)), 0600u);
    UserSet read = setOf({kGina, kHal});
    EXPECT_EQ(readExtBitInfo(notifyMailPath(), &read), 1);
    EXPECT_EQ(membersOf(read), c.members);
  }
}

// A file that holds no record leaves the set as it was; of several records
// only the first counts.
TEST(NotificationSetsTest, ReadTakesTheFirstRecordOnly) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    int taken;
    std::vector<int> members;
  };
  const Case cases[] = {
      {"no file", nullptr, 0, {kGina}},
      {"an empty file", "", 0, {kGina}},
      {"empty lines only", "\n\n", 0, {kGina}},
      {"two records", "#R\tsmith\n\n#R\tbob\n\n", 1, {kSmith}},
      {"unknown names give the empty set", "#R\tnobody\n\n", 1, {}},
      {"a long line continued", "#R\tsmith,\\\n\tbob\n\n", 1, {kSmith, kBob}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site;
    if (c.text != nullptr) writeFile(site.path(kMailFile), c.text);
    UserSet set = setOf({kGina});
    EXPECT_EQ(readExtBitInfo(notifyMailPath(), &set), c.taken);
    EXPECT_EQ(membersOf(set), c.members);
  }
}

// A received set is taken when its size is within one member of the held set,
// and stored when asked; one further off is refused, and said so.
TEST(NotificationSetsTest, TakeReceivedSet) {
  struct Case {
    const char* name;
    std::vector<int> held;
    std::initializer_list<int> received;
    int result;
    std::vector<int> after;
    const char* file;
  };
  const Case cases[] = {
      {"one member more", {kSmith}, {kSmith, kBob}, 0, {kSmith, kBob}, "#R\tsmith,bob\n\n"},
      {"one member fewer", {kSmith, kBob}, {kBob}, 0, {kBob}, "#R\tbob\n\n"},
      {"the last member leaves", {kBob}, {}, 0, {}, "#R\t\n\n"},
      {"a member swapped", {kBob}, {kGina}, 0, {kGina}, "#R\tgina\n\n"},
      {"two members more", {kSmith}, {kSmith, kBob, kGina}, -1, {kSmith}, "#R\tsmith\n\n"},
      {"two members fewer", {kSmith, kBob}, {}, -1, {kSmith, kBob}, "#R\tsmith,bob\n\n"},
      {"an empty set takes no two", {}, {kSmith, kBob}, -1, {}, "#R\t\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site;
    site.west->notifyMail = setOf(c.held);
    ASSERT_EQ(putExtBitInfo(notifyMailPath(), &site.west->notifyMail), 0);
    std::unique_ptr<Event> record = recordWith(c.received);
    EXPECT_EQ(TakeNotifyMailSet(site.west, record.get(), 1), c.result);
    EXPECT_EQ(membersOf(site.west->notifyMail), c.after);
    EXPECT_EQ(readFile(site.path(kMailFile)), c.file);
  }
}

TEST(NotificationSetsTest, TakeDeleteSetWithoutSaving) {
  NoticeSite site;
  site.west->notifyDelete = setOf({kSmith});
  std::unique_ptr<Event> record = recordWith({kSmith, kFrank});
  EXPECT_EQ(TakeNotifyDeleteSet(site.west, record.get(), 0), 0);
  EXPECT_EQ(membersOf(site.west->notifyDelete), (std::vector<int>{kSmith, kFrank}));
  EXPECT_FALSE(std::filesystem::exists(site.path(kDeleteFile)));
  EXPECT_EQ(TakeNotifyDeleteSet(site.west, record.get(), 1), 0);
  EXPECT_EQ(readFile(site.path(kDeleteFile)), "#R\tsmith,frank\n\n");
  EXPECT_EQ(TakeNotifyDeleteSet(site.west, nullptr, 1), -1);
  EXPECT_EQ(GetNotifyDeleteSet(), &site.west->notifyDelete);
}

// A user taken out whose name a stored item holds has a row past the listed
// users, and his place in the set is that row. A set sent without him (as a
// client that does not know him holds it) is refused: taken, it was written
// without his name, and he was out of the set once his line was back. A set
// that keeps him is taken, and keeps his name.
TEST(NotificationSetsTest, ASetSentWithoutAUserTakenOutWhoHasARowKeepsHim) {
  const std::pair<const char*, const char*> lists[] = {
      {"marked '-'", "smith,smith\n-dave,dave\nbob,bob\n"},
      {"his line missing", "smith,smith\nbob,bob\n"},
  };
  struct Case {
    const char* name;
    std::vector<const char*> sent;
    int result;
    const char* file;
  };
  const Case cases[] = {
      {"without him", {"smith"}, -1, "#R\tsmith,dave\n\n"},
      {"without him, bob in his place", {"smith", "bob"}, -1, "#R\tsmith,dave\n\n"},
      {"with him, bob in", {"smith", "dave", "bob"}, 0, "#R\tsmith,bob,dave\n\n"},
  };
  for (const auto& [how, users] : lists) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(how) + ", " + c.name);
      NoticeSite site;
      // As a start on the users file `text`.
      const auto takeUsers = [&](const char* text) {
        ResetUsersFileStateForTesting();
        ForgetUsersFileStamps(site.west);
        site.west->users.reset();
        writeFile(site.path("db/users"), text);
        int changed = 0;
        ReadUsersFile(site.west, &changed);
        ASSERT_EQ(changed, 1);
        ASSERT_EQ(EffectUserChanges(site.west, site.west), 0);
      };
      ASSERT_NO_FATAL_FAILURE(takeUsers(users));
      CurrentDomainScope scope(site.west);
      ASSERT_LT(useridbyname("dave"), 0);
      ASSERT_GE(storeduserid("dave"), 0);  // as a stored item naming him enters him
      writeFile(site.path(kDeleteFile), "#R\tsmith,dave\n\n");
      ASSERT_EQ(CheckNotifyDelete(site.west, nullptr), 0);
      std::unique_ptr<Event> record = evnew();
      record->owner = 0;
      for (const char* name : c.sent) {
        const std::int32_t listed = useridbyname(name);
        setbit(&record->readers, listed >= 0 ? listed : storeduserid(name));
      }
      EXPECT_EQ(TakeNotifyDeleteSet(site.west, record.get(), 1), c.result);
      EXPECT_EQ(readFile(site.path(kDeleteFile)), c.file);

      ASSERT_NO_FATAL_FAILURE(takeUsers("smith,smith\ndave,dave\nbob,bob\n"));
      ResetNotifyStamps();
      ASSERT_EQ(CheckNotifyDelete(site.west, nullptr), 0);
      EXPECT_TRUE(testbit(&site.west->notifyDelete, useridbyname("dave")));
      ResetUsersFileStateForTesting();
    }
  }
}

// The user who leaves the set last stays out after the server reads its file
// again (a restart, a users change).
TEST(NotificationSetsTest, LastUserLeavingStaysOut) {
  NoticeSite site;
  site.west->notifyMail = setOf({kBob});
  ASSERT_EQ(putExtBitInfo(notifyMailPath(), &site.west->notifyMail), 0);
  std::unique_ptr<Event> leave = recordWith({});
  ASSERT_EQ(TakeNotifyMailSet(site.west, leave.get(), 1), 0);

  site.west->notifyMail = setOf({kBob});  // as before the change
  ResetNotifyStamps();
  int changed = 0;
  EXPECT_EQ(CheckNotifyByMail(site.west, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{});
}

// A full disk keeps the old file and the old set, and the set is reported as
// not taken.
TEST(NotificationSetsTest, FailedStoreKeepsOldSet) {
  NoticeSite site;
  site.west->notifyMail = setOf({kSmith});
  ASSERT_EQ(putExtBitInfo(notifyMailPath(), &site.west->notifyMail), 0);
  std::unique_ptr<Event> record = recordWith({kSmith, kBob});
  LogCapture log;
  {
    SystemCalls calls;
    calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
    ScopedSystemCalls failing(calls);
    EXPECT_EQ(TakeNotifyMailSet(site.west, record.get(), 1), -1);
  }
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{kSmith});
  EXPECT_EQ(readFile(site.path(kMailFile)), "#R\tsmith\n\n");
  EXPECT_NE(log.text().find("putExtBitInfo: cannot write"), std::string::npos) << log.text();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(site.path("db/database")))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"notify.mail"});
}

// A local check reads the file when it is newer than at the last read, or
// missing or empty (then on every call).
TEST(NotificationSetsTest, CheckReadsChangedFile) {
  NoticeSite site;
  int changed = 0;
  EXPECT_EQ(CheckNotifyByMail(site.west, &changed), 0);
  EXPECT_EQ(changed, 1) << "missing file";
  changed = 0;
  EXPECT_EQ(CheckNotifyByMail(site.west, &changed), 0);
  EXPECT_EQ(changed, 1) << "missing file again";

  writeFile(site.path(kMailFile), "#R\tsmith\n\n");
  setMtime(site.path(kMailFile), 1000000);
  CheckNotifyByMail(site.west, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{kSmith});
  CheckNotifyByMail(site.west, &changed);
  EXPECT_EQ(changed, 0) << "unchanged file";

  writeFile(site.path(kMailFile), "#R\tbob\n\n");
  setMtime(site.path(kMailFile), 1000000);
  CheckNotifyByMail(site.west, &changed);
  EXPECT_EQ(changed, 0) << "same time";
  setMtime(site.path(kMailFile), 2000000);
  CheckNotifyByMail(site.west, &changed);
  EXPECT_EQ(changed, 1) << "newer file";
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{kBob});

  site.west->notifyMail = setOf({kGina});
  ResetNotifyStamps();
  CheckNotifyByMail(site.west, &changed);
  EXPECT_EQ(changed, 1) << "stamps forgotten";
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{kBob});

  writeFile(site.path(kMailFile), "");
  CheckNotifyByMail(site.west, &changed);
  EXPECT_EQ(changed, 1) << "empty file";
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{kBob});
}

// The server keeps the sets as its files have them; a client's own database
// brings the effective user in line with his preference.
TEST(NotificationSetsTest, CheckReconcilesOnlyOutsideTheServer) {
  struct Case {
    const char* name;
    bool served;
    int preference;
    std::vector<int> after;
    const char* file;
  };
  const Case cases[] = {
      {"served database", true, 0, {kSmith, kBob}, "#R\tsmith,bob\n\n"},
      {"client, no mail wanted", false, 0, {kBob}, "#R\tbob\n\n"},
      {"client, mail wanted", false, 1, {kSmith, kBob}, "#R\tsmith,bob\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site(c.served);
    ProgramHooks hooks;
    hooks.mailNoticePref = [&c] { return c.preference; };
    ScopedHooks scoped(hooks);
    SetLoginUser(kSmith);
    writeFile(site.path(kMailFile), "#R\tsmith,bob\n\n");
    int changed = 0;
    EXPECT_EQ(CheckNotifyByMail(site.west, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(membersOf(site.west->notifyMail), c.after);
    EXPECT_EQ(readFile(site.path(kMailFile)), c.file);
  }
}

// A file that is there but cannot be read is never overwritten by a
// reconciled set that lacks its members; the next check reads it again.
TEST(NotificationSetsTest, UnreadableFileIsNotReconciledAway) {
  NoticeSite site(false);
  ProgramHooks hooks;
  hooks.mailNoticePref = [] { return 1; };
  ScopedHooks scoped(hooks);
  SetLoginUser(kGina);
  const std::string file = site.path(kMailFile);
  writeFile(site.path("db/kept.mail"), "#R\tsmith,bob\n\n");
  // Reading gives EISDIR; replacing the link would still succeed.
  std::filesystem::create_directory(site.path("db/unreadable"));
  std::filesystem::create_directory_symlink(site.path("db/unreadable"), file);
  int changed = 0;
  EXPECT_EQ(CheckNotifyByMail(site.west, &changed), -1);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{});

  std::filesystem::remove(file);
  std::filesystem::rename(site.path("db/kept.mail"), file);
  EXPECT_EQ(CheckNotifyByMail(site.west, &changed), 0);
  EXPECT_EQ(membersOf(site.west->notifyMail), (std::vector<int>{kSmith, kBob, kGina}));
  EXPECT_EQ(readFile(file), "#R\tsmith,bob,gina\n\n");
}

// A file that is there but cannot be read is never written over by a set
// stored whole: the members it keeps for users the list lacks are not known.
// The call fails, and the file and the held set stay as they were.
TEST(NotificationSetsTest, AStoreOverAFileThatCannotBeReadFailsAndLeavesIt) {
  struct Case {
    const char* name;
    int openError;    // 0: the file opens
    bool folderLink;  // a link to a folder in the file's place (read gives EISDIR)
    bool fifo;        // a FIFO in its place, which gives a set to whoever reads it
    bool huge = false;  // over the most bytes read whole
  };
  const Case cases[] = {
      {"access denied", EACCES, false, false},
      {"an input/output error", EIO, false, false},
      {"a folder's link in its place", 0, true, false},
      {"a FIFO in its place", 0, false, true},
      {"a huge file", 0, false, false, true},
  };
  const std::function<int(NoticeSite&)> stores[] = {
      [](NoticeSite&) {
        const UserSet set = setOf({kBob});
        return putExtBitInfo(notifyMailPath(), &set);
      },
      [](NoticeSite& site) {
        std::unique_ptr<Event> record = recordWith({kSmith, kBob});
        return TakeNotifyMailSet(site.west, record.get(), 1);
      },
  };
  for (const Case& c : cases) {
    for (const auto& store : stores) {
      SCOPED_TRACE(c.name);
      NoticeSite site;
      const std::string file = site.path(kMailFile);
      site.west->notifyMail = setOf({kSmith});
      std::optional<testing::FifoFeeder> fifo;
      if (c.folderLink) {
        std::filesystem::create_directory(site.path("db/folder"));
        std::filesystem::create_directory_symlink(site.path("db/folder"), file);
      } else if (c.fifo) {
        fifo.emplace(file, "#R\tsmith,zed\n\n");
        ASSERT_TRUE(fifo->made());
      } else {
        writeFile(file, "#R\tsmith,zed\n\n");
        if (c.huge) std::filesystem::resize_file(file, READ_FILE_TEXT_MAX + 1);
      }
      LogCapture log;
      {
        ScopedSystemCalls unreadable(unreadableFile(notifyMailPath(), c.openError));
        EXPECT_EQ(store(site), -1);
      }
      EXPECT_NE(log.text().find("not written over"), std::string::npos) << log.text();
      if (c.folderLink) {
        EXPECT_TRUE(std::filesystem::is_symlink(file));
      } else if (c.fifo) {
        EXPECT_TRUE(std::filesystem::is_fifo(file));
      } else if (c.huge) {
        EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{READ_FILE_TEXT_MAX} + 1);
      } else {
        EXPECT_EQ(readFile(file), "#R\tsmith,zed\n\n");
      }
      EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{kSmith});
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(site.path("db/database")))
        names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"notify.mail"});
    }
  }
}

// A remote database asks its server; a failed call is a failure.
TEST(NotificationSetsTest, RemoteCheckAsksTheServer) {
  for (const int answer : {0, -1}) {
    SCOPED_TRACE(answer);
    int asked = 0;
    RemoteCalls calls;
    calls.RemCheckNotifyDelete = [&](dbdom* d) {
      ++asked;
      EXPECT_EQ(d->name, "east");
      return answer;
    };
    NoticeSite site(true, calls);
    int changed = 1;
    EXPECT_EQ(CheckNotifyDelete(site.east, &changed), answer);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(asked, 1);
  }
}

// On the home database the user follows his preference, and the changed set
// is stored (the file, or the server); a set that cannot be stored is not kept.
TEST(NotificationSetsTest, ReconcilePreference) {
  struct Case {
    const char* name;
    bool remote;
    int preference;
    std::vector<int> before;
    int stored;  // the server's answer
    int result;
    std::vector<int> after;
    std::vector<int> sent;  // the set sent to the server
    const char* file;       // nullptr: none written
  };
  // User 1 is bob in west and jay in east; user 0 smith and ivy.
  const Case cases[] = {
      {"local, joins", false, 1, {0}, 0, 0, {0, 1}, {}, "#R\tsmith,bob\n\n"},
      {"local, leaves", false, 0, {0, 1}, 0, 0, {0}, {}, "#R\tsmith\n\n"},
      {"local, already out", false, 0, {0}, 0, 0, {0}, {}, nullptr},
      {"remote, joins", true, 1, {0}, 0, 0, {0, 1}, {0, 1}, nullptr},
      {"remote, leaves", true, 0, {0, 1}, 0, 0, {0}, {0}, nullptr},
      {"remote, not stored", true, 1, {0}, -1, -1, {0}, {0, 1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> sent;
    RemoteCalls calls;
    calls.RemSetNotifyByMail = [&](dbdom*, Event* record) {
      sent = membersOf(record->readers);
      EXPECT_EQ(record->owner, 0);
      return c.stored;
    };
    NoticeSite site(false, calls);
    dbdom* d = c.remote ? site.east : site.west;
    initdbdoms(d);
    d->notifyMail = setOf(c.before);
    ProgramHooks hooks;
    hooks.mailNoticePref = [&c] { return c.preference; };
    ScopedHooks scoped(hooks);
    EXPECT_EQ(ReconcileNotifyMailPref(d, 1), c.result);
    EXPECT_EQ(membersOf(d->notifyMail), c.after);
    EXPECT_EQ(sent, c.sent);
    if (c.file != nullptr) {
      EXPECT_EQ(readFile(site.path(kMailFile)), c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(site.path(kMailFile)));
    }
  }
}

// Another writer's change within the second of our last read is not seen by
// the check, yet a store of the reconciled set keeps its member.
TEST(NotificationSetsTest, ReconcileKeepsAChangeOfTheSameSecond) {
  struct Case {
    const char* name;
    const char* file;
    int (*check)(dbdom*, int*);
    int (*reconcile)(dbdom*, std::int32_t);
    bool mail;
  };
  const Case cases[] = {
      {"notify.mail", kMailFile, CheckNotifyByMail, ReconcileNotifyMailPref, true},
      {"notify.del", kDeleteFile, CheckNotifyDelete, ReconcileNotifyDeletePref, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site(false);
    int preference = 0;
    ProgramHooks hooks;
    (c.mail ? hooks.mailNoticePref : hooks.deleteNoticePref) = [&preference] { return preference; };
    ScopedHooks scoped(hooks);
    SetLoginUser(kGina);
    const std::string file = site.path(c.file);
    writeFile(file, "#R\tsmith\n\n");
    setMtime(file, 1000000);
    int changed = 0;
    ASSERT_EQ(c.check(site.west, &changed), 0);
    writeFile(file, "#R\tsmith,bob\n\n");
    setMtime(file, 1000000);
    ASSERT_EQ(c.check(site.west, &changed), 0);
    EXPECT_EQ(changed, 0) << "same second";
    preference = 1;
    EXPECT_EQ(c.reconcile(site.west, kGina), 0);
    EXPECT_EQ(readFile(file), "#R\tsmith,bob,gina\n\n");
    EXPECT_EQ(membersOf(c.mail ? site.west->notifyMail : site.west->notifyDelete),
              (std::vector<int>{kSmith, kBob, kGina}));
  }
}

TEST(NotificationSetsTest, ReconcileOnlyOnTheHomeDatabase) {
  NoticeSite site(false);
  site.east->notifyMail = setOf({kJay});
  EXPECT_EQ(ReconcileNotifyMailPref(site.east, kJay), 0);
  EXPECT_EQ(membersOf(site.east->notifyMail), std::vector<int>{kJay});
}

// Who gets a mail notice, and at which address.
TEST(NotificationSetsTest, WantsMailNotice) {
  struct Case {
    const char* name;
    bool served;
    int user;
    int notifySelf;
    bool standalone;
    int wants;
  };
  const Case cases[] = {
      {"in the set with a mail column", true, kSmith, 0, false, 1},
      {"mailed at his login", true, kBob, 0, false, 1},
      {"a MAPI address", true, kCarol, 0, false, 0},
      {"a resource without address", true, kRoom, 0, false, 0},
      {"not in the set", true, kFrank, 0, false, 0},
      {"the server mails the acting user too", true, kGina, 0, false, 1},
      {"a client does not mail its own user", false, kGina, 0, false, 0},
      {"unless asked to", false, kGina, 1, false, 1},
      {"another user of a client", false, kSmith, 0, false, 1},
      {"a standalone copy mails nobody", false, kSmith, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site(c.served);
    ProgramHooks hooks;
    hooks.notifySelfByMail = [&c] { return c.notifySelf; };
    ScopedHooks scoped(hooks);
    SetLoginUser(kGina);
    site.west->standalone = c.standalone ? 1 : 0;
    site.west->notifyMail = setOf({kSmith, kBob, kCarol, kRoom, kGina});
    EXPECT_EQ(WantsMailNotice(c.user), c.wants);
  }
}

TEST(NotificationSetsTest, MailAddresses) {
  struct Case {
    int user;
    const char* address;
    int has;
  };
  const Case cases[] = {
      {kSmith, "smith@example.com", 1},
      {kBob, "bob", 1},
      {kCarol, "MAPI:carol@example.com", 0},
      {kRoom, "", 0},
      {99, "", 0},
  };
  NoticeSite site;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(UserMailAddress(c.user), c.address);
    EXPECT_EQ(HasMailAddress(c.user), c.has);
  }
}

TEST(NotificationSetsTest, WireRecords) {
  NoticeSite site;
  site.west->notifyDelete = setOf({kBob});
  site.west->notifyMail = setOf({kSmith, kHal});
  std::unique_ptr<Event> del = NotifyDeleteRecord(site.west);
  std::unique_ptr<Event> mail = NotifyMailRecord(site.west);
  EXPECT_EQ(del->owner, 0);
  EXPECT_EQ(mail->owner, 0);
  EXPECT_EQ(membersOf(del->readers), std::vector<int>{kBob});
  EXPECT_EQ(membersOf(mail->readers), (std::vector<int>{kSmith, kHal}));
}

// After the user ids change, both sets are empty until their files are read
// again under the new ids, which the next check does.
TEST(NotificationSetsTest, ResetUserDataCachesReadsAgain) {
  NoticeSite site;
  writeFile(site.path(kMailFile), "#R\tsmith\n\n");
  writeFile(site.path(kDeleteFile), "#R\tbob\n\n");
  int changed = 0;
  CheckNotifyByMail(site.west, &changed);
  CheckNotifyDelete(site.west, &changed);
  CheckNotifyDelete(site.west, &changed);
  ASSERT_EQ(changed, 0);

  ResetUserDataCaches(site.west);
  EXPECT_EQ(countbits(&site.west->notifyMail), 0);
  EXPECT_EQ(countbits(&site.west->notifyDelete), 0);
  CheckNotifyByMail(site.west, &changed);
  EXPECT_EQ(changed, 1);
  CheckNotifyDelete(site.west, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(membersOf(site.west->notifyMail), std::vector<int>{kSmith});
  EXPECT_EQ(membersOf(site.west->notifyDelete), std::vector<int>{kBob});
}

}  // namespace
}  // namespace tallro
