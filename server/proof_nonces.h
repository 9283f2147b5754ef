// The nonces of the connect proofs a server accepted, kept across restarts in
// a file of its own: a server started again refuses a proof its predecessor
// accepted as long as that proof's time is within the window, whatever the
// client's clock. One line "<nonce> <proof time>\n" per accepted proof,
// appended before the connection is answered (not synced: the threat is a
// restarted process, not a crashed machine); the file is written anew, with
// only the nonces still in the window, when it holds many more lines than
// that. A server that found no record writes "* <its start>\n" first: every
// proof made before then is unknown to its successors too, while in the
// window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/site_key.h"

namespace tallro::server {

// Relative to the installation root.
inline constexpr const char* PROOF_NONCES_FILE = "db/database/server/proof.nonces";

class ProofNonceFile {
 public:
  explicit ProofNonceFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The nonces of the file whose proofs are still within the window at
  // `now`. None when the file is missing, is no regular file, cannot be read
  // or holds a line that is no record: what the predecessor accepted is then
  // unknown (*why says so). A last line without its line feed was cut short
  // by a writer that died before it answered: it is left out.
  std::optional<wire::SeenNonces> load(std::int64_t now, std::string* why);

  // Proofs made before this time are unknown (INT64_MIN: none): read by
  // load(), set when load() found no record, and kept by every write (the
  // next one writes the file anew).
  std::int64_t unknownBefore() const { return unknownBefore_; }
  void setUnknownBefore(std::int64_t when) {
    unknownBefore_ = when;
    needsRewrite_ = true;
  }

  // Keeps one accepted nonce; `seen` holds every nonce still in the window
  // (this one too). Appends its line, or writes the file anew from `seen`
  // when it has grown well past that or when an earlier write failed. False,
  // with the reason logged, when the nonce may not be in the file.
  bool record(std::string_view nonce, std::int64_t when, const wire::SeenNonces& seen);

  // Writes the file anew from `seen`: false (logged) when that failed.
  bool rewrite(const wire::SeenNonces& seen);

 private:
  bool append(std::string_view nonce, std::int64_t when);

  std::string path_;
  std::int64_t unknownBefore_ = INT64_MIN;
  std::size_t lines_ = 0;      // lines in the file, as far as this process knows
  bool needsRewrite_ = false;  // a write failed: the file may end in part of a line
};

}  // namespace tallro::server
