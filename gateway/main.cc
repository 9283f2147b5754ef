// webtaly: the CGI program that relays a browser's request to the web agent
// and writes back its page. Arguments are ignored ("-put" among them).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "gateway/gateway_hooks.h"
#include "gateway/gateway_run.h"
#include "runtime/file_routines.h"
#include "runtime/logging.h"

namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int main() {
  using namespace tallro;
  ::umask(077);
  // A web server that went away shows as a failed write, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  installProgramHooks(gateway::gatewayHooks());
  gateway::GatewayEnvironment env;
  env.queryString = environmentValue("QUERY_STRING");
  env.contentLength = environmentValue("CONTENT_LENGTH");
  env.input = STDIN_FILENO;
  std::string output;
  const int status = gateway::runGateway(env, &output);
  if (writeAll(STDOUT_FILENO, output) != 0) {
    logprintf("webtaly: standard output: %s\n", std::strerror(errno));
    return gateway::GATEWAY_ERROR_STATUS;
  }
  return status;
}
