#include "store/rescue_copies.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include "directory/rolodex.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace tallro {
namespace {

// Two stops within a second: the later copy takes a fresh name, never the
// earlier one's.
constexpr int kMostNamesPerSecond = 16;

std::string stopTime() {
  const std::time_t now = static_cast<std::time_t>(clockNow());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  return text;
}

// The week's text as the flush writes it; false when it could not be made.
bool weekText(dbf* file, std::string* text) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return false;
  std::int32_t written = 0;
  const bool whole = writeWeekFile(stream, file, &written) == 0;
  const bool closed = std::fclose(stream) == 0;
  if (whole && closed) text->assign(buffer, size);
  std::free(buffer);
  return whole && closed;
}

// "<id> '<title>'" of every item of the week, comma-separated.
std::string itemsOf(const dbf* file) {
  std::string items;
  for (const Event* chain = file->first(); chain != nullptr; chain = file->following(chain)) {
    if (!items.empty()) items += ", ";
    items += std::to_string(chain->id) + " '" + chain->title + "'";
  }
  return items.empty() ? std::string("none") : items;
}

// rescue-<half-year>-<week>-<14 digits> or rescue-rolo-<file>-<14 digits>,
// perhaps .<n>: a copy written whole (one cut short keeps its temporary name,
// <name>.n<random>).
bool isRescueCopyName(std::string_view name) {
  if (!name.starts_with(RESCUE_COPY_PREFIX)) return false;
  name.remove_prefix(std::string_view(RESCUE_COPY_PREFIX).size());
  const bool rolodex = name.starts_with(ROLO_RESCUE_PART);
  if (rolodex) name.remove_prefix(std::string_view(ROLO_RESCUE_PART).size());
  auto take = [&name](auto accepted, std::size_t least, std::size_t most) {
    std::size_t n = 0;
    while (n < name.size() && n < most && accepted(static_cast<unsigned char>(name[n]))) ++n;
    name.remove_prefix(n);
    return n >= least;
  };
  auto hex = [](unsigned char c) { return std::isxdigit(c) != 0; };
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  auto dash = [&name]() {
    if (!name.starts_with('-')) return false;
    name.remove_prefix(1);
    return true;
  };
  // A rolodex file's name: letters, digits, '_' and "%XX" (no '-').
  auto fileName = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '%'; };
  if (rolodex ? !take(fileName, 1, 255) || !dash() || !take(digit, 14, 14)
              : !take(hex, 1, 8) || !dash() || !take(hex, 1, 8) || !dash() || !take(digit, 14, 14))
    return false;
  if (name.empty()) return true;
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  return take(digit, 1, 3) && name.empty();
}

bool exists(const std::string& path) {
  struct stat st {};
  return sys().lstat(path.c_str(), &st) == 0;
}

// A copy of `text` in `directory` named rescue-<what>-<time>: its path, or ""
// (errno set). *unsynced: the errno of a folder sync that failed after the
// copy's rename.
std::string keepText(const std::string& text, const std::string& what, const std::string& directory,
                     const std::string& time, int* unsynced) {
  const std::string base = directory + "/" + RESCUE_COPY_PREFIX + what + "-" + time;
  std::string path = base;
  for (int n = 2; exists(path); ++n) {
    if (n > kMostNamesPerSecond) {
      errno = EEXIST;
      return {};
    }
    path = base + "." + std::to_string(n);
  }
  errno = 0;
  // The stop that a failed folder sync makes writes these: another such
  // failure is said, never told to the program again.
  if (replaceFileTextReportingSync(path, text, ReplacedMode::kPrivate, unsynced) != 0) {
    if (errno == 0) errno = EIO;
    return {};
  }
  return path;
}

// A copy of the week in `directory`, as keepText.
std::string keepWeek(dbf* file, const std::string& directory, const std::string& time,
                     int* unsynced) {
  std::string text;
  if (!weekText(file, &text)) {
    if (errno == 0) errno = EIO;
    return {};
  }
  return keepText(text, hexPathPart(halfYearOfWeek(file->index)) + "-" + hexPathPart(file->index),
                  directory, time, unsynced);
}

}  // namespace

bool isRoloRescueCopy(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return std::string_view(path)
      .substr(slash == std::string::npos ? 0 : slash + 1)
      .starts_with(std::string(RESCUE_COPY_PREFIX) + ROLO_RESCUE_PART);
}

std::vector<std::string> writeRoloRescueCopies(dbdom* d, const std::string& directory) {
  std::vector<std::string> lines;
  const std::string time = stopTime();
  for (const UnwrittenRoloList& list : unwrittenrololists(d)) {
    const std::string file = list.file.empty() ? "of an unknown owner" : list.file;
    errno = 0;
    int unsynced = 0;
    const std::string copy =
        keepText(list.text, ROLO_RESCUE_PART + list.base, directory, time, &unsynced);
    if (!copy.empty()) {
      lines.push_back(formatText(
          "Server stopping: rolodex list %s could not be written; its text (%zu card%s) is "
          "kept in the rescue copy %s, not applied by any start",
          file.c_str(), list.cards, list.cards == 1 ? "" : "s", copy.c_str()));
      if (unsynced != 0)
        lines.push_back(
            formatText("Server stopping: the rescue copy %s may not outlive a crash (errno=%d)",
                       copy.c_str(), unsynced));
    } else {
      lines.push_back(formatText(
          "Server stopping: rolodex list %s could not be written, nor its rescue copy "
          "in %s (errno=%d); its %zu card%s lost",
          file.c_str(), directory.c_str(), errno, list.cards, list.cards == 1 ? " is" : "s are"));
    }
  }
  return lines;
}

std::vector<std::string> writeRescueCopies(dbdom* d, const std::string& directory) {
  std::vector<std::string> lines;
  // Names are written as the main database knows them, as the flush does.
  CurrentDomainScope mainScope(maindbdom());
  const std::string time = stopTime();
  for (dbd* half = d->dirsFirst; half != nullptr; half = half->next) {
    for (dbf* file = half->filesFirst; file != nullptr; file = file->next) {
      if (!file->dirty) continue;
      const std::string items = itemsOf(file);
      errno = 0;
      int unsynced = 0;
      const std::string copy = keepWeek(file, directory, time, &unsynced);
      if (!copy.empty()) {
        lines.push_back("Server stopping: week " + file->path +
                        " could not be written; its text is kept in the rescue copy " + copy +
                        ", not applied by any start; items: " + items);
        if (unsynced != 0)
          lines.push_back(
              formatText("Server stopping: the rescue copy %s may not outlive a crash (errno=%d)",
                         copy.c_str(), unsynced));
      } else {
        lines.push_back(
            formatText("Server stopping: week %s could not be written, nor its "
                       "rescue copy in %s (errno=%d); its items are lost: %s",
                       file->path.c_str(), directory.c_str(), errno, items.c_str()));
      }
    }
  }
  return lines;
}

std::vector<std::string> findRescueCopies(const std::string& directory) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isRescueCopyName(name)) continue;
    // Only a file is a copy: a link or a FIFO by that name is none of ours.
    struct stat st {};
    const std::string path = directory + "/" + name;
    if (sys().lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace tallro
