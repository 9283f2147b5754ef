// The nonces of the connect proofs a server accepted, kept across restarts in
// a file of its own: a server started again refuses a proof its predecessor
// accepted as long as that proof's time is within the window, whatever the
// client's clock. The file reads as whole only from its head line to its end
// line, so that an empty record is told from a damaged one:
//   proof nonces v2          the head line
//   * <time>                 proofs made before <time> are unknown (optional)
//   <nonce> <proof time>     one line per accepted proof
//   end <lines>              the end line: the number of lines between
// A proof's line goes in, with a new end line over the old one, before the
// connection is answered (not synced: the threat is a restarted process, not a
// crashed machine): a writer killed on the way leaves no end line, and a line
// lost from the end takes the end line with it. The file is written anew,
// with only the nonces still in the window, when it holds many more lines than
// that (as replaceFileText writes; a folder sync that fails is logged, no stop).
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
  // `now`. None when the record cannot be trusted (*why says so): the file is
  // missing, is no regular file, cannot be read, is too long, lacks its head
  // line (an empty file, or one an earlier version wrote) or its end line (a
  // line cut short or lost), counts other lines than it holds, or holds a line
  // that is no record.
  std::optional<wire::SeenNonces> load(std::int64_t now, std::string* why);

  // Proofs made before this time are unknown (INT64_MIN: none): read by
  // load() (no later than a window past its `now`), set when load() found no
  // record to trust, and kept by every write (the next one writes the file
  // anew).
  std::int64_t unknownBefore() const { return unknownBefore_; }
  void setUnknownBefore(std::int64_t when) {
    unknownBefore_ = when;
    needsRewrite_ = true;
  }

  // Keeps one accepted nonce; `seen` holds every nonce still in the window
  // (this one too). Adds its line, or writes the file anew from `seen` when
  // it has grown well past that, when an earlier write failed, or when the
  // file is not as this process left it. False, with the reason logged, when
  // the nonce may not be in the file.
  bool record(std::string_view nonce, std::int64_t when, const wire::SeenNonces& seen);

  // Writes the file anew from `seen`: false (logged) when that failed.
  bool rewrite(const wire::SeenNonces& seen);

 private:
  bool append(std::string_view nonce, std::int64_t when);

  std::string path_;
  std::int64_t unknownBefore_ = INT64_MIN;
  std::size_t lines_ = 0;     // lines between head and end, as far as this process knows
  std::size_t bytes_ = 0;     // size of the file as this process left it
  std::size_t endBytes_ = 0;  // size of its end line
  bool needsRewrite_ = true;  // not loaded, or a write failed: only a new file is whole
};

}  // namespace tallro::server
