// Streams, whole-file reads and replacements, and directory routines.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tallro {

// Writes all of `data` to the descriptor, going on after short writes and
// EINTR. 0 or -1 (a write that takes nothing sets ENOSPC).
int writeAll(int fd, std::string_view data);

// The streams: each has the descriptor budget, and its open, reads or writes
// and close go through the system-call table, so that a test can make any of
// them fail. Close with Fclose. nullptr with errno set when the open fails.

// Opens `path` for reading as fopen's "r" does: a link is followed, and
// whatever it is, is read; but a FIFO (or a socket) is neither read nor
// waited on: nullptr with errno EINVAL.
std::FILE* openForReading(const std::string& path);
// Opens an existing regular file for reading, never through a symbolic link
// in its last component and without stalling on a FIFO; nullptr otherwise.
// *status (when given) receives the file's status.
std::FILE* openRegularForReading(const std::string& path, struct stat* status = nullptr);
// As openRegularForReading, but through a link: a file the site itself may
// link into place.
std::FILE* openRegularForReadingThroughLink(const std::string& path, struct stat* status = nullptr);
// Opens `path` for writing as fopen's "w" does (made with mode 0666 less the
// umask when missing, else emptied); never through a symbolic link (ELOOP),
// and what is not a regular file is not written. *fd (when given) receives the
// descriptor, for fsync; the stream keeps it and closes it.
std::FILE* openRegularForWriting(const std::string& path, int* fd = nullptr);
// fgets that drops a carriage return before the line feed: when the piece read
// is at least 2 characters long and its second-last one is '\r', it goes.
char* RFgets(char* buffer, int size, std::FILE* stream);
// Reads one whole line, of any length, into `line` with its line feed; a
// carriage return just before the line feed is dropped. 1 when a line (or the
// last text before the end without a line feed) was read, 0 at the end of the
// stream, -1 on a read error (`line` then holds what came before it).
int RFgetline(std::FILE* stream, std::string& line);
// Flushes (retrying up to 3 times while errno is set and not EBADF), closes
// and gives the descriptor back. 0, or -1 when the flush or the close failed
// or the stream's error flag is set (a null stream is logged and gives -1):
// after a failed write glibc drops the buffer it could not write, and the
// flushes after it succeed, so only the flag still tells of the lost data.
int Fclose(std::FILE* stream);

// Turns every '\\' and ':' of a path into '/'.
void normalizeSeparators(std::string& path);

// The whole text of an open stream read in pieces through RFgets (so CR LF
// reads as LF); nullopt when the stream reports a read error.
std::optional<std::string> readStreamText(std::FILE* stream);
// The most bytes readFileText reads.
inline constexpr off_t READ_FILE_TEXT_MAX = off_t{64} << 20;
// The whole text of a local file; nullopt when it cannot be opened or read.
// A FIFO is not read, nor waited on: nullopt with errno EINVAL; nor is a file
// over READ_FILE_TEXT_MAX bytes: nullopt with errno EFBIG.
std::optional<std::string> readFileText(const std::string& path);

// What readUntrustedFile found.
enum class UntrustedRead {
  kRead,        // *text holds the whole file
  kNotOpened,   // open or fstat failed; errno says why (ENOENT: nothing there;
                // ELOOP: a symbolic link; ENXIO, ENODEV: a socket or a device)
  kNotRegular,  // a directory, a FIFO or the like
  kTooLong,     // more than the most bytes allowed
  kReadFailed,  // a read failed; errno says why
};
// Reads a file that others may have put there: never through a symbolic link
// in its last component, never waiting on a FIFO, a regular file of at most
// `most` bytes only, read whole. errno is kept across the close.
UntrustedRead readUntrustedFile(const std::string& path, std::size_t most, std::string* text);

// Syncs a directory, so that the names just made or removed in it reach the
// disk; 0 or an errno. A file system that cannot sync a directory (EINVAL)
// counts as synced.
int syncDirectory(const std::string& directory);

// The folder a path is in: "." for a bare name, "/" for one at the root;
// slashes at the end of `path` are not a name ("a/b/" is in "a").
std::string folderOf(const std::string& path);

// Syncs the folder of `path`, a name just made, renamed or removed there. A
// sync that fails is never tried again into a success: it is logged and the
// program told (onFileUnsynced); 0, or -1 with errno when that hook returns.
int syncNewName(const std::string& path);

// Makes the folder `path` (its parent must be there) and syncs the folder it
// is in, so that what is then written into it and answered done outlives a
// power cut. A folder already there is synced so once in the process (a
// process killed between its make and its sync left it unsynced), and again
// once removeTree or moveDir took it away, or once another folder stands at
// its name (its device and inode, looked at on each call: one made by hand
// after the synced one was moved away); one another maker raced this one to
// as well; anything else at the name is taken as it is. A sync that fails is
// told to the program as syncNewName tells it. 0, or -1 with errno.
int makeFolder(const std::string& path, mode_t mode);
// makeFolder for `path` and every folder above it that is missing; 0 or the
// errno of the first failure.
int makeFolders(const std::string& path, mode_t mode);
// As makeFolder, but a sync that fails is the caller's, never told to the
// program: 0 with *folderSyncError set to its errno (0 when synced or when
// nothing was made), or -1 with errno when the folder could not be made.
int makeFolderReportingSync(const std::string& path, mode_t mode, int* folderSyncError);

// The permission bits a file replaced by replaceFileText ends with.
enum class ReplacedMode {
  kPrivate,  // 0600
  kKeepOld,  // those of the regular file replaced; 0600 when there was none
};

// Replaces a local file by `text` so that a power cut keeps it: the text goes
// to a new file beside it (exclusive, unpredictable name, mode 0600), every
// write, the fsync and the close are checked, and only then is it renamed over
// the old file, given its mode, and its folder synced. A symbolic link at
// `path` is replaced, never written through. 0 once the new text is on the
// disk at its name: a power cut after it keeps it. -1 (errno set) with the old
// file untouched and no new file left when a step before the rename fails.
// A folder sync that fails after the rename leaves unknown what a power cut
// keeps, and no later sync tells: the program is told (onFileUnsynced), whose
// stop answers nothing; should it return, -1 with the sync's errno, the new
// text at its name.
int replaceFileText(const std::string& path, std::string_view text,
                    ReplacedMode mode = ReplacedMode::kPrivate);

// As replaceFileText, but a folder sync that fails after the rename is the
// caller's, never told to the program: 0 with *folderSyncError set to its
// errno (0 when synced), the new text at its name and perhaps not on the disk.
// For a writer with a rule of its own for it, or one the stop itself runs.
// Without `folderSyncError` the folder is not synced: the caller syncs it.
int replaceFileTextReportingSync(const std::string& path, std::string_view text, ReplacedMode mode,
                                 int* folderSyncError);

// Copies a file; 0 when no read, write or close failed, else -1.
int copyFile(const std::string& target, const std::string& source);

// Removes a directory and everything below it without following symbolic
// links (a link is removed, not its target), then syncs the folder it was in
// as syncNewName does, so that a crash does not bring it back. 0 (also for a
// missing path), or the errno of the failing step.
int removeTree(const std::string& path);

// Renames a directory and syncs the folders of both names as syncNewName
// does: 0, ENOTDIR (20) when the source is missing, EEXIST (17) when the
// target exists, else the rename's or the sync's errno.
int moveDir(const std::string& source, const std::string& target);

// Proves a database directory writable by creating and removing a probe file;
// when it cannot, reports fatally, naming the directory (behind `root` and "/"
// when the root is known and the directory relative).
void checkdbdir(const std::string& directory, const std::string& root);

}  // namespace tallro
