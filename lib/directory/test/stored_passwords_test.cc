#include "directory/stored_passwords.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "directory/user_info.h"
#include "store/database_domains.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/user_info_domain.h"

// Each Argon2id hash or check costs tens of milliseconds: these tests make few.

namespace tallro {
namespace {

using namespace testing;  // NOLINT: the fixture's user names

constexpr std::string_view kHashPrefix = "$argon2id$v=19$m=65536,t=2,p=1$";

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The old stored form must stay what it was for every stored value to verify.
TEST(ScramblePasswordTest, FixedVectors) {
  struct Case {
    std::string clear;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"password", "07316563"},
      {"Secret 12:=#", "119026482340"},
      {"hunter2", "456424n"},
      {"correct horse", "512029036j30d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clear);
    EXPECT_EQ(ScramblePassword(c.clear).value_or("(none)"), c.want);
    EXPECT_EQ(ScramblePassword(c.clear).value_or("(none)"), c.want);  // same every time
  }
}

TEST(ScramblePasswordTest, FitsAUserinfoLineAndRefusesWhatDoesNot) {
  std::string allBytes;
  for (int b = 1; b < 256; ++b) {
    if (b != '\r' && b != '\n') allBytes += static_cast<char>(b);
  }
  const std::optional<std::string> form = ScramblePassword(allBytes);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->size(), allBytes.size());
  for (const char c : *form) EXPECT_TRUE(isAlnum(c)) << static_cast<int>(c);
  EXPECT_EQ(ScramblePassword(std::string(255, 'p')).value_or("").size(), 255u);

  const std::string refused[] = {std::string(256, 'p'), "line\nfeed", "carriage\rreturn",
                                 std::string("nul\0byte", 8)};
  for (const std::string& clear : refused) {
    SCOPED_TRACE(clear.size());
    EXPECT_EQ(ScramblePassword(clear), std::nullopt);
  }
}

TEST(ScramblePasswordTest, KeyIsASettingWithTheBuiltInDefault) {
  UserInfoDomain domain;  // puts the default key back at the end
  const std::string builtIn = *ScramblePassword("password");
  for (const char* bad : {"", "tab\tkey", "high\x80", "del\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(setPasswordKey(bad), -1);
    EXPECT_EQ(*ScramblePassword("password"), builtIn);
  }
  ASSERT_EQ(setPasswordKey("site's own key"), 0);
  EXPECT_NE(*ScramblePassword("password"), builtIn);
  resetPasswordKey();
  EXPECT_EQ(*ScramblePassword("password"), builtIn);
  EXPECT_EQ(DEFAULT_PASSWORD_KEY, "Wq3%Ry!8Kd&z");
}

// Every refusal of a typed password costs the same: one check against a hash
// of the cost stored hashes have, whatever the stored value is, so that the
// time tells neither which form an account holds nor whether it has one.
// The check is counted, not timed.
TEST(CheckPasswordTextTest, EveryRefusalCostsOneHashCheck) {
  std::vector<std::string> checked;
  setHashCheckForTesting([&checked](const char* hash, std::string_view) {
    checked.emplace_back(hash);
    return -1;
  });
  struct PutBack {
    ~PutBack() { setHashCheckForTesting({}); }
  } putBack;
  struct Case {
    const char* name;
    std::string stored;
    std::string typed;
    PasswordMatch want;
  };
  const std::string old = *ScramblePassword("pw one");
  const std::string hash = *HashPassword("pw one");
  const Case cases[] = {
      {"nothing stored", "", "", PASSWORD_MISMATCH},
      {"empty stored value", "", "pw one", PASSWORD_MISMATCH},
      {"old form, other password", old, "pw two", PASSWORD_MISMATCH},
      {"old form, longer password", old, "pw one ", PASSWORD_MISMATCH},
      {"old form, typed with a line feed", old, "pw one\n", PASSWORD_MISMATCH},
      {"the stored form typed", old, old, PASSWORD_MISMATCH},
      {"broken hash", std::string(kHashPrefix) + "x$y", "pw one", PASSWORD_MISMATCH},
      {"other scheme", "$1$salt$hash", "pw one", PASSWORD_MISMATCH},
      {"a hash, the check refusing", hash, "pw one", PASSWORD_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checked.clear();
    EXPECT_EQ(CheckPasswordText(c.stored, c.typed), c.want);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_TRUE(checked.front().starts_with(kHashPrefix)) << checked.front();
  }
  // A name that names nobody costs the same.
  checked.clear();
  EXPECT_EQ(CheckPasswordOfNobody("pw one"), PASSWORD_MISMATCH);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked.front().starts_with(kHashPrefix)) << checked.front();
  // The old form that matches is a login, and checks no hash.
  checked.clear();
  EXPECT_EQ(CheckPasswordText(old, "pw one"), PASSWORD_MATCH_LEGACY);
  EXPECT_TRUE(checked.empty());
}

TEST(StoredPasswordTest, StoresAHashThatVerifies) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  ASSERT_EQ(PutPasswdEntry(d, SMITH, "passwd", "s3cret pw", 0), 0);
  const std::string text = domain.userinfo();
  ASSERT_TRUE(text.starts_with("\nsmith:\tpasswd=" + std::string(kHashPrefix))) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);

