// Rolodex files survive a writer killed at any point: a child process keeps
// replacing the cards of two owners and writing them while the parent kills
// it at random moments and then reads what the disk holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "directory/rolodex.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "testsupport/killed_child.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;

using testing::FakeClock;
using testing::readFile;
using testing::ScopedDomains;

constexpr int kAnn = 0;
constexpr int kBob = 1;
const int kOwners[] = {kAnn, ROLO_SHARED_OWNER};

constexpr int kKills = 40;
constexpr int kGenerationsPerChild = 12;  // a child stops on its own after these
constexpr int kMaxDelayMicros = 200000;

// Every list of generation g holds this many cards, so that a file with the
// cards of two generations, or a part of one, shows.
int cardsOf(int generation) { return 1 + generation % 5; }

// The cards of one owner in one generation: "g<generation> i<index>" with a
// value of two lines; the shared ones are public and owned by bob.
RoloList generationList(int generation, int owner) {
  RoloList list = newrololist();
  for (int i = 0; i < cardsOf(generation); ++i) {
    std::unique_ptr<RolodexCard> card = newrolo();
    setrolofield(card.get(), 1, "g" + std::to_string(generation) + " i" + std::to_string(i));
    setrolofield(card.get(), 3, "line a of " + std::to_string(i) + "\nline b\n");
    card->stamp = 0x60000000u + static_cast<std::uint32_t>(generation);
    card->owner = static_cast<std::int16_t>(owner == ROLO_SHARED_OWNER ? kBob : owner);
    if (owner == ROLO_SHARED_OWNER) card->state = ROLO_STATE_PUBLIC;
    roloappend(list.get(), std::move(card));
  }
  return list;
}

std::string generationText(int generation, int owner) {
  RoloList list = generationList(generation, owner);
  char* data = nullptr;
  size_t size = 0;
  std::FILE* stream = open_memstream(&data, &size);
  for (RolodexCard* card = list->next(); card != list.get(); card = card->next())
    writerolo(stream, card, owner);
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

class RolodexCrash : public ::testing::Test {
 protected:
  RolodexCrash() : cwd_(fs::current_path()) {
    fs::current_path(domains_.root());
    fs::create_directories("db/database/locks");
    d_ = newdbdom("db/database");
    setserverdb(d_, 99);
    initdbdoms(d_);
    adduserentry("ann", "", "", "");
    adduserentry("bob", "", "", "");
  }
  ~RolodexCrash() override {
    freerolodbs(d_);
    fs::current_path(cwd_);
  }

  // The child's work: generations first .. first + count - 1, each replacing
  // both lists and written before the next one starts, every third by the
  // write-behind. Never returns.
  [[noreturn]] void writeGenerations(int first, int count) {
    freerolodbs(d_);  // a new process starts from the disk
    FakeClock clock(std::time(nullptr));
    setdbdombackoff(d_, 1800);
    for (int generation = first; generation < first + count; ++generation) {
      const bool behind = generation % 3 == 0;
      setwritedelay(d_, behind ? 60 : 0);
      d_->outsideChangeStamp = static_cast<std::int32_t>(clock.now());
      for (int owner : kOwners) {
        RolodexCache* entry = getrolodb(d_, owner, nullptr);
        if (entry == nullptr) _exit(2);
        entry->list = generationList(generation, owner);
        markrolodirty(d_, entry);
      }
      if (behind) {
        if (checkroloflush(d_) != 0) _exit(3);
        clock.advance(60);
      }
      if (checkroloflush(d_) != 0) _exit(3);
      if (d_->roloLastDirty != TIME_UNSET) _exit(4);  // the generation was not written
    }
    _exit(0);
  }

  // Runs a child that writes `count` generations from `first`; with a delay
  // it is killed after that many microseconds. The child's exit status, or -1
  // when it was killed.
  int runChild(int first, int count, int delayMicros) {
    return testing::runKilledChild([&] { writeGenerations(first, count); }, delayMicros);
  }

  // Each owner's file must be exactly one whole generation, none older than
  // the one seen before (`seen`, updated) and none past `last`; the store
  // must read it back as that generation.
  void checkFiles(std::map<int, int>* seen, int last) {
    for (int owner : kOwners) {
      const std::string path = rolofilename(owner);
      SCOPED_TRACE(path);
      if (!fs::exists(path)) {
        EXPECT_EQ((*seen)[owner], 0) << "a written file was lost";
        continue;
      }
      const std::string text = readFile(path);
      int generation = 0;
      const std::size_t at = text.find("#1:\tg");
      ASSERT_NE(at, std::string::npos) << text;
      generation = std::atoi(text.c_str() + at + 5);
      EXPECT_EQ(text, generationText(generation, owner));
      EXPECT_LE(generation, last);
      EXPECT_GE(generation, (*seen)[owner]);
      (*seen)[owner] = generation;

      freerolodbs(d_);
      RolodexCache* entry = getrolodb(d_, owner, nullptr);
      ASSERT_NE(entry, nullptr);
      RoloList want = generationList(generation, owner);
      ASSERT_EQ(rolocount(entry->list.get()), rolocount(want.get()));
      for (RolodexCard *a = entry->list->next(), *b = want->next(); b != want.get();
           a = a->next(), b = b->next()) {
        EXPECT_EQ(equalrolo(a, b, 0), 1) << a->fields[0].value;
        EXPECT_EQ(a->stamp, b->stamp);
      }
      EXPECT_EQ(entry->dirty, 0);
    }
    // Only the owners' files, and new files a killed writer left beside them.
    for (const auto& file : fs::directory_iterator("db/database/rolo")) {
      const std::string name = file.path().filename().string();
      EXPECT_TRUE(name == "ann" || name == "__SHARED__" || name.starts_with("ann.n") ||
                  name.starts_with("__SHARED__.n"))
          << name;
    }
  }

  ScopedDomains domains_;
  std::string cwd_;
  dbdom* d_ = nullptr;
};

TEST_F(RolodexCrash, AKilledWriterLeavesEveryFileWholeAndReadable) {
  std::mt19937 random(20241111);
  std::uniform_int_distribution<int> delay(0, kMaxDelayMicros);
  std::map<int, int> seen;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const int first = 1 + kill * kGenerationsPerChild;
    const int status = runChild(first, kGenerationsPerChild, delay(random));
    ASSERT_TRUE(status == -1 || status == 0) << "the child failed with " << status;
    checkFiles(&seen, first + kGenerationsPerChild - 1);
    if (HasFailure()) return;
  }

  // A writer that is left alone ends with its last generation in every file.
  const int first = 1 + kKills * kGenerationsPerChild;
  ASSERT_EQ(runChild(first, 3, -1), 0);
  checkFiles(&seen, first + 2);
  for (int owner : kOwners) EXPECT_EQ(seen[owner], first + 2) << owner;
}

}  // namespace
}  // namespace tallro
