#include "server/signals.h"

#include <pthread.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "directory/mailer.h"
#include "directory/users_file.h"
#include "runtime/logging.h"
#include "runtime/termination_signals.h"
#include "server/connections.h"
#include "server/periodic_work.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "server/state_dump.h"
#include "store/database_domains.h"

namespace tallro::server {
namespace {

volatile std::sig_atomic_t stopSignal = 0;  // SIGTERM or SIGINT; 0 = none since logged
volatile std::sig_atomic_t quitCaught = 0;
volatile std::sig_atomic_t hupCaught = 0;
volatile std::sig_atomic_t childCaught = 0;

constexpr int kLoopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD};

struct WatchedChild {
  pid_t pid;
  std::string name;
  ChildExitHandler onExit;
};

std::vector<WatchedChild>& watchedChildren() {
  static std::vector<WatchedChild> children;
  return children;
}

void onStop(int signal) {
  stopSignal = signal;
  requestServerStop();
  // Work that the data makes long (a tree removal, a walk) may run in a
  // worker thread that blocks the signals: the stop is not pending there, so
  // it is counted where such work looks (stopSignalWaiting).
  onTerminateSignal(signal);
}
void onQuit(int) { quitCaught = 1; }
void onHangUp(int) { hupCaught = 1; }
void onChild(int) { childCaught = 1; }

}  // namespace

void installSignals(int testMode) {
  // No restart: a stop ends the loop's wait at once.
  setSignalAction(SIGTERM, onStop, 0);
  setSignalAction(SIGINT, onStop, 0);
  setSignalAction(SIGQUIT, onQuit, SA_RESTART);
  setSignalAction(SIGHUP, onHangUp, SA_RESTART);
  setSignalAction(SIGCHLD, onChild, SA_RESTART);
  setSignalAction(SIGALRM, SIG_IGN, 0);
  if (!testMode) {
    setSignalAction(SIGTTOU, SIG_IGN, 0);
    setSignalAction(SIGTTIN, SIG_IGN, 0);
  }
}

sigset_t loopSignalMask() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kLoopSignals) sigaddset(&set, signal);
  return set;
}

sigset_t waitSignalMask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int signal : kLoopSignals) sigdelset(&mask, signal);
  return mask;
}

void logCaughtStop() {
  const int signal = stopSignal;
  if (signal == 0) return;
  stopSignal = 0;
  logmsg("caught %s; stopping server", signal == SIGINT ? "SIGINT" : "SIGTERM");
}

void handleCaughtSignals(dbdom* db) {
  logCaughtStop();
  if (quitCaught) {
    quitCaught = 0;
    if (db != nullptr) forceWriteCache(db);
  }
  if (hupCaught) {
    hupCaught = 0;
    dumpState();
    // A hang-up asks for the files to be read, whatever their stamps say.
    if (db != nullptr) ForgetUsersFileStamps(db);
    forgetServerOptionsStamp();
    resetPeriodicTimes(0);
  }
  if (childCaught) {
    childCaught = 0;
    reapChildren();
  }
}

void forceWriteCache(dbdom* db) {
  // A second SIGQUIT before the pass must not keep the 0 as the delay to restore.
  if (pendingWriteDelay() >= 0) return;
  setPendingWriteDelay(db->writeDelay);
  setwritedelay(db, 0);
}

void watchChild(pid_t pid, const char* name, ChildExitHandler onExit) {
  if (pid <= 0) return;
  forgetChild(pid);
  watchedChildren().push_back({pid, name != nullptr ? name : "", onExit});
}

void forgetChild(pid_t pid) {
  std::erase_if(watchedChildren(), [pid](const WatchedChild& c) { return c.pid == pid; });
}

int reapChildren() {
  // The handlers may watch new children: they run on a list of their own.
  std::vector<WatchedChild> ended;
  std::vector<int> statuses;
  std::vector<WatchedChild>& children = watchedChildren();
  for (auto it = children.begin(); it != children.end();) {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(it->pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
      ++it;
      continue;
    }
    ended.push_back(*it);
    statuses.push_back(done == it->pid ? status : -1);
    it = children.erase(it);
  }
  for (std::size_t i = 0; i < ended.size(); ++i) {
    debuglog("caught SIGCHLD; %s PID %d", ended[i].name.c_str(), static_cast<int>(ended[i].pid));
    if (ended[i].onExit != nullptr) ended[i].onExit(ended[i].pid, statuses[i]);
  }
  if (ended.empty() && debuglevel() > 2) logmsg("caught SIGCHLD from sendmail?");
  reapMailers(0);
  return static_cast<int>(ended.size());
}

bool signalCaught(int signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      return stopSignal == signal;
    case SIGQUIT:
      return quitCaught != 0;
    case SIGHUP:
      return hupCaught != 0;
    case SIGCHLD:
      return childCaught != 0;
    default:
      return false;
  }
}

void resetSignalsForTesting() {
  stopSignal = 0;
  quitCaught = 0;
  hupCaught = 0;
  childCaught = 0;
  watchedChildren().clear();
}

}  // namespace tallro::server
