/*
 * Creates files under random names and removes old temporaries. randomBytes feeds
 * unpredictableText and randomNumber, from which the creating functions build their names; they
 * open with O_EXCL, so a taken name leads to another try and not to reuse. FileDescriptorTake
 * comes before an open, and a failed open gives the claim back with FileDescriptorFree. RMkstemp
 * and RTmpnam leave it held for the descriptor they return.
 */
#include "runtime/temp_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"

namespace tallro {
namespace {

constexpr const char kEnding[] = "XXXXXX";
constexpr size_t kEndingLength = 6;
constexpr int kAttempts = 50;
constexpr int kMkstempAttempts = 100;

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from `got` until the buffer is full.
void randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // No kernel source: fall back to the clock and pid mixed; still
      // exclusive creation keeps the file safe.
      static unsigned long long state = static_cast<unsigned long long>(::getpid()) << 32;
      for (; got < n; ++got) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator modulo a power of two repeat after short periods, so the
        // byte comes from bits 33 to 40.
        out[got] = static_cast<unsigned char>(state >> 33);
      }
    }
  }
}

unsigned randomNumber() {
  unsigned char b[4];
  randomBytes(b, sizeof b);
  // Widened to unsigned before the shift: as an int, a first byte of 0x80 or more would run into
  // the sign bit.
  return (unsigned{b[0]} << 24) | (unsigned{b[1]} << 16) | (unsigned{b[2]} << 8) | b[3];
}

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The names in a directory, "." and ".." left out; none when it cannot be read.
std::optional<std::vector<std::string>> directoryNames(const std::string& directory) {
  FileDescriptorTake();
  int fd = sys().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    // Kept across the cleanup calls, which may change errno; removeStaleTemporaries passes it on
    // to its caller.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    FileDescriptorFree();
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The view points into the entry, which the next readdir may overwrite, so the name is copied.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  FileDescriptorFree();
  return names;
}

// The size is tested first so that the subtraction cannot wrap below zero. "/tmp/TXXXXXX.tly" has
// 16 characters and a suffix of 4, so the comparison starts at 16 - 4 - 6 = 6.
bool endsWithTemplate(const std::string& name, size_t suffixLength) {
  return name.size() >= kEndingLength + suffixLength &&
         name.compare(name.size() - suffixLength - kEndingLength, kEndingLength, kEnding) == 0;
}

// Fills the six characters before the suffix and creates the file; retries on
// a taken name.
int createWithTemplate(std::string* name, size_t suffixLength) {
  if (!endsWithTemplate(*name, suffixLength)) return -EINVAL;
  const size_t at = name->size() - suffixLength - kEndingLength;
  FileDescriptorTake();
  int err = EEXIST;
  for (int i = 0; i < kMkstempAttempts; ++i) {
    // Each try overwrites the six characters of the one before. After a failure *name holds the
    // last try, so it no longer serves as a template.
    name->replace(at, kEndingLength, unpredictableText(kEndingLength));
    int fd = sys().open(name->c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    // Another name helps only when this one is taken; an error such as a missing directory would
    // come back for every name.
    if (err != EEXIST && err != EINTR) break;
  }
  FileDescriptorFree();
  return -err;
}

}  // namespace

std::string unpredictableText(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  text.reserve(n);
  // Bytes are drawn a block at a time: one kernel call serves a whole name.
  unsigned char pool[32];
  // Starting at the pool's size marks it as used up, so the first turn fills it.
  size_t used = sizeof pool;
  while (text.size() < n) {
    if (used == sizeof pool) {
      randomBytes(pool, sizeof pool);
      used = 0;
    }
    // Bytes 248 to 255 are skipped; kept, they would make 'A' to 'H' more frequent than the rest.
    unsigned char b = pool[used++];
    if (b < 248) text.push_back(kAlphabet[b % 62]);  // 248 = 4 * 62: no bias
  }
  return text;
}