  FreeUserInfoCache(d);
  EXPECT_EQ(VerifyUserPassword(d, SMITH, "s3cret pw"), 1);
  EXPECT_EQ(VerifyUserPassword(d, SMITH, "s3cret pX"), 0);
  EXPECT_EQ(VerifyUserPassword(d, CAROL, "s3cret pw"), 0);  // no password stored
  EXPECT_EQ(domain.userinfo(), text);                       // checks write nothing

  // An empty password is stored as an empty value, which no login passes.
  ASSERT_EQ(PutPasswdEntry(d, SMITH, "passwd", "", 0), 0);
  EXPECT_EQ(domain.userinfo(), "\nsmith:\tpasswd=\n");
  EXPECT_EQ(VerifyUserPassword(d, SMITH, ""), 0);
}

TEST(StoredPasswordTest, OldFormVerifiesOnceAndIsReplacedByAHash) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  const std::string old = *ScramblePassword("old secret");
  domain.setUserinfo("\nsmith:\tpasswd=" + old + "\nsmith:\tattributes=kept\n");

  EXPECT_EQ(VerifyUserPassword(d, SMITH, "old secreT"), 0);
  EXPECT_EQ(domain.userinfo(), "\nsmith:\tpasswd=" + old + "\nsmith:\tattributes=kept\n");

  EXPECT_EQ(VerifyUserPassword(d, SMITH, "old secret"), 1);
  const std::string text = domain.userinfo();
  EXPECT_TRUE(text.starts_with("\nsmith:\tpasswd=" + std::string(kHashPrefix))) << text;
  EXPECT_TRUE(text.ends_with("\nsmith:\tattributes=kept\n")) << text;
  EXPECT_EQ(text.find(old), std::string::npos);
  std::string stored;
  ASSERT_EQ(GetStoredPassword(d, SMITH, &stored), 1);
  EXPECT_EQ(CheckPasswordText(stored, "old secret"), PASSWORD_MATCH);
}

// A login that passes is not refused for a full disk; the old form stays for
// the next login to replace, and no secret reaches the log.
TEST(StoredPasswordTest, UpgradeOnAFullDiskKeepsTheOldFormAndLogsNoSecret) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  const std::string old = *ScramblePassword("old secret");
  domain.setUserinfo("\nsmith:\tpasswd=" + old + "\n");
  LogCapture log;
  {
    SystemCalls calls;
    calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
    ScopedSystemCalls full(calls);
    EXPECT_EQ(VerifyUserPassword(d, SMITH, "old secret"), 1);
  }
  EXPECT_EQ(domain.userinfo(), "\nsmith:\tpasswd=" + old + "\n");
  std::string stored;
  ASSERT_EQ(LookupStoredPassword(d, SMITH, 0, &stored), 1);
  EXPECT_EQ(stored, old);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("PutPasswdEntry: cannot write out user info file"), std::string::npos);
  for (const std::string& secret :
       {std::string("old secret"), old, std::string("$argon2"), std::string(DEFAULT_PASSWORD_KEY)})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST(StoredPasswordTest, RefusedValuesChangeNothing) {
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    int stored;
  };
  const Case cases[] = {
      {"password with a line feed", "passwd", "new\npass", 0},
      {"password with a carriage return", "passwd", "new\rpass", 0},
      {"password with a NUL", "passwd", std::string("new\0pass", 8), 0},
      {"password of 256 bytes", "passwd", std::string(256, 'p'), 0},
      {"stored form that is no hash", "passwd", "plain text", 1},
      {"stored form in the old scrambled form", "passwd", *ScramblePassword("old secret"), 1},
      {"stored form that is a broken hash", "passwd", std::string(kHashPrefix) + "x$y", 1},
      {"attributes with a line feed", "attributes", "a\nsmith:\tpasswd=", 0},
      {"attributes with a NUL", "attributes", std::string("a\0b", 3), 0},
      {"attributes of 256 bytes", "attributes", std::string(256, 'a'), 0},
      {"another key word with a line feed", "colour", "blue\nsmith:\tpasswd=", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfoDomain domain;
    const std::string before = "\nsmith:\tpasswd=\nsmith:\tattributes=kept\n";
    domain.setUserinfo(before);
    LogCapture log;
    EXPECT_EQ(PutPasswdEntry(domain.main(), SMITH, c.key, c.value, c.stored), -1);
    EXPECT_EQ(domain.userinfo(), before);
    EXPECT_EQ(attributesOf(domain.main(), SMITH), "kept");
    EXPECT_EQ(log.text().find(c.value), std::string::npos);
  }
}

