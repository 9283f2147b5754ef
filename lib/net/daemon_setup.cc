/*
 * Finds the machine's name and rearranges a daemon's descriptors. Sockets or files opened before
 * closeStdDescriptors are lost, apart from `keepFd`.
 */
#include "net/daemon_setup.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

namespace tallro {
namespace {

constexpr int kHighestClosedDescriptor = 255;

}  // namespace

std::optional<std::string> machineHostName() {
  char name[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return std::string(name);
  struct utsname uts {};
  if (::uname(&uts) == 0 && uts.nodename[0] != '\0') return std::string(uts.nodename);
  std::perror("uname/hostname");
  return std::nullopt;
}

void closeStdDescriptors(int keepFd) {
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    // If descriptors 0 to 2 were closed, /dev/null may have landed on one and must stay open.
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
  for (int fd = 3; fd <= kHighestClosedDescriptor; ++fd) {
    if (fd != keepFd) ::close(fd);
  }
}

int redirectStderrToLog(const std::string& path, bool truncate) {
  return std::freopen(path.c_str(), truncate ? "w+" : "a+", stderr) != nullptr ? 0 : -1;
}

}  // namespace tallro
