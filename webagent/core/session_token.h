// The session token: what pages carry (in epw) to show that the browser's
// user logged in with the password. It is HMAC-SHA256 under the site key
// over the user, the database, the issue time and a digest of the stored
// password, so it cannot be made without the key, names one user of one
// database, and stops working when the password changes or the time runs out.
//
// Form: "t1.<issue time in decimal seconds>.<64 lower-case hex digits>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/site_key.h"

namespace tallro::webagent {

// How long a token lives when no inactivity limit is set.
inline constexpr std::int64_t SESSION_TOKEN_DEFAULT_LIFETIME = 12 * 60 * 60;

enum SessionTokenStatus : int {
  TOKEN_VALID = 0,
  TOKEN_INVALID = -1,  // malformed, or made for another user, database, password or key
  TOKEN_EXPIRED = -2,  // right, but issued too long ago (or in the future)
};

// The token of `user` in `database`, whose stored password (the stored
// value, as the password file holds it) is `storedPassword`, issued at
// `issued`. Empty when there is no stored password: nothing to prove.
std::string makeSessionToken(const wire::SiteKey& key, std::string_view user,
                             std::string_view database, std::string_view storedPassword,
                             std::int64_t issued);

// Checks a token at `now`. It lives `inactivityLimit` seconds after its issue
// time, SESSION_TOKEN_DEFAULT_LIFETIME when the limit is 0. *issued (when
// given) receives the issue time of a token whose mac is right, valid or
// expired. The mac is compared in constant time.
SessionTokenStatus verifySessionToken(const wire::SiteKey& key, std::string_view token,
                                      std::string_view user, std::string_view database,
                                      std::string_view storedPassword, std::int64_t now,
                                      std::int64_t inactivityLimit, std::int64_t* issued);

// The same kind of token for another purpose: "<prefix><issue time>.<mac>",
// the mac under the site key over `purpose`, the user, the database, the
// issue time and a digest of `secret` (which may be empty). A token lives
// `lifetime` seconds.
std::string makeToken(const wire::SiteKey& key, std::string_view prefix, std::string_view purpose,
                      std::string_view user, std::string_view database, std::string_view secret,
                      std::int64_t issued);
SessionTokenStatus verifyToken(const wire::SiteKey& key, std::string_view token,
                               std::string_view prefix, std::string_view purpose,
                               std::string_view user, std::string_view database,
                               std::string_view secret, std::int64_t now, std::int64_t lifetime,
                               std::int64_t* issued);

}  // namespace tallro::webagent
