// One run of the CGI gateway: take the browser's query, relay it to the web
// agent it names (when the allow-list has that agent), and give back the
// agent's page, storing its side files; or the gateway's own error page.
//
// Everything for standard output is collected and handed back, so nothing
// reaches the web server before the page's own header; diagnostics go to the
// log stream (standard error). The run keeps nothing afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/agent_allow_list.h"

namespace tallro::gateway {

// The exit status after the gateway's own error page.
inline constexpr int GATEWAY_ERROR_STATUS = 255;
// Seconds for connecting to the agent, sending the query and reading the page
// together.
inline constexpr int GATEWAY_DEADLINE_SECONDS = 10;

// What a run reads besides the agent's reply. The paths are relative to the
// working directory, which the web server makes the CGI directory.
struct GatewayEnvironment {
  std::optional<std::string> queryString;    // QUERY_STRING
  std::optional<std::string> contentLength;  // CONTENT_LENGTH
  int input = 0;                             // standard input: a POSTed body
  std::string allowListPath = AGENT_ALLOW_FILE;
  std::string htdocs = "../htdocs";  // the web server's document directory
  int deadlineSeconds = GATEWAY_DEADLINE_SECONDS;
};

// The run: *output receives what goes to standard output. 0 after the agent's
// page; GATEWAY_ERROR_STATUS after the error page.
int runGateway(const GatewayEnvironment& env, std::string* output);

// A POSTed query: exactly CONTENT_LENGTH bytes of `input` (a decimal number up
// to WEB_MSG_MAX_BYTES), without the line feeds and carriage returns that end
// it; none without CONTENT_LENGTH. 0, or -1 (logged) for a length that is no
// such number or a body that ends or fails before it.
int readQueryFromStdin(int input, const std::optional<std::string>& contentLength,
                       std::string* query);

// Appends text for standard output.
void writeStdout(std::string_view text, std::string* output);

}  // namespace tallro::gateway
