// Lock files and other markers under a database root's "locks" directory, and
// the process's record of the one lock file it holds.
//
// The programs take no real database lock: lockFile and unlockFile do nothing
// and callers go on as if the lock were taken. Only "locks/active1" (moved by
// every database writer) and "locks/server1" (made by the server) are written.
#pragma once

#include <string>
#include <string_view>

namespace tallro {

// Paths under a database root: the root followed by the suffix.
std::string locksDirPath(std::string_view root);     // <root>/locks
std::string lockPath(std::string_view root);         // <root>/locks/lock: database lock
std::string activeStampPath(std::string_view root);  // <root>/locks/active1: change stamp
std::string serverLockPath(std::string_view root);   // <root>/locks/server1: server running
std::string usrnamePath(std::string_view root);      // <root>/locks/usrname: standalone copy
std::string remhostPath(std::string_view root);      // <root>/locks/remhost: standalone copy
std::string eventsDirPath(std::string_view root);    // <root>/events: week files (not a lock)

// Take and release a lock file. Both do nothing and answer 0.
int lockFile(const std::string& path);
int unlockFile(const std::string& path);
// 1 when flag is non-zero, else 0.
int isLocked(const std::string& path, int flag);

// Records path as the lock this process holds, so that exitcleanup removes it.
// Recording the path already recorded is fatal; a different recorded path is
// replaced silently.
void setLock(const std::string& path);
// Forgets the recorded lock without removing the file.
void clearLock();
// Unlinks the recorded lock file, if any; the record stays. exitcleanup runs
// it once a lock has been recorded.
void removeHeldLock();

// Reads up to 100 bytes of the lock file. 0 when it cannot be opened, is
// empty, or holds exactly this process's owner content (empty: the programs
// write none); otherwise logs "Not MY lockfile!" with the path and returns -1.
int checkLockOwner(const std::string& path);

}  // namespace tallro
