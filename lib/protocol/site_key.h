// The site key and the proof by which a peer shows it holds it.
//
// The key is 32 random bytes in a file of mode 0600 that the server creates on
// its first start; every program of the installation reads the same file. A
// client proves the key when it connects with "v1:<nonce>:<time>:<mac>": a
// fresh 16-byte nonce and the client's clock in seconds, and HMAC-SHA256 under
// the key over "connect:v1:<server>:<nonce>:<time>", both hex numbers in lower
// case. <server> is the name of the server's database in the site's domains
// file, so that a proof sent to one server of a site is worth nothing to
// another; it travels in no message, each side knows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallro::wire {

inline constexpr std::size_t SITE_KEY_BYTES = 32;
inline constexpr std::size_t PROOF_NONCE_BYTES = 16;
// A proof is accepted only when its time is this close to the checker's clock.
inline constexpr std::int64_t PROOF_WINDOW_SECONDS = 300;

// The name of the server of a site without a domains file (a single
// database), on both sides.
inline constexpr std::string_view UNLISTED_SERVER_NAME = "database";

struct SiteKey {
  std::array<std::uint8_t, SITE_KEY_BYTES> bytes{};
};

// The key file of the installation (DbPaths::siteKey through dbpath).
std::string siteKeyPath();

// Reads a key file. None, with the reason logged (never the key), when it is
// missing or unreadable, a symbolic link, not a regular file, not exactly 32
// bytes, or open to the group or others (mode & 077): a key others could read
// proves nothing.
std::optional<SiteKey> readSiteKey(const std::string& path);
// The server's start: reads the key file, creating it first with 32 random
// bytes and mode 0600 when it does not exist. The new file appears whole or
// not at all (written beside it, synced, then linked into place and the
// directory synced), and a file another process created meanwhile is read
// instead. None on any failure, which leaves no file behind.
std::optional<SiteKey> loadOrCreateSiteKey(const std::string& path);

// A proof for the server named `server`, made at `now` (seconds since the
// epoch) with a fresh nonce.
std::string makeConnectProof(const SiteKey& key, std::string_view server, std::int64_t now);

// Hashes a nonce for lookups by view, without a string made for each.
struct NonceHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view nonce) const {
    return std::hash<std::string_view>{}(nonce);
  }
};
// The nonces a checker has accepted whose proofs are still within the window,
// each with its proof's time; found by hash, in no order.
using SeenNonces = std::unordered_map<std::string, std::int64_t, NonceHash, std::equal_to<>>;
// Keeps an accepted nonce where a later process finds it, before the
// connection is answered: false when that failed (the proof is then refused,
// since a successor would not know of it). `seen` holds it already.
using NonceRecorder =
    std::function<bool(std::string_view nonce, std::int64_t when, const SeenNonces& seen)>;

// The server side: accepts each well-formed proof under its key once, within
// the window of its own clock. The nonces seen are remembered, and handed to
// the recorder so that a restarted server refuses them too. A checker that
// cannot know what its predecessor accepted refuses every proof made before
// it started (`notBefore`, in seconds).
class ProofChecker {
 public:
  explicit ProofChecker(const SiteKey& key, std::int64_t notBefore = INT64_MIN,
                        NonceRecorder record = {})
      : key_(key), notBefore_(notBefore), record_(std::move(record)) {}

  // True when `proof` is exactly of the v1 form, its time is within
  // PROOF_WINDOW_SECONDS of `now` and not before `notBefore`, its mac is right
  // for this server (named `server`), its nonce has not been accepted before in
  // the window (the nonce is then remembered) and the recorder kept it.
  bool accept(std::string_view proof, std::string_view server, std::int64_t now) {
    return accept(proof, std::span<const std::string_view>(&server, 1), now);
  }
  // As above, for a server that goes by any of `servers` (its mac is right
  // for one of them).
  bool accept(std::string_view proof, std::span<const std::string_view> servers, std::int64_t now);
  // A nonce accepted earlier (by a predecessor), refused from now on while
  // its proof's time `when` is within the window.
  void remember(std::string nonce, std::int64_t when);
  const SeenNonces& seen() const { return seen_; }
  // Why the last proof accept() refused was refused.
  enum class Refusal {
    NONE,
    MALFORMED,
    OUT_OF_WINDOW,
    BEFORE_NOT_BEFORE,
    WRONG_MAC,
    REPLAYED,
    UNRECORDED
  };
  Refusal lastRefusal() const { return lastRefusal_; }

 private:
  // Forgets the nonces whose proofs left the window at `now`: the earliest
  // first, each at the cost of its own removal, however many stay.
  void expire(std::int64_t now);
  bool refuse(Refusal why) {
    lastRefusal_ = why;
    return false;
  }

  using Expiry = std::pair<std::int64_t, std::string>;  // proof time, nonce
  SiteKey key_;
  std::int64_t notBefore_;
  NonceRecorder record_;
  SeenNonces seen_;  // accepted nonce -> its proof's time
  // The nonces of seen_ by proof time, earliest on top.
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiry_;
  Refusal lastRefusal_ = Refusal::NONE;
};

// The key this client process proves: read from siteKeyPath() on first use;
// null when it could not be read.
const SiteKey* clientSiteKey();
// Test seam: the key to use from now on (none: the client has no key).
void setClientSiteKey(std::optional<SiteKey> key);
// Test seam: forget the key, so the next clientSiteKey() reads the file again.
void resetClientSiteKey();

}  // namespace tallro::wire
