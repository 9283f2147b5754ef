/*
 * Makes session tokens and checks them against the user, database, stored password hash and site
 * key they were made for. A token is "t1.", the issue time in seconds, a dot and a mac in hex. The
 * server need not keep it: verifying takes the same inputs again, and a changed password ends the
 * tokens made before it. Status and issue time come back separately, since an expired token still
 * tells its time and an invalid one does not.
 */
#include "webagent/core/session_token.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro::webagent {
namespace {

constexpr std::int64_t kIssued = 1700000000;
constexpr const char* kHash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";

// Each byte is the seed plus its position, so keys of seeds 1 and 2 differ in every byte.
wire::SiteKey keyOf(std::uint8_t seed) {
  wire::SiteKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    key.bytes[i] = static_cast<std::uint8_t>(seed + i);
  }
  return key;
}

TEST(SessionTokenTest, RoundTripCarriesTheIssueTime) {
  const wire::SiteKey key = keyOf(1);
  const std::string token = makeSessionToken(key, "ann", "calhost", kHash, kIssued);
  // The form's prefix, ten digits of time, a dot and 64 hex digits make 78 characters.
  ASSERT_EQ(token.size(), 3 + 10 + 1 + 64u);
  EXPECT_EQ(token.substr(0, 14), "t1.1700000000.");
  std::int64_t issued = 0;
  EXPECT_EQ(verifySessionToken(key, token, "ann", "calhost", kHash, kIssued + 60, 0, &issued),
            TOKEN_VALID);
  EXPECT_EQ(issued, kIssued);
  // Only what travels in a query: no blank, "+", "&", "=" or "%".
  EXPECT_EQ(token.find_first_not_of("t.0123456789abcdef"), std::string::npos);
}

TEST(SessionTokenTest, Refusals) {
  const wire::SiteKey key = keyOf(1);
  const std::string token = makeSessionToken(key, "ann", "calhost", kHash, kIssued);
  std::string tampered = token;
  // The replacement is still a hex digit, so the token keeps its form and only the mac comparison
  // can refuse it.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string otherTime = token;
  // The time fills positions 3 to 12, so this is its last digit.
  otherTime[12] = '1';  // issued 1700000001 with the mac of ...000
  struct Case {
    const char* what;
    std::string token;
    std::string user;
    std::string database;
    std::string stored;
    wire::SiteKey key;
  };
  // Each row changes one thing from a valid call. "ann" with "calhost" and "annc" with "alhost"
  // join to the same text, so the mac has to keep the fields apart.
  const Case cases[] = {
      {"another user", token, "bob", "calhost", kHash, key},
      {"a user whose name only extends it", token, "anna", "calhost", kHash, key},
      {"another database", token, "ann", "otherhost", kHash, key},
      {"user and database shifted", token, "annc", "alhost", kHash, key},
      {"a changed password", token, "ann", "calhost", std::string(kHash) + "x", key},
      {"no stored password", token, "ann", "calhost", "", key},
      {"another site key", token, "ann", "calhost", kHash, keyOf(2)},
      {"a changed mac", tampered, "ann", "calhost", kHash, key},
      {"a changed issue time", otherTime, "ann", "calhost", kHash, key},
      {"no token", "", "ann", "calhost", kHash, key},
      {"another form", "t2" + token.substr(2), "ann", "calhost", kHash, key},
      {"no mac", token.substr(0, 14), "ann", "calhost", kHash, key},
      {"a short mac", token.substr(0, token.size() - 2), "ann", "calhost", kHash, key},
      {"a long mac", token + "00", "ann", "calhost", kHash, key},
      {"a signed time", "t1.+" + token.substr(3), "ann", "calhost", kHash, key},
      {"a leading zero", "t1.0" + token.substr(3), "ann", "calhost", kHash, key},
      {"not hex", token.substr(0, token.size() - 1) + "g", "ann", "calhost", kHash, key},
      {"an old password form", token, "ann", "calhost", "scrambled", key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value no token carries shows whether the output was written.
    std::int64_t issued = -7;
    EXPECT_EQ(verifySessionToken(c.key, c.token, c.user, c.database, c.stored, kIssued, 0, &issued),
              TOKEN_INVALID);
    EXPECT_EQ(issued, -7) << "an invalid token tells no time";
  }
}

TEST(SessionTokenTest, Expiry) {
  const wire::SiteKey key = keyOf(1);
  const std::string token = makeSessionToken(key, "ann", "calhost", kHash, kIssued);
  struct Case {
    const char* what;
    std::int64_t age;
    std::int64_t limit;
    SessionTokenStatus expected;
  };
  // The limit itself still counts as valid. A limit of 0 means twelve hours, not forever: age
  // 43200 passes and 43201 does not. A limit that is given may be longer than that.
  const Case cases[] = {
      {"fresh", 0, 600, TOKEN_VALID},
      {"at the limit", 600, 600, TOKEN_VALID},
      {"past the limit", 601, 600, TOKEN_EXPIRED},
      {"no limit: twelve hours", 12 * 3600, 0, TOKEN_VALID},
      {"no limit: past twelve hours", 12 * 3600 + 1, 0, TOKEN_EXPIRED},
      {"a long limit", 2 * 24 * 3600, 3 * 24 * 3600, TOKEN_VALID},
      {"issued in the future", -1, 600, TOKEN_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t issued = 0;
    EXPECT_EQ(
        verifySessionToken(key, token, "ann", "calhost", kHash, kIssued + c.age, c.limit, &issued),
        c.expected);
    // The time is reported for expired tokens too.
    EXPECT_EQ(issued, kIssued);
  }
}

// With no stored hash there is nothing to bind the token to, so the result is empty, and verifying
// refuses an empty hash as well.
TEST(SessionTokenTest, NoTokenWithoutAStoredPassword) {
  EXPECT_EQ(makeSessionToken(keyOf(1), "ann", "calhost", "", kIssued), "");
}

}  // namespace
}  // namespace tallro::webagent