std::string probeFileName(const std::string& directory) {
  char host[256] = {};
  std::string hostName;
  // The array starts zeroed and its last byte is never offered to gethostname, so even a cut name
  // is terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
    hostName.assign(host, std::min<size_t>(31, std::char_traits<char>::length(host)));
  else
    hostName = "tmptaly";
  return directory + "/T" + std::to_string(::getpid()) + hostName + kEnding;
}

int RMkstemp(std::string* name) { return createWithTemplate(name, 0); }

int RTmpnam(std::string* name, const std::string& directory) {
  *name = directory + "/T" + kEnding + ".tly";
  return createWithTemplate(name, 4);
}

int isReplacementTemporaryName(std::string_view name) {
  constexpr std::string_view kMark = ".n";
  if (name.size() <= kMark.size() + kEndingLength) return 0;
  // The last eight characters: for "a.nAb3xYz" the tail is ".nAb3xYz". The length test above
  // demands at least one character before the mark.
  const std::string_view tail = name.substr(name.size() - kMark.size() - kEndingLength);
  if (!tail.starts_with(kMark)) return 0;
  return std::all_of(tail.begin() + kMark.size(), tail.end(), isNameCharacter) ? 1 : 0;
}

int removeStaleTemporaries(const std::string& directory, std::int64_t minAge,
                           const std::function<bool(std::string_view)>& isTemporary) {
  // The whole listing is read before the first removal, so deleting files cannot disturb the
  // directory walk.
  std::optional<std::vector<std::string>> names = directoryNames(directory);
  if (!names) return -1;
  const std::int64_t now = clockNow();
  int removed = 0;
  for (const std::string& name : *names) {
    if (!isTemporary(name)) continue;
    const std::string path = directory + "/" + name;
    struct stat st;
    if (sys().lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // With now = 1000 and minAge = 300, a file modified at 700 goes and one modified at 701 stays.
    if (now - static_cast<std::int64_t>(st.st_mtime) < minAge) continue;
    if (RUnlink(path) != 0) continue;
    logmsg("removed the leftover temporary file %s", path.c_str());
    ++removed;
  }
  return removed;
}

// Works in two steps: an empty file is created under a random placeholder name, then renamed to
// the numbered one without replacing an existing file. `fixup` shapes the names in both steps, and
// *templ changes only on success.
int uniqueFileName(std::string* templ, const std::function<void(std::string&)>& fixup) {
  if (!endsWithTemplate(*templ, 0)) return -1;
  const std::string stem = templ->substr(0, templ->size() - kEndingLength);
  auto candidate = [&](const std::string& ending) {
    std::string name = stem + ending;
    if (fixup) fixup(name);
    return name;
  };

  FileDescriptorTake();
  std::string first;
  int fd = -1;
  int err = EEXIST;
  for (int i = 0; i < kAttempts && fd < 0; ++i) {
    first = candidate("T" + unpredictableText(5));
    fd = sys().open(first.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
      if (err != EEXIST && err != EACCES) break;
    }
  }
  if (fd < 0) {
    FileDescriptorFree();
    return -err;
  }
  RCloseFd(fd);

  err = EEXIST;
  for (int i = 0; i < kAttempts; ++i) {
    char ending[16];
    // The mask keeps the number at 32767 or below, so it fits five digits: 7 becomes "a00007", six
    // characters like the ending it replaces.
    std::snprintf(ending, sizeof ending, "a%05u", randomNumber() & 0x7fff);
    std::string name = candidate(ending);
    if (sys().renameNoReplace(first.c_str(), name.c_str()) == 0) {
      // The mode given to open is reduced by the umask; chmod sets it exactly.
      RChmod(name, 0600);
      *templ = name;
      return 0;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  // No final name could be had, so the placeholder must not stay behind. The error is already
  // saved in err.
  RUnlink(first);
  return -err;
}

}  // namespace tallro
