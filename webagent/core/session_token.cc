/*
 * Makes and checks tokens that bind a user, a database, a secret and an issue time to the site key
 * by a mac. The session functions fix the prefix and purpose and pass the stored password as the
 * secret to makeToken and verifyToken. Both of these build the mac through tokenMac, so a change
 * to its input there makes tokens already handed out invalid. The server keeps no record of a
 * token: checking computes the mac again from the caller's values and the time text in the token.
 */
#include "webagent/core/session_token.h"

#include <sodium.h>

#include <array>
#include <charconv>

namespace tallro::webagent {
namespace {

constexpr std::string_view kPrefix = "t1.";
constexpr std::string_view kPurpose = "session:v1:";
constexpr std::size_t kMacHexLength = 2 * crypto_auth_hmacsha256_BYTES;
// More digits than any time in seconds needs, and no overflow of 64 bits.
constexpr std::size_t kMaxTimeDigits = 18;

using Mac = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

// sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure. The
// static keeps the first answer, so a failure lasts for the life of the process.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Every field goes in with its length, so no two field lists give one text.
void appendField(std::string* input, std::string_view field) {
  // The fields "ab" and "c" become "2:ab:1:c:", while "a" and "bc" become "1:a:2:bc:".
  input->append(std::to_string(field.size())).append(":").append(field).append(":");
}

// The order of the fields is part of the token's form. The digest goes in last and without a
// length, as it has a fixed size of 32 bytes.
Mac tokenMac(const wire::SiteKey& key, std::string_view purpose, std::string_view user,
             std::string_view database, std::string_view secret, std::string_view issued) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size());
  std::string input(purpose);
  appendField(&input, user);
  appendField(&input, database);
  appendField(&input, issued);
  input.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  Mac mac{};
  crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(input.data()),
                         input.size(), key.bytes.data());
  sodium_memzero(digest.data(), digest.size());
  return mac;
}

// Plain decimal as makeSessionToken writes it: no sign, no leading zero.
bool readIssueTime(std::string_view text, std::int64_t* issued) {
  // "0" passes and "007" does not. The largest accepted text, 18 nines, is below the 64-bit limit
  // of about 9.2 * 10^18.
  if (text.empty() || text.size() > kMaxTimeDigits || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::from_chars(text.data(), text.data() + text.size(), *issued).ec == std::errc();
}

}  // namespace

// Returns an empty string for a negative time or when the library cannot start. The decimal text
// of the time goes unchanged into both the mac and the token, so verifyToken can use the text it
// finds.
std::string makeToken(const wire::SiteKey& key, std::string_view prefix, std::string_view purpose,
                      std::string_view user, std::string_view database, std::string_view secret,
                      std::int64_t issued) {
  if (issued < 0 || !sodiumReady()) return {};
  const std::string time = std::to_string(issued);
  const Mac mac = tokenMac(key, purpose, user, database, secret, time);
  // The extra place is for the NUL that sodium_bin2hex writes after the 64 digits.
  std::array<char, kMacHexLength + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
  return std::string(prefix) + time + "." + hex.data();
}

SessionTokenStatus verifyToken(const wire::SiteKey& key, std::string_view token,
                               std::string_view prefix, std::string_view purpose,
                               std::string_view user, std::string_view database,
                               std::string_view secret, std::int64_t now, std::int64_t lifetime,
                               std::int64_t* issued) {
  if (!token.starts_with(prefix) || !sodiumReady()) return TOKEN_INVALID;
  token.remove_prefix(prefix.size());
  // The prefix, with its own dot, is already cut off, so the first dot left ends the time.
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return TOKEN_INVALID;
  const std::string_view time = token.substr(0, dot);
  const std::string_view hex = token.substr(dot + 1);
  std::int64_t when = 0;
  Mac given{};
  std::size_t length = 0;
  if (!readIssueTime(time, &when) || hex.size() != kMacHexLength ||
      sodium_hex2bin(given.data(), given.size(), hex.data(), hex.size(), nullptr, &length,
                     nullptr) != 0 ||
      length != given.size()) {
    return TOKEN_INVALID;
  }
  const Mac expected = tokenMac(key, purpose, user, database, secret, time);
  // The mac is compared before the age, so TOKEN_EXPIRED is told only of a token with a right mac,
  // and *issued stays untouched for a wrong one.
  if (sodium_memcmp(given.data(), expected.data(), given.size()) != 0) return TOKEN_INVALID;
  if (issued != nullptr) *issued = when;
  const std::int64_t age = now - when;
  // With issue time 1000 and lifetime 600, the token is valid at 1600, and expired at 1601 and at
  // 999.
  return age >= 0 && age <= lifetime ? TOKEN_VALID : TOKEN_EXPIRED;
}

std::string makeSessionToken(const wire::SiteKey& key, std::string_view user,
                             std::string_view database, std::string_view storedPassword,
                             std::int64_t issued) {
  // makeToken would accept an empty secret, so the session pair refuses it here and in
  // verifySessionToken.
  if (storedPassword.empty()) return {};
  return makeToken(key, kPrefix, kPurpose, user, database, storedPassword, issued);
}

SessionTokenStatus verifySessionToken(const wire::SiteKey& key, std::string_view token,
                                      std::string_view user, std::string_view database,
                                      std::string_view storedPassword, std::int64_t now,
                                      std::int64_t inactivityLimit, std::int64_t* issued) {
  if (storedPassword.empty()) return TOKEN_INVALID;
  // A negative limit also falls back to the default of 43200 seconds.
  const std::int64_t lifetime =
      inactivityLimit > 0 ? inactivityLimit : SESSION_TOKEN_DEFAULT_LIFETIME;
  return verifyToken(key, token, kPrefix, kPurpose, user, database, storedPassword, now, lifetime,
                     issued);
}

}  // namespace tallro::webagent
