// Print layouts: the predefined ones, adding, changing and removing with
// their refusals, the personal and system files (every field, a full disk,
// no HOME, a remote database) and the queries.
#include "directory/print_layouts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;
using testing::failWith;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedEnv;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::writeFile;

using Names = std::vector<std::string>;

// Expected in the order the table lists them: Letter first although it sorts after "Franklin",
// then the rest by bytes. A blank (0x20) comes before a hyphen (0x2D), so "Day Runner" goes ahead
// of "Day-Timer".
const Names kPredefinedOrder = {
    "Letter",
    "Day Runner Classic",
    "Day Runner Entrepreneur",
    "Day-Timer Jr. Desktop",
    "Day-Timer Running Mate",
    "Day-Timer Sr. Pocket",
    "Franklin Day Planner Landscape",
    "Franklin Day Planner Portrait",
    "Time Manager",
};

// Every field of a layout in one line.
std::string describe(const PrintLayout& l) {
  // The five digits at the end are headerDate, footerDate, systemLayout, predefined and landscape,
  // in that order, so "01110" is a predefined system layout with a footer date. %g drops trailing
  // zeros, which gives 7.4 and 5 rather than 7.400000 and 5.000000.
  return formatText("%s|%g|%g|%g|%g|%d|%s|%s|%d%d%d%d%d", l.name.c_str(), l.width, l.height,
                    l.leftMargin, l.topMargin, l.fontSize, l.headerStr.c_str(), l.footerStr.c_str(),
                    l.headerDate, l.footerDate, l.systemLayout, l.predefined, l.landscape);
}

// Looks the layout up in the live table. A missing name gives "unknown" instead of a failure, so a
// comparison that goes wrong still prints something readable.
std::string describe(const char* name) {
  PrintLayout l;
  if (getLayout(name, &l) != 0) return "unknown";
  return describe(l);
}

// The sizes 5, 8, 0.5 and 1 are exact in binary, so the tests can compare them with ==. Header,
// footer, font size and the other flags keep the defaults of PrintLayout.
PrintLayout named(const std::string& name, std::uint8_t system = 0) {
  PrintLayout l;
  l.name = name;
  l.width = 5;
  l.height = 8;
  l.leftMargin = 0.5;
  l.topMargin = 1;
  l.systemLayout = system;
  return l;
}

Names allNames() {
  Names names;
  // The cursor belongs to the table, not to the caller, so a walk has to rewind it or it would go
  // on from where the last one stopped.
  resetLayoutCursor();
  while (std::optional<std::string> name = nextLayoutName()) names.push_back(*name);
  return names;
}

