/*
 * Checks how a tree of group files becomes a nested table of named member sets, and how that table
 * is then searched, edited, sorted, compared, dumped and freed. Most tests build a GroupSite,
 * write files below db/groups, load them, and compare the text that shape and describe make of the
 * result. The site moves the process into a temporary root, because the loader works with paths
 * relative to the working directory, so the files must be written after the site exists and before
 * the load. Failures come from replaced system calls or a replaced remote call, and captured log
 * text and descriptor counts show how they were handled.
 */
#include "directory/groups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "testsupport/descriptor_budget.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;
using testing::DescriptorBudget;
using testing::failWith;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedEnv;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::writeFile;

// Rows follow the order of the lines, so a test that sets bit 2 in a west set expects carol. The
// line marked '-' keeps gone out of the group All, while room1, a line with a single field, is in
// it.
constexpr const char* kWestUsers =
    "alice,alice,,Alice Jones\n"
    "bob,bob\n"
    "carol,carol,,Carol Smith\n"
    "-gone,gone\n"
    "room1\n";
// carol is on both lists under different full names, so "Carol East" can only match here. dave is
// on this list alone and bob is missing from it, which lets tests tell a lookup in east from one
// in west.
constexpr const char* kEastUsers =
    "carol,carol,,Carol East\n"
    "dave,dave\n";

// Installs a users text as the record's users, '-' entries registered as the
// users-file reader does.
void installUsers(dbdom* d, const std::string& text) {
  // The local pointer owns the list while the steps below work on it through list.get(). The move
  // into d->users has to stay last, since it leaves this pointer null.
  std::unique_ptr<UserList> list = ParseUsersText(d, text);
  BuildUserTables(d, list.get(), 0);
  CurrentDomainScope scope(d);
  ApplyRemovedUsers(d, list.get());
  d->users = std::move(list);
}

// The server's view of a site: the installation root as working directory,
// the served database "west" with its users, and the linked database "east"
// (alias "E") with its own.
class GroupSite {
 public:
  // cwd_ is read in the initializer list, before the body changes the directory, so it still holds
  // the place to return to. The calls passed in go to domains_, which lets a test replace the
  // remote side.
  explicit GroupSite(RemoteCalls calls = {})
      : domains_(std::move(calls)), cwd_(fs::current_path()) {
    // The group paths start with "./db/groups/", so without this change of directory the loader
    // would look below wherever the test program was started.
    fs::current_path(domains_.root());
    west = newdbdom("db/database");
    setdbdomname(west, "west");
    setserverdb(west, 99);
    initdbdoms(west);
    east = newdbdom("");
    setdbdomname(east, "east");
    setdbdomhost(east, "easthost");
    // The alias is a second way to name the database in a member line: "dave@E" and "dave@east"
    // both reach this record.
    setdbdomalias(east, "E");
    installUsers(west, kWestUsers);
    installUsers(east, kEastUsers);
    // Creates db but not db/groups, so that a test which writes no group file starts without a
    // group tree at all.
    fs::create_directories("db");
  }
  // The body runs before the members are destroyed, so the process has left the temporary root by
  // the time domains_ goes away.
  ~GroupSite() { fs::current_path(cwd_); }
  GroupSite(const GroupSite&) = delete;
  GroupSite& operator=(const GroupSite&) = delete;

  // A path below db/groups, as the loader names it.
  static std::string group(const std::string& relative) { return "./db/groups/" + relative; }
  std::string root() const { return domains_.root(); }

  // Plain pointers that this class does not delete. A test that deletes a record itself has to
  // unlink it first and should set the pointer to null afterwards, as
  // ClearingARecordFreesItsGroups does.
  dbdom* west = nullptr;
  dbdom* east = nullptr;

 private:
  ScopedDomains domains_;
  std::string cwd_;
};

// "name{a,b}" per node, the names looked up in the node's own database.
std::string describe(const DomainUserSet* list) {
  // A missing group gives "null" and a group without members gives "west{}", so an expected text
  // can tell the two apart.
  if (list == nullptr) return "null";
  std::string text;
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    if (!text.empty()) text += " ";
    // The scope below is opened anew for each node, because usernamebyid takes only a row number
    // and the same number can stand for different users in west and east.
    dbdom* domain = node->domain.empty() ? nullptr : finddbdom(node->domain);
    CurrentDomainScope scope(domain);
    text += (node->domain.empty() ? std::string("-") : node->domain) + "{";
    bool first = true;
    // Bits are visited in rising order, so names come out in row order and not in the order of the
    // group file. Bits 0, 1 and 2 of a west node give "west{alice,bob,carol}".
    for (int i = 0; i < nbits(&node->set); ++i) {
      if (!testbit(&node->set, i)) continue;
      if (!first) text += ",";
      first = false;
      text += usernamebyid(i);
    }
    text += "}";
  }
  return text;
}

// "All projects(alpha beta) staff", "-" for a free entry.
std::string shape(const GroupTable* table) {
  // A nested table is printed whenever it exists, even without entries: a directory that was read
  // but held no groups shows as "name()", while a group with no nested table shows as "name".
  if (table == nullptr) return "null";
  std::string text;
  for (const GroupEntry& entry : table->entries) {
    if (!text.empty()) text += " ";
    text += entry.name.empty() ? "-" : entry.name;
    if (entry.nested) text += "(" + shape(entry.nested.get()) + ")";
  }
  return text;
}

// Gives a single node for d with the given rows set. An empty id list still gives a node, which
// describe prints as "west{}" and not as "null".
std::unique_ptr<DomainUserSet> membersIn(dbdom* d, std::initializer_list<int> ids) {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  list->domain = d->name;
  for (int id : ids) setbit(&list->set, id);
  return list;
}

