// The web agents the gateway may reach. Whatever host a query names, the
// gateway connects only to an agent on this list.
//
// The list is a small file in the CGI directory, beside the program: one
// agent a line, written host or host:N as a query writes it; blanks around
// it, empty lines and lines starting with "#" are skipped. Hosts compare
// without regard to case, offsets exactly. Without the file the list is this
// host at offset 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway/query_values.h"

namespace tallro::gateway {

inline constexpr const char* AGENT_ALLOW_FILE = "webtaly.allow";

using AgentAllowList = std::vector<AgentHost>;

// This host at offset 0: "localhost", "127.0.0.1" and the machine's name.
AgentAllowList defaultAgentAllowList();

// The list in the file at `path`; defaultAgentAllowList() when there is no
// file; nullopt, logged, when it exists but cannot be read (then no agent may
// be reached). A line that is not host or host:N with N in
// 0..AGENT_OFFSET_MAX is logged and skipped.
std::optional<AgentAllowList> readAgentAllowList(const std::string& path);

bool isAllowedAgent(const AgentAllowList& list, const AgentHost& agent);

}  // namespace tallro::gateway