// Expected listing for a table with added layouts. The caller passes them in table order: system
// layouts first, then personal ones, each group by bytes.
Names predefinedThen(const Names& more) {
  Names names = kPredefinedOrder;
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// Gives each test an empty HOME, its own database directory and a server that answers from the
// members below. The layout table and the login outlive a test, so both are reset before and after
// it.
class PrintLayoutTest : public ::testing::Test {
 protected:
  PrintLayoutTest() {
    resetLayoutsForTesting();
    ResetSessionIdentityForTesting();
    main_ = newdbdom("");
    initdbdoms(main_);
    // The directory of the system file has to exist before a test saves a system layout; the
    // personal directory is left out on purpose, because creating it is tested.
    fs::create_directories(domains_.path("db/database"));
  }
  ~PrintLayoutTest() override {
    resetLayoutsForTesting();
    ResetSessionIdentityForTesting();
  }

  // The server of a remote database. The lambdas read the members at call time, so a test can
  // change serverText_ or writeResult_ between two calls and the next one sees it.
  RemoteCalls serverCalls() {
    RemoteCalls c;
    c.RemReadArray = [this](dbdom*, const std::string& name) {
      asked_.push_back(name);
      return serverText_;
    };
    // The text is copied into written_ because a string_view need not outlive the call. It is
    // recorded before the result is returned, so a write that reports failure is counted too.
    c.RemWriteArray = [this](dbdom*, const std::string& name, std::string_view text) {
      asked_.push_back(name);
      written_.emplace_back(text);
      return writeResult_;
    };
    return c;
  }

  // Administrator rights are a bit per user in the main database. The bit is cleared as well as
  // set, because a test may turn the same user from administrator into ordinary user.
  void loginAs(int user, bool administrator) {
    SetLoginUser(user);
    if (administrator)
      setbit(main_->administrators.get(), user);
    else
      clearbit(main_->administrators.get(), user);
  }

  // The table as the tests start from: the predefined layouts, a personal
  // Agenda and a system Zeta, both saved.
  void standardTable() {
    // Old files go first so that nothing is loaded from them. A table that already has layouts
    // ignores initLayouts(), so a caller that reuses the table must reset it before calling this.
    fs::remove(personalFile());
    fs::remove(systemFile());
    // Zeta is a system layout, and adding one takes an administrator. The login stays in force
    // after the helper, so a test that needs an ordinary user must log in again.
    loginAs(0, true);
    initLayouts();
    ASSERT_EQ(addLayout(named("Agenda")), 0);
    ASSERT_EQ(addLayout(named("Zeta", 1)), 0);
  }

  std::string personalFile() const { return home_ / ".tallyra/layouts"; }
  std::string systemFile() const { return domains_.path("db/database/layouts"); }
  // Keeps a missing file, "(none)", apart from an empty one, "". A file whose last layout was
  // removed stays behind empty.
  static std::string contents(const std::string& path) {
    return fs::exists(path) ? readFile(path) : "(none)";
  }

  // File names of reads and writes together, in call order, so back() is the latest request of
  // either kind.
  std::vector<std::string> asked_;
  std::vector<std::string> written_;
  int writeResult_ = 0;
  // Default constructed it stands for a server that did not answer; a test sets kAnswered and a
  // text to make it reply.
  RemoteAnswer<std::string> serverText_;
  // Declared after the members its lambdas use, so those are destroyed later than the domains. In
  // the same way home_ has to come before homeEnv_, which takes its path.
  ScopedDomains domains_{serverCalls()};
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path().c_str()};
  dbdom* main_ = nullptr;
};

TEST_F(PrintLayoutTest, WithoutFilesThereAreThePredefinedLayouts) {
  initLayouts();
  EXPECT_EQ(allNames(), kPredefinedOrder);
  EXPECT_EQ(describe("Letter"), "Letter|7.4|9.8|0.5|0.6|0|||01110");
  EXPECT_EQ(describe("Franklin Day Planner Landscape"),
            "Franklin Day Planner Landscape|7.5|5|0.5|5.2|0|||01111");
  EXPECT_EQ(describe("Day-Timer Sr. Pocket"), "Day-Timer Sr. Pocket|2.1|4.2|0.8|6|0|||01110");
  // Loading alone writes nothing, not even the predefined layouts.
  EXPECT_EQ(contents(personalFile()), "(none)");
  EXPECT_EQ(contents(systemFile()), "(none)");
  initLayouts();  // a table that has layouts is kept
  EXPECT_EQ(allNames(), kPredefinedOrder);
}

