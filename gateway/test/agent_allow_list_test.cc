// The allow-list: this host by default, the file's entries otherwise, bad
// lines skipped, an unreadable file allowing nothing, and matching that a
// query cannot stretch.
#include "gateway/agent_allow_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testsupport/scoped_hooks.h"
#include "testsupport/temp_dir.h"

namespace tallro::gateway {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A missing file is not an error: the list then holds this machine under its loopback names and
// its own host name, at offset 0 alone.
TEST(AgentAllowListTest, WithoutTheFileOnlyThisHostAtOffsetZero) {
  TempDir dir;
  const std::optional<AgentAllowList> list = readAgentAllowList(dir / AGENT_ALLOW_FILE);
  ASSERT_TRUE(list);
  // The call is given one byte less than the zeroed array, so the name stays terminated even if it
  // fills the space.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct Case {
    AgentHost agent;
    bool allowed;
  };
  // Names match in either case, but otherwise exactly: another loopback address, a trailing dot or
  // another offset is refused.
  const Case cases[] = {
      {{"localhost", 0}, true},   {{"LocalHost", 0}, true},   {{"127.0.0.1", 0}, true},
      {{name, 0}, true},          {{"localhost", 1}, false},  {{"127.0.0.2", 0}, false},
      {{"10.0.0.1", 0}, false},   {{"127.0.0.1", 25}, false}, {{"", 0}, false},
      {{"localhost.", 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent.host + ":" + std::to_string(c.agent.offset));
    EXPECT_EQ(isAllowedAgent(*list, c.agent), c.allowed);
  }
}

TEST(AgentAllowListTest, TheFilesEntries) {
  TempDir dir;
  testing::writeFile(dir / AGENT_ALLOW_FILE,
                     "# agents of this site\n"
                     "\n"
                     "  calhost:2  \r\n"
                     "Agent.Example\n"
                     "10.1.2.3:9999\n"
                     "bad host\n"
                     "h:10000\n"
                     "h:2x\n"
                     ":3\n"
                     "last:7");
  LogCapture log;
  const std::optional<AgentAllowList> list = readAgentAllowList(dir / AGENT_ALLOW_FILE);
  ASSERT_TRUE(list);
  struct Case {
    AgentHost agent;
    bool allowed;
  };
  // The "h" rows show that a bad entry is dropped whole: "h:2x" does not allow offset 2, and
  // "h:10000" does not allow 10000, the value splitHostOffset gives for anything too large.
  const Case cases[] = {
      {{"calhost", 2}, true},     {{"CALHOST", 2}, true},
      {{"calhost", 0}, false},    {{"agent.example", 0}, true},
      {{"10.1.2.3", 9999}, true}, {{"localhost", 0}, false},
      {{"127.0.0.1", 0}, false},  {{"bad host", 0}, false},
      {{"h", 10000}, false},      {{"h", AGENT_OFFSET_MAX + 1}, false},
      {{"h", 2}, false},          {{"last", 7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent.host + ":" + std::to_string(c.agent.offset));
    EXPECT_EQ(isAllowedAgent(*list, c.agent), c.allowed);
  }
  const std::string logged = log.text();
  for (const char* line : {"line 6 ", "line 7 ", "line 8 ", "line 9 "})
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  // Blanks around an entry and a CR before the line end are accepted without a complaint.
  EXPECT_EQ(logged.find("line 3 "), std::string::npos) << logged;
}

TEST(AgentAllowListTest, AFileThatCannotBeReadAllowsNothing) {
  TempDir dir;
  // The path exists but cannot be read as a file, which must not be taken for a missing file and
  // its default of this host.
  ASSERT_EQ(::mkdir((dir / AGENT_ALLOW_FILE).c_str(), 0700), 0);  // read fails: a directory
  LogCapture log;
  EXPECT_FALSE(readAgentAllowList(dir / AGENT_ALLOW_FILE));
  EXPECT_NE(log.text().find(AGENT_ALLOW_FILE), std::string::npos) << log.text();
  // An empty file is an empty list, not the default.
  testing::writeFile(dir / "empty", "");
  const std::optional<AgentAllowList> empty = readAgentAllowList(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(isAllowedAgent(*empty, {"localhost", 0}));
}

}  // namespace
}  // namespace tallro::gateway
