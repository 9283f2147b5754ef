/*
 * Checks how the agent takes its debug level from the server's options file. The fixture works in
 * a temporary installation root, since the file is found relative to the working directory. The
 * option row and the level are shared by the process, so both are reset around each test.
 */
#include "webagent/core/agent_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/hooks.h"
#include "testsupport/file_times.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/temp_dir.h"
#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedHooks;
using tallro::testing::TempDir;

// The installation root as the working directory, as the agent runs.
class AgentOptionsTest : public ::testing::Test {
 protected:
  // The old directory is noted while the members are set up, before the body moves into the new
  // root.
  AgentOptionsTest() : cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(root_ / "db/database/server");
    std::filesystem::current_path(root_.path());
    resetAgentOptions();
  }
  ~AgentOptionsTest() override {
    // The process leaves the temporary root before root_ is destroyed, which happens after this
    // body.
    std::filesystem::current_path(cwd_);
    resetAgentOptions();
    setWebagentDebugLevel(2);
  }

  // Setting the file time by hand lets a test decide whether it moves, without waiting for the
  // clock.
  void writeOptions(const std::string& text, std::int64_t mtime) {
    const std::string file = root_ / "db/database/server/server.opts";
    tallro::testing::writeFile(file, text);
    tallro::testing::setMtime(file, mtime);
  }

  ScopedHooks hooks_{webagentHooks()};
  std::filesystem::path cwd_;
  TempDir root_;
};

TEST_F(AgentOptionsTest, OneRowWithItsDefault) {
  ASSERT_EQ(webAgentOptions().size(), 1u);
  EXPECT_STREQ(webAgentOptions()[0].name, "debuglevel");
  EXPECT_EQ(webAgentOptions()[0].value.value_or("<none>"), "2");
  EXPECT_EQ(webAgentOptions()[0].type, OPTION_INT);
}

TEST_F(AgentOptionsTest, WithoutTheFileTheLevelStays) {
  setWebagentDebugLevel(2);
  EXPECT_EQ(readAgentOptions(nullptr), 0);
  EXPECT_EQ(getDebugLevel(), 2);
}

// The server's other rows are passed over; the level follows the file when
// its time moves.
TEST_F(AgentOptionsTest, TheDebugLevelFollowsTheFile) {
  // The file has three rows, yet the read returns 1, and only debuglevel changes the agent's
  // state.
  writeOptions("writedelay:\t60\ndebuglevel:\t0\nmailercmd:\t/bin/true\n", 1000);
  EXPECT_EQ(readAgentOptions(nullptr), 1);
  EXPECT_EQ(getDebugLevel(), 0);
  EXPECT_EQ(webAgentOptions()[0].value.value_or("<none>"), "0");

  // Changed within the same second: read all the same.
  writeOptions("debuglevel:\t5\n", 1000);
  EXPECT_EQ(readAgentOptions(nullptr), 1);
  EXPECT_EQ(getDebugLevel(), 5);

  // Unchanged: not read again.
  EXPECT_EQ(readAgentOptions(nullptr), 0);
}

TEST_F(AgentOptionsTest, TheSetterTakesTheNumberOfItsText) {
  // The leading digits give the level, 3, while the row keeps the whole text.
  setDebugLevelOption(nullptr, "3 and more");
  EXPECT_EQ(getDebugLevel(), 3);
  EXPECT_EQ(webAgentOptions()[0].value.value_or("<none>"), "3 and more");
  // A null text counts as level 0, and running the setters over the rows afterwards leaves it at
  // 0.
  setDebugLevelOption(nullptr, nullptr);
  EXPECT_EQ(getDebugLevel(), 0);
  applyOptionSetters(nullptr);
  EXPECT_EQ(getDebugLevel(), 0);
}

}  // namespace
}  // namespace tallro::webagent
