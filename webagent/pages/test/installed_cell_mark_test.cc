// The mark of a calendar cell without room for all of its day's meetings, in
// the catalogues the installation ships.
#include <gtest/gtest.h>

#include <string>

#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "testsupport/scoped_env.h"

namespace tallro::webagent {
namespace {

constexpr int kMarkSet = 68;
constexpr const char* kMissing = "\x01missing";

class InstalledCellMarkTest : public ::testing::Test {
 protected:
  InstalledCellMarkTest() {
    resetCatalogues();
    usedbroot(TALLRO_SOURCE_DIR "/install");
    setDbPathModeSource([] { return DbPathMode::kClient; });
    catopen("tallro");
  }
  ~InstalledCellMarkTest() override {
    setCatLanguage(nullptr);
    resetCatalogues();
    setDbPathModeSource(nullptr);
    resetdbroot();
  }
  tallro::testing::ScopedEnv noOverride_{"NOTALYCATGETS", nullptr};
};

// Every language has the mark and its link's name, each taking the number
// (and the date) where the English one does; English says what the built-in
// texts say.
TEST_F(InstalledCellMarkTest, EveryLanguageHasTheMarkAndItsName) {
  struct Message {
    int number;
    const char* builtIn;
    const char* missing;  // with the built-in text's conversions
  };
  const Message messages[] = {
      {1, "%s more", "\x01missing %s"},
      {2, "%s more meetings on %s", "\x01missing %s %s"},
  };
  for (const char* language : CATALOGUE_LANGUAGES) {
    SCOPED_TRACE(language);
    setCatLanguage(language);
    for (const Message& m : messages) {
      SCOPED_TRACE(m.number);
      const std::string text = catgets(processCatalogue(), kMarkSet, m.number, m.missing);
      EXPECT_NE(text, m.missing);
      if (std::string(language) == "En_US") {
        EXPECT_EQ(text, m.builtIn);
      } else {
        EXPECT_NE(text, m.builtIn);
      }
    }
    EXPECT_STREQ(catgets(processCatalogue(), kMarkSet, 3, kMissing), kMissing);
  }
}

}  // namespace
}  // namespace tallro::webagent
