// tallrod as the whole-program tests build it to hold the router's exchanges
// between their stretches (-routerSteps), and on the clock a test sets
// (TALLRO_TEST_CLOCK, see test_clock.h): the program as shipped refuses that
// argument and reads the machine's clock.
#include <cstdio>

#include "server/server_main.h"
#include "tests/programs/test_clock.h"

int main(int argc, char** argv) {
  if (!tallro::testing::runClockFromEnvironment()) {
    std::fprintf(stderr, "%s is not a count of seconds\n", tallro::testing::kTestClockVariable);
    return 2;
  }
  tallro::server::setRouterStepsAllowed(true);
  tallro::server::serverMain(argc, argv);
}
