#include "webagent/editor/saved_forms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "runtime/clock.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/unsynced_names.h"
#include "webagent/editor/saved_forms_files.h"

namespace tallro::webagent {
namespace {

using tallro::testing::TempDir;

// The memory in a directory of its own, as the agent's part of db/.
class SavedFormsTest : public ::testing::Test {
 protected:
  SavedFormsTest() { useOwnDirectory(); }
  ~SavedFormsTest() override {
    setSavedFormsDirectoryForTesting({});
    setClock({}, {});
  }
  void useOwnDirectory() const { setSavedFormsDirectoryForTesting(dir_.path() + "/webforms"); }
  // The memory moved under `root`, its directory made; returns the place
  // beside it that a planted link points to.
  static std::string useDirectoryUnder(const TempDir& root) {
    setSavedFormsDirectoryForTesting(root.path() + "/webforms");
    const std::string elsewhere = root.path() + "/elsewhere";
    std::filesystem::create_directories(root.path() + "/webforms");
    return elsewhere;
  }
  // The agent's clock from now on reads `seconds`.
  static void clockAt(std::int64_t seconds) {
    setClock([seconds] { return seconds; }, [](unsigned) {});
  }

  std::string file(const FormOwner& owner) const {
    return dir_.path() + "/webforms/" + savedFormsFileName(owner);
  }
  static SavedForm saved(std::int32_t id, std::string link = {}) {
    SavedForm form;
    form.form = mintFormToken(std::time(nullptr));
    form.link = std::move(link);
    form.id = id;
    form.start = 1773651600;
    form.end = 1773655200;
    return form;
  }

