// The server's signals. A handler only notes that its signal came, in a flag
// of type sig_atomic_t (the stop also sets the stop flag); the receive loop
// does the work between its turns (handleCaughtSignals), in ordinary code:
//
//   SIGTERM, SIGINT  stop: the loop ends and the shut-down runs
//   SIGQUIT          the next periodic pass writes every dirty week file, then
//                    the write-behind delay comes back
//   SIGHUP           the state dump, and every timed periodic step is due
//   SIGCHLD          watched children (the router) are reaped by their pid and
//                    their handler is called; finished mailers are reaped
//   SIGALRM          ignored: the busy watchdog is a thread, not an alarm
//   SIGTTOU, SIGTTIN ignored, except in test mode
//
// While the loop runs, its thread keeps these signals blocked except inside
// its wait for input (loopSignalMask / waitSignalMask), so they never cut a
// read, write or wait short in the middle of a request. A child started from
// the loop inherits that mask: start it with its own (posix_spawnattr_setsigmask,
// as the mailer does); the program's entry unblocks them again.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tallro {
struct dbdom;
}

namespace tallro::server {

// Installs the handlers above (empty handler mask; SIGTERM and SIGINT do not
// restart interrupted calls, so a wait returns at once).
void installSignals(int testMode);
// The signals the loop keeps blocked outside its wait.
sigset_t loopSignalMask();
// The calling thread's mask with those signals unblocked: the mask of the
// loop's wait for input.
sigset_t waitSignalMask();

// Does what the caught signals asked for: logs a stop that came by signal,
// forces the write of the cache, dumps the state and makes the periodic steps
// due, reaps children. The loop calls it after every turn.
void handleCaughtSignals(dbdom* db);
// Logs "caught SIGTERM; stopping server" (or SIGINT) once for a stop that
// came by signal; nothing otherwise.
void logCaughtStop();

// SIGQUIT's work: unless a forced write already waits for the next pass, the
// database's write-behind delay is kept as the pending delay (which the next
// pass restores after writing) and set to 0.
void forceWriteCache(dbdom* db);

// A child whose end the loop reports. After a SIGCHLD the loop reaps it with
// waitpid(pid, WNOHANG), logs the debug line "caught SIGCHLD; <name> PID
// <pid>" and calls onExit(pid, status) once (status -1 when the child was
// reaped elsewhere). Call it right after the child was started.
using ChildExitHandler = void (*)(pid_t pid, int status);
void watchChild(pid_t pid, const char* name, ChildExitHandler onExit);
// The child is not reported any more (e.g. it is being stopped on purpose).
void forgetChild(pid_t pid);
// The reaping of a SIGCHLD: every watched child that ended, then the mailers.
// The number of watched children reaped.
int reapChildren();

// Test seams: the flags as the handlers set them, and all of them (and the
// watched children) forgotten.
bool signalCaught(int signal);
void resetSignalsForTesting();

}  // namespace tallro::server
