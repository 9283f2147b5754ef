// A runtime source that includes the protocol: the check refuses it.
#include "protocol/message_header.h"
#include "runtime/logging.h"
