// The server's side of the router: starting it, collecting it when it ended
// and ending it with the server.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "server/router.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "store/domains_file.h"

namespace tallro::server {
namespace {

pid_t g_routerPid = -1;
std::string g_program;

// The write end of the running router's wake-up pipe (-1: none), and the
// databases told since the router last asked for their items. Handlers of
// the worker-thread mode tell it too.
std::mutex g_wakeMutex;
int g_wakeFd = -1;
std::set<std::string> g_told;

void closeWakePipe() {
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  if (g_wakeFd >= 0) {
    ::close(g_wakeFd);
    tallro::FileDescriptorFree();
  }
  g_wakeFd = -1;
  g_told.clear();
}

// A pipe whose read end the router gets as ROUTER_WAKE_FD; the write end
// stays here, never blocking. False when none could be made (the router then
// runs on its cycle alone).
bool openWakePipe(int fds[2]) {
  tallro::FileDescriptorTake();
  tallro::FileDescriptorTake();
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logmsg("no wake-up pipe for %s (%s)", ROUTER_PROGRAM_NAME, std::strerror(errno));
    tallro::FileDescriptorFree();
    tallro::FileDescriptorFree();
    return false;
  }
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    tallro::FileDescriptorFree();
    tallro::FileDescriptorFree();
    return false;
  }
  return true;
}

// Only async-signal-safe calls between the fork and the exec: the server may
// run other threads.
void writeError(const char* what, int err) {
  const char* text = strerrordesc_np(err);
  if (text == nullptr) text = "unknown error";
  ssize_t ignored = ::write(STDERR_FILENO, what, std::strlen(what));
  ignored = ::write(STDERR_FILENO, ": ", 2);
  ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

[[noreturn]] void execRouter(const std::string& program, char* const* argv, pid_t server,
                             int wakeFd) {
  // The router ends with the server; a server gone before this point leaves
  // no router behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != server) ::_exit(0);
  // An ignored signal stays ignored across exec: the router starts from the
  // default dispositions, whatever the server set for itself.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGTTOU, SIGTTIN})
    ::sigaction(sig, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The listener, the clients' connections and the lock stay the server's;
  // the router keeps only the read end of its wake-up pipe.
  int firstClosed = ROUTER_WAKE_FD;
  if (wakeFd >= 0) {
    if (wakeFd == ROUTER_WAKE_FD) {
      ::fcntl(wakeFd, F_SETFD, 0);
    } else if (::dup2(wakeFd, ROUTER_WAKE_FD) != ROUTER_WAKE_FD) {
      writeError("router wake-up pipe", errno);
      ::_exit(255);
    }
    firstClosed = ROUTER_WAKE_FD + 1;
  }
  ::close_range(static_cast<unsigned>(firstClosed), ~0U, 0);
  ::execv(program.c_str(), argv);
  writeError("router execl", errno);
  ::_exit(255);
}

// Writes the line with SIGPIPE blocked in this thread; the SIGPIPE a reader
// gone raises is taken back before the signal is let in again.
ssize_t writeWithoutPipeSignal(int fd, const std::string& line) {
  sigset_t pipeOnly;
  sigset_t previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t before;
  ::sigpending(&before);
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int err = errno;
  if (written < 0 && err == EPIPE && !sigismember(&before, SIGPIPE)) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return written;
}

}  // namespace

int startForwardingAgent() {
  if (g_program.empty() || domaincount() < 2 || g_routerPid >= 1) return 0;
  // Everything the child needs is made before the fork.
  // The router reaches its server where it listens.
  std::string name = listenAddress().empty() ? serverName() : withSocketOffset(listenAddress());
  std::vector<std::string> args = {ROUTER_PROGRAM_NAME, "-server", name, "-noFork"};
  if (!routerStepsFile().empty()) {
    args.push_back("-steps");
    args.push_back(routerStepsFile());
  }
  int wake[2] = {-1, -1};
  if (openWakePipe(wake)) {
    args.push_back("-wakeFd");
    args.push_back(std::to_string(ROUTER_WAKE_FD));
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t server = ::getpid();
  std::fflush(nullptr);
  // Every signal stays blocked across the fork until the child has put the
  // default dispositions back: a signal sent at once must not run one of the
  // server's handlers in the child.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid == 0) execRouter(g_program, argv.data(), server, wake[0]);
  if (wake[0] >= 0) {
    ::close(wake[0]);
    tallro::FileDescriptorFree();
  }
  if (pid < 0) {
    if (wake[1] >= 0) {
      ::close(wake[1]);
      tallro::FileDescriptorFree();
    }
    std::perror("router fork");
    logmsg("cannot startForwardingAgent");
    return -1;
  }
  g_routerPid = pid;
  closeWakePipe();
  {
    std::lock_guard<std::mutex> lock(g_wakeMutex);
    g_wakeFd = wake[1];
    g_told.clear();
  }
  if (debuglevel() >= 1) logmsg("started %s PID %d", ROUTER_PROGRAM_NAME, static_cast<int>(pid));
  return 0;
}

int reapForwardingAgent() {
  if (g_routerPid < 1) return 0;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(g_routerPid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  // 0: still running. ECHILD: collected elsewhere; it has ended all the same.
  if (done == 0) return 0;
  if (debuglevel() >= 1)
    logmsg("caught SIGCHLD; %s PID %d", ROUTER_PROGRAM_NAME, static_cast<int>(g_routerPid));
  g_routerPid = -1;
  closeWakePipe();
  return 1;
}

void tellRouterPending(const std::string& database) {
  const std::string line = database + "\n";
  // A write of at most PIPE_BUF bytes goes in whole or not at all.
  if (database.empty() || line.size() > PIPE_BUF || line.find('\n') != database.size()) return;
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  if (g_wakeFd < 0 || g_told.count(database) != 0) return;
  // A full pipe: not told, so the next change tries again. A router gone
  // before it was collected leaves nobody reading: the write's SIGPIPE is
  // taken here, for the server's handler of it would fail the reply to the
  // client whose change this is.
  const ssize_t written = writeWithoutPipeSignal(g_wakeFd, line);
  if (written == static_cast<ssize_t>(line.size())) {
    g_told.insert(database);
  } else if (written < 0 && errno == EPIPE) {
    // Nothing more to tell it; a router started afresh looks at every domain.
    ::close(g_wakeFd);
    tallro::FileDescriptorFree();
    g_wakeFd = -1;
    g_told.clear();
  }
}

void routerAskedFor(const std::string& database) {
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  g_told.erase(database);
}

void stopForwardingAgent() {
  if (g_routerPid > 0) ::kill(g_routerPid, SIGTERM);
}

pid_t routerPid() { return g_routerPid; }

void setRouterProgram(std::string path) { g_program = std::move(path); }
const std::string& routerProgram() { return g_program; }

void resetForwardingAgentForTesting() {
  g_routerPid = -1;
  g_program.clear();
  closeWakePipe();
}

}  // namespace tallro::server
