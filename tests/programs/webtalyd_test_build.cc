// webtalyd as the end-to-end tests run it, on the clock they set
// (TALLRO_TEST_CLOCK, see test_clock.h). The program as shipped has no such
// setting.
#include <cstdio>

#include "tests/programs/test_clock.h"
#include "webagent/agent/agent_main.h"
#include "webagent/pages/page_dispatcher.h"

int main(int argc, char** argv) {
  if (!tallro::testing::runClockFromEnvironment()) {
    std::fprintf(stderr, "%s is not a count of seconds\n", tallro::testing::kTestClockVariable);
    return 2;
  }
  tallro::webagent::webAgentMain(argc, argv, tallro::webagent::genPage);
}
