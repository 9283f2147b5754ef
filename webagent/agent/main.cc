// webtalyd: the web calendar's agent between the CGI gateway and the calendar
// servers.
#include "webagent/agent/agent_main.h"
#include "webagent/pages/page_dispatcher.h"

int main(int argc, char** argv) {
  tallro::webagent::webAgentMain(argc, argv, tallro::webagent::genPage);
}
