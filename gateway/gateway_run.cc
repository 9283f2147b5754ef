/*
 * Carries one request from the browser's query to the agent's page. runGateway takes the query,
 * finds the agent in it, checks the allow-list, and only then lets relay connect, send and read.
 * Each failure on that path writes the error page and returns at once, so the output holds either
 * that page or the agent's, not both. Side files are stored after the reply has proved to hold a
 * page, and trouble with them is logged without changing the result.
 */
#include "gateway/gateway_run.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "gateway/agent_connection.h"
#include "gateway/gateway_error_page.h"
#include "gateway/side_files.h"
#include "net/gateway_message.h"
#include "runtime/deadline.h"
#include "runtime/logging.h"
#include "runtime/socket_calls.h"

namespace tallro::gateway {

namespace {

// Digits of the longest CONTENT_LENGTH taken (WEB_MSG_MAX_BYTES has 7).
constexpr std::size_t kLengthDigitsMax = 8;
constexpr std::string_view kContentType = "Content-type";

// Returns the exit status, so that a caller can write the page and end the run in one statement.
int errorPage(const GatewayQuery& query, std::string_view status, int index,
              std::string_view argument, std::string* output) {
  genGatewayErrorPage(query, status, index, argument, output);
  return GATEWAY_ERROR_STATUS;
}

bool isHeaderNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// The tab is let through because it may stand in a header value. The unsigned comparison keeps
// bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as control characters.
bool isControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// The page as a web server takes a CGI program's answer: "Name: value" lines
// up to an empty line, one of them its Content-type. Anything else (nothing
// at all, stray bytes, a header cut short) would reach the browser as an
// empty or broken answer instead of a page.
bool isCgiPage(std::string_view page) {
  bool contentType = false;
  for (;;) {
    // For "Content-type: text/html\n\n<html>" the first pass sets contentType and the second meets
    // the empty line and returns true; the body is not examined. With only "Status: 200 OK" before
    // the empty line the result is false.
    const std::size_t end = page.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = page.substr(0, end);
    page.remove_prefix(end + 1);
    // Lines may end in CR LF as well; without this the closing "\r" would make the empty line look
    // like a header without a colon.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return contentType;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(), isHeaderNameCharacter) ||
        std::any_of(value.begin(), value.end(), isControlCharacter))
      return false;
    // The sizes are compared first because strncasecmp looks at name.size() characters only, so a
    // mere beginning such as "Content" would otherwise match.
    if (name.size() == kContentType.size() &&
        ::strncasecmp(name.data(), kContentType.data(), name.size()) == 0)
      contentType = true;
  }
}

// The query relayed to the agent; its reply's side files in *reply and its
// page (the unnamed pairs in order) in *page. The socket is closed.
int relay(const GatewayQuery& query, const AgentHost& agent, const Deadline& deadline,
          WebPairArray* reply, std::string* page, std::string* output) {
  const int socket = makeConnection(agent.host, agent.offset, deadline);
  if (socket < 0) {
    logprintf("webtaly: cannot connect to the web agent %s:%d: %s\n", agent.host.c_str(),
              agent.offset, std::strerror(errno));
    return errorPage(query, STATUS_UNAVAILABLE, MSG_CANNOT_CONNECT, agent.host, output);
  }
  const std::array<WebPair, 1> request{WebPair{"", query.text}};
  // The time left is asked for again before each step, so sending and reading share what
  // connecting has left over.
  const int sent = doWebSockWrite(socket, deadline.leftSeconds(), request);
  // A query that was not sent leaves read at 0, which is why sent has to be examined first below.
  const int read = sent == 0 ? WebSockReadPairs(socket, deadline.leftSeconds(), reply, 1) : 0;
  // Closed before either result is examined, so every return below leaves no socket open.
  RClose(socket);
  if (sent != 0) {
    logprintf("webtaly: the query to %s:%d was not sent (%d)\n", agent.host.c_str(), agent.offset,
              sent);
    return errorPage(query, STATUS_BAD_GATEWAY, MSG_WRITE_FAILED, agent.host, output);
  }
  if (read != 0) {
    logprintf("webtaly: no page read from %s:%d (%d)\n", agent.host.c_str(), agent.offset, read);
    return errorPage(query, STATUS_BAD_GATEWAY, MSG_READ_FAILED, agent.host, output);
  }
  // The page may come in several unnamed pairs; they are joined in the order of the reply before
  // the header is checked.
  for (const WebPair& pair : *reply)
    if (pair.name.empty()) *page += pair.value;
  if (!isCgiPage(*page)) {
    logprintf("webtaly: the reply of %s:%d holds no page with its header (%zu bytes)\n",
              agent.host.c_str(), agent.offset, page->size());
    return errorPage(query, STATUS_BAD_GATEWAY, MSG_READ_FAILED, agent.host, output);
  }
  return 0;
}

}  // namespace

