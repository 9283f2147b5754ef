// System calls on the database tree, retried under two fixed policies because
// the tree may lie on a network file system that answers with transient errors.
//
// Every wrapper returns what the system call returned, with errno as it left it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tallro {

// EINTR, EAGAIN, EBUSY, ETXTBSY or ETIMEDOUT.
bool isTransientErrno(int err);

// Sleeps through the process clock, except in the calendar server's own
// process (threads off, main context the served database), which never blocks.
void RSleep(unsigned seconds);

// Retried while they fail with a transient errno: at most 3 more calls, each
// after a one-second RSleep.
int RUnlink(const std::string& path);
int RStat(const std::string& path, struct stat* buf);
int RRename(const std::string& from, const std::string& to);

// The policy for ETIMEDOUT: the n-th failure (n from 0) sleeps one second for
// n <= 3, repeats at once for n 4..9, and at n = 10 logs the give-up line and
// answers false. True means "repeat".
bool timedOut(const char* call, int n);

// Retried while they fail with ETIMEDOUT (timedOut policy, at most 11 calls).
// RCreat takes a descriptor from the budget and gives it back when it fails;
// RCloseFd closes once (Linux releases the descriptor even when close fails)
// and gives it back unless the descriptor was not open.
int RCreat(const std::string& path, mode_t mode);
int RCloseFd(int fd);
int RFstat(int fd, struct stat* buf);
// chmod; the first call also decides whether chmod alone moves a file's change
// time here. If it does not, every later RChmod also sets the file's times so
// that change stamps that readers compare still move.
int RChmod(const std::string& path, mode_t mode);
// Sets the access and modification times of a path to now.
int RUtime(const std::string& path);

// Test seam: forget what the first RChmod decided.
void resetChmodProbe();

// 0 when the path exists, was made, or mkdir said EEXIST; else -errno (-1 when
// errno is 0). The new name is not synced: a folder that a change answered
// done needs is made with makeFolder (file_routines.h).
int RMkdir(const std::string& path, mode_t mode);

// The real and effective user ids as 16-bit values, and a change of the
// effective one.
std::uint16_t RGetuid();
std::uint16_t RGeteuid();
int RSeteuid(uid_t uid);

}  // namespace tallro