  TempDir dir_;
  const FormOwner alice_{"main", "alice"};
  const FormOwner bob_{"main", "bob"};
};

TEST_F(SavedFormsTest, TokensAreUnguessableAndCarryTheirMintTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = mintFormToken(1773651600);
    EXPECT_TRUE(validFormToken(token)) << token;
    EXPECT_EQ(formTokenTime(token), 1773651600);
    EXPECT_TRUE(seen.insert(token).second) << token;
  }
  for (const char* bad :
       {"", "6", "69b7f010", "69b7f010ABCDEF0123456789abcdef0123456789",
        "69b7f010 bcdef0123456789abcdef0123456789", "69b7f010abcdef0123456789abcdef01234567890"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(validFormToken(bad));
  }
}

TEST_F(SavedFormsTest, ASavedFormIsFoundAgainByItsUserOnly) {
  const SavedForm form = saved(4242, mintFormToken(std::time(nullptr)));
  EXPECT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kNew);
  ASSERT_EQ(rememberSavedForm(alice_, form), 0);
  const FormLookup found = lookUpSavedForm(alice_, form.form);
  ASSERT_EQ(found.state, FormMemory::kSaved);
  EXPECT_EQ(found.saved.id, 4242);
  EXPECT_EQ(found.saved.start, form.start);
  EXPECT_EQ(found.saved.end, form.end);
  // A second tab's form of the same link: both are found, the latest first.
  SavedForm second = saved(4343, form.link);
  ASSERT_EQ(rememberSavedForm(alice_, second), 0);
  const LinkForms ofLink = savedFormsOfLink(alice_, form.link);
  EXPECT_FALSE(ofLink.forgotten);
  ASSERT_EQ(ofLink.forms.size(), 2u);
  EXPECT_EQ(ofLink.forms[0].id, 4343);
  EXPECT_EQ(ofLink.forms[1].id, 4242);
  // bob naming alice's form or link finds nothing of hers.
  EXPECT_EQ(lookUpSavedForm(bob_, form.form).state, FormMemory::kNew);
  EXPECT_TRUE(savedFormsOfLink(bob_, form.link).forms.empty());
  EXPECT_EQ(lookUpSavedForm({"sales", "alice"}, form.form).state, FormMemory::kNew);
}

TEST_F(SavedFormsTest, TheMemoryIsAFileThatOutlivesTheProcess) {
  const SavedForm form = saved(77);
  ASSERT_EQ(rememberSavedForm(alice_, form), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(file(alice_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What a restarted agent reads: the file alone.
  const std::string text = tallro::testing::readFile(file(alice_));
  EXPECT_NE(text.find(form.form + " - 77 "), std::string::npos) << text;
}

TEST_F(SavedFormsTest, EachUserKeepsHisOwnBoundedNumber) {
  const SavedForm first = saved(1);
  ASSERT_EQ(rememberSavedForm(alice_, first), 0);
  // Another user's many saves leave alice's memory as it is.
  for (std::size_t i = 0; i < kSavedFormsPerUser + 10; ++i) {
    ASSERT_EQ(rememberSavedForm(bob_, saved(static_cast<std::int32_t>(100 + i))), 0);
  }
  EXPECT_EQ(lookUpSavedForm(alice_, first.form).state, FormMemory::kSaved);
  // bob's oldest went: a form of that time may have been saved, so it is
  // not taken as a new one.
  const std::string bobs = tallro::testing::readFile(file(bob_));
  EXPECT_LE(static_cast<std::size_t>(std::count(bobs.begin(), bobs.end(), '\n')),
            kSavedFormsPerUser + 1);
  const std::string older = mintFormToken(std::time(nullptr) - 60);
  EXPECT_EQ(lookUpSavedForm(bob_, older).state, FormMemory::kForgotten);
  EXPECT_EQ(lookUpSavedForm(alice_, older).state, FormMemory::kNew);
}

// The clock was a year ahead while a form was minted and saved, then set
// right: the many forms saved since push out the oldest minted, never that
// one, so that the user's new forms are not all refused until the clock
// catches up with it; the form minted ahead stays known.
TEST_F(SavedFormsTest, AFormMintedWhileTheClockWasAheadBlocksNoNewForm) {
  const std::int64_t now = std::time(nullptr);
  SavedForm ahead = saved(1);
  ahead.form = mintFormToken(now + 365LL * 86400);
  ASSERT_EQ(rememberSavedForm(alice_, ahead), 0);
  SavedForm first = saved(2);
  first.form = mintFormToken(now - 60);
  ASSERT_EQ(rememberSavedForm(alice_, first), 0);
  for (std::size_t i = 0; i < kSavedFormsPerUser; ++i) {
    ASSERT_EQ(rememberSavedForm(alice_, saved(static_cast<std::int32_t>(10 + i))), 0);
  }
  clockAt(now + 60);
  EXPECT_EQ(lookUpSavedForm(alice_, mintFormToken(now + 60)).state, FormMemory::kNew);
  EXPECT_EQ(lookUpSavedForm(alice_, ahead.form).state, FormMemory::kSaved);
  EXPECT_EQ(lookUpSavedForm(alice_, first.form).state, FormMemory::kForgotten);
}

// The clock was a year ahead while a form was minted and saved, then set
// back, and the memory was set aside since: the form, sent again, is not
// taken as a new one, though it is later than the memory's loss.
TEST_F(SavedFormsTest, AFormMintedAheadOfTheClockIsNotTakenAsNew) {
  SavedForm ahead = saved(1);
  ahead.form = mintFormToken(std::time(nullptr) + 365LL * 86400);
  ASSERT_EQ(rememberSavedForm(alice_, ahead), 0);
  tallro::testing::writeFile(file(alice_), "damaged\n");
  EXPECT_EQ(lookUpSavedForm(alice_, ahead.form).state, FormMemory::kForgotten);
}

// A link written before what the memory still holds (set aside as damaged, or
// its oldest forms pushed out) may have had a form saved that the memory no
// longer names; one written since has not.
TEST_F(SavedFormsTest, ALinkOlderThanTheMemoryIsForgotten) {
  struct Case {
    const char* name;
    void (*lose)(const FormOwner& owner, const std::string& path);
  } const cases[] = {
      {"damaged", [](const FormOwner&,
                     const std::string& path) { tallro::testing::writeFile(path, "damaged\n"); }},
      {"pushed out",
       [](const FormOwner& owner, const std::string&) {
         for (std::size_t i = 0; i <= kSavedFormsPerUser; ++i) {
           ASSERT_EQ(rememberSavedForm(owner, saved(static_cast<std::int32_t>(i))), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormOwner owner{"main", c.name};
    const std::int64_t now = std::time(nullptr);
    const std::string before = mintFormToken(now - 60);
    ASSERT_EQ(rememberSavedForm(owner, saved(1, before)), 0);
    EXPECT_FALSE(savedFormsOfLink(owner, before).forgotten);
    c.lose(owner, file(owner));
    clockAt(now + 60);
    EXPECT_TRUE(savedFormsOfLink(owner, before).forgotten);
    clockAt(now + 120);
    EXPECT_FALSE(savedFormsOfLink(owner, mintFormToken(now + 120)).forgotten);
    setClock({}, {});
  }
}

// The memory lost what it held of one second (a form of it pushed out, or the
// whole memory set aside then): a form or link minted in that second may have
// been saved, one minted in the next second has not.
TEST_F(SavedFormsTest, AFormOfTheSecondTheMemoryBeginsIsForgotten) {
  constexpr std::int64_t kLost = 1773651600;
  struct Case {
    const char* name;
    void (*lose)(const FormOwner& owner, const std::string& path);
  } const cases[] = {
      {"pushed out",
       [](const FormOwner& owner, const std::string&) {
         for (std::size_t i = 0; i <= kSavedFormsPerUser; ++i) {
           SavedForm form = saved(static_cast<std::int32_t>(i));
           form.form = mintFormToken(kLost);
           ASSERT_EQ(rememberSavedForm(owner, form), 0);
         }
       }},
      {"set aside",
       [](const FormOwner& owner, const std::string& path) {
         ASSERT_EQ(rememberSavedForm(owner, saved(1)), 0);
         tallro::testing::writeFile(path, "damaged\n");
         clockAt(kLost);
         EXPECT_EQ(lookUpSavedForm(owner, mintFormToken(kLost)).state, FormMemory::kForgotten);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormOwner owner{"main", c.name};
    ASSERT_NO_FATAL_FAILURE(c.lose(owner, file(owner)));
    clockAt(kLost + 1);
    EXPECT_EQ(lookUpSavedForm(owner, mintFormToken(kLost)).state, FormMemory::kForgotten);
    EXPECT_TRUE(savedFormsOfLink(owner, mintFormToken(kLost)).forgotten);
    EXPECT_EQ(lookUpSavedForm(owner, mintFormToken(kLost + 1)).state, FormMemory::kNew);
    EXPECT_FALSE(savedFormsOfLink(owner, mintFormToken(kLost + 1)).forgotten);
    setClock({}, {});
  }
}

// A save is recorded as begun before its item is stored; what the memory
// then says of the form depends on how the save ended, read as a restarted
// agent reads it.
TEST_F(SavedFormsTest, ASaveBegunIsUnsureUntilItsEndIsRecorded) {
  struct Case {
    const char* name;
    void (*end)(const FormOwner& owner, const SavedForm& form);
    FormMemory state;
  } const cases[] = {
      {"its item stored",
       [](const FormOwner& owner, const SavedForm& form) {
         ASSERT_EQ(rememberSavedForm(owner, form), 0);
       },
       FormMemory::kSaved},
      {"nothing stored",
       [](const FormOwner& owner, const SavedForm& form) {
         ASSERT_EQ(forgetFormSaveBegun(owner, form.form), 0);
       },
       FormMemory::kNew},
      {"killed before its end", [](const FormOwner&, const SavedForm&) {}, FormMemory::kUnsure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SavedForm form = saved(31, mintFormToken(std::time(nullptr)));
    ASSERT_EQ(rememberFormSaveBegun(alice_, form.form, form.link, form.start, form.end), 0);
    EXPECT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kUnsure);
    c.end(alice_, form);
    EXPECT_EQ(lookUpSavedForm(alice_, form.form).state, c.state);
    // Its link's forms hold it, with the times it was saved with, unless it
    // stored nothing.
    const LinkForms ofLink = savedFormsOfLink(alice_, form.link);
    ASSERT_EQ(ofLink.forms.size(), c.state == FormMemory::kNew ? 0u : 1u);
    if (!ofLink.forms.empty()) {
      EXPECT_EQ(ofLink.forms[0].form, form.form);
      EXPECT_EQ(ofLink.forms[0].unsure, c.state == FormMemory::kUnsure);
      EXPECT_EQ(ofLink.forms[0].start, form.start);
      EXPECT_EQ(ofLink.forms[0].end, form.end);
    }
  }
  // Another user's begun save leaves alice's forms as they are.
  const std::string bobs = mintFormToken(std::time(nullptr));
  ASSERT_EQ(rememberFormSaveBegun(bob_, bobs, {}, 0, 0), 0);
  EXPECT_EQ(lookUpSavedForm(alice_, bobs).state, FormMemory::kNew);
}

// Two agents on one db/ are sent the same form at once: each looks it up as
// new, then only the first to begin its save may store its item; the second
// neither stores nor makes what the first saved unsure.
TEST_F(SavedFormsTest, OnlyTheFirstOfTwoAgentsBeginsAFormsSave) {
  const SavedForm form = saved(44, mintFormToken(std::time(nullptr)));
  ASSERT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kNew);
  ASSERT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kNew);
  ASSERT_EQ(rememberFormSaveBegun(alice_, form.form, form.link, form.start, form.end), 0);
  EXPECT_EQ(rememberFormSaveBegun(alice_, form.form, form.link, form.start, form.end), 1);
  EXPECT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kUnsure);
  ASSERT_EQ(rememberSavedForm(alice_, form), 0);
  EXPECT_EQ(rememberFormSaveBegun(alice_, form.form, form.link, form.start, form.end), 1);
  const FormLookup lookup = lookUpSavedForm(alice_, form.form);
  EXPECT_EQ(lookup.state, FormMemory::kSaved);
  EXPECT_EQ(lookup.saved.id, 44);
}

// The begun save must reach the disk before the store: a directory that
// cannot be synced fails it, and the form stays new.
TEST_F(SavedFormsTest, ABegunSaveThatCannotReachTheDiskFails) {
  const std::string form = mintFormToken(std::time(nullptr));
  {
    const tallro::testing::ScopedSystemCalls failing(tallro::testing::failingFolderSyncs());
    EXPECT_EQ(rememberFormSaveBegun(alice_, form, {}, 0, 0), -1);
  }
  ASSERT_EQ(rememberFormSaveBegun(alice_, form, {}, 0, 0), 0);
  EXPECT_EQ(lookUpSavedForm(alice_, form).state, FormMemory::kUnsure);
}

// The memory's folder made while its parent cannot be synced: the save is
// answered failed, and the next save syncs the folder again (a failed sync is
// no sync), so a power cut that then takes back every name not synced keeps
// the form answered saved.
TEST_F(SavedFormsTest, AFolderWhoseSyncFailedIsSyncedAgainByTheNextSave) {
  tallro::testing::UnsyncedNames names;
  const SavedForm first = saved(31);
  {
    const tallro::testing::ScopedSystemCalls failing(
        tallro::testing::failingFolderSyncs(EIO, names.calls()));
    EXPECT_EQ(rememberSavedForm(alice_, first), -1);
  }
  ASSERT_TRUE(std::filesystem::is_directory(dir_.path() + "/webforms"));
  const SavedForm second = saved(32);
  {
    const tallro::testing::ScopedSystemCalls crashing(names.calls());
    ASSERT_EQ(rememberSavedForm(alice_, second), 0);
  }
  names.crash();
  EXPECT_EQ(lookUpSavedForm(alice_, second.form).state, FormMemory::kSaved)
      << "answered saved, lost at a power cut";
}

// A begun save of a memory written before, failing at each step of its write:
// answered failed, its item is not stored, so the form is left new, never
// unsure (sent again, it would be refused).
TEST_F(SavedFormsTest, ABegunSaveAnsweredFailedLeavesTheFormNew) {
  struct Case {
    const char* name;
    SystemCalls calls;
  };
  SystemCalls noRoom;
  noRoom.write = [](int, const void*, size_t) -> ssize_t {
    return tallro::testing::failWith(ENOSPC);
  };
  const SystemCalls noFileSync = tallro::testing::failingFileSyncs();
  SystemCalls noRename;
  noRename.rename = [](const char*, const char*) { return tallro::testing::failWith(EIO); };
  const SystemCalls noDirectorySync = tallro::testing::failingFolderSyncs();
  const Case cases[] = {
      {"no room for the new text", noRoom},
      {"the new text cannot be synced", noFileSync},
      {"the new text cannot be renamed into place", noRename},
      {"the directory cannot be synced", noDirectorySync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormOwner owner{"main", std::string("v-") + std::to_string(&c - cases)};
    ASSERT_EQ(rememberSavedForm(owner, saved(1)), 0);
    const SavedForm form = saved(2, mintFormToken(std::time(nullptr)));
    {
      const tallro::testing::ScopedSystemCalls failing(c.calls);
      EXPECT_EQ(rememberFormSaveBegun(owner, form.form, form.link, form.start, form.end), -1);
    }
    EXPECT_EQ(lookUpSavedForm(owner, form.form).state, FormMemory::kNew);
    EXPECT_TRUE(savedFormsOfLink(owner, form.link).forms.empty());
  }
}

TEST_F(SavedFormsTest, ADamagedOrPlantedFileIsSetAsideAndOlderFormsAreRefused) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& path);
    int openError = 0;  // what opening the file answers, when not 0
  };
  const auto whole = [](const std::string& path) {
    tallro::testing::writeFile(path, "tallro saved forms 1 since 0\n");
  };
  const Case cases[] = {
      {"garbage line",
       [](const std::string& path) {
         tallro::testing::writeFile(path, "tallro saved forms 1 since 0\nnot a form\n");
       }},
      {"no header", [](const std::string& path) { tallro::testing::writeFile(path, "x\n"); }},
      {"cut short",
       [](const std::string& path) {
         tallro::testing::writeFile(path, "tallro saved forms 1 since 0\n0000");
       }},
      {"too big",
       [](const std::string& path) {
         tallro::testing::writeFile(
             path, "tallro saved forms 1 since 0\n" + std::string(200 * 1024, '#') + "\n");
       }},
      {"symbolic link",
       [](const std::string& path) {
         tallro::testing::writeFile(path + ".target", "tallro saved forms 1 since 0\n");
         ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
       }},
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      // Another's file, or one whose mode was changed: the agent writes its
      // own as private, so it is none of the memory's.
      {"not the agent's to read", whole, EACCES},
      {"not the agent's to open", whole, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormOwner owner{"main", std::string("u-") + std::to_string(&c - cases)};
    const std::string before = mintFormToken(std::time(nullptr) - 60);
    std::filesystem::create_directories(dir_.path() + "/webforms");
    c.plant(file(owner));
    {
      const std::string path = file(owner);
      SystemCalls calls;
      calls.open = [&](const char* name, int flags, mode_t mode) {
        if (c.openError != 0 && path == name) return tallro::testing::failWith(c.openError);
        return ::open(name, flags, mode);
      };
      const tallro::testing::ScopedSystemCalls refusing(calls);
      // A form minted before the loss may have been saved: refused, not added.
      EXPECT_EQ(lookUpSavedForm(owner, before).state, FormMemory::kForgotten);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(file(owner).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file(owner) + ".damaged")));
    // A link's target is never written through.
    if (std::filesystem::exists(file(owner) + ".target")) {
      EXPECT_EQ(tallro::testing::readFile(file(owner) + ".target"),
                "tallro saved forms 1 since 0\n");
    }
    // A form minted after the loss is a new one and is remembered.
    SavedForm after = saved(5);
    after.form = mintFormToken(std::time(nullptr) + 60);
    clockAt(std::time(nullptr) + 60);
    EXPECT_EQ(lookUpSavedForm(owner, after.form).state, FormMemory::kNew);
    ASSERT_EQ(rememberSavedForm(owner, after), 0);
    EXPECT_EQ(lookUpSavedForm(owner, after.form).state, FormMemory::kSaved);
    EXPECT_EQ(lookUpSavedForm(owner, before).state, FormMemory::kForgotten);
    setClock({}, {});
  }
}

// A memory that cannot be read just now (no descriptor left, an I/O error) is
// not damaged: it is kept as it is, and meanwhile no form is taken as new nor
// remembered.
TEST_F(SavedFormsTest, AMemoryThatCannotBeReadJustNowIsKept) {
  struct Case {
    const char* name;
    bool failOpen;  // else the status of the open file fails
    int error;
  } const cases[] = {
      {"no descriptor left", true, EMFILE},
      {"none in the system", true, ENFILE},
      {"an I/O error", true, EIO},
      {"no memory for the status", false, ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormOwner owner{"main", c.name};
    const SavedForm form = saved(7, mintFormToken(std::time(nullptr)));
    ASSERT_EQ(rememberSavedForm(owner, form), 0);
    const std::string path = file(owner);
    LinkForms ofLink;
    const std::string before = tallro::testing::readFile(path);
    {
      SystemCalls calls;
      if (c.failOpen) {
        calls.open = [&](const char* name, int flags, mode_t mode) {
          if (path == name) return tallro::testing::failWith(c.error);
          return ::open(name, flags, mode);
        };
      } else {
        calls.fstat = [&](int, struct stat*) { return tallro::testing::failWith(c.error); };
      }
      const tallro::testing::ScopedSystemCalls failing(calls);
      EXPECT_EQ(lookUpSavedForm(owner, form.form).state, FormMemory::kForgotten);
      EXPECT_EQ(lookUpSavedForm(owner, mintFormToken(std::time(nullptr))).state,
                FormMemory::kForgotten);
      EXPECT_EQ(rememberFormSaveBegun(owner, mintFormToken(std::time(nullptr)), {}, 0, 0), -1);
      // What was saved from its link is not known either.
      ofLink = savedFormsOfLink(owner, form.link);
    }
    EXPECT_TRUE(ofLink.forgotten);
    EXPECT_TRUE(ofLink.forms.empty());
    EXPECT_FALSE(savedFormsOfLink(owner, form.link).forgotten);
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
    EXPECT_EQ(tallro::testing::readFile(path), before);
    EXPECT_EQ(lookUpSavedForm(owner, form.form).state, FormMemory::kSaved);
  }
}

TEST_F(SavedFormsTest, AUserNameNeverLeavesTheDirectory) {
  std::set<std::string> files;
  for (const char* user : {"../alice", "..", ".", "a/b", "bob.forms", "%2e%2e", "alice"}) {
    SCOPED_TRACE(user);
    const FormOwner owner{"main", user};
    const std::string name = savedFormsFileName(owner);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_FALSE(name.starts_with(".")) << name;
    EXPECT_TRUE(files.insert(name).second) << name;
    ASSERT_EQ(rememberSavedForm(owner, saved(9)), 0);
  }
  const FormOwner withNul{"main", std::string("a\0b", 3)};
  EXPECT_EQ(savedFormsFileName(withNul).find('\0'), std::string::npos);
  EXPECT_TRUE(files.insert(savedFormsFileName(withNul)).second);
  const FormOwner longName{"main", std::string(400, 'x')};
  EXPECT_LE(savedFormsFileName(longName).size(), 200u);
  ASSERT_EQ(rememberSavedForm(longName, saved(10)), 0);
  // Every file is in the memory's directory, none above it.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/webforms")) {
    if (!entry.path().filename().string().ends_with(".forms")) continue;
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++count;
  }
  EXPECT_EQ(count, files.size());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Owners whose database and user names, put one after the other, read the
// same: each keeps a memory of his own, and a form one saved is new to the
// other.
TEST_F(SavedFormsTest, OwnersWhoseNamesRunTogetherKeepMemoriesApart) {
  struct Case {
    FormOwner one;
    FormOwner other;
  } const cases[] = {
      {{"a.b", "c"}, {"a", "b.c"}},
      {{"", "a.b"}, {"a", "b"}},
      {{"a%2eb", "c"}, {"a.b", "c"}},
      {{"a", "b.forms"}, {"a.b", "forms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.one.database + "/" + c.one.user + " and " + c.other.database + "/" +
                 c.other.user);
    EXPECT_NE(savedFormsFileName(c.one), savedFormsFileName(c.other));
    const SavedForm form = saved(21);
    ASSERT_EQ(rememberSavedForm(c.one, form), 0);
    EXPECT_EQ(lookUpSavedForm(c.one, form.form).state, FormMemory::kSaved);
    EXPECT_EQ(lookUpSavedForm(c.other, form.form).state, FormMemory::kNew);
    std::filesystem::remove_all(dir_.path() + "/webforms");
  }
}

// The mark that a memory was written reaches the disk with it: after a crash
// that takes back every name not synced, the memory removed by hand still
// refuses the forms it held, whether its first save made the mark or a read
// of a memory an older agent wrote without one.
TEST_F(SavedFormsTest, TheWrittenMarkOutlivesACrash) {
  struct Case {
    const char* name;
    bool olderAgent;  // written unmarked; the mark is made when it is read
  } const cases[] = {
      {"its first save", false},
      {"an older agent's memory, read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormOwner owner{"main", c.name};
    const SavedForm form = saved(13);
    tallro::testing::UnsyncedNames names;
    if (c.olderAgent) {
      ASSERT_EQ(rememberSavedForm(owner, form), 0);
      std::filesystem::remove_all(dir_.path() + "/webforms/written");
      const tallro::testing::ScopedSystemCalls crashing(names.calls());
      EXPECT_EQ(lookUpSavedForm(owner, form.form).state, FormMemory::kSaved);
    } else {
      const tallro::testing::ScopedSystemCalls crashing(names.calls());
      ASSERT_EQ(rememberSavedForm(owner, form), 0);
    }
    names.crash();
    ASSERT_TRUE(std::filesystem::exists(file(owner)));
    ASSERT_EQ(::unlink(file(owner).c_str()), 0);
    EXPECT_EQ(lookUpSavedForm(owner, form.form).state, FormMemory::kForgotten);
    std::filesystem::remove_all(dir_.path() + "/webforms");
  }
}

// A first save answered failed leaves no mark that its memory was written,
// also after a crash that brings back every name whose removal was not synced:
// the same form saved again is taken, not refused as one of a memory gone.
TEST_F(SavedFormsTest, AFirstSaveAnsweredFailedLeavesNoMarkACrashBringsBack) {
  struct Case {
    const char* name;
    int err;
  } const cases[] = {{"disk full", ENOSPC}, {"I/O error", EIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SavedForm form = saved(21);
    tallro::testing::UnsyncedNames names;
    SystemCalls failing = names.calls();
    failing.write = [&c](int, const void*, size_t) -> ssize_t {
      return tallro::testing::failWith(c.err);
    };
    {
      const tallro::testing::ScopedSystemCalls scoped(failing);
      ASSERT_EQ(rememberSavedForm(alice_, form), -1);
    }
    const std::string marks = dir_.path() + "/webforms/written/";
    for (const std::string& gone : names.unsyncedRemovals())
      EXPECT_FALSE(gone.starts_with(marks)) << gone << " comes back at a crash";
    std::filesystem::remove_all(dir_.path() + "/webforms");
  }
}

// A memory written once and gone since (removed by hand, or set aside and
// never replaced) is not taken for one never written: a form saved before
// is refused, not added again. Another user's missing memory is still none.
TEST_F(SavedFormsTest, AMemoryGoneSinceItWasWrittenRefusesOlderForms) {
  struct Case {
    const char* name;
    void (*lose)(const std::string& path);
  } const cases[] = {
      {"removed by hand", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"set aside and never replaced",
       [](const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".damaged").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormOwner owner{"main", c.name};
    const SavedForm form = saved(12);
    ASSERT_EQ(rememberSavedForm(owner, form), 0);
    c.lose(file(owner));
    EXPECT_EQ(lookUpSavedForm(owner, form.form).state, FormMemory::kForgotten);
    ASSERT_EQ(rememberFormSaveBegun(owner, form.form, {}, 0, 0), 0);
    EXPECT_EQ(lookUpSavedForm(owner, form.form).state, FormMemory::kUnsure);
    EXPECT_EQ(lookUpSavedForm(bob_, mintFormToken(std::time(nullptr))).state, FormMemory::kNew);
  }
}

// The lock planted as something else: no save waits on it or writes through
// it; each is refused until the agent's own lock is back. A big lock file is
// still a lock.
TEST_F(SavedFormsTest, APlantedLockRefusesSavesAndNeverWaits) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& lock, const std::string& elsewhere);
    int begun;  // what a begun save answers
  } const cases[] = {
      {"a FIFO",
       [](const std::string& lock, const std::string&) {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       -1},
      {"a link to elsewhere",
       [](const std::string& lock, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
       },
       -1},
      {"a directory",
       [](const std::string& lock, const std::string&) {
         ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
       },
       -1},
      {"a big file",
       [](const std::string& lock, const std::string&) {
         tallro::testing::writeFile(lock, "");
         ASSERT_EQ(::truncate(lock.c_str(), off_t{1} << 32), 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const std::string elsewhere = useDirectoryUnder(root);
    c.plant(root.path() + "/webforms/lock", elsewhere);
    const std::string form = mintFormToken(std::time(nullptr));
    EXPECT_EQ(rememberFormSaveBegun(alice_, form, {}, 0, 0), c.begun);
    EXPECT_EQ(lookUpSavedForm(alice_, form).state,
              c.begun == 0 ? FormMemory::kUnsure : FormMemory::kForgotten);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
  }
  useOwnDirectory();
}

// The marks' directory planted as something else: no mark is looked for or
// made through it, and, with no mark to go by, no form is taken as new.
TEST_F(SavedFormsTest, APlantedMarksDirectoryIsNeverGoneThrough) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& marks, const std::string& elsewhere);
  } const cases[] = {
      {"a link to elsewhere",
       [](const std::string& marks, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), marks.c_str()), 0);
       }},
      {"a file",
       [](const std::string& marks, const std::string&) { tallro::testing::writeFile(marks, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const std::string elsewhere = useDirectoryUnder(root);
    std::filesystem::create_directories(elsewhere);
    const FormOwner owner{"main", "carol"};
    c.plant(root.path() + "/webforms/written", elsewhere);
    EXPECT_EQ(rememberSavedForm(owner, saved(3)), -1);
    EXPECT_EQ(lookUpSavedForm(owner, mintFormToken(std::time(nullptr))).state,
              FormMemory::kForgotten);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/webforms/" + savedFormsFileName(owner)));
    // A mark planted where the link points says nothing of the memory here.
    tallro::testing::writeFile(elsewhere + "/" + savedFormsFileName(owner), "");
    EXPECT_EQ(lookUpSavedForm(owner, mintFormToken(std::time(nullptr))).state,
              FormMemory::kForgotten);
  }
  useOwnDirectory();
}

// Agents on one db/ (nothing stops a second one) change one user's memory at
// once: each change is made on the memory as the other left it.
TEST_F(SavedFormsTest, AgentsChangingOneMemoryAtOnceLoseNoForm) {
  constexpr int kAgents = 4;
  constexpr int kFormsEach = 50;
  std::vector<pid_t> agents;
  for (int agent = 0; agent < kAgents; ++agent) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kFormsEach; ++i) {
        if (rememberSavedForm(alice_, saved(agent * kFormsEach + i)) != 0) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    agents.push_back(pid);
  }
  for (const pid_t pid : agents) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string text = tallro::testing::readFile(file(alice_));
  std::set<std::int32_t> ids;
  for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();
       at = text.find('\n', at + 1)) {
    const std::size_t idAt = text.find(' ', text.find(' ', at + 1) + 1) + 1;
    ids.insert(std::stoi(text.substr(idAt)));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kAgents * kFormsEach)) << text;
}

// A damaged memory whose fresh text cannot be written (the disk is full) is
// kept where it was: each request finds it damaged again, and a form saved
// before is refused every time, never taken as new.
TEST_F(SavedFormsTest, ADamagedMemoryWithoutRoomForAFreshOneKeepsRefusing) {
  const SavedForm form = saved(3);
  ASSERT_EQ(rememberSavedForm(alice_, form), 0);
  tallro::testing::writeFile(file(alice_), "damaged\n");
  {
    SystemCalls calls;
    calls.write = [](int, const void*, size_t) -> ssize_t {
      return tallro::testing::failWith(ENOSPC);
    };
    const tallro::testing::ScopedSystemCalls full(calls);
    for (int request = 0; request < 2; ++request) {
      SCOPED_TRACE(request);
      EXPECT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kForgotten);
      EXPECT_EQ(tallro::testing::readFile(file(alice_)), "damaged\n");
    }
    EXPECT_EQ(rememberFormSaveBegun(alice_, mintFormToken(std::time(nullptr) + 60), {}, 0, 0), -1);
  }
  EXPECT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kForgotten);
  EXPECT_EQ(tallro::testing::readFile(file(alice_) + ".damaged"), "damaged\n");
  EXPECT_EQ(lookUpSavedForm(alice_, form.form).state, FormMemory::kForgotten);
}

// A directory or rename the memory needs fails: the change is answered
// failed and nothing of it is remembered; a damaged memory that cannot be
// set aside stays, and its forms stay refused.
TEST_F(SavedFormsTest, AFailingDirectoryOrRenameFailsTheChange) {
  struct Case {
    const char* name;
    bool damaged;  // the memory is damaged before the change
    SystemCalls calls;
  };
  SystemCalls noDirectory;
  noDirectory.mkdir = [](const char*, mode_t) { return tallro::testing::failWith(EACCES); };
  SystemCalls noRename;
  noRename.rename = [](const char*, const char*) { return tallro::testing::failWith(EIO); };
  SystemCalls noSetAside;
  noSetAside.rename = [](const char* from, const char* to) {
    if (std::string_view(to).ends_with(".damaged")) return tallro::testing::failWith(EXDEV);
    return ::rename(from, to);
  };
  const Case cases[] = {
      {"the directory cannot be made", false, noDirectory},
      {"the new text cannot be renamed into place", false, noRename},
      {"a damaged memory cannot be set aside", true, noSetAside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SavedForm before = saved(1);
    if (c.damaged) {
      ASSERT_EQ(rememberSavedForm(alice_, before), 0);
      tallro::testing::writeFile(file(alice_), "damaged\n");
    }
    const SavedForm form = saved(2);
    {
      const tallro::testing::ScopedSystemCalls failing(c.calls);
      EXPECT_EQ(rememberFormSaveBegun(alice_, form.form, {}, 0, 0), -1);
      EXPECT_EQ(rememberSavedForm(alice_, form), -1);
      if (c.damaged) {
        EXPECT_EQ(lookUpSavedForm(alice_, before.form).state, FormMemory::kForgotten);
        EXPECT_EQ(tallro::testing::readFile(file(alice_)), "damaged\n");
      }
    }
    EXPECT_NE(lookUpSavedForm(alice_, form.form).state, FormMemory::kSaved);
    EXPECT_NE(lookUpSavedForm(alice_, form.form).state, FormMemory::kUnsure);
    std::filesystem::remove_all(dir_.path() + "/webforms");
  }
}

// The domains file appears (a site links a second database) and names the
// installation's own database: its users' memories are the same files.
TEST_F(SavedFormsTest, TheOwnDatabasesMemoryKeepsItsNameWhenTheDomainsFileNamesIt) {
  const tallro::testing::ScopedDomains domains;
  dbdom* home = newdbdom("");
  initdbdoms(home);
  const SavedForm form = saved(6);
  ASSERT_EQ(rememberSavedForm(effectiveFormOwner(), form), 0);
  setdbdomname(home, "database");
  EXPECT_EQ(lookUpSavedForm(effectiveFormOwner(), form.form).state, FormMemory::kSaved);
  // Another database of the site has memories of its own.
  dbdom* sales = newdbdom("");
  setdbdomname(sales, "sales");
  selectdbdom(sales);
  EXPECT_EQ(lookUpSavedForm(effectiveFormOwner(), form.form).state, FormMemory::kNew);
}

// An older agent named the memory of the installation's own database after
// its name in the domains file: that memory is still found.
TEST_F(SavedFormsTest, AnOlderAgentsMemoryOfTheOwnDatabaseIsFound) {
  const tallro::testing::ScopedDomains domains;
  dbdom* home = newdbdom("");
  initdbdoms(home);
  setdbdomname(home, "database");
  const FormOwner own{"", "alice"};
  const SavedForm form = saved(8);
  ASSERT_EQ(rememberSavedForm({"database", "alice"}, form), 0);
  EXPECT_EQ(lookUpSavedForm(own, form.form).state, FormMemory::kSaved);
  EXPECT_TRUE(std::filesystem::exists(file(own)));
  EXPECT_FALSE(std::filesystem::exists(file({"database", "alice"})));
  // Another user of the database has no memory of its own yet.
  EXPECT_EQ(lookUpSavedForm({"", "bob"}, form.form).state, FormMemory::kNew);
}

// The new texts that agents killed while saving left in the directory are
// removed, whatever their age; nothing else is, and no link is followed.
TEST_F(SavedFormsTest, LeftoverNewTextsAreRemoved) {
  ASSERT_EQ(rememberSavedForm(alice_, saved(1)), 0);
  const std::string directory = dir_.path() + "/webforms/";
  const std::string outside = dir_.path() + "/outside";
  tallro::testing::writeFile(outside, "kept\n");
  struct Case {
    const char* name;
    bool link;
    bool removed;
  } const cases[] = {
      {".alice.forms.nA1b2C3", false, true},
      {"main.bob.forms.nZZZZZZ", false, true},
      {"long.0123456789abcdef0123456789abcdef.forms.n000000", false, true},
      {"main.carol.forms.nQwErTy", true, false},
      {"main.alice.forms.damaged", false, false},
      {"notes.nA1b2C3", false, false},
      {"main.alice.forms.nA1b2C", false, false},
      {"main.a.b.forms.nA1b2C3", false, false},
  };
  for (const Case& c : cases) {
    if (c.link) {
      ASSERT_EQ(::symlink(outside.c_str(), (directory + c.name).c_str()), 0);
    } else {
      tallro::testing::writeFile(directory + c.name, "left\n");
    }
  }
  EXPECT_EQ(removeLeftoverSavedFormsTemporaries(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(std::filesystem::exists(std::filesystem::symlink_status(directory + c.name)),
              c.removed);
  }
  EXPECT_EQ(tallro::testing::readFile(outside), "kept\n");
  EXPECT_TRUE(std::filesystem::exists(file(alice_)));
}

}  // namespace
}  // namespace tallro::webagent
