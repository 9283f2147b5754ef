// Test helper: the names a crash would take back. Installed as the system
// calls, it keeps the names made in each directory (files made, directories
// made, rename targets) since that directory was last synced; crash() drops
// them from the disk. The names removed there since (files, directories,
// rename sources) are kept too: a crash would bring them back, and
// unsyncedRemovals() lists them.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/system_calls.h"

namespace tallro::testing {

class UnsyncedNames {
 public:
  UnsyncedNames() {
    calls_.open = [this](const char* path, int flags, mode_t mode) {
      const bool made = (flags & O_CREAT) != 0 && ::access(path, F_OK) != 0;
      const int fd = ::open(path, flags, mode);
      if (fd >= 0 && made) unsynced_[parent(path)].insert(path);
      if (fd >= 0 && (flags & O_DIRECTORY) != 0) directories_[fd] = normal(path);
      return fd;
    };
    calls_.mkdir = [this](const char* path, mode_t mode) {
      const int result = ::mkdir(path, mode);
      if (result == 0) unsynced_[parent(path)].insert(path);
      return result;
    };
    calls_.rename = [this](const char* from, const char* to) {
      const int result = ::rename(from, to);
      if (result == 0) renamed(from, to);
      return result;
    };
    calls_.renameNoReplace = [this](const char* from, const char* to) {
      const int result = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
      if (result == 0) renamed(from, to);
      return result;
    };
    calls_.unlink = [this](const char* path) {
      const int result = ::unlink(path);
      if (result == 0) removed_[parent(path)].insert(normal(path));
      return result;
    };
    calls_.rmdir = [this](const char* path) {
      const int result = ::rmdir(path);
      if (result == 0) removed_[parent(path)].insert(normal(path));
      return result;
    };
    calls_.close = [this](int fd) {
      directories_.erase(fd);
      return ::close(fd);
    };
    calls_.fsync = [this](int fd) {
      const int result = ::fsync(fd);
      const auto directory = directories_.find(fd);
      if (result == 0 && directory != directories_.end()) {
        unsynced_.erase(directory->second);
        removed_.erase(directory->second);
      }
      return result;
    };
  }

  const SystemCalls& calls() const { return calls_; }

  // The names removed or renamed away whose folder was not synced since.
  std::vector<std::string> unsyncedRemovals() const {
    std::vector<std::string> names;
    for (const auto& [in, gone] : removed_) names.insert(names.end(), gone.begin(), gone.end());
    return names;
  }

  void crash() {
    for (const auto& [in, names] : unsynced_)
      for (const std::string& name : names) std::filesystem::remove_all(name);
    unsynced_.clear();
  }

 private:
  // The directory as a path names it, "d/sub/.." as "d": a sync through
  // either syncs the same names.
  static std::string normal(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  static std::string parent(const std::string& path) {
    const std::string name = normal(path);
    return name.substr(0, name.rfind('/'));
  }
  void renamed(const char* from, const char* to) {
    unsynced_[parent(to)].insert(to);
    removed_[parent(from)].insert(normal(from));
  }

  SystemCalls calls_;
  std::map<std::string, std::set<std::string>> unsynced_;  // directory -> names made
  std::map<std::string, std::set<std::string>> removed_;   // directory -> names gone
  std::map<int, std::string> directories_;                 // open descriptors
};

}  // namespace tallro::testing
