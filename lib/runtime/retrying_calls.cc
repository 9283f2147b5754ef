/*
 * Runs file calls through the sys() table and repeats many that fail, either a few times for
 * transient errnos or in a longer ETIMEDOUT loop steered by timedOut. RCreat and RCloseFd also
 * keep the descriptor budget in step. RChmod carries state between calls: it compares a path's
 * change time before and after a chmod, and the answer, once reached, holds for the process until
 * resetChmodProbe.
 */
#include "runtime/retrying_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/system_calls.h"

namespace tallro {
namespace {

constexpr int kTransientRetries = 3;
constexpr int kTimedOutGiveUp = 10;

template <class Call>
int retryTransient(Call call) {
  int result = call();
  // errno counts only after a negative result, since a call that succeeds may leave an old value
  // there.
  for (int tries = 0; result < 0 && isTransientErrno(errno) && tries < kTransientRetries; ++tries) {
    RSleep(1);
    result = call();
  }
  return result;
}

template <class Call>
int retryTimedOut(const char* name, Call call) {
  const int entryErrno = errno;
  int result = call();
  for (int n = 0; result < 0 && errno == ETIMEDOUT && timedOut(name, n); ++n) {
    // Restores the caller's errno before each repeat, so that a repeat that succeeds does not
    // leave ETIMEDOUT behind.
    errno = entryErrno;
    result = call();
  }
  return result;
}

// The change-time probe of RChmod.
enum class Probe { kUndecided, kOff, kOn };
Probe probe = Probe::kUndecided;
// True while probeCtime holds a change time read ahead of a chmod.
bool probeRecorded = false;
struct timespec probeCtime {};

bool ctimeOf(const std::string& path, struct timespec* when) {
  struct stat st;
  if (RStat(path, &st) != 0) return false;
  *when = st.st_ctim;
  return true;
}

}  // namespace

bool isTransientErrno(int err) {
  return err == EINTR || err == EAGAIN || err == EBUSY || err == ETXTBSY || err == ETIMEDOUT;
}

void RSleep(unsigned seconds) {
  // Returning at once here means that the retry loops of such a process repeat their calls back to
  // back.
  if (threadsEnabled() == 0 && servesMainDatabase()) return;
  clockSleep(seconds);
}

int RUnlink(const std::string& path) {
  return retryTransient([&] { return sys().unlink(path.c_str()); });
}

int RStat(const std::string& path, struct stat* buf) {
  return retryTransient([&] { return sys().stat(path.c_str(), buf); });
}

int RRename(const std::string& from, const std::string& to) {
  return retryTransient([&] { return sys().rename(from.c_str(), to.c_str()); });
}

bool timedOut(const char* call, int n) {
  if (n <= 3) {
    RSleep(1);
    return true;
  }
  if (n < kTimedOutGiveUp) return true;
  logprintf(catgets(processCatalogue(), 19, 6, "tallyra: timedOut: %s ETIMEDOUT %d times!\n"), call,
            kTimedOutGiveUp);
  return false;
}

int RCreat(const std::string& path, mode_t mode) {
  // Taken once for the whole retry loop, not per attempt, so the single give-back on failure
  // balances it.
  FileDescriptorTake();
  int fd = retryTimedOut("creat", [&] {
    return sys().open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  });
  if (fd < 0) FileDescriptorFree();
  return fd;
}

int RCloseFd(int fd) {
  // No retry: on Linux the descriptor is gone even when close reports an
  // error, and a second close could hit a descriptor opened meanwhile.
  errno = 0;
  int result = sys().close(fd);
  const int err = errno;
  // EBADF means that nothing was open, so giving back here would count a descriptor that was never
  // taken.
  if (!(result < 0 && err == EBADF)) FileDescriptorFree();
  errno = err;
  return result;
}

int RFstat(int fd, struct stat* buf) {
  return retryTimedOut("fstat", [&] { return sys().fstat(fd, buf); });
}

int RUtime(const std::string& path) {
  return retryTimedOut("utime", [&] { return sys().utimeNow(path.c_str()); });
}

int RChmod(const std::string& path, mode_t mode) {
  if (probe != Probe::kOff && !probeRecorded) probeRecorded = ctimeOf(path, &probeCtime);
  int result = retryTimedOut("chmod", [&] { return sys().chmod(path.c_str(), mode); });
  const int err = errno;
  if (probe == Probe::kUndecided && probeRecorded && result == 0) {
    // Decide only from a chmod that worked on a path whose time was read;
    // a failed chmod says nothing about the file system.
    struct timespec now;
    if (ctimeOf(path, &now)) {
      bool moved = now.tv_sec != probeCtime.tv_sec || now.tv_nsec != probeCtime.tv_nsec;
      // kOff means that chmod moved the time by itself and needs no help; kOn means that the times
      // must be set as well.
      probe = moved ? Probe::kOff : Probe::kOn;
    }
  } else if (probe == Probe::kUndecided && result != 0) {
    // Drops the recorded time, so that the next call reads its own path's time afresh.
    probeRecorded = false;
  }
  // This includes the call that has just decided. RUtime's result is dropped, and errno goes back
  // to what chmod left.
  if (probe == Probe::kOn) RUtime(path);
  errno = err;
  return result;
}

void resetChmodProbe() {
  probe = Probe::kUndecided;
  probeRecorded = false;
  probeCtime = {};
}

int RMkdir(const std::string& path, mode_t mode) {
  errno = 0;
  struct stat st;
  if (RStat(path, &st) == 0) return 0;
  // Clears what the failed stat left, so that the value tested below is mkdir's own. EEXIST there
  // covers a path made between the two calls.
  errno = 0;
  if (sys().mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return 0;
  return errno ? -errno : -1;
}

std::uint16_t RGetuid() { return static_cast<std::uint16_t>(::getuid()); }
std::uint16_t RGeteuid() { return static_cast<std::uint16_t>(::geteuid()); }
int RSeteuid(uid_t uid) { return ::seteuid(uid); }

}  // namespace tallro
