// What /proc says of a process, for tests that watch the processes a
// program starts. The files are read with plain reads: a process may end
// while it is being read (its files then fail with ESRCH), and that is an
// answer, never an error of the test.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tallro::testing {

struct ProcessInfo {
  char state = '?';   // the state letter of /proc/<pid>/stat ('Z' for a zombie)
  pid_t parent = -1;  // its parent's pid
  std::string name;   // argv[0] as /proc/<pid>/cmdline holds it
};

// The whole of a /proc file; none when it cannot be opened or read.
inline std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The process's state, parent and name; none once it is gone.
inline std::optional<ProcessInfo> readProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::optional<std::string> stat = readProcFile(dir + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything: the fields start after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  ProcessInfo info;
  info.state = (*stat)[close + 2];
  info.parent = static_cast<pid_t>(std::atoi(stat->c_str() + close + 4));
  const std::optional<std::string> cmdline = readProcFile(dir + "/cmdline");
  if (cmdline) info.name = cmdline->substr(0, cmdline->find('\0'));
  return info;
}

// True when the process has ended: gone, or a zombie not yet collected.
inline bool processEnded(pid_t pid) {
  const std::optional<ProcessInfo> info = readProcess(pid);
  return !info || info->state == 'Z';
}

// Caps this process's address space at what it maps now plus `headroom`
// bytes, so that the next mappings past it fail; false when it cannot.
inline bool limitAddressSpace(std::size_t headroom) {
  const std::optional<std::string> statm = readProcFile("/proc/self/statm");
  if (!statm) return false;
  const rlim_t pages = std::strtoull(statm->c_str(), nullptr, 10);
  if (pages == 0) return false;
  const rlimit low{pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &low) == 0;
}

}  // namespace tallro::testing
