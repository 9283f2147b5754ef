// Test helper: stored passwords for fixtures. The product hashes at
// libsodium's interactive cost, a tenth of a second or more for each hash and
// each login; a fixture that only needs a password that logs in stores an
// Argon2id hash at the least cost instead, which the product verifies alike
// and keeps as it is (only the old scrambled form is replaced at login).
// Tests of the product's own hashing keep using HashPassword.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

namespace tallro::testing {

// An Argon2id hash of the password at the least cost, as the userinfo file
// stores it.
inline std::string FixturePasswordHash(std::string_view clear) {
  char hash[crypto_pwhash_STRBYTES] = {};
  if (sodium_init() < 0 || crypto_pwhash_argon2id_str(hash, clear.data(), clear.size(),
                                                      crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                                      crypto_pwhash_argon2id_MEMLIMIT_MIN) != 0) {
    ADD_FAILURE() << "cannot hash a fixture password";
    return {};
  }
  return hash;
}

}  // namespace tallro::testing
