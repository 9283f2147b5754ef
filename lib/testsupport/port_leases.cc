#include "testsupport/port_leases.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tallro::testing {
namespace {

struct Lease {
  int port = 0;
  int fd = -1;
  bool test = false;  // taken in a test: given up at its end
};

std::mutex& leaseMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Lease>& leases() {
  static std::vector<Lease> held;
  return held;
}

// The lease's socket, bound to the port's name; -1 when another process (or
// this one) holds that name.
int bindLeaseName(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string name = "tallro-test-port-" + std::to_string(port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name in the abstract namespace starts with a zero byte.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  ::close(fd);
  return -1;
}

// True when nothing listens on the port on any address. The servers and
// listeners of the tests bind with SO_REUSEADDR, and so does this look: the
// connections of a server that stopped on the port, lingering after their
// close (TIME_WAIT), keep none of them off it.
bool nothingListensOn(int port) {
  if (port <= 0 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

class ReleaseAtTestEnd : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override { releaseTestPortLeases(); }
};

}  // namespace

bool leasePorts(std::initializer_list<int> ports) {
  const bool inTest = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;
  if (inTest) {
    static std::once_flag once;
    std::call_once(
        once, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new ReleaseAtTestEnd); });
  }
  std::lock_guard<std::mutex> hold(leaseMutex());
  std::vector<Lease> taken;
  const auto giveBack = [&taken] {
    for (const Lease& lease : taken) ::close(lease.fd);
  };
  for (const int port : ports) {
    const bool twice = std::any_of(taken.begin(), taken.end(),
                                   [port](const Lease& lease) { return lease.port == port; });
    // The name first: bound, it keeps every other test off the port while
    // the port is looked at.
    const int fd = twice ? -1 : bindLeaseName(port);
    if (fd < 0) {
      giveBack();
      return false;
    }
    taken.push_back({port, fd, inTest});
    if (!nothingListensOn(port)) {
      giveBack();
      return false;
    }
  }
  leases().insert(leases().end(), taken.begin(), taken.end());
  return true;
}

void releaseTestPortLeases() {
  std::lock_guard<std::mutex> hold(leaseMutex());
  std::vector<Lease>& held = leases();
  for (const Lease& lease : held)
    if (lease.test) ::close(lease.fd);
  held.erase(
      std::remove_if(held.begin(), held.end(), [](const Lease& lease) { return lease.test; }),
      held.end());
}

}  // namespace tallro::testing