int readQueryFromStdin(int input, const std::optional<std::string>& contentLength,
                       std::string* query) {
  query->clear();
  if (!contentLength || contentLength->empty()) return 0;
  const std::string& text = *contentLength;
  // The digit limit and the digit test come before std::stoul, which throws on text without a
  // number or on one too large for its type. Eight digits such as 99999999 still convert, and the
  // comparison with WEB_MSG_MAX_BYTES then refuses them.
  const bool digits =
      text.size() <= kLengthDigitsMax && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
  const std::size_t length = digits ? std::stoul(text) : 0;
  if (!digits || length > WEB_MSG_MAX_BYTES) {
    logprintf("webtaly: CONTENT_LENGTH %s is not a length up to %u\n", text.c_str(),
              WEB_MSG_MAX_BYTES);
    return -1;
  }
  query->resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = RRead(input, query->data() + got, length - got);
    // A read interrupted by a signal has taken nothing and is repeated; 0 means that the input
    // ended before the promised length.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logprintf("webtaly: the body ended after %zu of %zu bytes%s%s\n", got, length,
                n < 0 ? ": " : "", n < 0 ? std::strerror(errno) : "");
      // The string was already sized to the full length, so it is emptied rather than left holding
      // a partial body padded with NULs.
      query->clear();
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  while (!query->empty() && (query->back() == '\n' || query->back() == '\r')) query->pop_back();
  return 0;
}

void writeStdout(std::string_view text, std::string* output) { output->append(text); }

int runGateway(const GatewayEnvironment& env, std::string* output) {
  std::string text;
  // A query string that is not empty wins, and the body is then not read at all.
  if (env.queryString && !env.queryString->empty()) {
    text = *env.queryString;
  } else if (readQueryFromStdin(env.input, env.contentLength, &text) != 0) {
    invalidArgument(GatewayQuery{}, output);
    return GATEWAY_ERROR_STATUS;
  }
  // Without a NUL find gives npos, the largest value, so min keeps the whole text; with one at
  // position 3 of 5 bytes, 3 remain.
  text.resize(std::min(text.size(), text.find('\0')));  // the query ends at a NUL
  const GatewayQuery query = readGatewayQuery(std::move(text));

  const std::optional<AgentHost> agent = agentHostFromQuery(query.text);
  if (!agent)
    return errorPage(query, STATUS_BAD_REQUEST, MSG_NO_HOST, queryWithoutSecrets(query.text),
                     output);
  const std::optional<AgentAllowList> allowed = readAgentAllowList(env.allowListPath);
  // An unreadable list refuses the agent just as a missing entry does, and this happens before any
  // connection is opened.
  if (!allowed || !isAllowedAgent(*allowed, *agent)) {
    logprintf("webtaly: the web agent %s:%d is not in the allow-list %s\n", agent->host.c_str(),
              agent->offset, env.allowListPath.c_str());
    // The same words as for an agent that does not answer; the status tells
    // the web server's log that this one was refused.
    return errorPage(query, STATUS_BAD_GATEWAY, MSG_CANNOT_CONNECT, agent->host, output);
  }

  WebPairArray reply;
  std::string page;
  // The deadline starts here, so time spent waiting for a POSTed body is not counted against it.
  const int relayed =
      relay(query, *agent, Deadline(env.deadlineSeconds * 1000LL), &reply, &page, output);
  if (relayed != 0) return relayed;
  // More than one pair is taken as the sign that the reply brings side files. Clearing has to come
  // before the loop, or it could remove files that were just stored; a reply of one pair leaves
  // the directory as it was.
  if (reply.size() > 1 && clearTmpDirectory(env.htdocs) < 0)
    logprintf("webtaly: cannot clear %s: %s\n", sideFilePath(env.htdocs, "tmp").c_str(),
              std::strerror(errno));
  for (const WebPair& pair : reply) {
    // Unnamed pairs are already part of the page. A file that cannot be written is logged and the
    // loop goes on, so the browser still gets its page.
    if (pair.name.empty() || writeSideFile(env.htdocs, pair.name, pair.value) == 0) continue;
    const std::string path = sideFilePath(env.htdocs, pair.name);
    logprintf("webtaly: %s: %s\n", gatewayMessageWith(query, MSG_OPEN_FAILED, path).c_str(),
              std::strerror(errno));
  }
  writeStdout(page, output);
  return 0;
}

}  // namespace tallro::gateway
