// pcal: the web calendar's print adapter (see pcal_options.h).
#include <string>
#include <vector>

#include "webagent/pcal/pcal_options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tallro::pcal::runPcalAdapter(args);
}
