// What the gateway itself reads in a browser query: the web agent's host and
// port offset, and the login page, image root and language of its own error
// page. The query goes on to the web agent exactly as it came.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallro::gateway {

// Bytes of a key's value that are kept, before it is decoded.
inline constexpr std::size_t QUERY_VALUE_MAX = 1023;
// Bytes of the agent's host text that are kept, before it is decoded again.
inline constexpr std::size_t AGENT_HOST_MAX = 127;
// The web agent listens on AGENT_BASE_PORT + offset, offset 0..AGENT_OFFSET_MAX.
inline constexpr int AGENT_BASE_PORT = 3726;
inline constexpr int AGENT_OFFSET_MAX = 9999;

// A query and the values the gateway keeps from it.
struct GatewayQuery {
  std::string text;                // the whole query
  std::optional<std::string> log;  // address of the login page
  std::optional<std::string> rpt;  // URL root of the images
  std::optional<std::string> lan;  // language code
};

// A web agent as the query or the allow-list names it.
struct AgentHost {
  std::string host;
  int offset = 0;  // above AGENT_OFFSET_MAX when the text asked for more
};

// The value of a key of three (two) letters: at the first place in the query
// where those letters are followed by "=" (also inside a longer name: "xhn="
// holds "hn="), up to the next "&" or the end; cut to QUERY_VALUE_MAX bytes,
// then percent-decoded ("+" stays). nullopt when the key does not occur or
// is shorter than two letters.
std::optional<std::string> queryValue3(std::string_view query, std::string_view key);
std::optional<std::string> queryValue2(std::string_view query, std::string_view key);

// The query with log, rpt and lan taken from it.
GatewayQuery readGatewayQuery(std::string text);

// host or host:N. Split at the first ":" that a digit follows; N is the run of
// digits after it (any beyond AGENT_OFFSET_MAX reads as AGENT_OFFSET_MAX + 1).
// Without such a ":" the whole text is the host and N is 0.
AgentHost splitHostOffset(std::string_view text);

// The agent named by `dn`, or by `hn` when "dn=" does not occur: the value cut
// to AGENT_HOST_MAX bytes, percent-decoded once more and split. nullopt when
// that leaves no host (an empty `dn` included).
std::optional<AgentHost> agentHostFromQuery(std::string_view query);

// The query as the gateway's own page may show it: the values of the
// password and session token fields (pw, epw, psw, opw, npw, vpw; names
// compared decoded) left out, their "name=" kept.
std::string queryWithoutSecrets(std::string_view query);

}  // namespace tallro::gateway
