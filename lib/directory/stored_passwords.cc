#include "directory/stored_passwords.h"

#include <sodium.h>

#include <functional>
#include <utility>

#include "directory/user_info.h"
#include "runtime/base32_scrambler.h"
#include "runtime/logging.h"

namespace tallro {
namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

std::string g_passwordKey(DEFAULT_PASSWORD_KEY);

// A hash at the cost HashPassword makes, of a value nobody is told: the check
// a login name that names nobody costs what a stored password's does.
constexpr std::string_view kNobodysHash =
    "$argon2id$v=19$m=65536,t=2,p=1$Q4Ynv9VTmzMD1GVV5Zi0GA$"
    "rQYBK6A1E4BGLr2vNDFFBlTaYavKh+DFe39TnN+TybI";

std::function<int(const char*, std::string_view)> g_hashCheck;

int checkHash(const char* hash, std::string_view typed) {
  if (g_hashCheck) return g_hashCheck(hash, typed);
  return crypto_pwhash_str_verify(hash, typed.data(), typed.size());
}

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A stored hash as libsodium takes it: NUL-terminated in a buffer of its full size.
struct HashText {
  char text[crypto_pwhash_STRBYTES] = {};
  explicit HashText(std::string_view stored) { stored.copy(text, sizeof text - 1); }
};

bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The old form maps every byte that is not a letter to a digit: values up to 9
// directly, larger ones modulo 10 first.
constexpr unsigned char kDigitThreshold = 9;
constexpr unsigned char kDigitModulus = 10;
constexpr unsigned char kDigitOffset = '0';

}  // namespace

int setPasswordKey(std::string_view key) {
  if (key.empty()) return -1;
  for (const char c : key) {
    if (c < 0x20 || c > 0x7E) return -1;
  }
  g_passwordKey.assign(key);
  return 0;
}

void resetPasswordKey() { g_passwordKey.assign(DEFAULT_PASSWORD_KEY); }

int isAcceptablePassword(std::string_view clear) {
  return clear.size() <= USERINFO_VALUE_MAX &&
         clear.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

int isPasswordHash(std::string_view stored) {
  if (!stored.starts_with(kArgon2idPrefix) || stored.size() >= crypto_pwhash_STRBYTES) return 0;
  if (stored.find('\0') != std::string_view::npos || !sodiumReady()) return 0;
  const HashText hash(stored);
  return crypto_pwhash_argon2id_str_needs_rehash(hash.text, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                                 crypto_pwhash_MEMLIMIT_INTERACTIVE) >= 0;
}

std::optional<std::string> ScramblePassword(std::string_view clear) {
  if (!isAcceptablePassword(clear)) return std::nullopt;
  std::string key = g_passwordKey;
  std::string form;
  if (bytescramble(key, clear, &form) != 0) return std::nullopt;
  for (char& c : form) {
    auto b = static_cast<unsigned char>(c);
    if (isAsciiLetter(b)) continue;
    if (b > kDigitThreshold) b %= kDigitModulus;
    c = static_cast<char>(b + kDigitOffset);
  }
  sodium_memzero(key.data(), key.size());
  return form;
}

std::optional<std::string> HashPassword(std::string_view clear) {
  if (!isAcceptablePassword(clear) || !sodiumReady()) return std::nullopt;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, clear.data(), clear.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    logmsg("HashPassword: cannot hash a password (out of memory)");
    return std::nullopt;
  }
  return std::string(hash);
}

namespace {

// The hash check a refusal costs when the stored value is no hash: the typed
// password is checked against nobody's hash, so that a refusal never comes
// sooner for an empty value, a value of another scheme or the old scrambled
// form than for a stored hash, nor for a name that names nobody.
PasswordMatch refusedAfterAHashCheck(std::string_view typed) {
  const HashText hash(kNobodysHash);
  if (sodiumReady()) checkHash(hash.text, typed);
  return PASSWORD_MISMATCH;
}

}  // namespace

PasswordMatch CheckPasswordText(std::string_view stored, std::string_view typed) {
  if (stored.empty() || !isAcceptablePassword(typed)) return refusedAfterAHashCheck(typed);
  if (stored.starts_with("$")) {
    if (!isPasswordHash(stored)) return refusedAfterAHashCheck(typed);
    const HashText hash(stored);
    return checkHash(hash.text, typed) == 0 ? PASSWORD_MATCH : PASSWORD_MISMATCH;
  }
  std::optional<std::string> form = ScramblePassword(typed);
  if (!form || form->size() != stored.size() || !sodiumReady()) {
    return refusedAfterAHashCheck(typed);
  }
  const bool same = sodium_memcmp(form->data(), stored.data(), stored.size()) == 0;
  sodium_memzero(form->data(), form->size());
  return same ? PASSWORD_MATCH_LEGACY : refusedAfterAHashCheck(typed);
}

PasswordMatch CheckPasswordOfNobody(std::string_view typed) {
  return refusedAfterAHashCheck(typed);
}

void setHashCheckForTesting(std::function<int(const char* hash, std::string_view typed)> check) {
  g_hashCheck = std::move(check);
}

int VerifyUserPassword(dbdom* d, std::int32_t user, std::string_view typed) {
  std::string stored;
  const int found = GetStoredPassword(d, user, &stored);
  if (found <= 0) return found;
  const PasswordMatch match = CheckPasswordText(stored, typed);
  if (match == PASSWORD_MISMATCH) return 0;
  if (match == PASSWORD_MATCH_LEGACY) {
    std::optional<std::string> hash = HashPassword(typed);
    if (!hash || PutPasswdEntry(d, user, "passwd", *hash, 1) != 0) {
      logmsg("VerifyUserPassword: old password form of user %d kept, will replace it later",
             static_cast<int>(user));
    }
  }
  return 1;
}

}  // namespace tallro
