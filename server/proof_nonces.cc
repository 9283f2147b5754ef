#include "server/proof_nonces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/file_routines.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"

namespace tallro::server {
namespace {

// Lines past twice the live nonces before the file is written anew.
constexpr std::size_t kSlackLines = 256;
// A file longer than this is no record this server wrote.
constexpr std::size_t kLongestFile = 8 * 1024 * 1024;

bool lowerHexNonce(std::string_view text) {
  if (text.size() != 2 * wire::PROOF_NONCE_BYTES) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "<nonce> <time>" as record() writes it, or "* <time>" (nonce "*").
bool parseLine(std::string_view line, std::string* nonce, std::int64_t* when) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view first = line.substr(0, space);
  if (first != "*" && !lowerHexNonce(first)) return false;
  const std::string_view digits = line.substr(space + 1);
  if (digits.empty() || digits.size() > 18) return false;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  nonce->assign(line.substr(0, space));
  *when = value;
  return true;
}

std::string lineOf(std::string_view nonce, std::int64_t when) {
  std::string line(nonce);
  line += ' ';
  line += std::to_string(when);
  line += '\n';
  return line;
}

}  // namespace

std::optional<wire::SeenNonces> ProofNonceFile::load(std::int64_t now, std::string* why) {
  const int fd = sys().open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  bool readable = sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!readable) *why = "not a regular file";
  while (readable) {
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      readable = false;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > kLongestFile) {
      *why = "too long";
      readable = false;
    } else {
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  sys().close(fd);
  if (!readable) return std::nullopt;

  wire::SeenNonces seen;
  std::int64_t unknownBefore = INT64_MIN;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // cut short: never answered
    std::string nonce;
    std::int64_t when = 0;
    if (!parseLine(std::string_view(text).substr(at, end - at), &nonce, &when)) {
      *why = "line " + std::to_string(lines + 1) + " is no record";
      return std::nullopt;
    }
    ++lines;
    if (when < now - wire::PROOF_WINDOW_SECONDS) {
      // Out of the window: nothing made then is taken any more.
    } else if (nonce == "*") {
      // A time ahead of the clock (set back since) refuses no more than
      // the start-time rule would: never every proof until it comes round.
      unknownBefore = std::max(unknownBefore, std::min(when, now));
    } else {
      seen[nonce] = when;
    }
    at = end + 1;
  }
  lines_ = lines;
  unknownBefore_ = unknownBefore;
  // A line cut short is removed by the next write.
  needsRewrite_ = !text.empty() && text.back() != '\n';
  return seen;
}

bool ProofNonceFile::record(std::string_view nonce, std::int64_t when,
                            const wire::SeenNonces& seen) {
  if (needsRewrite_ || lines_ > 2 * seen.size() + kSlackLines) return rewrite(seen);
  if (append(nonce, when)) return true;
  // The line may be in part in the file: only a new file is sure to be whole.
  needsRewrite_ = true;
  return rewrite(seen);
}

bool ProofNonceFile::rewrite(const wire::SeenNonces& seen) {
  std::string text;
  if (unknownBefore_ != INT64_MIN) text += lineOf("*", unknownBefore_);
  for (const auto& [nonce, when] : seen) text += lineOf(nonce, when);
  if (replaceFileText(path_, text) != 0) {
    logmsg("cannot write %s: %s", path_.c_str(), std::strerror(errno));
    needsRewrite_ = true;
    return false;
  }
  lines_ = seen.size() + (unknownBefore_ != INT64_MIN ? 1 : 0);
  needsRewrite_ = false;
  return true;
}

bool ProofNonceFile::append(std::string_view nonce, std::int64_t when) {
  // Not blocking: a FIFO planted there must not hold the server.
  const int fd = sys().open(
      path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    logmsg("cannot append to %s: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool written = sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!written) errno = EINVAL;
  written = written && writeAll(fd, lineOf(nonce, when)) == 0;
  const int err = errno;
  const bool closed = sys().close(fd) == 0;
  if (!written || !closed) {
    logmsg("cannot append to %s: %s", path_.c_str(), std::strerror(written ? errno : err));
    return false;
  }
  ++lines_;
  return true;
}

}  // namespace tallro::server
