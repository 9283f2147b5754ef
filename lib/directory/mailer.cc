/*
 * Vets addresses and header values, splits text into words, and runs the mailer as a child
 * process. startMailer first collects finished runs, then adds the new pid to g_running;
 * reapMailers rebuilds that list from the pids still going. The list and the effective user id are
 * process-wide and changed without a lock, so calls must not overlap.
 */
#include "directory/mailer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "runtime/retrying_calls.h"

extern char** environ;

namespace tallro {
namespace {

// Runs started and not reaped yet. Only these are waited for: the process
// has other children (the router) whose status is not ours to take.
std::vector<pid_t> g_running;

// Owns the spawn attributes and file actions for the span of one start.
class SpawnSetup {
 public:
  explicit SpawnSetup(int inputFd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child carries out these actions in the order added: the dup2 must precede the close,
    // which would otherwise take away an inputFd of, say, 7.
    if (inputFd != STDIN_FILENO) posix_spawn_file_actions_adddup2(&actions_, inputFd, STDIN_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, and the signal mask is inherited too, so both
    // are reset for the mailer.
    for (int sig : {SIGPIPE, SIGCHLD, SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

int mailAddressAcceptable(std::string_view address, std::string_view delimiter) {
  if (address.empty() || address[0] == '-') return 0;
  for (const char c : address) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte < 0x20 || byte == 0x7f) return 0;
  }
  if (!delimiter.empty() && address.find(delimiter) != std::string_view::npos) return 0;
  return 1;
}

std::string headerSafe(std::string_view value) {
  std::string safe(value);
  for (char& c : safe)
    if (c == '\r' || c == '\n') c = ' ';
  return safe;
}

std::vector<std::string> mailerWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = text.find_first_of(" \t", at);
    // A length of npos takes the rest of the text, so " a  b" gives "a" and "b".
    words.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return words;
}

int startMailer(const std::string& program, const std::vector<std::string>& args, int inputFd,
                int realUser) {
  reapMailers(0);
  // argv borrows the strings' own buffers, so program and args must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const SpawnSetup setup(inputFd);
  // The mailer starts under the real user id, never under a borrowed effective one.
  const uid_t effective = ::geteuid();
  const bool swap = realUser && effective != ::getuid();
  if (swap) RSeteuid(::getuid());
  pid_t pid = -1;
  const int err =
      posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (swap) RSeteuid(effective);
  // posix_spawn returns its error number instead of relying on errno, so restoring the effective
  // id first cannot disturb it.
  if (err != 0) return -err;
  g_running.push_back(pid);
  return pid;
}

int reapMailers(int wait) {
  std::vector<pid_t> still;
  for (const pid_t pid : g_running) {
    int status = 0;
    pid_t done;
    do {
      // With wait set, waitpid blocks and never gives 0, so the list ends up empty.
      done = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    // 0: still going. An error (ECHILD: reaped elsewhere) forgets the run.
    if (done == 0) still.push_back(pid);
  }
  g_running = std::move(still);
  return static_cast<int>(g_running.size());
}

}  // namespace tallro
