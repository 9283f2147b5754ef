// Test helper: a listening socket on 127.0.0.1 at a port offset nobody holds,
// for the stand-ins of calendar servers.
#pragma once

#include <functional>

namespace tallro::testing {

// A listener (SOMAXCONN, SO_REUSEADDR, close-on-exec) on 127.0.0.1 at `port`;
// -1 when the port is taken.
int listenLoopback(int port);

// Listens on 127.0.0.1, port 3751 + offset, for the first offset
// drawn by `pick` that binds, at most `attempts` draws; the descriptor
// (close-on-exec), with the offset in *offset, or -1 when none bound.
int listenOnFreeOffset(const std::function<int()>& pick, int attempts, int* offset);

}  // namespace tallro::testing
