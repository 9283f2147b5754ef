#include "server/proof_nonces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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

constexpr std::string_view kHeadLine = "proof nonces v2\n";
constexpr std::string_view kEndWord = "end ";

std::string endLine(std::size_t lines) {
  return std::string(kEndWord) + std::to_string(lines) + "\n";
}

// The number an end line "end <lines>" counts; none when it is no end line.
std::optional<std::size_t> endCount(std::string_view line) {
  if (!line.starts_with(kEndWord)) return std::nullopt;
  const std::string_view digits = line.substr(kEndWord.size());
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<wire::SeenNonces> ProofNonceFile::load(std::int64_t now, std::string* why) {
  needsRewrite_ = true;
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
    const ssize_t n = sys().read(fd, chunk, sizeof chunk);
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

  // Whole only from the head line to the end line: an empty file, one an
  // earlier version wrote and one whose last lines were cut or lost are not.
  if (!std::string_view(text).starts_with(kHeadLine)) {
    *why = text.empty() ? "empty" : "no head line";
    return std::nullopt;
  }
  if (text.back() != '\n') {
    *why = "the last line is cut short";
    return std::nullopt;
  }
  const std::size_t lastStart = text.rfind('\n', text.size() - 2) + 1;
  const std::optional<std::size_t> counted =
      endCount(std::string_view(text).substr(lastStart, text.size() - 1 - lastStart));
  if (lastStart < kHeadLine.size() || !counted) {
    *why = "no end line (the last lines are lost)";
    return std::nullopt;
  }

  wire::SeenNonces seen;
  std::int64_t unknownBefore = INT64_MIN;
  std::size_t lines = 0;
  for (std::size_t at = kHeadLine.size(); at < lastStart;) {
    const std::size_t end = text.find('\n', at);
    std::string nonce;
    std::int64_t when = 0;
    if (!parseLine(std::string_view(text).substr(at, end - at), &nonce, &when)) {
      *why = "line " + std::to_string(lines + 2) + " is no record";
      return std::nullopt;
    }
    ++lines;
    if (when < now - wire::PROOF_WINDOW_SECONDS) {
      // Out of the window: nothing made then is taken any more.
    } else if (nonce == "*") {
      // A time further ahead (the clock set back since) refuses no more than
      // a record that cannot be trusted would: never every proof until it
      // comes round.
      unknownBefore = std::max(unknownBefore, std::min(when, now + wire::PROOF_WINDOW_SECONDS + 1));
    } else {
      seen[nonce] = when;
    }
    at = end + 1;
  }
  if (*counted != lines) {
    *why =
        "the end line counts " + std::to_string(*counted) + " lines, not " + std::to_string(lines);
    return std::nullopt;
  }
  lines_ = lines;
  bytes_ = text.size();
  endBytes_ = text.size() - lastStart;
  unknownBefore_ = unknownBefore;
  needsRewrite_ = false;
  return seen;
}

bool ProofNonceFile::record(std::string_view nonce, std::int64_t when,
                            const wire::SeenNonces& seen) {
  if (needsRewrite_ || lines_ > 2 * seen.size() + kSlackLines) return rewrite(seen);
  if (append(nonce, when)) return true;
  // The file may end in part of a line: only a new file is sure to be whole.
  needsRewrite_ = true;
  return rewrite(seen);
}

bool ProofNonceFile::rewrite(const wire::SeenNonces& seen) {
  std::string text(kHeadLine);
  if (unknownBefore_ != INT64_MIN) text += lineOf("*", unknownBefore_);
  for (const auto& [nonce, when] : seen) text += lineOf(nonce, when);
  const std::size_t lines = seen.size() + (unknownBefore_ != INT64_MIN ? 1 : 0);
  const std::string end = endLine(lines);
  text += end;
  // A folder sync that fails is no stop here: the record guards against a
  // restarted process, not a crashed machine (see the header).
  int unsynced = 0;
  if (replaceFileTextReportingSync(path_, text, ReplacedMode::kPrivate, &unsynced) != 0) {
    logmsg("cannot write %s: %s", path_.c_str(), std::strerror(errno));
    needsRewrite_ = true;
    return false;
  }
  if (unsynced != 0)
    logmsg("cannot sync the folder of %s: %s", path_.c_str(), std::strerror(unsynced));
  lines_ = lines;
  bytes_ = text.size();
  endBytes_ = end.size();
  needsRewrite_ = false;
  return true;
}

bool ProofNonceFile::append(std::string_view nonce, std::int64_t when) {
  // Not blocking: a FIFO planted there must not hold the server. Not made
  // either: a record removed meanwhile is written anew, head line and all.
  const int fd = sys().open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    logmsg("cannot add to %s: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  // The new line goes over the old end line, followed by the new one.
  struct stat st {};
  bool written = sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 static_cast<std::size_t>(st.st_size) == bytes_ &&
                 sys().lseek(fd, static_cast<off_t>(bytes_ - endBytes_), SEEK_SET) >= 0;
  if (!written) errno = EINVAL;
  const std::string end = endLine(lines_ + 1);
  written = written && writeAll(fd, lineOf(nonce, when) + end) == 0;
  const int err = errno;
  const bool closed = sys().close(fd) == 0;
  if (!written || !closed) {
    logmsg("cannot add to %s: %s", path_.c_str(), std::strerror(written ? errno : err));
    return false;
  }
  bytes_ += lineOf(nonce, when).size() + end.size() - endBytes_;
  endBytes_ = end.size();
  ++lines_;
  return true;
}

}  // namespace tallro::server
