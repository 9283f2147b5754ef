// The webtaly program as a web server runs it: in its CGI directory, the
// query in its environment or a POSTed body on standard input, the page on
// standard output, diagnostics on standard error, and its exit status.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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
  EXPECT_TRUE(run.out.starts_with(
      "Status: 502 Bad Gateway\nContent-type: text/html; charset=utf-8\nCache-Control: "
      "no-store\nContent-Security-Policy: frame-ancestors 'none'\n\n\n<html lang=\"de\">\n"))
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

// Each page of the gateway's own tells the web server by its status what
// failed, says it in its title, and leads back to the login page.
TEST_F(WebtalyProgramTest, ItsOwnPagesCarryAnHttpStatusATitleAndTheWayBack) {
  int stopped = 0;
  {
    ScriptedWebAgent gone;
    stopped = gone.offset();
  }
  const std::string stoppedHost = "127.0.0.1:" + std::to_string(stopped);
  writeFile(root_ / "cgi-bin/webtaly.allow", agent_.hostText() + "\n" + stoppedHost + "\n");
  struct Case {
    const char* label;
    std::string query;
    const char* status;
    const char* title;  // its start
    const char* login;
  };
  const Case cases[] = {
      {"no agent answers", "cw=1&log=/cal/login.html&rpt=/icons&hn=" + stoppedHost,
       "503 Service Unavailable", "Cannot connect to Tallyra web agent on host ",
       "/cal/login.html"},
      {"an agent not in the allow-list", "cw=1&log=/login.html&hn=10.0.0.1", "502 Bad Gateway",
       "Cannot connect to Tallyra web agent on host ", "/login.html"},
      {"an agent that answers badly", "cw=1&hn=" + agent_.hostText(), "502 Bad Gateway",
       "Read failed from Tallyra web agent on host ", "/login.html"},
      {"no agent named", "cw=1&log=https://evil.example/", "400 Bad Request",
       "Cannot find host name in query ", "/login.html"},
  };
  agent_.reply({WebPair{"", "<html>no header</html>"}});  // for the one case that reaches it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome run = runWebtaly(root_, {{"QUERY_STRING", c.query}}, "");
    EXPECT_EQ(run.status, 255);
    // Kept by no cache, framed by no other site, as the agent's pages.
    EXPECT_TRUE(run.out.starts_with(std::string("Status: ") + c.status +
                                    "\nContent-type: text/html; charset=utf-8\n"
                                    "Cache-Control: no-store\n"
                                    "Content-Security-Policy: frame-ancestors 'none'\n\n"))
        << run.out;
    EXPECT_NE(run.out.find(std::string("<title>Web Tallyra: ") + c.title), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(std::string("<a href=\"") + c.login + "\">"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("href=\"https:"), std::string::npos) << run.out;
  }
}

// The program is started for every page: what the dynamic loader maps for it
// is paid each time, so it needs no shared library but the C library's (builds
// with sanitizers, under any compiler, bring their own runtimes: the build says
// which kind it linked).
TEST(WebtalyProgramLinking, ItNeedsNoSharedLibraryButTheCLibrary) {
#if !WEBTALY_LIBC_ONLY
  GTEST_SKIP() << "this build links the gateway with the shared runtimes of its sanitizers";
#endif
  const std::string image = readFile(WEBTALY_PATH);
  ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  const auto section = [&](std::size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  ASSERT_LE(header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr), image.size());
  std::vector<std::string> needed;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, image.data() + dynamic.sh_offset + at, sizeof entry);
      if (entry.d_tag == DT_NEEDED)
        needed.emplace_back(image.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  // The C library and its loader.
  for (const std::string& library : needed)
    EXPECT_TRUE(library == "libc.so.6" || library.starts_with("ld-linux")) << library;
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
