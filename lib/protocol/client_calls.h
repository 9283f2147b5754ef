// Puts the protocol layer's client calls in place of the store's remote-call
// table, so that a database reached through a server is read and changed over
// the network. Every program that talks to a server calls it once at start-up.
#pragma once

#include "store/remote_calls.h"

namespace tallro::wire {

void installClientCalls();
// The table installClientCalls installs: a test replaces one call of it.
RemoteCalls clientCalls();

}  // namespace tallro::wire
