// The server's side of the router: starting it, collecting it when it ended
// and ending it with the server.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/logging.h"
#include "server/router.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "store/domains_file.h"

namespace tallro::server {
namespace {

pid_t g_routerPid = -1;
std::string g_program;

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

[[noreturn]] void execRouter(const std::string& program, char* const* argv, pid_t server) {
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
  // The listener, the clients' connections and the lock stay the server's.
  ::close_range(3, ~0U, 0);
  ::execv(program.c_str(), argv);
  writeError("router execl", errno);
  ::_exit(255);
}

}  // namespace

int startForwardingAgent() {
  if (g_program.empty() || domaincount() < 2 || g_routerPid >= 1) return 0;
  // Everything the child needs is made before the fork.
  // The router reaches its server where it listens.
  std::string name = listenAddress().empty() ? serverName() : withSocketOffset(listenAddress());
  std::vector<std::string> args = {ROUTER_PROGRAM_NAME, "-server", name, "-noFork"};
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
  if (pid < 0) {
    std::perror("router fork");
    logmsg("cannot startForwardingAgent");
    return -1;
  }
  if (pid == 0) execRouter(g_program, argv.data(), server);
  g_routerPid = pid;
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
  return 1;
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
}

}  // namespace tallro::server