// Saves one layout of each kind, checks the exact text of both files, then empties the table and
// loads them back. Between them the two layouts cover both values of the date and landscape flags
// and a negative font size.
TEST_F(PrintLayoutTest, EveryFieldIsSavedAndLoadedAgain) {
  loginAs(0, true);
  initLayouts();
  PrintLayout agenda = named("Agenda");
  agenda.width = 3.25;
  agenda.height = 6.5;
  agenda.leftMargin = 0.75;
  agenda.topMargin = 1.125;
  agenda.fontSize = 9;
  agenda.headerStr = "Week #12 of";
  // The text is Page \# footer with a blank at the end. Saving puts one backslash before each #,
  // so the file has \\#, and loading must take off just that one and keep the blank.
  agenda.footerStr = "Page \\# footer ";
  agenda.headerDate = 1;
  agenda.landscape = 1;
  PrintLayout zeta = named("Zeta", 1);
  zeta.width = 8.5;
  zeta.height = 11;
  zeta.fontSize = -2;
  zeta.footerStr = "Company";
  zeta.footerDate = 1;
  ASSERT_EQ(addLayout(agenda), 0);
  ASSERT_EQ(addLayout(zeta), 0);
  EXPECT_EQ(contents(personalFile()),
            "title:\tAgenda\nwidth:\t3.250000\nheight:\t6.500000\nleftMargin:\t0.750000\n"
            "topMargin:\t1.125000\nfontSize:\t9\nheaderStr:\tWeek \\#12 of\n"
            "footerStr:\tPage \\\\# footer \nheaderDate:\tTrue\nfooterDate:\tFalse\n"
            "systemLayout:\tFalse\npredefined:\tFalse\nlandscape:\tTrue\n\n");
  EXPECT_EQ(contents(systemFile()),
            "title:\tZeta\nwidth:\t8.500000\nheight:\t11.000000\nleftMargin:\t0.500000\n"
            "topMargin:\t1.000000\nfontSize:\t-2\nheaderStr:\t\nfooterStr:\tCompany\n"
            "headerDate:\tFalse\nfooterDate:\tTrue\nsystemLayout:\tTrue\npredefined:\tFalse\n"
            "landscape:\tFalse\n\n");
  // Only the owner may read or write the personal file.
  struct stat st;
  ASSERT_EQ(::stat(personalFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  resetLayoutsForTesting();
  initLayouts();
  // Zeta was added last but comes first, since system layouts are listed before personal ones.
  EXPECT_EQ(allNames(), predefinedThen({"Zeta", "Agenda"}));
  EXPECT_EQ(describe("Agenda"), describe(agenda));
  EXPECT_EQ(describe("Zeta"), describe(zeta));
}

// Each refusal starts from a fresh standard table and must return -1 with the names, Agenda's
// fields and the text of both files as they were.
TEST_F(PrintLayoutTest, RefusalsChangeNothing) {
  PrintLayout predefined = named("Mine");
  predefined.predefined = 1;
  PrintLayout crHeader = named("Header");
  crHeader.headerStr = "a\rb";
  PrintLayout lfFooter = named("Agenda");
  // Written as it stands, this footer would become a second row and turn landscape on at the next
  // load, so line breaks are refused in names, headers and footers.
  lfFooter.footerStr = "a\nlandscape:\tTrue";
  struct Case {
    const char* name;
    bool administrator;
    std::function<int()> change;
  } cases[] = {
      {"a second Agenda", true, [] { return addLayout(named("Agenda")); }},
      {"a second Zeta of the other kind", true, [] { return addLayout(named("Zeta")); }},
      {"a system layout by a user", false, [] { return addLayout(named("Sys", 1)); }},
      {"a layout marked predefined", true, [&] { return addLayout(predefined); }},
      {"an empty name", true, [] { return addLayout(named("")); }},
      {"a line feed in a name", true, [] { return addLayout(named("Evil\ntitle:\tx")); }},
      {"a NUL in a name", true, [] { return addLayout(named(std::string("A\0B", 3))); }},
      {"a carriage return in a header", true, [&] { return addLayout(crHeader); }},
      {"deleting Letter", true, [] { return deleteLayout("Letter"); }},
      {"deleting an unknown layout", true, [] { return deleteLayout("Nope"); }},
      {"deleting no name", true, [] { return deleteLayout(nullptr); }},
      {"a user deleting a system layout", false, [] { return deleteLayout("Zeta"); }},
      {"changing a predefined layout", true,
       [] { return modifyLayout("Letter", named("Letter")); }},
      {"changing an unknown layout", true, [] { return modifyLayout("Nope", named("New")); }},
      {"renaming onto another layout", true, [] { return modifyLayout("Agenda", named("Zeta")); }},
      {"a user changing a system layout", false,
       [] { return modifyLayout("Zeta", named("Zeta", 1)); }},
      {"a user making his layout a system one", false,
       [] { return modifyLayout("Agenda", named("Agenda", 1)); }},
      {"a line feed in a changed footer", true, [&] { return modifyLayout("Agenda", lfFooter); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLayoutsForTesting();
    standardTable();
    // The table had to be built as administrator; the case's own rights are set only now, just
    // before the change.
    loginAs(0, c.administrator);
    const Names names = allNames();
    const std::string agenda = describe("Agenda");
    const std::string personal = contents(personalFile());
    const std::string system = contents(systemFile());
    EXPECT_EQ(c.change(), -1);
    EXPECT_EQ(allNames(), names);
    EXPECT_EQ(describe("Agenda"), agenda);
    EXPECT_EQ(contents(personalFile()), personal);
    EXPECT_EQ(contents(systemFile()), system);
  }
}

// A change replaces the whole record, name and kind included, so a single call can rename a layout
// or move it from one file to the other.
TEST_F(PrintLayoutTest, ChangesAndRemovals) {
  standardTable();
  PrintLayout renamed = named("Planner");
  renamed.fontSize = 10;
  ASSERT_EQ(modifyLayout("Agenda", renamed), 0);
  EXPECT_EQ(allNames(), predefinedThen({"Zeta", "Planner"}));
  EXPECT_EQ(describe("Planner"), describe(renamed));
  EXPECT_NE(contents(personalFile()).find("title:\tPlanner\n"), std::string::npos);

  // Into the system file and out of the personal one.
  ASSERT_EQ(modifyLayout("Planner", named("Planner", 1)), 0);
  // The personal file is emptied, not deleted: contents() would give "(none)" for a missing one.
  EXPECT_EQ(contents(personalFile()), "");
  EXPECT_NE(contents(systemFile()).find("title:\tPlanner\n"), std::string::npos);
  ASSERT_EQ(modifyLayout("Zeta", named("Zeta", 1)), 0);  // its own name again

  ASSERT_EQ(deleteLayout("Zeta"), 0);
  EXPECT_EQ(allNames(), predefinedThen({"Planner"}));
  EXPECT_EQ(contents(systemFile()).find("Zeta"), std::string::npos);
  // Loads from the files again, to show that the deletion and the move were saved and not just
  // made in memory.
  resetLayoutsForTesting();
  initLayouts();
  EXPECT_EQ(allNames(), predefinedThen({"Planner"}));
  EXPECT_EQ(layoutSystemFlag("Planner"), 1);
}

// Names are cut when a layout is added, not when one is looked up. The 40 characters given are
// stored as 33, ending in "offi", and searching for the full 40 then finds nothing.
TEST_F(PrintLayoutTest, ALongNameKeepsItsFirst33Characters) {
  loginAs(0, true);
  initLayouts();
  const std::string forty = "Weekly planner for the whole office";  // 35 characters
  const std::string kept = forty.substr(0, 33);
  ASSERT_EQ(addLayout(named(forty + "XXXXX")), 0);
  EXPECT_EQ(allNames(), predefinedThen({kept}));
  EXPECT_EQ(findLayout((forty + "XXXXX").c_str()), nullptr);
  EXPECT_NE(findLayout(kept.c_str()), nullptr);
  // Another name with the same first 33 characters is the same name.
  EXPECT_EQ(addLayout(named(kept + "YYYYYYY")), -1);
  EXPECT_EQ(addLayout(named(kept)), -1);
}

// Checks the order twice: through the listing of a filled table, and directly on pairs, where no
// table is involved.
TEST_F(PrintLayoutTest, Order) {
  standardTable();
  ASSERT_EQ(addLayout(named("Aardvark")), 0);
  ASSERT_EQ(addLayout(named("Beta", 1)), 0);
  ASSERT_EQ(addLayout(named("agenda")), 0);
  // Personal layouts after the system ones; bytes, so upper case first.
  EXPECT_EQ(allNames(), predefinedThen({"Beta", "Zeta", "Aardvark", "Agenda", "agenda"}));

  // Not marked predefined, yet it must still go before the predefined builtIn: Letter is placed by
  // its name, not by its flag.
  PrintLayout letter = named("Letter");
  PrintLayout builtIn = named("Day Runner Classic", 1);
  builtIn.predefined = 1;
  struct Case {
    const char* name;
    PrintLayout a;
    PrintLayout b;
    int expected;  // sign
  } cases[] = {
      {"no name goes last", named(""), named("A"), 1},
      {"no names", named(""), named(""), 0},
      {"Letter first", letter, builtIn, -1},
      {"predefined before system", builtIn, named("A", 1), -1},
      {"system before personal", named("Z", 1), named("A"), -1},
      {"by name", named("A"), named("B"), -1},
      {"same", named("A"), named("A"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareLayouts(c.a, c.b), c.expected);
    // Swapping the arguments must flip the sign, and equal layouts must stay at 0; a sort cannot
    // rely on an order that breaks this.
    EXPECT_EQ(compareLayouts(c.b, c.a), -c.expected);
  }
}

TEST_F(PrintLayoutTest, RecordsOfTheFiles) {
  // One claims to be a system and a predefined layout, but both flags load as 0 from this file. In
  // Three, "narrow" and "big" are no numbers and load as 0, and the # without a backslash starts a
  // comment, which leaves "Page #1 " with its blank.
  writeFile(personalFile(),
            "title:\tOne\nwidth:\t4.5\nheight:\t7\nleftMargin:\t0.25\ntopMargin:\t2\n"
            "fontSize:\t11\nheaderStr:\tTop\nfooterStr:\tBottom\nheaderDate:\tTrue\n"
            "footerDate:\tfalse\nsystemLayout:\tTrue\npredefined:\tTrue\nlandscape:\ttrue\n\n"
            "title:\tTwo\nwidth:\t6\n\n"
            "title:\tThree\nwidth:\tnarrow\nfontSize:\tbig\nheaderStr:\tPage \\#1 # note\n\n");
  // This One has width 9, so the 4.5 expected below shows which record won. Shared has no height
  // row and must get 0, not the 7 of the personal file: values carry over between records of one
  // file, not between files.
  writeFile(systemFile(), "title:\tOne\nwidth:\t9\n\ntitle:\tShared\nwidth:\t8\n\n");
  loginAs(0, true);
  initLayouts();
  // Lower-case "true" is no flag; a personal file holds personal layouts.
  EXPECT_EQ(describe("One"), "One|4.5|7|0.25|2|11|Top|Bottom|10000");
  // Rows a record lacks keep the record before's values.
  EXPECT_EQ(describe("Two"), "Two|6|7|0.25|2|11|Top|Bottom|10000");
  EXPECT_EQ(describe("Three"), "Three|0|7|0.25|2|0|Page #1 |Bottom|10000");
  // The system file's One is left out; the personal one came first.
  EXPECT_EQ(describe("Shared"), "Shared|8|0|0|0|0|||00100");
  EXPECT_EQ(allNames(), predefinedThen({"Shared", "One", "Three", "Two"}));
  EXPECT_EQ(canModifyLayout("One"), 1);

  // Loading changed nothing: a save writes only what changes after it, and
  // the system file keeps the layout the load left out.
  const std::string system = contents(systemFile());
  ASSERT_EQ(addLayout(named("Four")), 0);
  EXPECT_EQ(contents(systemFile()), system);
}

// A failed save returns -1, but the layout stays in the table and marked as unsaved. Once writing
// works again, a plain saveLayouts() is enough to bring it to the file.
TEST_F(PrintLayoutTest, AFileThatCannotBeWrittenKeepsItsOldTextAndTheChange) {
  standardTable();
  struct Case {
    const char* name;
    PrintLayout layout;
    std::string path;
  } cases[] = {
      {"personal file", named("Second"), personalFile()},
      {"system file", named("Second system", 1), systemFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = contents(c.path);
    {
      // Only write fails, as on a full disk. The replacement ends with this block, so the save
      // further down reaches the real disk.
      SystemCalls calls;
      calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
      ScopedSystemCalls full(std::move(calls));
      EXPECT_EQ(addLayout(c.layout), -1);
    }
    EXPECT_EQ(contents(c.path), before);
    EXPECT_NE(findLayout(c.layout.name.c_str()), nullptr);
    // The new text goes to a file with "layouts.n" in its name beside the old one; a failed save
    // has to remove it.
    for (const auto& entry : fs::directory_iterator(fs::path(c.path).parent_path()))
      EXPECT_EQ(entry.path().filename().string().find("layouts.n"), std::string::npos)
          << entry.path();
    ASSERT_EQ(saveLayouts(), 0);
    EXPECT_NE(contents(c.path).find("title:\t" + c.layout.name + "\n"), std::string::npos);
  }
}

TEST_F(PrintLayoutTest, AFileThatCouldNotBeReadIsNeverWrittenOver) {
  // Locally the file is a link to a directory: it is there, but reading it
  // fails. The server of a remote database does not answer.
  struct Case {
    const char* name;
    bool remote;
    PrintLayout layout;
    std::string path;  // the local file that cannot be read, or none
  } cases[] = {
      {"personal file", false, named("Second"), personalFile()},
      {"system file", false, named("Second system", 1), systemFile()},
      {"system file of a server that did not answer", true, named("Second system", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLayoutsForTesting();
    // The host decides where the system layouts are read: an empty one means the local file, any
    // other the server in serverCalls().
    setdbdomhost(main_, c.remote ? "calserver:2" : "");
    serverText_ = {};
    written_.clear();
    fs::remove(personalFile());
    fs::remove(systemFile());
    if (!c.path.empty()) {
      const fs::path unreadable = home_ / "unreadable";
      fs::create_directories(unreadable);
      // No layout has been saved yet in this test, so the personal directory may not exist and the
      // link would have nowhere to go.
      fs::create_directories(fs::path(c.path).parent_path());
      fs::create_directory_symlink(unreadable, c.path);
    }
    loginAs(0, true);
    initLayouts();
    EXPECT_EQ(addLayout(c.layout), -1);
    // The change is refused only for the file; in memory the layout can be used.
    EXPECT_NE(findLayout(c.layout.name.c_str()), nullptr);
    if (!c.path.empty()) {
      // A save that renamed a new file into place would have replaced the link, so a link that is
      // still there shows nothing was written.
      EXPECT_TRUE(fs::is_symlink(c.path));
    }
    EXPECT_TRUE(written_.empty());
    // Removes the link itself and leaves the directory it points to, which the next case uses
    // again. With an empty path there is nothing to remove.
    fs::remove(c.path);
  }
  setdbdomhost(main_, "");
}

// The two files are saved independently: the second add returns -1 because of the personal layout,
// yet the system file has been written.
TEST_F(PrintLayoutTest, WithoutHomeOnlyTheSystemFileIsWritten) {
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(userLayoutsPath(), std::nullopt);
  loginAs(0, true);
  initLayouts();
  EXPECT_EQ(addLayout(named("Agenda")), -1);
  EXPECT_NE(findLayout("Agenda"), nullptr);
  EXPECT_EQ(addLayout(named("Zeta", 1)), -1);  // the personal change is still unsaved
  EXPECT_NE(contents(systemFile()).find("title:\tZeta\n"), std::string::npos);
  EXPECT_EQ(contents(personalFile()), "(none)");
}

// Asking for the path is what creates the directory, with access for its owner alone. An ordinary
// user can then save a personal layout there.
TEST_F(PrintLayoutTest, ThePersonalDirectoryIsMadePrivate) {
  ASSERT_FALSE(fs::exists(home_ / ".tallyra"));
  EXPECT_EQ(userLayoutsPath(), home_ / ".tallyra/layouts");
  struct stat st;
  ASSERT_EQ(::stat((home_ / ".tallyra").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  loginAs(0, false);
  initLayouts();
  ASSERT_EQ(addLayout(named("Agenda")), 0);
  EXPECT_NE(contents(personalFile()).find("title:\tAgenda\n"), std::string::npos);
}

TEST_F(PrintLayoutTest, Queries) {
  standardTable();
  PrintLayout full = named("Full");
  full.fontSize = 7;
  full.headerStr = "Head";
  // Neither 0 nor 1, to tell the two queries apart: layoutHeaderDateFlag() gives the stored 2,
  // layoutHeaderDate() only yes or no, so 1.
  full.headerDate = 2;
  full.landscape = 1;
  ASSERT_EQ(addLayout(full), 0);
  EXPECT_EQ(layoutWidth("Full"), 5.0);
  EXPECT_EQ(layoutHeight("Full"), 8.0);
  EXPECT_EQ(layoutLeftMargin("Full"), 0.5);
  EXPECT_EQ(layoutTopMargin("Full"), 1.0);
  EXPECT_EQ(layoutFontSize("Full"), 7);
  EXPECT_EQ(layoutHeaderStr("Full"), "Head");
  EXPECT_EQ(layoutHeader("Full"), "Head");
  // An empty footer is still a string here, while layoutFooter() reports it as no footer at all.
  EXPECT_EQ(layoutFooterStr("Full"), "");
  EXPECT_EQ(layoutFooter("Full"), std::nullopt);
  EXPECT_EQ(layoutHeaderDateFlag("Full"), 2);
  EXPECT_EQ(layoutHeaderDate("Full"), 1);
  EXPECT_EQ(layoutFooterDate("Full"), 0);
  EXPECT_EQ(layoutLandscapeFlag("Full"), 1);
  EXPECT_EQ(layoutPredefinedFlag("Letter"), 1);
  EXPECT_EQ(layoutFooterDateFlag("Letter"), 1);

  // The cast gives both elements the type const char*; with a bare nullptr the type of the list
  // could not be deduced.
  for (const char* unknown : {"Nope", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(unknown == nullptr ? "null" : unknown);
    PrintLayout l;
    EXPECT_EQ(getLayout(unknown, &l), -1);
    // Zero is also a legal stored value, so only getLayout() tells an unknown layout from one with
    // zero sizes.
    EXPECT_EQ(layoutWidth(unknown), 0.0);
    EXPECT_EQ(layoutTopMargin(unknown), 0.0);
    EXPECT_EQ(layoutFontSize(unknown), 0);
    EXPECT_EQ(layoutHeaderStr(unknown), std::nullopt);
    EXPECT_EQ(layoutFooter(unknown), std::nullopt);
    EXPECT_EQ(layoutSystemFlag(unknown), 0);
    EXPECT_EQ(layoutHeaderDate(unknown), 0);
    EXPECT_EQ(canModifyLayout(unknown), 0);
  }

  // A predefined layout is closed even to an administrator, a personal one is open to its user,
  // and a system one depends on the rights at the time of the call.
  struct Case {
    const char* name;
    bool administrator;
    int expected;
  } cases[] = {
      {"Letter", true, 0},
      {"Agenda", false, 1},
      {"Zeta", true, 1},
      {"Zeta", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.administrator ? " as administrator" : ""));
    loginAs(0, c.administrator);
    EXPECT_EQ(canModifyLayout(c.name), c.expected);
  }

  PrintLayout record = named("R");
  record.headerStr = "h";
  clearLayout(&record);
  // Only the texts are emptied: the cleared record equals named(""), which still has the size 5 by
  // 8 and its margins.
  EXPECT_EQ(describe(record), describe(named("")));
  EXPECT_EQ(describe(dupLayout(full)), describe(full));
  EXPECT_EQ(describe(newLayout()), "|0|0|0|0|0|||00000");
  resetLayoutCursor();
  EXPECT_EQ(nextLayoutName(), "Letter");
}

// The personal file stays local, so the server is asked for one file only. A save sends the
// complete system file, including layouts that came from the server.
TEST_F(PrintLayoutTest, ARemoteDatabasesSystemLayoutsLiveOnItsServer) {
  setdbdomhost(main_, "calserver:2");
  serverText_ = {RemoteStatus::kAnswered, "title:\tShared\nwidth:\t8\nsystemLayout:\tFalse\n\n"};
  loginAs(0, true);
  initLayouts();
  EXPECT_EQ(asked_, Names{"./db/database/layouts"});
  // The record says False, but a layout read from the system file counts as a system layout
  // whatever its row says.
  EXPECT_EQ(layoutSystemFlag("Shared"), 1);
  ASSERT_EQ(addLayout(named("Zeta", 1)), 0);
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(asked_.back(), "./db/database/layouts");
  EXPECT_NE(written_[0].find("title:\tShared\n"), std::string::npos);
  EXPECT_NE(written_[0].find("title:\tZeta\n"), std::string::npos);
  EXPECT_EQ(contents(systemFile()), "(none)");

  // Sent and never answered: whether the server wrote it is not known, so
  // the change stays marked and the next save sends it again.
  writeResult_ = kChangeUnanswered;
  // The code for an unanswered write is passed on instead of -1, so a caller can tell "not known"
  // from "failed".
  EXPECT_EQ(addLayout(named("Second", 1)), kChangeUnanswered);
  EXPECT_EQ(layoutSystemFlag("Second"), 1);
  writeResult_ = 0;
  ASSERT_EQ(saveLayouts(), 0);
  // Zeta, then Second without an answer, then Second again from saveLayouts().
  ASSERT_EQ(written_.size(), 3u);
  EXPECT_NE(written_[2].find("title:\tSecond\n"), std::string::npos);
}

}  // namespace
}  // namespace tallro
