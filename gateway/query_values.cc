/*
 * Finds single values in a raw query by plain text search, without parsing it into fields first.
 * readGatewayQuery stores the whole text beside the three values it decodes from it, while
 * agentHostFromQuery decodes its value a second time before splitHostOffset divides it.
 * queryWithoutSecrets alone walks the query field by field, and builds a separate copy for
 * display.
 */
#include "gateway/query_values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "runtime/percent_decoding.h"

namespace tallro::gateway {

namespace {

std::optional<std::string> queryValue(std::string_view query, std::string_view key,
                                      std::size_t letters) {
  if (key.size() < 2) return std::nullopt;
  // A longer key is cut to its first letters: queryValue3 asked for "lang" searches for "lan=".
  const std::string pattern = std::string(key.substr(0, letters)) + "=";
  const std::size_t at = query.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = query.substr(at + pattern.size());
  value = value.substr(0, value.find('&'));
  // The limit counts raw bytes, so "%41" uses three of them although it decodes to one.
  std::string decoded(value.substr(0, QUERY_VALUE_MAX));
  urlDecode(&decoded);
  return decoded;
}

// Fields whose values are a typed password or a session token.
constexpr std::array<std::string_view, 6> kSecretFields = {"pw", "epw", "psw", "opw", "npw", "vpw"};

}  // namespace

std::optional<std::string> queryValue3(std::string_view query, std::string_view key) {
  return queryValue(query, key, 3);
}

std::optional<std::string> queryValue2(std::string_view query, std::string_view key) {
  return queryValue(query, key, 2);
}

GatewayQuery readGatewayQuery(std::string text) {
  GatewayQuery q;
  // The text is moved first, so the lookups below must read q.text; the parameter no longer holds
  // the query.
  q.text = std::move(text);
  q.log = queryValue3(q.text, "log");
  q.rpt = queryValue3(q.text, "rpt");
  q.lan = queryValue3(q.text, "lan");
  return q;
}

AgentHost splitHostOffset(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (colon == std::string_view::npos || colon + 1 >= text.size() || !isDigit(text[colon + 1]))
    return AgentHost{std::string(text), 0};
  int offset = 0;
  for (std::size_t i = colon + 1; i < text.size() && isDigit(text[i]); ++i) {
    offset = offset * 10 + (text[i] - '0');
    // Checked after each digit, so the value multiplied by ten is at most 9999 and cannot overflow
    // an int.
    if (offset > AGENT_OFFSET_MAX) {
      offset = AGENT_OFFSET_MAX + 1;  // no agent listens there; stop before it overflows
      break;
    }
  }
  // What follows the digits is dropped: "h:2x" gives host "h" and offset 2.
  return AgentHost{std::string(text.substr(0, colon)), offset};
}

std::optional<AgentHost> agentHostFromQuery(std::string_view query) {
  std::optional<std::string> text = queryValue2(query, "dn");
  if (!text) text = queryValue2(query, "hn");
  if (!text) return std::nullopt;
  // Without the min, resize would lengthen a short host with NUL bytes.
  text->resize(std::min(text->size(), AGENT_HOST_MAX));
  urlDecode(&*text);
  AgentHost agent = splitHostOffset(*text);
  if (agent.host.empty()) return std::nullopt;
  return agent;
}

std::string queryWithoutSecrets(std::string_view query) {
  std::string shown;
  // The "<=" visits the empty field after a final "&", so "a=1&" comes out unchanged.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    const std::size_t equals = part.find('=');
    std::string name(part.substr(0, equals));
    urlDecode(&name);
    const bool secret =
        equals != std::string_view::npos &&
        std::find(kSecretFields.begin(), kSecretFields.end(), name) != kSecretFields.end();
    if (start > 0) shown += '&';
    // The name is copied as it was typed, not decoded: "p%77=typed" becomes "p%77=".
    shown += secret ? part.substr(0, equals + 1) : part;
    start = end + 1;
  }
  return shown;
}

}  // namespace tallro::gateway
