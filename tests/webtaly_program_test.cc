// The webtaly program as a web server runs it: in its CGI directory, the
// query in its environment or a POSTed body on standard input, the page on
// standard output, diagnostics on standard error, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/gateway_message.h"
#include "testsupport/scripted_web_agent.h"
#include "testsupport/temp_dir.h"

namespace tallro::systest {
namespace {

using testing::readFile;
using testing::ScriptedWebAgent;
using testing::TempDir;
using testing::writeFile;

constexpr std::chrono::seconds kRunLimit{30};

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// Where the program's standard output goes.
enum class Stdout {
  kFile,        // a file, read back into Outcome::out
  kClosed,      // not open at all
  kBrokenPipe,  // a pipe nobody reads
};

// Runs webtaly in <root>/cgi-bin with exactly `env` as its environment and
// `input` as its standard input; killed when it outlives kRunLimit.
Outcome runWebtaly(const TempDir& root, const std::map<std::string, std::string>& env,
                   const std::string& input, Stdout stdoutKind = Stdout::kFile) {
  writeFile(root / "stdin", input);
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string cgi = root / "cgi-bin";
  const std::string in = root / "stdin";
  const std::string out = root / "stdout";
  const std::string err = root / "stderr";
  writeFile(out, "");
  int pipeEnds[2] = {-1, -1};
  if (stdoutKind == Stdout::kBrokenPipe) {
    EXPECT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);  // before the fork: no process ever reads it
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int i = ::open(in.c_str(), O_RDONLY);
    const int o = stdoutKind == Stdout::kBrokenPipe
                      ? pipeEnds[1]
                      : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::chdir(cgi.c_str()) != 0) ::_exit(126);
    ::dup2(i, STDIN_FILENO);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    if (stdoutKind == Stdout::kClosed) ::close(STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(WEBTALY_PATH), nullptr};
    ::execve(WEBTALY_PATH, argv, envp.data());
    ::_exit(127);
  }
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  Outcome outcome;
  if (child < 0) return outcome;
  const auto limit = std::chrono::steady_clock::now() + kRunLimit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  outcome.out = readFile(out);
  outcome.err = readFile(err);
  return outcome;
}

class WebtalyProgramTest : public ::testing::Test {
 protected:
  WebtalyProgramTest() {
    std::filesystem::create_directories(root_ / "cgi-bin");
    std::filesystem::create_directories(root_ / "htdocs/tmp");
    writeFile(root_ / "cgi-bin/webtaly.allow", agent_.hostText() + "\n");
  }
  TempDir root_;
  ScriptedWebAgent agent_;
};

TEST_F(WebtalyProgramTest, APostedQueryComesBackAsThePageWithItsSideFile) {
  const std::string page = "Content-type: text/html; charset=utf-8\n\n<html>week</html>\n";
  agent_.reply({WebPair{"tmp/w.gif", "GIF89a"}, WebPair{"", page}});
  const std::string body = "cw=1&un=ann&pw=s%26cret&dn=" + agent_.hostText() + "&hn=calhost";
  const Outcome run = runWebtaly(root_,
                                 {{"REQUEST_METHOD", "POST"},
                                  {"CONTENT_LENGTH", std::to_string(body.size())},
                                  {"QUERY_STRING", ""}},
                                 body + "\r\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, page);
  EXPECT_EQ(run.err, "");
  const std::vector<WebPairArray> requests = agent_.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].size(), 1u);
  EXPECT_EQ(requests[0][0].name, "");
  EXPECT_EQ(requests[0][0].value, body);
  EXPECT_EQ(readFile(root_ / "htdocs/tmp/w.gif"), "GIF89a");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "htdocs/tmp/w.gif").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // nothing the program makes is for other accounts
}

TEST_F(WebtalyProgramTest, AnAgentNotInTheAllowListGetsTheErrorPageAndStatus255) {
  const Outcome run =
      runWebtaly(root_, {{"QUERY_STRING", "cw=1&hn=" + agent_.hostText() + "1&lan=De"}}, "");
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(
      run.out.starts_with("Content-type: text/html; charset=utf-8\n\n\n<html lang=\"de\">\n"))
      << run.out;
  EXPECT_NE(run.out.find("<h4>Verbindung mit Tallyra-Webagent auf Host "), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("is not in the allow-list webtaly.allow"), std::string::npos) << run.err;
  EXPECT_EQ(agent_.connectionsAccepted(), 0);
}

TEST_F(WebtalyProgramTest, WithoutAnAllowListAnAgentAtAnotherOffsetIsNotReached) {
  std::filesystem::remove(root_ / "cgi-bin/webtaly.allow");
  const Outcome run = runWebtaly(root_, {{"QUERY_STRING", "cw=1&hn=" + agent_.hostText()}}, "");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("is not in the allow-list"), std::string::npos) << run.err;
  EXPECT_EQ(agent_.connectionsAccepted(), 0);
}

// A web server that went away (or never gave an output) is a failed run:
// the page could not be written, which the status and standard error say.
TEST_F(WebtalyProgramTest, APageThatCannotBeWrittenIsAFailedRun) {
  const std::string page = "Content-type: text/html; charset=utf-8\n\n<html>week</html>\n";
  for (const Stdout kind : {Stdout::kClosed, Stdout::kBrokenPipe}) {
    SCOPED_TRACE(kind == Stdout::kClosed ? "closed" : "broken pipe");
    ScriptedWebAgent agent;
    writeFile(root_ / "cgi-bin/webtaly.allow", agent.hostText() + "\n");
    agent.reply({WebPair{"tmp/w.gif", "GIF89a"}, WebPair{"", page}});
    const Outcome run =
        runWebtaly(root_, {{"QUERY_STRING", "cw=1&hn=" + agent.hostText()}}, "", kind);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.err.find("webtaly: standard output: "), std::string::npos) << run.err;
    EXPECT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(readFile(root_ / "htdocs/tmp/w.gif"), "GIF89a");
  }
}

}  // namespace
}  // namespace tallro::systest
