// A whole run of the gateway against a scripted web agent on loopback: the
// query relayed byte for byte from QUERY_STRING or a POSTed body, the page
// and side files written back, and the gateway's own page (with its exit
// status) for every way the agent cannot be reached or does not answer.
#include "gateway/gateway_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway_error_page.h"
#include "gateway/gateway_hooks.h"
#include "gateway/side_files.h"
#include "net/gateway_message.h"
#include "testsupport/hex_bytes.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scripted_web_agent.h"
#include "testsupport/temp_dir.h"

namespace tallro::gateway {
namespace {

using testing::hex;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedHooks;
using testing::ScriptedWebAgent;
using testing::TempDir;
using testing::writeFile;

// The Content-type line and the empty line after it are needed: without them the gateway refuses
// the page and shows its own, as the error table below shows.
const std::string kPage = "Content-type: text/html; charset=utf-8\n\n<html>week</html>\n";
// The head of the gateway's own page up to its title's message.
std::string errorHead(std::string_view status) {
  // Stops just before the message, so a test can compare this much exactly and leave the message
  // to shownMessage. It fits English pages only, as the lang attribute and the title are fixed.
  return "Status: " + std::string(status) +
         "\nContent-type: text/html; charset=utf-8\nCache-Control: no-store\n"
         "Content-Security-Policy: frame-ancestors 'none'\n\n\n<html lang=\"en\">\n<head>\n"
         "<title>Web Tallyra: ";
}

// The text of a page's <h4>, "" when it has none; the title must say the same.
std::string shownMessage(const std::string& page) {
  // The title check records a failure without ending the test, so the caller still gets the text
  // to compare. The result is in escaped form, as the page holds it.
  const std::size_t from = page.find("<h4>");
  const std::size_t to = page.find("</h4>");
  if (from == std::string::npos || to == std::string::npos) return "";
  const std::string shown = page.substr(from + 4, to - from - 4);
  EXPECT_NE(page.find("<title>Web Tallyra: " + shown + "</title>"), std::string::npos) << page;
  return shown;
}

// The escaped form in which the gateway's page shows a value.
std::string escapedDigits(const std::string& text) {
  std::string out;
  for (char c : text)
    out += std::isdigit(static_cast<unsigned char>(c)) ? "&#" + std::to_string(c) + ";"
                                                       : std::string(1, c);
  return out;
}

// Standard input holding a body, its writing end closed.
class BodyInput {
 public:
  // The body is written before anyone reads, so it has to fit into the pipe's buffer; a longer one
  // would block here for good. Closing the writing end lets a reader that asks for more than the
  // body see end of input instead of waiting.
  explicit BodyInput(const std::string& body) {
    EXPECT_EQ(::pipe(ends_), 0);
    EXPECT_EQ(::write(ends_[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(ends_[1]);
  }
  ~BodyInput() { ::close(ends_[0]); }
  // A copy would close the same descriptor a second time, perhaps after it had been given to
  // something else.
  BodyInput(const BodyInput&) = delete;
  BodyInput& operator=(const BodyInput&) = delete;
  int fd() const { return ends_[0]; }

 private:
  int ends_[2] = {-1, -1};
};

// A CGI tree (cgi-bin/ with the allow-list naming the agent, htdocs/tmp/)
// and a scripted agent.
class GatewayRunTest : public ::testing::Test {
 protected:
  // The directories must exist before allow() writes the list into one of them. The list names the
  // agent with its offset, so the same address at another offset is refused.
  GatewayRunTest() {
    std::filesystem::create_directories(dir_ / "cgi-bin");
    std::filesystem::create_directories(dir_ / "htdocs/tmp");
    env_.allowListPath = dir_ / "cgi-bin/webtaly.allow";
    env_.htdocs = dir_ / "htdocs";
    allow({agent_.hostText()});
  }

  // Builds the complete list from its argument, so agents from an earlier call have to be named
  // again if they are still wanted.
  void allow(const std::vector<std::string>& agents) {
    std::string text = "# test agents\n";
    for (const std::string& agent : agents) text += agent + "\n";
    writeFile(env_.allowListPath, text);
  }

  // "cw=1&hn=<the agent>" and more.
  std::string queryFor(const std::string& more = "") const {
    return "cw=1&un=ann&hn=" + agent_.hostText() + more;
  }

  // Sets nothing but the query: the body input, its length and the deadline stay as the test left
  // them in env_. The output is emptied so that a second run is not compared with the first one's
  // page.
  int run(const std::string& query) {
    env_.queryString = query;
    output_.clear();
    return runGateway(env_, &output_);
  }

  // The one query the agent received, nullopt when none came whole.
  std::optional<std::string> relayed() const {
    // Insists on one request holding one pair with an empty name, the form in which the gateway
    // sends a query. A second request or an extra pair gives nullopt and fails the comparison.
    const std::vector<WebPairArray> requests = agent_.requests();
    if (requests.size() != 1 || requests[0].size() != 1 || !requests[0][0].name.empty())
      return std::nullopt;
    return requests[0][0].value;
  }

  std::vector<std::string> tmpNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "htdocs/tmp"))
      names.push_back(entry.path().filename().string());
    // A directory is read in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are built in this order and destroyed in reverse. The hooks are therefore in place
  // before the rest exists and outlast it, and the agent is gone before the directory is.
  ScopedHooks hooks_{gatewayHooks()};
  LogCapture log_;
  TempDir dir_;
  ScriptedWebAgent agent_;
  GatewayEnvironment env_;
  std::string output_;
};

TEST_F(GatewayRunTest, TheQueryGoesByteForByteAndThePageComesBack) {
  agent_.reply({WebPair{"", kPage}});
  // Each piece would change if the query were decoded and encoded again: "%20" beside "+", an
  // escaped "&", two raw UTF-8 bytes and an escaped NUL. The gateway reads lan and rpt for its own
  // page, but they must still go on to the agent.
  const std::string query = queryFor("&t=a%20b+c%26d&x=\xC3\xA9&lan=De&rpt=/i&z=%00&ds=1x2x99");
  EXPECT_EQ(run(query), 0);
  EXPECT_EQ(relayed(), query);
  EXPECT_EQ(output_, kPage);
  EXPECT_EQ(agent_.connectionsAccepted(), 1);
}

// "@" in a text stands for the agent's host text.
std::string withHost(std::string text, const std::string& host) {
  // The search goes on from the start of the text just put in, so a host that itself held "@"
  // would keep this loop running forever.
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
    text.replace(at, 1, host);
  return text;
}

TEST_F(GatewayRunTest, APostedBodyIsReadForExactlyItsLength) {
  const std::string body = "cw=1&un=ann&hn=@&pw=secret";
  struct Case {
    const char* label;
    std::optional<std::string> queryString;
    // Given as a difference because the host's text, and with it the body's length, varies with
    // the agent's port.
    std::optional<std::size_t> contentLength;  // of the body with the host put in, + this
    std::optional<std::string> lengthText;     // CONTENT_LENGTH as it stands, else
    std::string input;
    std::optional<std::string> relayed;  // nullopt: the agent is not asked
    std::string shown;                   // the error page's message, when there is one
  };
  const std::string invalid = "webTaly: invalid argument";
  const std::string noHost = "Cannot find host name in query ";
  // The length decides how much is read: input past it is left alone, input short of it is an
  // error. Within the length, a final CR LF and everything from a NUL on are taken off before the
  // query is relayed. Bad lengths give "invalid argument", whereas no length or 0 gives an empty
  // query, which fails later for want of a host. That is why the message then ends right after
  // "query ".
  const Case cases[] = {
      {"exact", std::nullopt, 0, std::nullopt, body, body, ""},
      {"an empty QUERY_STRING", "", 0, std::nullopt, body, body, ""},
      {"a line end after the body", std::nullopt, 2, std::nullopt, body + "\r\n", body, ""},
      {"more input than the length", std::nullopt, 0, std::nullopt, body + "&more=1\n", body, ""},
      {"a NUL ends the query", std::nullopt, 4, std::nullopt, body + std::string("\0x=1", 4), body,
       ""},
      {"QUERY_STRING wins", "hn=@&from=qs", 0, std::nullopt, body, "hn=@&from=qs", ""},
      {"less input than the length", std::nullopt, 1, std::nullopt, body, std::nullopt, invalid},
      {"a length that is no number", std::nullopt, std::nullopt, "12a", body, std::nullopt,
       invalid},
      {"a negative length", std::nullopt, std::nullopt, "-1", body, std::nullopt, invalid},
      {"a length over the message cap", std::nullopt, std::nullopt,
       std::to_string(WEB_MSG_MAX_BYTES + 1), body, std::nullopt, invalid},
      {"no CONTENT_LENGTH: no body", std::nullopt, std::nullopt, std::nullopt, body, std::nullopt,
       noHost},
      {"CONTENT_LENGTH 0", std::nullopt, std::nullopt, "0", body, std::nullopt, noHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new agent for each row, so that its requests and connections are this row's alone. The
    // list is rewritten to match.
    ScriptedWebAgent agent;
    allow({agent.hostText()});
    if (c.relayed) agent.reply({WebPair{"", kPage}});
    const std::string host = agent.hostText();
    // Must live until runGateway returns, since env_.input is only the number of its descriptor.
    BodyInput input(withHost(c.input, host));
    env_.input = input.fd();
    // Unset and empty are kept apart, because one row passes an empty QUERY_STRING and expects the
    // body to be used all the same.
    env_.queryString = c.queryString ? std::optional(withHost(*c.queryString, host)) : std::nullopt;
    env_.contentLength = c.lengthText;
    // Counted from the plain body, not from the row's input. With 0 added, the row with "&more=1"
    // therefore announces less than the pipe holds, and with 1 added the plain body is one byte
    // short.
    if (c.contentLength)
      env_.contentLength = std::to_string(withHost(body, host).size() + *c.contentLength);
    output_.clear();
    const int status = runGateway(env_, &output_);
    if (c.relayed) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(output_, kPage);
      const std::vector<WebPairArray> requests = agent.requests();
      ASSERT_EQ(requests.size(), 1u);
      ASSERT_EQ(requests[0].size(), 1u);
      EXPECT_EQ(requests[0][0].name, "");
      EXPECT_EQ(requests[0][0].value, withHost(*c.relayed, host));
    } else {
      EXPECT_EQ(status, GATEWAY_ERROR_STATUS);
      const std::string head = errorHead(STATUS_BAD_REQUEST);
      EXPECT_EQ(output_.substr(0, head.size()), head);
      EXPECT_EQ(shownMessage(output_), c.shown);
      // A refused request is answered before any connection is made.
      EXPECT_EQ(agent.connectionsAccepted(), 0);
    }
  }
}

TEST_F(GatewayRunTest, SideFilesAreWrittenAndThePageComesAfterThem) {
  writeFile(dir_ / "htdocs/tmp/old.gif", "old");
  writeFile(dir_ / "htdocs/tmp/recent.gif", "recent");
  // utimes takes the access time first and the modification time second; both are set 310 seconds
  // back, past the 300 seconds for which a file is kept.
  timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= SIDE_FILE_KEEP_SECONDS + 10;
  times[1] = times[0];
  ASSERT_EQ(::utimes((dir_ / "htdocs/tmp/old.gif").c_str(), times), 0);
  // The page stands between two side files, and only the unnamed pair may reach the output. The
  // empty value must still create its file.
  agent_.reply({WebPair{"tmp/x.gif", "GIF89a"}, WebPair{"", kPage}, WebPair{"tmp/y.txt", ""}});
  EXPECT_EQ(run(queryFor()), 0);
  EXPECT_EQ(output_, kPage);
  EXPECT_EQ(readFile(dir_ / "htdocs/tmp/x.gif"), "GIF89a");
  // old.gif was cleared because the reply brought side files, and recent.gif stayed because it is
  // too young.
  EXPECT_EQ(tmpNames(), (std::vector<std::string>{"recent.gif", "x.gif", "y.txt"}));
  // One pair alone clears nothing.
  ASSERT_EQ(::utimes((dir_ / "htdocs/tmp/recent.gif").c_str(), times), 0);
  ScriptedWebAgent again;
  allow({again.hostText()});
  again.reply({WebPair{"", kPage}});
  // By now recent.gif is old enough to go, so its survival shows that a reply with just a page
  // skips the clearing.
  EXPECT_EQ(run("hn=" + again.hostText()), 0);
  EXPECT_EQ(tmpNames(), (std::vector<std::string>{"recent.gif", "x.gif", "y.txt"}));
}

TEST_F(GatewayRunTest, RefusedSideFileNamesAreReportedAndThePageStillComes) {
  writeFile(dir_ / "x.gif", "outside");
  writeFile(dir_ / "htdocs/index.html", "index");
  writeFile(dir_ / "outside.txt", "keep");
  // The link has an acceptable name, so the write is not refused: it has to replace the link and
  // leave outside.txt as it was.
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), (dir_ / "htdocs/tmp/l.gif").c_str()), 0);
  // Between them these names climb out of tmp/, start at the root, begin with a dot, lack the
  // "tmp/", name a subdirectory or hold a line break.
  const std::vector<std::string> refused = {"../x.gif",      "tmp/../../x.gif", "/etc/x.gif",
                                            "tmp/.hidden",   "tmp/..",          "index.html",
                                            "tmp/sub/x.gif", "tmp/a\r\nb"};
  WebPairArray reply{WebPair{"", kPage}, WebPair{"tmp/l.gif", "GIF89a"}};
  // The bad names follow the page and the good side file in one reply, so refusing them must spoil
  // neither.
  for (const std::string& name : refused) reply.push_back(WebPair{name, "planted"});
  agent_.reply(reply);
  EXPECT_EQ(run(queryFor()), 0);
  EXPECT_EQ(output_, kPage);
  EXPECT_EQ(readFile(dir_ / "x.gif"), "outside");
  EXPECT_EQ(readFile(dir_ / "htdocs/index.html"), "index");
  EXPECT_EQ(readFile(dir_ / "outside.txt"), "keep");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report a regular file even if
  // the link were still there.
  ASSERT_EQ(::lstat((dir_ / "htdocs/tmp/l.gif").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(dir_ / "htdocs/tmp/l.gif"), "GIF89a");
  // The exact list also shows that no temporary file was left behind.
  EXPECT_EQ(tmpNames(), std::vector<std::string>{"l.gif"});
  const std::string logged = log_.text();
  // In the log the line break appears as a visible backslash-r backslash-n, so a name from the
  // agent cannot start a log line of its own.
  for (const std::string& name :
       {std::string("../x.gif"), std::string("tmp/.hidden"), std::string("tmp/a\\r\\nb")})
    EXPECT_NE(logged.find("failed to open " + env_.htdocs + "/" + name + " successfully"),
              std::string::npos)
        << name << "\n"
        << logged;
}

TEST_F(GatewayRunTest, PagesAsTheWebServerTakesThem) {
  struct Case {
    const char* label;
    WebPairArray reply;
    std::string page;
  };
  // An accepted page is passed on byte for byte, whichever line ends or letter case its header
  // uses. In the last row neither unnamed pair has a complete header: the first ends its line and
  // the second brings the empty one. The header can therefore be checked only once the parts are
  // joined in order.
  const Case cases[] = {
      {"the agent's own", {WebPair{"", kPage}}, kPage},
      {"line ends CR LF",
       {WebPair{"", "Content-Type: text/html\r\nCache-control: no-cache\r\n\r\n<html>"}},
       "Content-Type: text/html\r\nCache-control: no-cache\r\n\r\n<html>"},
      {"a name in lower case",
       {WebPair{"", "content-type:text/html\n\n"}},
       "content-type:text/html\n\n"},
      {"the page in two pairs, a side file between",
       {WebPair{"", "Content-type: text/html\n"}, WebPair{"tmp/x.gif", "GIF89a"},
        WebPair{"", "\n<html>"}},
       "Content-type: text/html\n\n<html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedWebAgent agent;
    allow({agent.hostText()});
    agent.reply(c.reply);
    EXPECT_EQ(run("hn=" + agent.hostText()), 0);
    EXPECT_EQ(output_, c.page);
  }
}

TEST_F(GatewayRunTest, ErrorPagesForEveryWayTheAgentFails) {
  int closedOffset = 0;
  {
    ScriptedWebAgent gone;
    // The agent is destroyed at the end of this block, which leaves an offset that was in use a
    // moment ago and on which nobody listens now.
    closedOffset = gone.offset();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closedOffset);
  const std::string agentHost = escapedDigits("127.0.0.1");
  struct Case {
    const char* label;
    std::string query;
    std::function<void(ScriptedWebAgent&)> script;
    std::string shown;
    int accepted;  // connections the scripted agent sees; -1: not counted
    std::string_view status;
  };
  // The neighbouring offset is not in the list, so the gateway must refuse it without trying to
  // connect.
  const std::string other = "127.0.0.1:" + std::to_string(agent_.offset() + 1);
  // The status tells the causes apart: 400 when the query names no host, 503 when an allowed agent
  // is not listening, 502 for a refused agent or a failed exchange. Rows that stop before a
  // connection have no script. In the password row "p%77" counts as pw and loses its value, "xpw"
  // is another name and keeps it, and the last "pw" has no "=" and so nothing to hide.
  const Case cases[] = {
      {"no host in the query", "cw=1&un=ann", nullptr,
       "Cannot find host name in query cw=&#49;&#38;un=ann", 0, STATUS_BAD_REQUEST},
      // Typed passwords and session tokens are never written into a page.
      {"no host in a query with passwords",
       "un=ann&pw=s%26cret&epw=tok&p%77=typed&npw=new&xpw=shown&pw", nullptr,
       "Cannot find host name in query un=ann&#38;pw=&#38;epw=&#38;p%&#55;&#55;=&#38;npw=&#38;"
       "xpw=shown&#38;pw",
       0, STATUS_BAD_REQUEST},
      {"an empty dn", "dn=&hn=" + agent_.hostText(), nullptr,
       "Cannot find host name in query dn=&#38;hn=" + escapedDigits(agent_.hostText()), 0,
       STATUS_BAD_REQUEST},
      {"a host not in the allow-list", "hn=10.0.0.1", nullptr,
       "Cannot connect to Tallyra web agent on host " + escapedDigits("10.0.0.1"), 0,
       STATUS_BAD_GATEWAY},
      {"the agent's host at another offset", "hn=" + other, nullptr,
       "Cannot connect to Tallyra web agent on host " + agentHost, 0, STATUS_BAD_GATEWAY},
      {"the agent's address under another name", "hn=localhost:" + std::to_string(agent_.offset()),
       nullptr, "Cannot connect to Tallyra web agent on host localhost", 0, STATUS_BAD_GATEWAY},
      {"dn names another agent than hn", "dn=10.0.0.1:1&hn=" + agent_.hostText(), nullptr,
       "Cannot connect to Tallyra web agent on host " + escapedDigits("10.0.0.1"), 0,
       STATUS_BAD_GATEWAY},
      {"an offset beyond the bound", "hn=127.0.0.1:" + std::to_string(AGENT_OFFSET_MAX + 1),
       nullptr, "Cannot connect to Tallyra web agent on host " + agentHost, 0, STATUS_BAD_GATEWAY},
      {"no agent listening", "hn=" + closed, nullptr,
       "Cannot connect to Tallyra web agent on host " + agentHost, 0, STATUS_UNAVAILABLE},
      {"the agent closes without a reply", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) { a.closeAfterRequest(); },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a reply with a bad magic", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         // Apart from the first word, which ends in E instead of F, this is a well-formed reply.
         // Its length 1c is 28, the seven words here; the pair's length 10 is 16, its own four
         // words.
         a.replyBytes(hex("DEADBEEE 00000001 0000001c DEADBEEF 00000010 00000000 61626300"));
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a reply longer than the cap", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) { a.replyBytes(hex("DEADBEEF 00000001 00100001 DEADBEEF")); },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a reply cut short", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         // Announces 28 bytes but sends 24, so the end of the connection comes in the middle of
         // the pair.
         a.replyBytes(hex("DEADBEEF 00000001 0000001c DEADBEEF 00000010 00000000"));
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a pair longer than its message", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         // The pair claims 20 hex, 32 bytes, where the message has 16 left for it.
         a.replyBytes(hex("DEADBEEF 00000001 0000001c DEADBEEF 00000020 00000000 61626300"));
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a reply without a page", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         a.reply({WebPair{"tmp/x.gif", "GIF89a"}});
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      // What the web server would pass on as an empty or broken answer.
      {"an empty page", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         // An empty page is as bad as none, and the side file that came with it must not be stored
         // either.
         a.reply({WebPair{"tmp/x.gif", "GIF89a"}, WebPair{"", ""}});
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a page without its header", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         a.reply({WebPair{"", "<html>week</html>\n"}});
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a header that never ends", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         // One line end is not enough: without an empty line the header has no end, and "<html>"
         // would be read as part of it.
         a.reply({WebPair{"", "Content-type: text/html\n<html>"}});
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a header without its Content-type", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         a.reply({WebPair{"", "Status: 200 OK\n\n<html>"}});
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"a line break inside a header line", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         // A lone CR is not accepted as a line end here, because another reader might take it for
         // one and see a Location header.
         a.reply({WebPair{"", "Content-type: text/html\rLocation: /x\n\n<html>"}});
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      {"garbage", "hn=" + agent_.hostText(),
       [](ScriptedWebAgent& a) {
         // Has the outline of a header, with a colon and an empty line, but no usable field name.
         a.reply({WebPair{"", "\x01\xFF\xFE: x\n\n"}});
       },
       "Read failed from Tallyra web agent on host " + agentHost, 1, STATUS_BAD_GATEWAY},
      // Last: when the agent takes this connection is not waited for.
      {"a query over the message cap",
       "hn=" + agent_.hostText() + "&x=" + std::string(WEB_MSG_MAX_BYTES, 'a'), nullptr,
       "Write failed to Tallyra web agent on host " + agentHost, -1, STATUS_BAD_GATEWAY},
  };
  allow({agent_.hostText(), closed, "10.0.0.2"});
  int acceptedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.script) c.script(agent_);
    EXPECT_EQ(run(c.query), GATEWAY_ERROR_STATUS);
    const std::string head = errorHead(c.status);
    EXPECT_EQ(output_.substr(0, head.size()), head);
    EXPECT_EQ(shownMessage(output_), c.shown);
    EXPECT_TRUE(output_.ends_with("</td></tr></table></center>\n</body>\n</html>\n")) << output_;
    if (c.accepted >= 0) {
      // The agent is shared by all rows and its count keeps growing, so each row is measured by
      // the difference.
      EXPECT_EQ(agent_.connectionsAccepted() - acceptedBefore, c.accepted);
    }
    acceptedBefore = agent_.connectionsAccepted();
    // Holds for the replies that carried tmp/x.gif as well: no side file is written until the page
    // has been accepted.
    EXPECT_TRUE(tmpNames().empty());
  }
  // Each failure says on standard error what happened.
  const std::string logged = log_.text();
  // The log covers the whole table, so each phrase needs to come from at least one row.
  for (const char* what : {"is not in the allow-list", "cannot connect to the web agent",
                           "no page read from", "holds no page with its header"})
    EXPECT_NE(logged.find(what), std::string::npos) << what << "\n" << logged;
}

TEST_F(GatewayRunTest, AnAgentThatNeverAnswersMeetsTheDeadline) {
  agent_.stayQuiet();
  // One second keeps the test short; it passes only if the run gives up by itself.
  env_.deadlineSeconds = 1;
  EXPECT_EQ(run(queryFor()), GATEWAY_ERROR_STATUS);
  EXPECT_EQ(shownMessage(output_),
            "Read failed from Tallyra web agent on host " + escapedDigits("127.0.0.1"));
  // The gateway may give up before the agent has recorded the request, so relayed() is asked only
  // after this wait.
  ASSERT_TRUE(agent_.waitForRequests(1, 10000));
  EXPECT_EQ(relayed(), queryFor());
}

TEST_F(GatewayRunTest, LineBreaksInAShownValueStayInTheBody) {
  // Decoded, the value holds line breaks and a colon. The colon is followed by a space and not a
  // digit, so splitHostOffset takes the whole text as the host, and the list then refuses it with
  // 502.
  const std::string query = "hn=evil%0D%0ALocation:%20http://x%0D%0A%0D%0A<script>&un=a";
  EXPECT_EQ(run(query), GATEWAY_ERROR_STATUS);
  EXPECT_EQ(output_.substr(0, errorHead(STATUS_BAD_GATEWAY).size()), errorHead(STATUS_BAD_GATEWAY));
  EXPECT_EQ(output_.find("<script>"), std::string::npos) << output_;
  EXPECT_EQ(shownMessage(output_),
            "Cannot connect to Tallyra web agent on host evil\r\nLocation: http://x\r\n\r\n"
            "&#60;script&#62;");
  // Here the line break is raw and the query names no host, so the message shows the query itself,
  // under status 400.
  EXPECT_EQ(run("cw=1\r\nLocation: /x&un=a"), GATEWAY_ERROR_STATUS);
  EXPECT_EQ(output_.substr(0, errorHead(STATUS_BAD_REQUEST).size()), errorHead(STATUS_BAD_REQUEST));
  EXPECT_EQ(shownMessage(output_),
            "Cannot find host name in query cw=&#49;\r\nLocation: /x&#38;un=a");
  EXPECT_EQ(agent_.connectionsAccepted(), 0);
}

}  // namespace
}  // namespace tallro::gateway