// Open fails with `err` for paths ending in `suffix`; the rest is real.
SystemCalls failingOpen(std::string suffix, int err) {
  // The lambda holds its own copies of suffix and err, as it is called long after this function
  // has returned. Matching the end of the path picks one target: "/projects" hits the directory
  // but not projects/alpha below it, and "/db/groups" hits the tree root but no entry in it.
  SystemCalls calls;
  calls.open = [suffix, err](const char* path, int flags, mode_t mode) {
    if (std::string(path).ends_with(suffix)) return failWith(err);
    return ::open(path, flags, mode);
  };
  return calls;
}

// The whole path on one tree: trimming, comments, full names, members in a linked database,
// skipped files, nesting, and the rows that group names take in the user table.
TEST(GroupsTest, LoadsTheGroupTreeOfTheServedDatabase) {
  GroupSite site;
  writeFile(GroupSite::group("staff"),
            "# the staff\n"
            "\n"
            "alice\n"
            "  bob \t\n"
            "Carol Smith\n"
            "carol@east\n"
            "dave@E\n"
            "nobody\n");
  writeFile(GroupSite::group("README"), "alice\n");
  writeFile(GroupSite::group(".staff.swp"), "alice\n");
  writeFile(GroupSite::group(".old/former"), "bob\n");
  writeFile(GroupSite::group("projects/alpha"), "bob\n");
  // The last line lacks its line feed and also names an unknown user, so beta ends up with dave
  // alone.
  writeFile(GroupSite::group("projects/beta"), "dave@east\nerin");
  LogCapture log;
  DescriptorBudget budget;

  EXPECT_EQ(LoadUserGroups(site.west), 0);

  EXPECT_EQ(shape(site.west->groups.get()), "All projects(alpha beta) staff");
  // Counts cover the top level only: All, projects and staff make 3, and alpha and beta inside
  // projects are not added.
  EXPECT_EQ(site.west->systemGroupCount, 3);
  EXPECT_EQ(site.west->groupCount, 3);
  const GroupTable* table = site.west->groups.get();
  EXPECT_EQ(describe(FindGroupMembers(table, "All")), "west{alice,bob,carol,room1}");
  EXPECT_EQ(describe(FindGroupMembers(table, "staff")), "west{alice,bob,carol} east{carol,dave}");
  // A directory is a group in its own right but has no members of its own; bob in alpha is not
  // passed up to projects.
  EXPECT_EQ(describe(FindGroupMembers(table, "projects")), "west{}");
  EXPECT_EQ(describe(FindGroupMembers(table, "alpha")), "west{bob}");
  // The node of the loaded database comes first even when it is empty, which is why "west{}"
  // stands before east's node.
  EXPECT_EQ(describe(FindGroupMembers(table, "beta")), "west{} east{dave}");
  EXPECT_EQ(FindGroupMembers(table, "former"), nullptr);
  EXPECT_EQ(FindGroupMembers(table, "README"), nullptr);
  // Each group name is a row of the user table and in the group names set.
  CurrentDomainScope scope(site.west);
  for (const char* name : {"All", "staff", "projects", "alpha", "beta"}) {
    SCOPED_TRACE(name);
    // Group names share the user table's row numbers. The groupNames bit marks the row as a
    // group's, and the clear allUsers bit keeps the group from counting as a user.
    std::int32_t row = useridbyname(name);
    ASSERT_GE(row, 0);
    EXPECT_TRUE(testbit(site.west->groupNames.get(), row));
    EXPECT_FALSE(testbit(site.west->allUsers.get(), row));
  }
  EXPECT_FALSE(testbit(site.west->groupNames.get(), useridbyname("alice")));
  // The unknown name "nobody" and the skipped README and dot entries leave no trace in the log;
  // they are ordinary content, not errors.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(budget.takes, budget.frees);
  // No writer may be left on the group lock once the load has returned.
  EXPECT_EQ(site.west->locks[GROUP_LOCK]->writer, 0);
}