TEST(StoredPasswordTest, LongestValuesAndAGivenHashAreTaken) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  const std::string longest(255, 'p');
  ASSERT_EQ(PutPasswdEntry(d, SMITH, "attributes", std::string(255, 'a'), 0), 0);
  ASSERT_EQ(PutPasswdEntry(d, SMITH, "passwd", longest, 0), 0);
  std::string stored;
  ASSERT_EQ(GetStoredPassword(d, SMITH, &stored), 1);
  ASSERT_TRUE(isPasswordHash(stored));

  // A hash made elsewhere (the web agent's) is stored as it is.
  ASSERT_EQ(PutPasswdEntry(d, CAROL, "passwd", stored, 1), 0);
  EXPECT_NE(domain.userinfo().find("\ncarol:\tpasswd=" + stored + "\n"), std::string::npos);
  EXPECT_EQ(VerifyUserPassword(d, CAROL, longest), 1);
}

TEST(StoredPasswordTest, ResourceNamedLikeAnotherUsersLoginKeepsItsOwnPassword) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  ASSERT_EQ(PutPasswdEntry(d, ALICE, "passwd", "room key", 0), 0);
  EXPECT_TRUE(domain.userinfo().starts_with("\n,alice:\tpasswd=$argon2id$")) << domain.userinfo();
  FreeUserInfoCache(d);
  EXPECT_EQ(VerifyUserPassword(d, BOB, "room key"), 0);  // bob's login is "alice"
  EXPECT_EQ(VerifyUserPassword(d, ALICE, "room key"), 1);
}

// Test fixtures store hashes at libsodium's least cost to keep logins quick:
// such a hash verifies and a login leaves it as it is.
TEST(StoredPasswordTest, AHashAtTheLeastCostVerifiesAndIsKept) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  const std::string cheap = FixturePasswordHash("quick pw");
  ASSERT_TRUE(cheap.starts_with("$argon2id$v=19$m=8,t=1,p=1$")) << cheap;
  EXPECT_TRUE(isPasswordHash(cheap));
  const std::string text = "\nsmith:\tpasswd=" + cheap + "\n";
  domain.setUserinfo(text);
  EXPECT_EQ(VerifyUserPassword(d, SMITH, "quick pX"), 0);
  EXPECT_EQ(VerifyUserPassword(d, SMITH, "quick pw"), 1);
  EXPECT_EQ(domain.userinfo(), text);
}

// A password for a database on another host goes to its server as a hash;
// the clear text never travels.
TEST(StoredPasswordTest, RemoteDomainGetsOnlyHashes) {
  struct Sent {
    int user;
    std::string key;
    std::string value;
    int flag;
  };
  std::vector<Sent> sent;
  std::string serverText;
  RemoteCalls calls;
  calls.RemReadArray = [&](dbdom*, const std::string&) {
    RemoteAnswer<std::string> reply;
    reply.status = RemoteStatus::kAnswered;
    reply.value = serverText;
    return reply;
  };
  calls.RemPutPasswdEntry = [&](dbdom*, int user, const std::string& key, const char* value,
                                int flag) {
    sent.push_back({user, key, value ? value : "(null)", flag});
    return 0;
  };
  UserInfoDomain domain(std::move(calls));
  dbdom* remote = domain.another("calhost:2");

  ASSERT_EQ(PutPasswdEntry(remote, SMITH, "passwd", "clear pw", 0), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "passwd");
  EXPECT_EQ(sent[0].flag, 1);
  EXPECT_TRUE(sent[0].value.starts_with(kHashPrefix)) << sent[0].value;

  // An old form read from the server is replaced there by a hash at login.
  serverText = "\nsmith:\tpasswd=" + *ScramblePassword("clear pw") + "\n";
  EXPECT_EQ(VerifyUserPassword(remote, SMITH, "clear pw"), 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].flag, 1);
  EXPECT_TRUE(sent[1].value.starts_with(kHashPrefix)) << sent[1].value;
  for (const Sent& s : sent) EXPECT_EQ(s.value.find("clear"), std::string::npos);
}

TEST(StoredPasswordTest, UnreadableStoreIsAFailureNotAMissingPassword) {
  RemoteCalls calls;
  calls.RemReadArray = [](dbdom*, const std::string&) { return RemoteAnswer<std::string>{}; };
  UserInfoDomain domain(std::move(calls));
  EXPECT_EQ(VerifyUserPassword(domain.another("calhost:2"), SMITH, "any"), -1);
  std::string stored = "untouched";
  EXPECT_EQ(GetStoredPassword(domain.another("calhost:3"), SMITH, &stored), -1);
  EXPECT_EQ(stored, "untouched");
}

}  // namespace
}  // namespace tallro
