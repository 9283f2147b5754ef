// Display classes: the class file's lines, writing and reading the files
// (every field, lines that could be forged, a full disk), and loading the
// user, system and reference sets with their value lists.
#include "directory/display_classes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

using testing::failWith;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedEnv;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::writeFile;

// A class from its name and fields in file order; a null field is absent.
DisplayClass cls(const char* name, const char* color = nullptr, const char* family = nullptr,
                 const char* density = nullptr, const char* pointSize = nullptr,
                 const char* purpose = nullptr) {
  // A `const char*` argument ends at its first NUL, so a name that contains one can't be built
  // here; the forging test assigns such a name afterwards.
  DisplayClass c;
  auto set = [](std::optional<std::string>* field, const char* value) {
    // Null leaves the optional empty, while "" sets it to an empty string. The two must stay
    // apart, because compareDisplayClass treats an absent field and an empty one as different.
    if (value != nullptr) *field = value;
  };
  set(&c.name, name);
  set(&c.color, color);
  set(&c.family, family);
  set(&c.density, density);
  set(&c.pointSize, pointSize);
  set(&c.purpose, purpose);
  return c;
}

// "name{color,family,density,pointSize,purpose}" of each class, "-" for absent.
std::string describe(const DisplayClassList& classes) {
  std::string out;
  // An empty value prints as nothing and an absent one as "-", so `A{-,-,-,-,}` is a class whose
  // purpose is set but empty. A value that is itself "-" would look absent.
  auto field = [](const std::optional<std::string>& value) { return value ? *value : "-"; };
  for (const DisplayClass& c : classes) {
    out += field(c.name) + "{" + field(c.color) + "," + field(c.family) + "," + field(c.density) +
           "," + field(c.pointSize) + "," + field(c.purpose) + "}";
  }
  return out;
}

// The display-class table of every test, gone again afterwards.
class DisplayClassTest : public ::testing::Test {
 protected:
  // Runs after each test, including a failed one. Freeing empties the table but leaves it
  // installed, so the pointer is cleared as a second step. In DisplayClassFiles the temporary home
  // and the domains are already gone by then, since derived members are destroyed before this body
  // runs.
  ~DisplayClassTest() override {
    freeDisplayClasses();
    setDisplayClassSets(nullptr);
  }
};

// With no table installed, lookups answer "not found", and both freeing and loading return without
// effect. Loading in particular must not create a table; the later tests get theirs from
// initDisplayClasses.
TEST_F(DisplayClassTest, WithoutATableNothingIsFound) {
  setDisplayClassSets(nullptr);
  EXPECT_EQ(displayClassSets(), nullptr);
  EXPECT_EQ(findDisplayClass(displayClassSets(), "Meeting"), nullptr);
  EXPECT_EQ(isReferenceClass("Meeting"), 0);
  freeDisplayClasses();
  loadDisplayClasses();
  EXPECT_EQ(displayClassSets(), nullptr);
}

