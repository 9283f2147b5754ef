#include "gateway/side_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "runtime/file_routines.h"
#include "runtime/temp_names.h"

namespace tallro::gateway {

bool isSideFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
  });
}

std::string sideFilePath(const std::string& htdocs, std::string_view name) {
  return htdocs + "/" + std::string(name);
}

int writeSideFile(const std::string& htdocs, std::string_view name, std::string_view value) {
  if (!name.starts_with(SIDE_FILE_DIRECTORY) ||
      !isSideFileName(name.substr(SIDE_FILE_DIRECTORY.size())) ||
      sideFilePath(htdocs, name).size() > SIDE_FILE_PATH_MAX) {
    errno = EINVAL;
    return -1;
  }
  // A side file serves the page it came with, for minutes: a power cut ends
  // that page too, so a folder sync that fails is no reason to stop.
  int unsynced = 0;
  return replaceFileTextReportingSync(sideFilePath(htdocs, name), value, ReplacedMode::kPrivate,
                                      &unsynced);
}

int clearTmpDirectory(const std::string& htdocs) {
  return removeStaleTemporaries(sideFilePath(htdocs, "tmp"), SIDE_FILE_KEEP_SECONDS,
                                isSideFileName);
}

}  // namespace tallro::gateway
