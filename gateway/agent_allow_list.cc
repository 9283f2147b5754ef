/*
 * Reads the list of permitted agents from text and matches one agent against it. Lines are trimmed
 * first and then parsed one by one, so a bad line costs only itself. The caller has to keep three
 * outcomes apart: a missing file gives the built-in list, an unreadable one gives nullopt, and a
 * file with no usable line gives an empty list, which matches no agent.
 */
#include "gateway/agent_allow_list.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "runtime/file_routines.h"
#include "runtime/logging.h"
#include "runtime/socket_calls.h"

namespace tallro::gateway {

namespace {

constexpr std::string_view kBlanks = " \t\r";

// host or host:N with nothing after the digits and no blank inside.
std::optional<AgentHost> parseEntry(std::string_view text) {
  // The caller has already trimmed both ends, so a blank found here lies inside the entry.
  if (text.find_first_of(kBlanks) != std::string_view::npos) return std::nullopt;
  AgentHost agent = splitHostOffset(text);
  if (agent.host.empty() || agent.offset > AGENT_OFFSET_MAX) return std::nullopt;
  const std::size_t colon = text.find(':');
  // A host shorter than the text means that something followed it. Once "web1" is split from
  // "web1:12x", the rest is "12x" and the x refuses the entry.
  if (agent.host.size() < text.size()) {
    const std::string_view digits = text.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
      return std::nullopt;
  }
  return agent;
}

}  // namespace

AgentAllowList defaultAgentAllowList() {
  AgentAllowList list{{"localhost", 0}, {"127.0.0.1", 0}};
  // The zero fill and the size one short of the buffer leave the last byte NUL, so even a name
  // that fills the buffer stays terminated.
  char name[256] = {};
  if (RGethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
    list.push_back(AgentHost{name, 0});
  return list;
}

std::optional<AgentAllowList> readAgentAllowList(const std::string& path) {
  std::FILE* file = openForReading(path);
  if (file == nullptr) {
    // Only a file that does not exist selects the built-in list; a permission error, for example,
    // must not widen access that way.
    if (errno == ENOENT) return defaultAgentAllowList();
    logprintf("webtaly: cannot open the allow-list %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  const std::optional<std::string> text = readStreamText(file);
  // Fclose stands first in the condition so that the file is closed even when reading failed.
  if (Fclose(file) != 0 || !text) {
    logprintf("webtaly: cannot read the allow-list %s\n", path.c_str());
    return std::nullopt;
  }
  AgentAllowList list;
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(start, end - start);
    // For a last line without a line feed, end is the text's size, so start passes it and the loop
    // ends.
    start = end + 1;
    ++lineNumber;
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos || line[first] == '#') continue;
    // For " web1:2\r" first is 1 and the last non-blank is at 6, so 6 + 1 - 1 = 6 characters
    // remain: "web1:2".
    line = line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
    if (std::optional<AgentHost> agent = parseEntry(line)) {
      list.push_back(std::move(*agent));
    } else {
      logprintf("webtaly: %s line %zu is not host or host:N (N up to %d); skipped\n", path.c_str(),
                lineNumber, AGENT_OFFSET_MAX);
    }
  }
  return list;
}

bool isAllowedAgent(const AgentAllowList& list, const AgentHost& agent) {
  return std::any_of(list.begin(), list.end(), [&agent](const AgentHost& allowed) {
    return allowed.offset == agent.offset &&
           ::strcasecmp(allowed.host.c_str(), agent.host.c_str()) == 0;
  });
}

}  // namespace tallro::gateway