TEST_F(DisplayClassTest, ClassFileLines) {
  // Two kinds of bad line are treated differently. An unknown attribute costs its own line only,
  // so `A*shape` followed by `A*color` still gives A its colour, and a class with nothing but
  // unknown attributes is never created. A line lacking the star or the colon stops the parse: the
  // classes read before it are kept, and `B*color` after "broken line" is lost.
  struct Case {
    const char* name;
    const char* text;
    // Classes are compared in list order. For B, A, B the result is B first with both its values,
    // then A, because a later line for a known name goes into the entry already there.
    const char* classes;  // describe() of the parse
  } cases[] = {
      {"colour with a u is no attribute", "Meeting*colour:\tRed\n", ""},
      {"color", "Meeting*color:\tRed\n", "Meeting{Red,-,-,-,-}"},
      {"every attribute",
       "Meeting*color:\tRed\nMeeting*family:\ttimes\nMeeting*density:\t100\n"
       "Meeting*pointSize:\t14\nMeeting*purpose:\tteam meetings\n",
       "Meeting{Red,times,100,14,team meetings}"},
      {"attribute names keep their case", "Meeting*Color:\tRed\nMeeting*pointsize:\t9\n", ""},
      {"blank lines and blanks before a line", "\n\n  \tMeeting*family: times\n",
       "Meeting{-,times,-,-,-}"},
      {"carriage returns", "A*color:\tRed\r\nA*family:\ttimes\r\n", "A{Red,times,-,-,-}"},
      {"classes in the order they first appear", "B*color: Red\nA*color: Blue\nB*density: 100\n",
       "B{Red,-,100,-,-}A{Blue,-,-,-,-}"},
      {"a later line replaces a value", "A*color: Red\nA*color: Blue\n", "A{Blue,-,-,-,-}"},
      {"an unknown attribute skips its line only", "A*shape: round\nA*color: Red\n",
       "A{Red,-,-,-,-}"},
      {"a line without * ends the parse", "A*color: Red\nbroken line\nB*color: Blue\n",
       "A{Red,-,-,-,-}"},
      {"a line without : ends the parse", "A*color Red\nB*color: Blue\n", ""},
      {"an empty value", "A*purpose:\nB*color:\tRed\n", "A{-,-,-,-,}B{Red,-,-,-,-}"},
      {"blanks inside and after a value stay", "A*purpose:  two  words \n",
       "A{-,-,-,-,two  words }"},
      {"colon and star in a value", "A*purpose: see: notes*2\n", "A{-,-,-,-,see: notes*2}"},
      {"no line feed at the end", "A*color: Red", "A{Red,-,-,-,-}"},
      {"stars before a name", "**A*color: Red\n", "A{Red,-,-,-,-}"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parseClassdefs(c.text)), c.classes);
  }
}

