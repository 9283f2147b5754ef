// tallrod as the whole-program tests build it to hold the router's exchanges
// between their stretches (-routerSteps): the program as shipped refuses that
// argument.
#include "server/server_main.h"

int main(int argc, char** argv) {
  tallro::server::setRouterStepsAllowed(true);
  tallro::server::serverMain(argc, argv);
}
