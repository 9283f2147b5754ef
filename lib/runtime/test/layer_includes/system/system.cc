// A runtime source that includes its own layer, by name and relative path,
// and system headers named as a layer of the library is.
#include <net/if.h>

#include "../runtime/clock.h"
#include "runtime/logging.h"
