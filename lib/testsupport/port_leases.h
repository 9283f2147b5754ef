// Test helper: loopback ports that the tests running at once on this machine
// never share. A test leases a port before it, or a server it starts, binds
// it, and holds the lease until the test ends (outside a test, until the
// process ends), also while nothing is bound there: a server the test stopped
// starts again on its own port, and no other test's server took it meanwhile.
//
// A lease is an abstract unix socket named after the port, bound in this
// process: the kernel drops it with the process, however that ends, and the
// name lives in the network namespace the port does.
#pragma once

#include <initializer_list>

namespace tallro::testing {

// Leases every port of `ports`, or none: false when one of them is leased
// already (by this process too) or anything listens on it.
bool leasePorts(std::initializer_list<int> ports);
inline bool leasePort(int port) { return leasePorts({port}); }

// Gives up the leases taken in the running test, as its end does.
void releaseTestPortLeases();

}  // namespace tallro::testing
