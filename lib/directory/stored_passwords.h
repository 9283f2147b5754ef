// Stored passwords: an Argon2id hash (libsodium's crypto_pwhash_str at its
// interactive limits) in the passwd field of the userinfo file. A value in the
// old scrambled form (ScramblePassword) still verifies, and is replaced by a
// hash on that successful login. Secrets are compared in constant time and
// never written to a log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallro {

struct dbdom;

// The built-in key of the old scrambled form.
inline constexpr std::string_view DEFAULT_PASSWORD_KEY = "Wq3%Ry!8Kd&z";

// The installation's key of the old scrambled form (default
// DEFAULT_PASSWORD_KEY). 0, or -1 with the key kept for an empty key or one
// holding a byte outside printable ASCII.
int setPasswordKey(std::string_view key);
void resetPasswordKey();

// 1 when a typed password may be stored or checked: at most USERINFO_VALUE_MAX
// bytes and no CR, LF or NUL.
int isAcceptablePassword(std::string_view clear);
// 1 when the text is an Argon2id hash string that libsodium can verify.
int isPasswordHash(std::string_view stored);

// The old stored form of a password: bytescramble with a scratch copy of the
// installation key, then each byte that is not an ASCII letter becomes a
// digit. As long as the password; none for one that is not acceptable.
std::optional<std::string> ScramblePassword(std::string_view clear);

// A new Argon2id hash of the password; none for one that is not acceptable or
// when hashing fails (out of memory).
std::optional<std::string> HashPassword(std::string_view clear);

// How a typed password compares with a stored value.
enum PasswordMatch : int {
  PASSWORD_MISMATCH = 0,      // also an empty stored value or an unacceptable typed one
  PASSWORD_MATCH = 1,         // the hash verified
  PASSWORD_MATCH_LEGACY = 2,  // the old scrambled form matched: store a hash now
};
// Every refusal costs one check of the typed password against a hash of the
// cost stored ones have: where the stored value is no hash (empty, another
// scheme, the old form), against nobody's, so that the time of a refusal tells
// neither which form an account holds nor whether it has a password.
PasswordMatch CheckPasswordText(std::string_view stored, std::string_view typed);
// For a login name that names nobody: spends on the typed password the work
// of checking it against a stored hash, as a refusal by CheckPasswordText
// does. Always PASSWORD_MISMATCH.
PasswordMatch CheckPasswordOfNobody(std::string_view typed);
// Test seam: what checks a typed password against a stored hash (a
// NUL-terminated Argon2id string), 0 when it matches; empty: libsodium's
// crypto_pwhash_str_verify.
void setHashCheckForTesting(std::function<int(const char* hash, std::string_view typed)> check);

// Checks a typed password against the user's stored one, read afresh. 1
// accepted, 0 refused (wrong password, none or an empty one stored), -1 when
// the stored password could not be read. A match with the old form stores a
// hash in its place; when that store fails the login still passes and the
// next one tries again.
int VerifyUserPassword(dbdom* d, std::int32_t user, std::string_view typed);

}  // namespace tallro
