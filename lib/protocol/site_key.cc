/*
 * Keeps a site's shared secret in a file and uses it to prove and check connections. A server
 * obtains the key through loadOrCreateSiteKey, which returns what readSiteKey finds on disk even
 * after making a new key, while a client takes its cached copy from clientSiteKey.
 * makeConnectProof and ProofChecker::accept both build their MAC text with macInput, so the two
 * sides hash the same bytes. accept touches its nonce table only after the MAC has matched, and
 * that table and the expiry heap change together. The client's cached key is shared by the process
 * under one mutex.
 */
#include "protocol/site_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/temp_names.h"

namespace tallro::wire {

namespace {

bool sodiumReady() {
  // sodium_init gives 0 the first time, 1 when it was already done and -1 on failure, hence >= 0.
  // The static runs it once, even with several threads, and a failure then lasts as long as the
  // process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string lowerHex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Exactly 2 * out.size() lower-case hex digits.
bool fromLowerHex(std::string_view text, std::uint8_t* out, std::size_t n) {
  // Checked first, so that the indexing below stays inside text: a 16-byte nonce needs exactly 32
  // digits.
  if (text.size() != 2 * n) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "a7" gives 10 << 4 | 7 = 167. Capitals were refused above, so each byte has a single
    // spelling; the nonce table is keyed by that text.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// The server's name may hold colons: the nonce and time after it hold none.
std::string macInput(std::string_view server, std::string_view nonce, std::string_view time) {
  std::string text = "connect:v1:";
  text += server;
  text += ':';
  text += nonce;
  text += ':';
  text += time;
  return text;
}

void refuseKey(const std::string& path, const char* reason) {
  logprintf("site key \"%s\" not used: %s\n", path.c_str(), reason);
}

std::mutex clientKeyMutex;
// Tells "not tried yet" from "tried, and there is no key": without it a missing file would be
// opened again on each call.
bool clientKeyLoaded = false;
std::optional<SiteKey> clientKey;

}  // namespace

std::string siteKeyPath() { return dbpath(DbPaths::get().siteKey); }

std::optional<SiteKey> readSiteKey(const std::string& path) {
  // Not through a link (the key is this file, not whatever a link names), and
  // not waiting for a writer when a FIFO sits at the path.
  const int fd = sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link. A missing file returns none without a log line.
    if (errno == ELOOP)
      refuseKey(path, "a symbolic link");
    else if (errno != ENOENT)
      refuseKey(path, std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  SiteKey key;
  const char* problem = nullptr;
  // Asks about the open descriptor, not the path, so the checks and the read concern the same file
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) < 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    // 0640 & 077 is 040 and is refused; 0600 and 0400 both give 0 and pass.
    problem = "readable or writable by other accounts (mode must be 0600)";
  } else if (st.st_size != static_cast<off_t>(SITE_KEY_BYTES)) {
    problem = "not 32 bytes";
  } else {
    std::size_t got = 0;
    // A read may return fewer bytes than asked, say 20 and then 12. An interrupted read is
    // repeated; end of file or an error leaves got short, which is caught after the loop.
    while (got < SITE_KEY_BYTES) {
      ssize_t n = ::read(fd, key.bytes.data() + got, SITE_KEY_BYTES - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != SITE_KEY_BYTES) problem = "could not be read whole";
  }
  ::close(fd);
  if (problem != nullptr) {
    // A partly read key is wiped too; unlike a plain memset, this call is not optimised away.
    sodium_memzero(key.bytes.data(), key.bytes.size());
    refuseKey(path, problem);
    return std::nullopt;
  }
  return key;
}

std::optional<SiteKey> loadOrCreateSiteKey(const std::string& path) {
  struct stat st {};
  // lstat sees a dangling link as present, so it goes to readSiteKey and is refused there.
  // Creation starts only when the name itself does not exist.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return readSiteKey(path);
  if (!sodiumReady()) {
    refuseKey(path, "no random source");
    return std::nullopt;
  }
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  // In the key's own directory, because a hard link cannot cross file systems.
  std::string temporary = directory + "/.site.key.XXXXXX";
  const int fd = RMkstemp(&temporary);
  if (fd < 0) {
    refuseKey(path, std::strerror(-fd));
    return std::nullopt;
  }
  SiteKey key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  // The mode is set before any key byte is written. Each step runs only if the one before it
  // succeeded.
  bool written = ::fchmod(fd, 0600) == 0 &&
                 writeAll(fd, std::string_view(reinterpret_cast<const char*>(key.bytes.data()),
                                               key.bytes.size())) == 0 &&
                 sys().fsync(fd) == 0;
  // Saved before the close can change errno. A close error counts only when all went well until
  // then, so the first failure is the one reported.
  int writeError = written ? 0 : errno;
  if (RCloseFd(fd) != 0 && written) {
    written = false;
    writeError = errno;
  }
  // This copy is no longer needed: the key returned at the end is read from the file, which may be
  // another process's.
  sodium_memzero(key.bytes.data(), key.bytes.size());
  // link, not rename: a key another process put in place first is kept.
  const bool linked = written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  // Saved before unlink can change errno. It means something only if link was tried, hence the
  // choice between the two errors below.
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (!linked) {
    refuseKey(path, std::strerror(written ? linkError : writeError));
    return std::nullopt;
  }
  // The new name reaches the disk too: a key lost in a crash would be made
  // anew, and every copy of the old one would stop proving anything.
  if (const int syncError = syncDirectory(directory); syncError != 0) {
    refuseKey(path, std::strerror(syncError));
    return std::nullopt;
  }
  return readSiteKey(path);
}

// Returns an empty string when libsodium cannot start. The server's name goes into the MAC but not
// into the proof.
std::string makeConnectProof(const SiteKey& key, std::string_view server, std::int64_t now) {
  if (!sodiumReady()) return {};
  std::uint8_t nonce[PROOF_NONCE_BYTES];
  randombytes_buf(nonce, sizeof nonce);
  const std::string nonceText = lowerHex(nonce, sizeof nonce);
  const std::string timeText = std::to_string(now);
  const std::string input = macInput(server, nonceText, timeText);
  std::uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                         key.bytes.data());
  return "v1:" + nonceText + ":" + timeText + ":" + lowerHex(mac, sizeof mac);
}

bool ProofChecker::accept(std::string_view proof, std::span<const std::string_view> servers,
                          std::int64_t now) {
  lastRefusal_ = Refusal::NONE;
  if (!sodiumReady()) return refuse(Refusal::MALFORMED);
  // v1:<32 hex>:<decimal>:<64 hex>
  std::string_view parts[4];
  std::size_t count = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = proof.find(':', from);
    // Tested before the store, so a fifth field is refused instead of being written past parts.
    if (count == 4) return refuse(Refusal::MALFORMED);
    parts[count++] = proof.substr(from, colon == std::string_view::npos ? colon : colon - from);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (count != 4 || parts[0] != "v1") return refuse(Refusal::MALFORMED);
  std::uint8_t nonce[PROOF_NONCE_BYTES];
  std::uint8_t mac[crypto_auth_hmacsha256_BYTES];
  if (!fromLowerHex(parts[1], nonce, sizeof nonce)) return refuse(Refusal::MALFORMED);
  if (!fromLowerHex(parts[3], mac, sizeof mac)) return refuse(Refusal::MALFORMED);
  const std::string_view timeText = parts[2];
  // Plain decimal as the proof writes it: no sign, no leading zero, no overflow.
  if (timeText.empty() || timeText.size() > 18 || (timeText.size() > 1 && timeText[0] == '0'))
    return refuse(Refusal::MALFORMED);
  // Eighteen digits stay below 10^18, which std::int64_t holds, so the sum cannot overflow.
  std::int64_t when = 0;
  for (char c : timeText) {
    if (c < '0' || c > '9') return refuse(Refusal::MALFORMED);
    when = when * 10 + (c - '0');
  }
  // Both ends are included: at now = 1000, times 700 to 1300 pass and 699 does not.
  if (when < now - PROOF_WINDOW_SECONDS || when > now + PROOF_WINDOW_SECONDS)
    return refuse(Refusal::OUT_OF_WINDOW);
  if (when < notBefore_) return refuse(Refusal::BEFORE_NOT_BEFORE);
  bool right = false;
  // The MAC is computed over the text as received, once for each name until one fits. An empty
  // list ends as WRONG_MAC.
  for (std::string_view server : servers) {
    const std::string input = macInput(server, parts[1], timeText);
    if (crypto_auth_hmacsha256_verify(mac, reinterpret_cast<const unsigned char*>(input.data()),
                                      input.size(), key_.bytes.data()) == 0) {
      right = true;
      break;
    }
  }
  if (!right) return refuse(Refusal::WRONG_MAC);
  expire(now);
  // One call both looks up and inserts. Only a fresh nonce goes on the heap, which keeps one heap
  // entry for each remembered nonce.
  const auto [at, fresh] = seen_.emplace(std::string(parts[1]), when);
  if (!fresh) return refuse(Refusal::REPLAYED);
  expiry_.emplace(when, at->first);
  // If the recorder fails, the nonce stays in seen_, so the same proof sent again is refused as
  // REPLAYED.
  if (record_ && !record_(parts[1], when, seen_)) return refuse(Refusal::UNRECORDED);
  return true;
}

void ProofChecker::expire(std::int64_t now) {
  // Nonces whose proofs have left the window cannot be replayed any more.
  while (!expiry_.empty() && expiry_.top().first < now - PROOF_WINDOW_SECONDS) {
    // Looked up before the pop, which destroys the string used as the key.
    const auto at = seen_.find(expiry_.top().second);
    // A nonce remembered twice keeps the time it was first remembered with.
    if (at != seen_.end() && at->second == expiry_.top().first) seen_.erase(at);
    expiry_.pop();
  }
}

void ProofChecker::remember(std::string nonce, std::int64_t when) {
  // The nonce must be spelled as in the proof, since accept looks it up by text. A time already
  // outside the window does no harm: the next expire drops it.
  const auto [at, fresh] = seen_.emplace(std::move(nonce), when);
  if (fresh) expiry_.emplace(when, at->first);
}

const SiteKey* clientSiteKey() {
  std::lock_guard<std::mutex> hold(clientKeyMutex);
  if (!clientKeyLoaded) {
    // Read under the lock, so threads arriving together wait for one read. The pointer returned
    // leads into clientKey itself and must not be used across a later set or reset.
    clientKey = readSiteKey(siteKeyPath());
    clientKeyLoaded = true;
  }
  return clientKey ? &*clientKey : nullptr;
}

void setClientSiteKey(std::optional<SiteKey> key) {
  std::lock_guard<std::mutex> hold(clientKeyMutex);
  clientKey = std::move(key);
  // Set even when key is empty, so that "no key" holds and the file is not read.
  clientKeyLoaded = true;
}

void resetClientSiteKey() {
  std::lock_guard<std::mutex> hold(clientKeyMutex);
  clientKey.reset();
  clientKeyLoaded = false;
}

}  // namespace tallro::wire