// One group file per case, read straight into a prepared table by ReadGroupFile, so a wrong result
// points at the line handling and not at the directory walk.
TEST(GroupsTest, MemberLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Read in pieces of 1023 characters, the tail would be a line of its own.
  const std::string longTail = "#" + std::string(1022, 'x') + "bob\n";
  // For the two length cases, 1017 blanks plus the 6 characters of "alice\n" make 1023 and the
  // line is taken; one blank more makes 1024 and it is dropped. An unterminated last line is
  // dropped too, even though bob is a known user.
  const Case cases[] = {
      {"user name", "alice\n", "west{alice}"},
      {"full name", "Alice Jones\n", "west{alice}"},
      {"blanks and tabs trimmed", " \talice\t \n", "west{alice}"},
      {"comment and empty lines", "# bob\n\n   \nalice\n", "west{alice}"},
      {"carriage return before the line feed", "alice\r\n", "west{alice}"},
      {"resource", "room1\n", "west{room1}"},
      {"linked database by name", "carol@east\n", "west{} east{carol}"},
      {"linked database by alias", "Carol East@E\n", "west{} east{carol}"},
      {"own database by name", "carol@west\n", "west{carol}"},
      {"user unknown in the linked database", "bob@east\n", "west{}"},
      {"database not known here", "carol@nowhere\n", "west{}"},
      {"empty database", "carol@\n", "west{}"},
      {"unknown user", "nobody\n", "west{}"},
      {"removed user", "gone\n", "west{}"},
      {"group name", "team\n", "west{}"},
      {"last line without its line feed", "alice\nbob", "west{alice}"},
      {"line of 1023 characters with its line feed", std::string(1017, ' ') + "alice\n",
       "west{alice}"},
      {"line of 1024 characters with its line feed", std::string(1018, ' ') + "alice\n", "west{}"},
      {"tail of a long comment line", longTail, "west{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh site for every case, since reading a group enters its name in the user table and the
    // next case would otherwise start with that row present.
    GroupSite site;
    GroupTablePtr table;
    GrowGroupArray(&table);
    // Two entries, one for "team" and one for the file "g". "team" goes in first so that its name
    // is already in the user table when the "group name" case tries it as a member line and must
    // get nobody.
    AddGroupTableCount(table.get(), 2);
    std::unique_ptr<DomainUserSet> none = membersIn(site.west, {});
    ASSERT_EQ(PutGroupEntry(site.west, "team", table.get(), 1, none.get(), -1), 1);
    writeFile(GroupSite::group("g"), c.text);
    // The result is the number of entries added. It is 1 even where no member line could be
    // resolved: the group exists, only without members.
    EXPECT_EQ(ReadGroupFile(site.west, table.get(), 2, GroupSite::group("g"), -1), 1);
    EXPECT_EQ(describe(FindGroupMembers(table.get(), "g")), c.want);
  }
}

// Each case changes the tree or makes one call fail, then checks the table, the result and the log
// together. Entries that are skipped by rule leave the result at 0; those that could not be read
// or followed turn it to -1, while the rest of the tree is still loaded.
TEST(GroupsTest, TreeEdges) {
  struct Case {
    const char* name;
    std::function<void(const GroupSite&)> build;
    std::string wantShape;
    int wantResult;
    std::string wantLog;  // a piece of the log; "" for an empty log
    SystemCalls calls;    // injected failures
  };
  std::string deep;  // d1/d2/.../d17
  std::string deepShape = "";
  for (int i = 1; i <= 17; ++i) deep += (i > 1 ? "/d" : "d") + std::to_string(i);
  // Built from the inside out, from d16 back to d1. d17 is one level too deep and is left out, so
  // the innermost part is "d16()": a directory that was read and gave no entry.
  for (int i = 16; i >= 1; --i) deepShape = "d" + std::to_string(i) + "(" + deepShape + ")";
  // "./db/groups/" is 12 characters; two directories of 200 make 413 with their slashes.
  const std::string dirs = std::string(200, 'p') + "/" + std::string(200, 'q');
  const std::string longShape = std::string(200, 'p') + "(" + std::string(200, 'q') + "(";
  const Case cases[] = {
      {"no group tree", [](const GroupSite&) {}, "All", 0, "", {}},
      {"README and dot files skipped",
       [](const GroupSite&) {
         writeFile(GroupSite::group("staff"), "bob\n");
         writeFile(GroupSite::group("README"), "bob\n");
         writeFile(GroupSite::group(".old/x"), "bob\n");
       },
       "All staff",
       0,
       "",
       {}},
      {"entry without its owner-read bit skipped",
       [](const GroupSite&) {
         // Mode 0200 on "hidden" leaves write permission alone. The mode bit decides, not a failed
         // open, so the entry is passed over with result 0 and an empty log.
         writeFile(GroupSite::group("staff"), "bob\n");
         writeFile(GroupSite::group("hidden"), "bob\n");
         ::chmod(GroupSite::group("hidden").c_str(), 0200);
       },
       "All staff",
       0,
       "",
       {}},
      {"group file that cannot be opened is absent",
       [](const GroupSite&) {
         // The failed open takes out this one group and sets the result to -1; staff must still be
         // loaded.
         writeFile(GroupSite::group("staff"), "bob\n");
         writeFile(GroupSite::group("broken"), "bob\n");
       },
       "All staff", -1, "cannot read group file ./db/groups/broken: ", failingOpen("/broken", EIO)},
      {"group directory that cannot be opened is absent, not empty",
       [](const GroupSite&) {
         // The expected shape has no "projects()": an unreadable directory must not look like one
         // that was read and found empty.
         writeFile(GroupSite::group("staff"), "bob\n");
         writeFile(GroupSite::group("projects/alpha"), "bob\n");
       },
       "All staff", -1,
       "cannot open group directory ./db/groups/projects: ", failingOpen("/projects", EACCES)},
      {"tree root that cannot be opened",
       [](const GroupSite&) { writeFile(GroupSite::group("staff"), "bob\n"); }, "All", -1,
       "cannot open group directory ./db/groups: ", failingOpen("/db/groups", EIO)},
      {"pipe in the tree",
       [](const GroupSite&) {
         // mkfifo does not create parent directories. Opening a pipe for reading normally waits
         // for a writer, and there is none here, so a load that opened it that way would hang
         // instead of logging the entry.
         fs::create_directories("db/groups");
         ::mkfifo(GroupSite::group("pipe").c_str(), 0600);
       },
       "All",
       -1,
       "cannot read group file ./db/groups/pipe: not a regular file",
       {}},
      {"link to a group file inside the tree",
       [](const GroupSite&) {
         // A relative link target is resolved from the directory holding the link, so "staff" is
         // the file next to it. Both names become groups of the same level.
         writeFile(GroupSite::group("staff"), "bob\n");
         fs::create_symlink("staff", GroupSite::group("team"));
       },
       "All staff team",
       0,
       "",
       {}},
      {"link to a group directory inside the tree",
       [](const GroupSite&) {
         writeFile(GroupSite::group("projects/alpha"), "bob\n");
         fs::create_directories(GroupSite::group("more"));
         // From inside more, "../projects" is the sibling directory. The same directory may be
         // read under two names, as long as it does not contain itself.
         fs::create_symlink("../projects", GroupSite::group("more/current"));
       },
       "All more(current(alpha)) projects(alpha)",
       0,
       "",
       {}},
      {"link to a file outside the tree",
       [](const GroupSite& site) {
         // The file lies in the installation root, above db/groups. The link is judged by where it
         // leads, not by where it stands.
         writeFile(site.root() + "/secret", "bob\n");
         writeFile(GroupSite::group("staff"), "bob\n");
         fs::create_symlink(site.root() + "/secret", GroupSite::group("leak"));
       },
       "All staff",
       -1,
       "group entry ./db/groups/leak leads outside the group tree, skipped",
       {}},
      {"dangling link",
       [](const GroupSite&) {
         // The parent directory is made here because create_symlink does not make it, and the
         // link's target is missing on purpose.
         fs::create_directories("db/groups");
         fs::create_symlink("missing", GroupSite::group("gone"));
       },
       "All",
       -1,
       "cannot read group file ./db/groups/gone: ",
       {}},
      {"directory holding itself through a link",
       [](const GroupSite&) {
         writeFile(GroupSite::group("projects/alpha"), "bob\n");
         // "." is projects itself. Followed, it would give again/again/again without end until the
         // depth bound stopped it.
         fs::create_symlink(".", GroupSite::group("projects/again"));
       },
       "All projects(alpha)",
       -1,
       "group directory ./db/groups/projects/again holds itself, skipped",
       {}},
      {"directory holding the root through a link",
       [](const GroupSite&) {
         writeFile(GroupSite::group("projects/alpha"), "bob\n");
         // ".." from projects is the tree root, so the check has to cover the directories further
         // up the path and not just the direct parent.
         fs::create_symlink("..", GroupSite::group("projects/top"));
       },
       "All projects(alpha)",
       -1,
       "group directory ./db/groups/projects/top holds itself, skipped",
       {}},
      {"directories nested deeper than the bound",
       [deep](const GroupSite&) { fs::create_directories(GroupSite::group(deep)); },
       "All " + deepShape,
       -1,
       "group directory ./db/groups/" + deep + " is nested deeper than 16 levels, skipped",
       {}},
      {"path of 511 characters taken, 512 skipped",
       [dirs](const GroupSite&) {
         // The prefix has 12 characters, dirs 401 and the slash 1, which makes 414. A name of 97
         // gives 511 and is taken; the name of 98 on the next line gives 512 and is skipped.
         writeFile(GroupSite::group(dirs + "/" + std::string(97, 'a')), "bob\n");
         writeFile(GroupSite::group(dirs + "/" + std::string(98, 'b')), "bob\n");
       },
       "All " + longShape + std::string(97, 'a') + "))",
       -1,
       "is longer than 511 characters, skipped",
       {}},
      {"group named like a user",
       [](const GroupSite&) {
         // A name clash is logged, yet the result stays 0: refusing the group is a decision by
         // rule, not a failure to read.
         writeFile(GroupSite::group("bob"), "alice\n");
         writeFile(GroupSite::group("staff"), "bob\n");
       },
       "All staff",
       0,
       "group bob has the name of a user, skipped",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupSite site;
    // The tree is built before the log capture, the descriptor count and the replaced calls begin,
    // so that they see the load and not the preparation.
    c.build(site);
    LogCapture log;
    DescriptorBudget budget;
    int result;
    {
      // The replaced calls end with this block, before the checks run.
      ScopedSystemCalls calls(c.calls);
      result = LoadUserGroups(site.west);
    }
    EXPECT_EQ(result, c.wantResult);
    EXPECT_EQ(shape(site.west->groups.get()), c.wantShape);
    EXPECT_EQ(site.west->groupCount, GroupTableCount(site.west->groups.get()));
    if (c.wantLog.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      // A piece of the log is enough, because several messages end with the system's own error
      // text, which the cases leave out.
      EXPECT_NE(log.text().find(c.wantLog), std::string::npos) << log.text();
    }
    // Descriptors taken and given back must balance on the failing paths too.
    EXPECT_EQ(budget.takes, budget.frees);
    // All is built from the user list and not from the tree, so it has its members even when the
    // tree root cannot be opened.
    EXPECT_EQ(describe(FindGroupMembers(site.west->groups.get(), "All")),
              "west{alice,bob,carol,room1}");
  }
}

// The file takes the place of the built-in group: the shape shows a single All, and its members
// are bob alone and not every user.
TEST(GroupsTest, AGroupFileNamedAllReplacesTheImplicitGroup) {
  GroupSite site;
  writeFile(GroupSite::group("All"), "bob\n");
  EXPECT_EQ(LoadUserGroups(site.west), 0);
  EXPECT_EQ(shape(site.west->groups.get()), "All");
  EXPECT_EQ(describe(FindGroupMembers(site.west->groups.get(), "All")), "west{bob}");
}

TEST(GroupsTest, ReloadGivesTheSameTableAndRowsAfterAChange) {
  GroupSite site;
  writeFile(GroupSite::group("staff"), "bob\n");
  writeFile(GroupSite::group("projects/alpha"), "alice\n");
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  // Moving the table out keeps the first load's result for comparison and leaves the record
  // without one, so the second load has to build it again.
  GroupTablePtr first = std::move(site.west->groups);
  CurrentDomainScope scope(site.west);
  const std::int32_t staffRow = useridbyname("staff");
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  EXPECT_EQ(SameGroupTable(first.get(), site.west->groups.get()), 1);
  // A group keeps its row across loads; otherwise a row number noted before a reload would name
  // something else afterwards.
  EXPECT_EQ(useridbyname("staff"), staffRow);

  fs::remove(GroupSite::group("staff"));
  writeFile(GroupSite::group("projects/alpha"), "carol\n");
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  EXPECT_EQ(shape(site.west->groups.get()), "All projects(alpha)");
  EXPECT_EQ(describe(FindGroupMembers(site.west->groups.get(), "alpha")), "west{carol}");
  // The names set holds only the groups of the new table.
  EXPECT_FALSE(testbit(site.west->groupNames.get(), staffRow));
}

// A group named like a user the list marks '-' took his row: the row counted
// as a group's, and a names-form change of an item he is in then dropped him.
// His row stays his, whichever comes first: his week read or the groups
// loaded. A group whose name no line of the list holds was never a user's as
// far as the server knows: a week naming it (a client's slip of old, as "All")
// dropped it from the groups at that week's first read; it stays a group.
TEST(GroupsTest, OnlyAGroupNamedLikeAUserMarkedOutIsLeftOut) {
  // Both orders are tried for both names, because storeduserid and the load each enter a name in
  // the user table, and whichever runs first creates the row the other one finds.
  enum class First { kGroups, kWeek };
  struct Case {
    const char* name;
    const char* group;  // gone is marked '-'; no line of west's list names team
    First first;
    bool leftOut;
  } const cases[] = {
      {"marked '-', the groups loaded first", "gone", First::kGroups, true},
      {"marked '-', a week naming him read first", "gone", First::kWeek, true},
      {"no line names it, the groups loaded first", "team", First::kGroups, false},
      {"no line names it, a week naming it read first", "team", First::kWeek, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupSite site;
    writeFile(GroupSite::group(c.group), "alice\n");
    writeFile(GroupSite::group("staff"), "bob\n");
    CurrentDomainScope scope(site.west);
    LogCapture log;
    if (c.first == First::kWeek) {
      ASSERT_GE(storeduserid(c.group), 0);
    }
    // The capture has been running since before this load, so the "taken out" message checked
    // below may come from either of the two loads.
    ASSERT_EQ(LoadUserGroups(site.west), 0);
    // What a week naming it gives, then the group tree loaded again.
    const std::int32_t row = storeduserid(c.group);
    ASSERT_GE(row, 0);
    ASSERT_EQ(LoadUserGroups(site.west), 0);
    // Neither another storeduserid nor the second load may move the name to a new row, whether it
    // ended up as a group or as a removed user.
    EXPECT_EQ(storeduserid(c.group), row);
    EXPECT_EQ(useridbyname(c.group), row);
    EXPECT_FALSE(testbit(site.west->allUsers.get(), row));
    // For gone the row must stay unmarked as a group, and for team it must be marked. In both
    // cases the row is not in allUsers, as checked just above.
    EXPECT_EQ(testbit(site.west->groupNames.get(), row) != 0, !c.leftOut);
    EXPECT_EQ(describe(FindGroupMembers(site.west->groups.get(), c.group)),
              c.leftOut ? "null" : "west{alice}");
    EXPECT_EQ(log.text().find(std::string("group ") + c.group +
                              " has the name of a user taken out") != std::string::npos,
              c.leftOut)
        << log.text();
    // Other groups keep their rows from load to load.
    EXPECT_EQ(describe(FindGroupMembers(site.west->groups.get(), "staff")), "west{bob}");
    EXPECT_TRUE(testbit(site.west->groupNames.get(), useridbyname("staff")));
  }
}

// A week that names the group "All" (a client once put its row into an item)
// made it a user taken out: its row left the groups, and the next load of the
// tree skipped "All" altogether, whichever came first. No user has that
// name: the group keeps it.
TEST(GroupsTest, AWeekNamingAllLeavesTheGroupAll) {
  for (const bool weekFirst : {false, true}) {
    SCOPED_TRACE(weekFirst ? "the week read first" : "the groups loaded first");
    GroupSite site;
    writeFile(GroupSite::group("staff"), "bob\n");
    CurrentDomainScope scope(site.west);
    LogCapture log;
    if (weekFirst) {
      ASSERT_GE(storeduserid("All"), 0);
    }
    ASSERT_EQ(LoadUserGroups(site.west), 0);
    const std::int32_t all = useridbyname("All");
    ASSERT_GE(all, 0);
    // Looking up the name as a stored user must find the group's own row and leave its mark in
    // groupNames alone; the second load then has to come to the same result.
    EXPECT_EQ(storeduserid("All"), all);
    EXPECT_TRUE(testbit(site.west->groupNames.get(), all));
    ASSERT_EQ(LoadUserGroups(site.west), 0);
    EXPECT_EQ(useridbyname("All"), all);
    EXPECT_TRUE(testbit(site.west->groupNames.get(), all));
    EXPECT_NE(FindGroupMembers(site.west->groups.get(), "All"), nullptr);
    EXPECT_EQ(log.text().find("taken out"), std::string::npos) << log.text();
  }
}

TEST(GroupsTest, LoadResolvesNamesInTheLoadedRecord) {
  GroupSite site;
  writeFile(GroupSite::group("staff"), "carol\n");
  // The current record is east on purpose. carol is on both lists, so a lookup in the wrong record
  // would succeed as well and only the checks below would show it.
  CurrentDomainScope scope(site.east);
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  // The load may switch records while it works, but the caller must find its own one current
  // again.
  EXPECT_EQ(curdbdom(), site.east);
  EXPECT_EQ(describe(FindGroupMembers(site.west->groups.get(), "staff")), "west{carol}");
  EXPECT_EQ(useridbyname("staff"), -1);  // not entered in east's table
}

TEST(GroupsTest, FindGroupMembers) {
  GroupSite site;
  writeFile(GroupSite::group("staff"), "bob\n");
  // Repeating All and staff one level down makes the search order visible, since each copy has
  // different members.
  writeFile(GroupSite::group("projects/All"), "alice\n");
  writeFile(GroupSite::group("projects/staff"), "carol\n");
  writeFile(GroupSite::group("zeta"), "room1\n");
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  GroupTable* table = site.west->groups.get();
  ASSERT_EQ(shape(table), "All projects(All staff) staff zeta");
  // A free entry holds nothing and ends no search.
  AddGroupTableCount(table, 1);
  // The added free entry is at index 4. Swapping it with index 2 gives All, projects, free, zeta,
  // staff, so a search that stopped at a free entry would miss zeta.
  std::swap(table->entries[2], table->entries[4]);
  ASSERT_EQ(shape(table), "All projects(All staff) - zeta staff");
  struct Case {
    const char* name;
    const GroupTable* table;
    const char* group;
    std::string want;
  };
  GroupTable empty;
  const Case cases[] = {
      {"All gives the first group, not a nested one", table, "All", "west{alice,bob,carol,room1}"},
      {"a nested table is searched before its entry", table, "staff", "west{carol}"},
      {"group after a free entry", table, "zeta", "west{room1}"},
      {"directory group", table, "projects", "west{}"},
      {"no such group", table, "nobody", "null"},
      {"null name", table, nullptr, "null"},
      {"null table", nullptr, "staff", "null"},
      {"empty table", &empty, "All", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(FindGroupMembers(c.table, c.group)), c.want);
    // Both lookups must agree on these inputs, null table and null name included.
    EXPECT_EQ(describe(FindGroupMembersOrNull(c.table, c.group)), c.want);
  }
}

// The result is 1 only when a free entry was taken; a replaced group and a refused name both give
// 0, so the shape is checked to tell them apart. Adding sales leaves the system count at 2, while
// a personal group that replaces a system group lowers it to 1.
TEST(GroupsTest, PutGroupEntry) {
  struct Case {
    const char* name;
    const char* group;
    int count;
    int personal;
    int want;
    std::string wantShape;
    int wantSystemCount;
  };
  // Each case starts from "All staff(alpha) -" with a system count of 2.
  const Case cases[] = {
      {"added in the free entry", "sales", 3, -1, 1, "All staff(alpha) sales", 2},
      {"free entry outside the count", "sales", 2, -1, 0, "All staff(alpha) -", 2},
      {"system group replaced, nested table dropped", "staff", 3, -1, 0, "All staff -", 2},
      {"personal group replaces a system group", "staff", 3, 7, 0, "All staff -", 1},
      {"null name", nullptr, 3, -1, 0, "All staff(alpha) -", 2},
      {"empty name", "", 3, -1, 0, "All staff(alpha) -", 2},
      {"user name", "bob", 3, -1, 0, "All staff(alpha) -", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupSite site;
    // Writing staff/alpha makes staff a directory, which gives it the nested table that a
    // replacement has to drop.
    writeFile(GroupSite::group("staff/alpha"), "bob\n");
    ASSERT_EQ(LoadUserGroups(site.west), 0);
    GroupTable* table = site.west->groups.get();
    // Adds the free entry at index 2. With a count of 2 PutGroupEntry looks at indexes 0 and 1
    // alone and finds no room; with 3 it can use the new entry.
    AddGroupTableCount(table, 1);
    std::unique_ptr<DomainUserSet> members = membersIn(site.west, {2});
    LogCapture log;
    EXPECT_EQ(PutGroupEntry(site.west, c.group, table, c.count, members.get(), c.personal), c.want);
    EXPECT_EQ(log.text().find("group bob has the name of a user, skipped") != std::string::npos,
              c.group != nullptr && std::string(c.group) == "bob");
    EXPECT_EQ(shape(table), c.wantShape);
    EXPECT_EQ(site.west->systemGroupCount, c.wantSystemCount);
    // Index 0 is All and -1 means the name was not stored, so the members are checked just for a
    // group that was added or replaced.
    if (c.group != nullptr && GroupIndexByName(table, c.group) > 0) {
      EXPECT_EQ(describe(FindGroupMembers(table, c.group)), "west{carol}");
      CurrentDomainScope scope(site.west);
      EXPECT_TRUE(testbit(site.west->groupNames.get(), useridbyname(c.group)));
    }
  }
  EXPECT_EQ(PutGroupEntry(nullptr, "x", nullptr, 1, nullptr, -1), 0);
}

// Names are ordered by character code, capitals first, so "Beta" comes before "alpha".
TEST(GroupsTest, SortGroupTableSortsByNameWithFreeEntriesLast) {
  GroupTablePtr table;
  GrowGroupArray(&table);
  AddGroupTableCount(table.get(), 6);
  const char* names[] = {"All", "zeta", "", "beta", "alpha", "Beta"};
  for (int i = 0; i < 6; ++i) table->entries[i].name = names[i];
  // The nested table hangs on zeta at index 1 and has to travel with it to index 4. It is sorted
  // as well: y, free, x becomes x, y, free.
  GroupTablePtr* nested = GroupSubTableSlot(table.get(), 1);
  GrowGroupArray(nested);
  AddGroupTableCount(nested->get(), 3);
  (*nested)->entries[0].name = "y";
  (*nested)->entries[2].name = "x";
  // The arguments are a first index and a count: 5 entries from index 1 are the indexes 1 to 5, so
  // All stays at the front.
  SortGroupTable(table.get(), 1, 5);
  EXPECT_EQ(shape(table.get()), "All Beta alpha beta zeta(x y -) -");
  // An empty range, a null table and a count reaching far past the end must change nothing. In the
  // last call just the indexes 4 and 5 exist, and they are already in order.
  SortGroupTable(table.get(), 0, 0);
  SortGroupTable(nullptr, 0, 3);
  SortGroupTable(table.get(), 4, 100);
  EXPECT_EQ(shape(table.get()), "All Beta alpha beta zeta(x y -) -");
}

TEST(GroupsTest, TableWalkingAndBuilding) {
  GroupSite site;
  GroupTablePtr table;
  EXPECT_EQ(GroupTableCount(table.get()), 0);
  // Growing makes the table but not its entries: the count stays 0 until AddGroupTableCount raises
  // it.
  GrowGroupArray(&table);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(GroupTableCount(table.get()), 0);
  AddGroupTableCount(table.get(), 2);
  std::unique_ptr<DomainUserSet> members = membersIn(site.west, {0});
  EXPECT_EQ(PutGroupEntry(site.west, "one", table.get(), 2, members.get(), -1), 1);
  EXPECT_EQ(PutGroupEntry(site.west, "two", table.get(), 2, members.get(), -1), 1);
  // Both entries are taken, so a third name is refused with 0 and must not show up in the walk
  // below.
  EXPECT_EQ(PutGroupEntry(site.west, "three", table.get(), 2, members.get(), -1), 0);
  // Growing a table that already has entries keeps them; "one" and "two" are still in front after
  // the new free entry is added.
  GrowGroupArray(&table);
  AddGroupTableCount(table.get(), 1);
  EXPECT_EQ(GroupTableCount(table.get()), 3);

  std::vector<std::string> walked;
  for (const GroupEntry* e = GroupEntryAt(table.get(), 0); e != nullptr;
       e = NextGroupEntry(table.get(), e)) {
    // The walk also visits free entries, for which the name is null, so callers have to test the
    // name before using it.
    walked.push_back(GroupEntryName(e) ? GroupEntryName(e) : "-");
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"one", "two", "-"}));
  EXPECT_EQ(NextGroupEntry(nullptr, nullptr), nullptr);
  EXPECT_EQ(GroupEntryName(nullptr), nullptr);

  struct Case {
    int index;
    bool inside;
  };
  // With a count of 3 the valid indexes are 0 to 2. An index outside gives null from both
  // functions.
  for (const Case& c : {Case{-1, false}, Case{0, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(GroupEntryAt(table.get(), c.index) != nullptr, c.inside);
    EXPECT_EQ(GroupSubTableSlot(table.get(), c.index) != nullptr, c.inside);
  }
  EXPECT_EQ(GroupIndexByName(table.get(), "two"), 1);
  EXPECT_EQ(GroupIndexByName(table.get(), "three"), -1);
  EXPECT_EQ(GroupIndexByName(table.get(), nullptr), -1);
  EXPECT_EQ(GroupIndexByName(table.get(), ""), -1);  // the free entry is not named ""

  // Taking 5 from a count of 3 stops at 0 and does not go negative.
  AddGroupTableCount(table.get(), -5);
  EXPECT_EQ(GroupTableCount(table.get()), 0);
  FreeGroupTable(site.west, &table);
  EXPECT_EQ(table, nullptr);

  writeFile(GroupSite::group("staff"), "bob\n");
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  EXPECT_EQ(GetSystemGroupCount(site.west), 2);
  EXPECT_STREQ(GroupNameAt(site.west, 0), "All");
  EXPECT_STREQ(GroupNameAt(site.west, 1), "staff");
  EXPECT_EQ(GroupNameAt(site.west, 2), nullptr);
  EXPECT_EQ(GroupNameAt(site.west, -1), nullptr);
  EXPECT_EQ(GroupNameAt(nullptr, 0), nullptr);
  EXPECT_EQ(GetSystemGroupCount(nullptr), 0);
  // Freeing the table that belongs to the record also sets the record's group count to 0, so the
  // count does not outlive the entries.
  FreeGroupTable(site.west, &site.west->groups);
  EXPECT_EQ(site.west->groups, nullptr);
  EXPECT_EQ(site.west->groupCount, 0);
}

TEST(GroupsTest, WalkAndReadOutsideALoad) {
  GroupSite site;
  TempDir other;
  writeFile(other / "staff", "bob\n");
  writeFile(other / "sub/alpha", "alice\n");
  GroupTablePtr table;
  // The result counts the entries of the walked level: staff and sub make 2, and alpha inside sub
  // is not counted.
  EXPECT_EQ(WalkGroupDir(site.west, &table, other.path(), -1), 2);
  // Sorted here so that the expected shape does not depend on the order in which the directory
  // lists its files.
  SortGroupTable(table.get(), 0, GroupTableCount(table.get()));
  EXPECT_EQ(shape(table.get()), "staff sub(alpha)");
  GroupTablePtr none;
  EXPECT_EQ(WalkGroupDir(site.west, &none, other / "missing", -1), 0);

  // A directory read alone is a group without members; a link is not read.
  GroupTablePtr single;
  GrowGroupArray(&single);
  AddGroupTableCount(single.get(), 3);
  EXPECT_EQ(ReadGroupFile(site.west, single.get(), 3, other / "sub", -1), 1);
  // Links are followed inside a tree load, but a path handed directly to ReadGroupFile must not be
  // one.
  fs::create_symlink(other / "staff", other / "link");
  LogCapture log;
  EXPECT_EQ(ReadGroupFile(site.west, single.get(), 3, other / "link", -1), 0);
  EXPECT_EQ(ReadGroupFile(site.west, single.get(), 3, other / "absent", -1), 0);
  EXPECT_EQ(shape(single.get()), "sub - -");
  EXPECT_EQ(describe(FindGroupMembers(single.get(), "sub")), "west{}");
  EXPECT_NE(log.text().find("cannot read group file " + (other / "link")), std::string::npos);

  // LoadGroupDir adds to the record's table.
  writeFile(GroupSite::group("extra"), "carol\n");
  GrowGroupArray(&site.west->groups);
  // Unlike LoadUserGroups this adds no group All; the table holds what the directory gave and
  // nothing else.
  EXPECT_EQ(LoadGroupDir(site.west, -1), 1);
  EXPECT_EQ(shape(site.west->groups.get()), "extra");
}

TEST(GroupsTest, SameGroupTable) {
  GroupSite site;
  // Builds a table with one member row for each name, an optional row in a second database, and an
  // optional nested table under the first entry, so that each case can differ from the base in a
  // single point.
  auto build = [&site](std::initializer_list<const char*> names, int member, const char* eastName,
                       bool nested) {
    GroupTablePtr table;
    GrowGroupArray(&table);
    AddGroupTableCount(table.get(), static_cast<int>(names.size()));
    for (const char* name : names) {
      // The set is freed at the end of each round while the table is compared much later, so an
      // entry must not depend on the caller's set staying alive.
      std::unique_ptr<DomainUserSet> members = membersIn(site.west, {member});
      if (eastName != nullptr) DomainUserSetAdd(members.get(), 1, finddbdom(eastName));
      PutGroupEntry(site.west, name, table.get(), GroupTableCount(table.get()), members.get(), -1);
    }
    if (nested) {
      GroupTablePtr* slot = GroupSubTableSlot(table.get(), 0);
      GrowGroupArray(slot);
      AddGroupTableCount(slot->get(), 1);
      // Null members are accepted here and make a group that has a name only.
      PutGroupEntry(site.west, "inner", slot->get(), 1, nullptr, -1);
    }
    return table;
  };
  GroupTablePtr base = build({"a", "b"}, 0, nullptr, false);
  struct Case {
    const char* name;
    GroupTablePtr other;
    int want;
  };
  Case cases[] = {
      {"same", build({"a", "b"}, 0, nullptr, false), 1},
      {"other member", build({"a", "b"}, 1, nullptr, false), 0},
      {"a member in a database only the other has", build({"a", "b"}, 0, "east", false), 0},
      {"other name", build({"a", "c"}, 0, nullptr, false), 0},
      {"entry left over", build({"a", "b", "c"}, 0, nullptr, false), 0},
      {"nested table", build({"a", "b"}, 0, nullptr, true), 0},
      {"null", nullptr, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameGroupTable(base.get(), c.other.get()), c.want);
    // Compared both ways round, because an entry, node or nested table found on one side alone
    // must be noticed whichever table comes first.
    EXPECT_EQ(SameGroupTable(c.other.get(), base.get()), c.want);
  }
  EXPECT_EQ(SameGroupTable(nullptr, nullptr), 1);
  // A free entry left at the end holds nothing.
  GroupTablePtr withFree = build({"a", "b"}, 0, nullptr, false);
  AddGroupTableCount(withFree.get(), 1);
  EXPECT_EQ(SameGroupTable(base.get(), withFree.get()), 1);
}

TEST(GroupsTest, ARecordReachedThroughItsServerAsksTheServer) {
  int calls = 0;
  int answer = 3;
  RemoteCalls remote;
  // Stands in for the server. A positive answer puts a new table into the record and returns the
  // number of groups; zero or a negative answer returns at once and leaves the record alone.
  remote.RemLoadUserGroups = [&calls, &answer](dbdom* d) {
    ++calls;
    if (answer <= 0) return answer;
    GroupTablePtr table;
    GrowGroupArray(&table);
    AddGroupTableCount(table.get(), 3);
    // Out of order on purpose: the caller has to sort what it received, which the expected "All
    // beta zeta" shows.
    for (const char* name : {"All", "zeta", "beta"}) {
      std::unique_ptr<DomainUserSet> members = membersIn(d, {1});
      PutGroupEntry(d, name, table.get(), 3, members.get(), -1);
    }
    d->groups = std::move(table);
    return answer;
  };
  GroupSite site(std::move(remote));
  EXPECT_EQ(EnsureUserGroups(site.west), 0);  // the served database loads on its own
  EXPECT_EQ(site.west->groups, nullptr);

  EXPECT_EQ(EnsureUserGroups(site.east), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(shape(site.east->groups.get()), "All beta zeta");
  EXPECT_EQ(site.east->systemGroupCount, 3);
  EXPECT_EQ(site.east->groupCount, 3);
  // The record now has its table, so no second call goes out and the counter stays at 1.
  EXPECT_EQ(EnsureUserGroups(site.east), 0);
  EXPECT_EQ(calls, 1);
  UserSet names;
  // A copy is needed, since the record's own set could be changed by the load that follows and
  // would then be compared with itself.
  copybits(&names, site.east->groupNames.get());

  // A failed call keeps the table and its names.
  answer = -1;
  EXPECT_EQ(LoadUserGroups(site.east), -1);
  EXPECT_EQ(shape(site.east->groups.get()), "All beta zeta");
  EXPECT_EQ(diffbits(&names, site.east->groupNames.get()), 0);
  EXPECT_EQ(site.east->groupCount, 3);

  // Zero is a successful answer, unlike -1, and both counts drop to 0.
  answer = 0;
  EXPECT_EQ(LoadUserGroups(site.east), 0);
  EXPECT_EQ(site.east->systemGroupCount, 0);
  EXPECT_EQ(site.east->groupCount, 0);
}

TEST(GroupsTest, PersonalGroupsOfAnOrdinaryHomeDatabase) {
  GroupSite site;
  TempDir home;
  // The personal tree is looked for below HOME, so the variable has to point to the temporary
  // directory before the load.
  ScopedEnv env("HOME", home.path().c_str());
  // An ordinary local database as main and home context: its group tree is
  // the personal one, read as system groups and again as the user's own.
  dbdom* local = newdbdom("db/database");
  setdbdomname(local, "mine");
  initdbdoms(local);
  installUsers(local, kWestUsers);
  SetLoginUser(1);
  writeFile(home / ".tallyra/groups/friends", "bob\n");
  EXPECT_EQ(LoadUserGroups(local), 0);
  EXPECT_EQ(shape(local->groups.get()), "All friends");
  EXPECT_EQ(describe(FindGroupMembers(local->groups.get(), "friends")), "mine{bob}");
  // The user's own copy took the place of the system group of that name.
  EXPECT_EQ(local->systemGroupCount, 1);
  EXPECT_EQ(local->groupCount, 2);
  // The login user set above would otherwise stay in force for later tests. The checks before this
  // are EXPECT and not ASSERT, so a failed one still gets here.
  ResetSessionIdentityForTesting();
}

TEST(GroupsTest, ClearingARecordFreesItsGroups) {
  GroupSite site;
  writeFile(GroupSite::group("projects/alpha"), "bob\n");
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  // The record is unlinked before it is cleared and deleted, so that the list of records does not
  // keep a pointer to freed memory.
  unlinkdbdom(site.west);
  cleardbdom(site.west);
  EXPECT_EQ(site.west->groups, nullptr);
  EXPECT_EQ(site.west->groupCount, 0);
  EXPECT_EQ(site.west->systemGroupCount, 0);
  delete site.west;
  site.west = nullptr;
}

TEST(GroupsTest, DumpGroupTableWritesEachGroupAndItsMembers) {
  GroupSite site;
  writeFile(GroupSite::group("staff"), "bob\ncarol@east\n");
  writeFile(GroupSite::group("projects/alpha"), "alice\n");
  ASSERT_EQ(LoadUserGroups(site.west), 0);
  std::FILE* out = std::tmpfile();
  setOutStream(out);
  DumpGroupTable(site.west->groups.get(), 1);
  // The stream must be taken back before out is closed, or later output would go to a closed file.
  setOutStream(nullptr);
  std::rewind(out);
  std::string text;
  // c is an int because EOF lies outside the range of character values; a char could confuse it
  // with a byte of the text.
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  // Each nesting level adds two blanks, so alpha stands 3 in while the top level stands 1 in.
  // Member names carry no database: carol of east is written as plain "carol".
  EXPECT_EQ(text,
            " for All: alice, bob, carol, room1, \n"
            " for projects: \n"
            "   for alpha: alice, \n"
            " for staff: bob, carol, \n");
}

}  // namespace
}  // namespace tallro
