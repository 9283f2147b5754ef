#include "webagent/agent/agent_main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testsupport/temp_dir.h"

namespace tallro::webagent {
namespace {

using tallro::testing::readFile;
using tallro::testing::TempDir;
using tallro::testing::writeFile;

// Standard error moved to the log for the test's span, put back after.
class AgentLogTest : public ::testing::Test {
 protected:
  AgentLogTest() : saved_(::dup(STDERR_FILENO)) {}
  ~AgentLogTest() override {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  void writeToStderr(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }

  int saved_;
  TempDir dir_;
};

TEST_F(AgentLogTest, ANewLogIsForTheOwnerOnly) {
  const std::string log = dir_ / "webtalyd.log";
  ASSERT_EQ(openAgentLog(log), 0);
  writeToStderr("one\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(log), "one\n");
}

// A restart keeps what the log held; a log left readable by others is made
// private.
TEST_F(AgentLogTest, AnExistingLogIsAppendedTo) {
  const std::string log = dir_ / "webtalyd.log";
  writeFile(log, "before\n");
  ::chmod(log.c_str(), 0644);
  ASSERT_EQ(openAgentLog(log), 0);
  writeToStderr("after\n");
  EXPECT_EQ(readFile(log), "before\nafter\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link planted at the log's place cannot make the agent write elsewhere.
TEST_F(AgentLogTest, ALinkOrAnotherKindOfFileIsRefused) {
  const std::string target = dir_ / "elsewhere";
  writeFile(target, "untouched\n");
  const std::string link = dir_ / "webtalyd.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(openAgentLog(link), -ELOOP);
  writeToStderr("");
  EXPECT_EQ(readFile(target), "untouched\n");

  const std::string fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_EQ(openAgentLog(fifo), -EINVAL);
  ::close(reader);
  EXPECT_EQ(openAgentLog(dir_ / "no/such/dir.log"), -ENOENT);
}

}  // namespace
}  // namespace tallro::webagent
