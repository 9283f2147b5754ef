// Questions about a path answered with a time or a flag, all through RStat.
// A path that cannot be looked up answers TIME_UNSET, 0 or false.
#pragma once

#include <cstdint>
#include <string>

namespace tallro {

// Modification time; the library's existence test.
std::int32_t fileMtime(const std::string& path);
// Modification time and, through *size, the size (0 on failure).
std::int32_t fileSizeMtime(const std::string& path, std::int64_t* size);
// Status-change time.
std::int32_t fileCtime(const std::string& path);
// Modification time of a file of at least one byte.
std::int32_t fileMtimeNonEmpty(const std::string& path);
// Size when above 0, else 0.
std::int64_t fileSize(const std::string& path);
int isDirectory(const std::string& path);
int isOwnerReadable(const std::string& path);  // mode bit 0400
int isOwnerWritable(const std::string& path);  // mode bit 0200

// Moves the status-change time of a path (chmod 0660) and returns the new
// one; TIME_UNSET when the chmod fails. Used to move a database's change stamp.
std::int32_t touchctime(const std::string& path);

// Moves the status-change time of a path to a later second: chmod 0660, and
// again after each one-second RSleep, until the change time differs from the
// one before the call; returns the new one. A failed chmod is reported
// ("touchfile: cannot chmod ..."): a warning in the calendar server's own
// process, which then gets TIME_UNSET, fatal in any other.
std::int32_t touchfile(const std::string& path);

}  // namespace tallro