TEST_F(DisplayClassTest, EveryFieldIsWrittenAndReadBack) {
  // Each class covers a different risk. Lunch mixes absent fields with a purpose that is present
  // but empty. "Travel: far" has a colon in its name and a star in its purpose, so a line has to
  // be split at its first star, and then at the first colon after that star.
  const DisplayClassList classes = {
      cls("Meeting", "Red", "times", "100", "14", "team meetings"),
      cls("Lunch", nullptr, "courier", nullptr, nullptr, ""),
      cls("Travel: far", "Dark Blue", "geneva", "75", "8", "see: notes*2"),
  };
  const std::string text = formatDisplayClasses(classes);
  // A blank line precedes each class, absent fields get no line, and an empty value still gets its
  // line, which is what lets Lunch's purpose come back as "" and not as absent.
  EXPECT_EQ(text,
            "\nMeeting*color:\tRed\nMeeting*family:\ttimes\nMeeting*density:\t100\n"
            "Meeting*pointSize:\t14\nMeeting*purpose:\tteam meetings\n"
            "\nLunch*family:\tcourier\nLunch*purpose:\t\n"
            "\nTravel: far*color:\tDark Blue\nTravel: far*family:\tgeneva\n"
            "Travel: far*density:\t75\nTravel: far*pointSize:\t8\n"
            "Travel: far*purpose:\tsee: notes*2\n");
  EXPECT_EQ(compareDisplayClassLists(parseClassdefs(text), classes), 0)
      << describe(parseClassdefs(text));

  ScopedDomains domains;
  initdbdoms(newdbdom(""));
  TempDir home;
  // With `local` set the path is used as given. With 0 it is resolved by the database store, so
  // the relative name ends up below the directory that ScopedDomains provides.
  struct Case {
    const char* name;
    std::string path;
    int local;
    std::string onDisk;
  } cases[] = {
      {"personal file", home / "classdef", 1, home / "classdef"},
      {"database file", "db/database/refclassdef", 0, domains.path("db/database/refclassdef")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file exists beforehand with other text, so the write has to replace its contents and not
    // add to them.
    writeFile(c.onDisk, "old text\n");
    ASSERT_EQ(writeClassdefFile(c.path, classes, c.local), 0);
    EXPECT_EQ(readFile(c.onDisk), text);
    std::optional<std::string> read = readClassdefFile(c.path, c.local);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(compareDisplayClassLists(parseClassdefs(*read), classes), 0);
    struct stat st;
    ASSERT_EQ(::stat(c.onDisk.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner alone,
    // even though a file of that name was there before.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An empty list is a valid thing to write: it succeeds and leaves an empty file. That differs
    // from a list whose classes are all unwritable, which fails and leaves the file alone, as the
    // next test shows.
    ASSERT_EQ(writeClassdefFile(c.path, {}, c.local), 0);
    EXPECT_EQ(readFile(c.onDisk), "");
  }
  // A missing file gives no value, so a caller can tell it from an empty file, which would give
  // "".
  EXPECT_EQ(readClassdefFile(home / "missing", 1), std::nullopt);
}

// A name or value from outside must not make lines of its own in the file.
TEST_F(DisplayClassTest, NamesAndValuesCannotForgeLines) {
  // A bad name and a bad value have different results. A name that could not be read back as one
  // name drops the whole class, so nothing is written. A value is cut at its first line break:
  // "Red\nA*family:\ttimes" is written as "Red", and the forged family line disappears.
  struct Case {
    const char* name;
    DisplayClass displayClass;
    const char* text;  // formatDisplayClass
  } cases[] = {
      {"line feed in a name", cls("Evil\nAdmin", "Red"), ""},
      {"carriage return in a name", cls("Evil\rAdmin", "Red"), ""},
      {"star in a name", cls("A*B", "Red"), ""},
      {"NUL in a name", cls("A", "Red"), ""},
      {"empty name", cls("", "Red"), ""},
      {"no name", cls(nullptr, "Red"), ""},
      {"blank before a name", cls(" A", "Red"), ""},
      {"line feed in a value", cls("A", "Red\nA*family:\ttimes"), "\nA*color:\tRed\n"},
      {"carriage return in a value", cls("A", nullptr, nullptr, nullptr, nullptr, "x\ry"),
       "\nA*purpose:\tx\n"},
  };
  // Index 3 is the NUL case, so the order of the table matters here. The explicit length of 3
  // keeps the bytes after the NUL, which a plain literal would lose.
  cases[3].displayClass.name = std::string("A\0B", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    formatDisplayClass(&text, c.displayClass);
    EXPECT_EQ(text, c.text);
  }

  TempDir dir;
  const std::string path = dir / "classdef";
  writeFile(path, "A*color:\tRed\n");
  // Neither class has a usable name, so there would be nothing to write. The call reports failure
  // and must keep the old file, where an empty result would have erased class A.
  EXPECT_EQ(writeClassdefFile(path, {cls("Evil\nAdmin", "Red"), cls("*", "Blue")}, 1), -1);
  EXPECT_EQ(readFile(path), "A*color:\tRed\n");
}

TEST_F(DisplayClassTest, AFullDiskKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir / "classdef";
  writeFile(path, "A*color:\tRed\n");
  // Failing at write stops the new text early; failing at fsync comes after the text was accepted.
  // In both cases the old content must survive and no second file may stay in the directory, so
  // the new text can't take the old file's place before it has been flushed.
  for (const char* step : {"write", "fsync"}) {
    SCOPED_TRACE(step);
    // Built afresh for each step, so that just one of the two calls fails at a time.
    SystemCalls calls;
    if (std::string(step) == "write")
      calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
    else
      calls.fsync = [](int) { return failWith(ENOSPC); };
    ScopedSystemCalls full(std::move(calls));
    EXPECT_EQ(writeClassdefFile(path, {cls("B", "Blue")}, 1), -1);
    EXPECT_EQ(readFile(path), "A*color:\tRed\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"classdef"});
  }
}

TEST_F(DisplayClassTest, SetOperations) {
  // The class without a name sits at index 1 on purpose. Searching for a null name must not match
  // it, so the lookups below give -1 and null.
  DisplayClassList set = {cls("A", "Red"), cls(nullptr, "Blue"), cls("B")};
  EXPECT_EQ(indexOfDisplayClass(set, "B"), 2);
  EXPECT_EQ(indexOfDisplayClass(set, "C"), -1);
  EXPECT_EQ(indexOfDisplayClass(set, nullptr), -1);
  EXPECT_EQ(findClassByName(set, "A"), &set[0]);
  EXPECT_EQ(findClassByName(set, nullptr), nullptr);
  // Only the names are compared: a green B counts as present although the B in the list has no
  // colour.
  EXPECT_EQ(hasDisplayClassNamed(set, cls("B", "Green")), 1);
  EXPECT_EQ(hasDisplayClassNamed(set, cls(nullptr)), 0);

  DisplayClass& added = appendDisplayClass(&set, cls("C", "Black"));
  EXPECT_EQ(&added, &set.back());
  // Removing the nameless class leaves A, B and C at 0 to 2, so 3 is the first index past the end
  // and must be refused, as must -1.
  EXPECT_EQ(removeDisplayClass(&set, 1), 0);
  EXPECT_EQ(removeDisplayClass(&set, 3), -1);
  EXPECT_EQ(removeDisplayClass(&set, -1), -1);
  EXPECT_EQ(describe(set), "A{Red,-,-,-,-}B{-,-,-,-,-}C{Black,-,-,-,-}");
  EXPECT_EQ(compareDisplayClassLists(dupDisplayClassList(set), set), 0);
  EXPECT_EQ(compareDisplayClass(dupDisplayClass(set[0]), set[0]), 0);

  // The attribute is checked before a class is added: "shape" is unknown, so the call returns null
  // and no empty class D stays behind.
  EXPECT_EQ(setClassAttribute(&set, "D", "shape", "round"), nullptr);
  EXPECT_EQ(set.size(), 3u);
  DisplayClass* changed = setClassAttribute(&set, "A", "pointSize", "9");
  EXPECT_EQ(changed, &set[0]);
  EXPECT_EQ(set[0].pointSize, "9");

  struct Case {
    const char* name;
    DisplayClass a;
    DisplayClass b;
    int expected;
  } cases[] = {
      {"equal", cls("A", "Red", "times"), cls("A", "Red", "times"), 0},
      {"both absent", cls("A"), cls("A"), 0},
      {"absent and empty", cls("A", nullptr), cls("A", ""), -1},
      {"other density", cls("A", "Red", "t", "75"), cls("A", "Red", "t", "100"), -1},
      {"other purpose", cls("A", nullptr, nullptr, nullptr, nullptr, "x"),
       cls("A", nullptr, nullptr, nullptr, nullptr, "y"), -1},
      {"other name", cls("A"), cls("B"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareDisplayClass(c.a, c.b), c.expected);
    // Both orders give the same result, -1 for any difference. The comparison tells equal from
    // unequal and gives no ordering, so it can't be used for sorting.
    EXPECT_EQ(compareDisplayClass(c.b, c.a), c.expected);
  }
  // The shared first class is equal, so the difference in length alone has to make the lists
  // unequal.
  EXPECT_EQ(compareDisplayClassLists({cls("A")}, {cls("A"), cls("B")}), -1);
}

TEST_F(DisplayClassTest, DefaultsReconcilingAndValues) {
  // A has only a colour and B lacks its colour, density and purpose. Defaults go into absent
  // fields only: B gets Black and 75 but keeps times and 9.
  DisplayClassList user = {cls("A", "Red"), cls("B", nullptr, "times", nullptr, "9")};
  fillClassDefaults(&user);
  EXPECT_EQ(describe(user), "A{Red,helvetica,75,12,}B{Black,times,75,9,}");

  DisplayClassList system = {cls("Team", "Green"), cls("Gone", "Red")};
  // An empty reference set changes nothing. If it were taken literally, each class would count as
  // withdrawn and the whole system set would be lost.
  reconcileSystemClasses(&system, {});
  EXPECT_EQ(describe(system), "Team{Green,-,-,-,-}Gone{Red,-,-,-,-}");
  // Team is in both sets and keeps its own Green over the reference's Blue. Gone is missing from
  // the reference and is dropped. Review is new and is copied to the end, with its absent fields
  // still absent.
  reconcileSystemClasses(&system, {cls("Review", nullptr, "times"), cls("Team", "Blue")});
  EXPECT_EQ(describe(system), "Team{Green,-,-,-,-}Review{-,times,-,-,-}");

  ClassValueList colors = {"Black", "White"};
  // Values already in the list are not added again: A's Red is new, while B's Black, put there by
  // the defaults, matches the first entry.
  collectClassValues(user, &colors, CLASS_COLOR);
  EXPECT_EQ(colors, (ClassValueList{"Black", "White", "Red"}));
  ClassValueList sizes;
  collectClassValues(user, &sizes, CLASS_POINT_SIZE);
  collectClassValues(user, &sizes, 2);  // no such selector
  EXPECT_EQ(sizes, (ClassValueList{"12", "9"}));
  EXPECT_EQ(indexOfClassValue(sizes, "9"), 1);
  EXPECT_EQ(indexOfClassValue(sizes, "10"), -1);
  // Returns the position of the value in either case: "9" is found at 1 without being doubled,
  // "10" is appended and becomes 2.
  EXPECT_EQ(addClassValue(&sizes, "9"), 1);
  EXPECT_EQ(addClassValue(&sizes, "10"), 2);
}

// Adds a temporary home and a database to the table tests, with a server whose answers a test can
// set. Each test calls selectMain before loading, since the reference classes are read through the
// main domain.
class DisplayClassFiles : public DisplayClassTest {
 protected:
  void selectMain(bool remote) {
    dbdom* d = newdbdom("");
    if (remote) setdbdomhost(d, "calserver:2");
    initdbdoms(d);
  }
  RemoteCalls serverCalls() {
    RemoteCalls c;
    // Called only during a load, and reads serverText_ at that moment, so a test can change the
    // answer between two loads. Each requested name is recorded for checking.
    c.RemReadArray = [this](dbdom*, const std::string& name) {
      asked_.push_back(name);
      return serverText_;
    };
    return c;
  }
  std::string personal(const char* name) const { return home_ / (std::string(".tallyra/") + name); }

  // The declaration order matters: the remote calls given to domains_ use the two members above
  // it, and homeEnv_ takes its path from home_. Destruction runs in reverse, so HOME is restored
  // before the directory is removed.
  std::vector<std::string> asked_;
  RemoteAnswer<std::string> serverText_;
  ScopedDomains domains_{serverCalls()};
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path().c_str()};
};

TEST_F(DisplayClassFiles, LoadingTheUserSystemAndReferenceClasses) {
  selectMain(false);
  // Team has a different colour in each of the three files, so the colour found later shows which
  // set it came from.
  writeFile(domains_.path("db/database/refclassdef"), "Team*color:\tBlue\nReview*family:\ttimes\n");
  writeFile(personal("sysclassdef"), "Team*color:\tGreen\nGone*color:\tRed\n");
  writeFile(personal("classdef"), "Team*color:\tPurple\nMine*color:\tRed\nMine*pointSize:\t9\n");
  initDisplayClasses();
  DisplayClassTable* table = displayClassSets();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(describe(table->user), "Team{Purple,helvetica,75,12,}Mine{Red,helvetica,75,9,}");
  // Gone was dropped because the reference lacks it, and Review was copied from the reference and
  // then given defaults. The reference set itself keeps its absent fields.
  EXPECT_EQ(describe(table->system), "Team{Green,helvetica,75,12,}Review{Black,times,75,12,}");
  EXPECT_EQ(describe(table->reference), "Team{Blue,-,-,-,-}Review{-,times,-,-,-}");
  // Black and White come first, then new values from the user's classes, then from the system's.
  // Blue is missing because the reference set is not collected.
  EXPECT_EQ(table->colors, (ClassValueList{"Black", "White", "Purple", "Red", "Green"}));
  EXPECT_EQ(table->pointSizes, (ClassValueList{"8", "10", "12", "14", "18", "24", "9"}));
  EXPECT_EQ(table->families, (ClassValueList{"courier", "helvetica", "geneva", "times"}));
  EXPECT_EQ(table->densities, (ClassValueList{"75", "100"}));

  struct Case {
    const char* name;
    const char* color;  // null: not found
  } cases[] = {
      {"Team", "Purple"},  // the user's own before the system copy
      {"Mine", "Red"},    {"Review", "Black"}, {"Gone", nullptr}, {"team", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names match by exact case, so "team" finds nothing, and Gone finds nothing because
    // reconciling removed it from the system set.
    const DisplayClass* found = findDisplayClass(table, c.name);
    if (c.color == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->color, c.color);
    }
  }
  EXPECT_EQ(isReferenceClass("Team"), 1);
  EXPECT_EQ(isReferenceClass("Mine"), 0);

  // A second init keeps the table; a load reads the files again.
  std::filesystem::remove(personal("classdef"));
  initDisplayClasses();
  // The user's file is already deleted, so two classes remaining shows that the second init did
  // not read it again.
  EXPECT_EQ(table->user.size(), 2u);
  // The load refills the same table, so the pointer taken earlier stays valid. The value lists are
  // rebuilt as well: Purple and Red go along with the user's classes.
  loadDisplayClasses();
  EXPECT_TRUE(table->user.empty());
  EXPECT_EQ(findDisplayClass(table, "Team")->color, "Green");
  EXPECT_EQ(table->colors, (ClassValueList{"Black", "White", "Green"}));

  freeDisplayClasses();
  // Freeing empties the sets but keeps the table object, which is why the old pointer can still be
  // examined here.
  EXPECT_TRUE(table->reference.empty() && table->system.empty() && table->colors.empty());
  EXPECT_EQ(findDisplayClass(table, "Team"), nullptr);
}

// A personal file that is there but cannot be read loads as an empty set;
// that set is never written over the file, whose classes it lacks. A load
// that reads the file again may write it.
TEST_F(DisplayClassFiles, AFileThatCouldNotBeReadIsNotWrittenOver) {
  selectMain(false);
  struct Case {
    const char* file;
    // A member pointer lets the same steps check the user set and the system set.
    DisplayClassList DisplayClassTable::*set;
  };
  const Case cases[] = {
      {"classdef", &DisplayClassTable::user},
      {"sysclassdef", &DisplayClassTable::system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = personal(c.file);
    std::filesystem::create_directories(home_ / "elsewhere");
    std::filesystem::create_directories(home_ / ".tallyra");
    // Reading gives EISDIR; replacing the link would still succeed.
    std::filesystem::create_directory_symlink(home_ / "elsewhere", path);
    initDisplayClasses();
    // On the second pass the table already exists and the init above leaves it as it is, so this
    // load is what meets the new link.
    loadDisplayClasses();
    DisplayClassTable* table = displayClassSets();
    ASSERT_NE(table, nullptr);
    {
      LogCapture log;
      EXPECT_EQ(writeClassdefFile(path, table->*c.set, 1), -1);
      EXPECT_NE(log.text().find("was not read: not written"), std::string::npos) << log.text();
    }
    // Replacing a file by renaming would replace the link itself, so the link still being there
    // proves that no write took place.
    EXPECT_TRUE(std::filesystem::is_symlink(path));

    // Removes the link and not the directory behind it, so the real file can take its path.
    std::filesystem::remove(path);
    writeFile(path, "Mine*color:\tRed\n");
    loadDisplayClasses();
    EXPECT_EQ(writeClassdefFile(path, {cls("Mine", "Blue")}, 1), 0);
    EXPECT_EQ(readFile(path), "\nMine*color:\tBlue\n");
    std::filesystem::remove(path);
  }
}

TEST_F(DisplayClassFiles, WithoutPersonalFilesTheSystemSetCopiesTheReference) {
  selectMain(false);
  writeFile(domains_.path("db/database/refclassdef"), "Team*color:\tBlue\n");
  writeFile(personal("classdef"), "Mine*color:\tRed\n");
  // Set after the personal file was written through the fixture's HOME. Class Mine therefore
  // exists on disk but must not be loaded.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(userClassdefPath(), std::nullopt);
  EXPECT_EQ(sysClassdefPath(), std::nullopt);
  initDisplayClasses();
  DisplayClassTable* table = displayClassSets();
  EXPECT_TRUE(table->user.empty());
  // The system set starts out empty, so reconciling copies Team from the reference, and the
  // defaults then fill its other fields.
  EXPECT_EQ(describe(table->system), "Team{Blue,helvetica,75,12,}");
  EXPECT_EQ(table->colors, (ClassValueList{"Black", "White", "Blue"}));
}

TEST_F(DisplayClassFiles, ARemoteDatabasesReferenceClassesComeFromItsServer) {
  selectMain(true);
  serverText_ = {RemoteStatus::kAnswered, "Team*color:\tBlue\n"};
  initDisplayClasses();
  // The server is asked once, under the same relative name that a local database uses.
  EXPECT_EQ(asked_, std::vector<std::string>{"db/database/refclassdef"});
  EXPECT_EQ(describe(displayClassSets()->reference), "Team{Blue,-,-,-,-}");

  serverText_ = {};  // the server does not answer
  // A load without an answer must clear the earlier reference set. The system set ends up empty
  // too: there is no personal copy, and an empty reference adds nothing.
  loadDisplayClasses();
  EXPECT_TRUE(displayClassSets()->reference.empty());
  EXPECT_TRUE(displayClassSets()->system.empty());
}

}  // namespace
}  // namespace tallro
