// The site key file and the connect proof: a proof is accepted once, under
// the right key, inside the time window, in its exact form only.
#include "protocol/site_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/install_paths.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro::wire {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000;
// The server the proofs are made for and checked by, unless a case says other.
constexpr std::string_view kServer = "east";

SiteKey keyOf(std::uint8_t fill) {
  SiteKey key;
  key.bytes.fill(fill);
  return key;
}

std::vector<std::string> split(const std::string& proof) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = proof.find(':', from);
    parts.push_back(proof.substr(from, colon == std::string::npos ? colon : colon - from));
    if (colon == std::string::npos) return parts;
    from = colon + 1;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ":" : "") + parts[i];
  return out;
}

// One hex digit changed (a stays a hex digit, lower case).
std::string flipped(std::string hex, std::size_t at) {
  hex[at] = hex[at] == '0' ? '1' : '0';
  return hex;
}

TEST(ConnectProofTest, HasTheV1FormAndIsAcceptedOnce) {
  const SiteKey key = keyOf(7);
  const std::string proof = makeConnectProof(key, kServer, kNow);
  const std::vector<std::string> parts = split(proof);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "v1");
  EXPECT_EQ(parts[1].size(), 32u);
  EXPECT_EQ(parts[2], std::to_string(kNow));
  EXPECT_EQ(parts[3].size(), 64u);
  EXPECT_EQ(parts[1].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(parts[3].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(split(makeConnectProof(key, kServer, kNow))[1], parts[1]);  // a fresh nonce each time

  ProofChecker checker(key);
  EXPECT_TRUE(checker.accept(proof, kServer, kNow + 10));
  EXPECT_FALSE(checker.accept(proof, kServer, kNow + 11));  // replayed
  EXPECT_TRUE(checker.accept(makeConnectProof(key, kServer, kNow), kServer, kNow + 11));
}

TEST(ConnectProofTest, RefusesForgedStaleAndMalformedProofs) {
  const SiteKey key = keyOf(7);
  const std::string good = makeConnectProof(key, kServer, kNow);
  const std::vector<std::string> p = split(good);
  auto with = [&](std::size_t i, const std::string& value) {
    std::vector<std::string> parts = p;
    parts[i] = value;
    return join(parts);
  };
  std::string upper = p[3];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string proof;
    std::int64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {"as made", good, kNow, true},
      {"300 s after", good, kNow + 300, true},
      {"300 s before", good, kNow - 300, true},
      {"301 s after", good, kNow + 301, false},
      {"301 s before", good, kNow - 301, false},
      {"another key", makeConnectProof(keyOf(8), kServer, kNow), kNow, false},
      // Made for another server of the site, under the same key.
      {"for another server", makeConnectProof(key, "west", kNow), kNow, false},
      {"for a server of a longer name", makeConnectProof(key, "east2", kNow), kNow, false},
      {"for a server of a shorter name", makeConnectProof(key, "eas", kNow), kNow, false},
      {"for the single database's server", makeConnectProof(key, UNLISTED_SERVER_NAME, kNow), kNow,
       false},
      {"for no server name", makeConnectProof(key, "", kNow), kNow, false},
      {"altered mac", with(3, flipped(p[3], 10)), kNow, false},
      // The whole mac is compared, its last byte too.
      {"altered first byte of the mac", with(3, flipped(p[3], 0)), kNow, false},
      {"altered last byte of the mac", with(3, flipped(p[3], 63)), kNow, false},
      {"altered nonce", with(1, flipped(p[1], 3)), kNow, false},
      {"altered time", with(2, std::to_string(kNow + 1)), kNow, false},
      {"time with a leading zero", with(2, "0" + p[2]), kNow, false},
      {"negative time", with(2, "-" + p[2]), kNow, false},
      {"upper-case mac", with(3, upper), kNow, false},
      {"non-hex nonce", with(1, "g" + p[1].substr(1)), kNow, false},
      {"short nonce", with(1, p[1].substr(2)), kNow, false},
      {"long mac", with(3, p[3] + "00"), kNow, false},
      {"empty", "", kNow, false},
      {"version 2", with(0, "v2"), kNow, false},
      {"missing mac", p[0] + ":" + p[1] + ":" + p[2], kNow, false},
      {"empty mac", p[0] + ":" + p[1] + ":" + p[2] + ":", kNow, false},
      {"extra part", good + ":00", kNow, false},
      {"empty time", with(2, ""), kNow, false},
      {"only v1", "v1", kNow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProofChecker checker(key);  // fresh: no nonce seen
    EXPECT_EQ(checker.accept(c.proof, kServer, c.now), c.accepted);
  }
}

// The nonces seen die with the server: a proof made before it started is
// refused however fresh, one made from its start on is taken.
TEST(ConnectProofTest, AProofMadeBeforeTheCheckersStartIsRefused) {
  const SiteKey key = keyOf(5);
  struct Case {
    const char* name;
    std::int64_t made;
    bool accepted;
  };
  const Case cases[] = {
      {"a second before the start", kNow - 1, false},
      {"a minute before the start", kNow - 60, false},
      {"at the start", kNow, true},
      {"after the start", kNow + 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProofChecker checker(key, kNow);
    EXPECT_EQ(checker.accept(makeConnectProof(key, kServer, c.made), kServer, kNow + 10),
              c.accepted);
  }
}

TEST(ConnectProofTest, ANonceLeavesTheReplayListOnlyWithItsWindow) {
  const SiteKey key = keyOf(3);
  ProofChecker checker(key);
  const std::string proof = makeConnectProof(key, kServer, kNow);
  ASSERT_TRUE(checker.accept(proof, kServer, kNow));
  // Other proofs later on prune the list; the old one is still refused, now by its time.
  for (std::int64_t t : {kNow + 200, kNow + 400, kNow + 700}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(checker.accept(makeConnectProof(key, kServer, t), kServer, t));
    EXPECT_FALSE(checker.accept(proof, kServer, t));
  }
}

// Many nonces, taken with their proofs' times in no order: each is refused as
// a replay while its own time is in the window and by its time after that,
// whatever the others' times; the list holds exactly those still in the
// window once a proof was taken; a nonce remembered from a predecessor
// leaves with its own time too.
TEST(ConnectProofTest, EachNonceIsRefusedUntilItsOwnTimeLeavesTheWindow) {
  const SiteKey key = keyOf(4);
  std::vector<std::int64_t> made;
  std::vector<std::string> proofs;
  for (int k = 0; k < 600; ++k) {
    // Spread over the window, early and late ones mixed.
    made.push_back(kNow - 300 + (k * 337) % 601);
    proofs.push_back(makeConnectProof(key, kServer, made.back()));
  }
  ProofChecker checker(key);
  for (const std::string& proof : proofs) ASSERT_TRUE(checker.accept(proof, kServer, kNow));
  // From a predecessor, dated late in the window.
  checker.remember(std::string(32, 'e'), kNow + 100);
  EXPECT_EQ(checker.seen().size(), proofs.size() + 1);
  for (const std::int64_t now : {kNow, kNow + 1, kNow + 150, kNow + 299, kNow + 300, kNow + 400,
                                 kNow + 401, kNow + 600, kNow + 601}) {
    SCOPED_TRACE(now);
    ASSERT_TRUE(checker.accept(makeConnectProof(key, kServer, now), kServer, now));
    std::size_t inWindow = 0;
    for (std::size_t k = 0; k < proofs.size(); ++k) {
      const bool kept = made[k] >= now - PROOF_WINDOW_SECONDS;
      inWindow += kept ? 1 : 0;
      EXPECT_EQ(checker.seen().count(proofs[k].substr(3, 32)), kept ? 1u : 0u) << k;
      EXPECT_FALSE(checker.accept(proofs[k], kServer, now));
      EXPECT_EQ(checker.lastRefusal(),
                kept ? ProofChecker::Refusal::REPLAYED : ProofChecker::Refusal::OUT_OF_WINDOW)
          << k;
    }
    EXPECT_EQ(checker.seen().count(std::string(32, 'e')), now <= kNow + 400 ? 1u : 0u);
    // The fresh proofs taken at each step stay too, while in the window.
    EXPECT_GE(checker.seen().size(), inWindow + (now <= kNow + 400 ? 1 : 0));
  }
}

class SiteKeyFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "site.key"; }
  void write(const std::string& bytes, mode_t mode) {
    std::ofstream(path(), std::ios::binary) << bytes;
    ::chmod(path().c_str(), mode);
  }
  TempDir dir_;
};

TEST_F(SiteKeyFileTest, AMissingKeyIsCreatedPrivateAndReadBackTheSame) {
  LogCapture log;
  ASSERT_EQ(readSiteKey(path()), std::nullopt);
  const std::optional<SiteKey> made = loadOrCreateSiteKey(path());
  ASSERT_TRUE(made.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::optional<SiteKey> again = loadOrCreateSiteKey(path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, made->bytes);  // kept, not made anew
  EXPECT_NE(made->bytes, SiteKey{}.bytes);
  EXPECT_EQ(log.text(), "");
  // Nothing but the key is left in the directory.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"site.key"});
}

TEST_F(SiteKeyFileTest, RefusesFilesThatAreNotAPrivateKey) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
  };
  const Case cases[] = {
      {"31 bytes", std::string(31, 'k'), 0600},
      {"33 bytes", std::string(33, 'k'), 0600},
      {"empty", "", 0600},
      {"world-readable", std::string(32, 'k'), 0604},
      {"group-readable", std::string(32, 'k'), 0640},
      {"group-writable", std::string(32, 'k'), 0620},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.bytes, c.mode);
    LogCapture log;
    EXPECT_EQ(readSiteKey(path()), std::nullopt);
    EXPECT_EQ(loadOrCreateSiteKey(path()), std::nullopt);  // never replaced by a new key
    EXPECT_NE(log.text().find("site key \"" + path() + "\" not used"), std::string::npos);
    EXPECT_EQ(log.text().find(std::string(32, 'k')), std::string::npos);
  }
  write(std::string(32, 'k'), 0600);
  const std::optional<SiteKey> key = readSiteKey(path());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->bytes, keyOf('k').bytes);
}

// Only the file at the path is the key: a link is refused whatever it names
// (and never replaced by a new key), and a FIFO is refused without waiting.
TEST_F(SiteKeyFileTest, RefusesLinksFifosAndDirectoriesAtThePath) {
  const std::string other = dir_ / "other.key";
  std::ofstream(other, std::ios::binary) << std::string(32, 'o');
  ::chmod(other.c_str(), 0600);
  struct Case {
    const char* name;
    std::function<void()> place;
    const char* reason;
  };
  const Case cases[] = {
      {"link to a good key", [&] { ::symlink(other.c_str(), path().c_str()); }, "a symbolic link"},
      {"link to nothing", [&] { ::symlink((dir_ / "none").c_str(), path().c_str()); },
       "a symbolic link"},
      {"fifo", [&] { ::mkfifo(path().c_str(), 0600); }, "not a regular file"},
      {"directory", [&] { ::mkdir(path().c_str(), 0700); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path());
    c.place();
    LogCapture log;
    EXPECT_EQ(readSiteKey(path()), std::nullopt);
    EXPECT_EQ(loadOrCreateSiteKey(path()), std::nullopt);
    EXPECT_NE(log.text().find("site key \"" + path() + "\" not used: " + c.reason),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "none"));  // nothing made through the link
  }
  std::filesystem::remove_all(path());
  EXPECT_EQ(readSiteKey(other)->bytes, keyOf('o').bytes);  // the linked file is untouched
}

// A key file that could not be written whole and synced is no key: nothing
// is left at the path or beside it, and the reason is logged.
TEST_F(SiteKeyFileTest, AFailedCreationLeavesNoKeyFile) {
  std::vector<testing::WriteFailure> failures = testing::newFileWriteFailures();
  failures.push_back({"directory sync fails", [this](SystemCalls& s) {
                        const std::string directory = dir_.path();
                        s.open = [directory](const char* p, int flags, mode_t mode) {
                          if (directory == p) return testing::failWith(EIO);
                          return ::open(p, flags, mode);
                        };
                      }});
  for (const testing::WriteFailure& f : failures) {
    SCOPED_TRACE(f.label);
    std::filesystem::remove_all(path());
    LogCapture log;
    {
      SystemCalls calls;
      f.inject(calls);
      testing::ScopedSystemCalls scoped(std::move(calls));
      EXPECT_EQ(loadOrCreateSiteKey(path()), std::nullopt);
    }
    EXPECT_NE(log.text().find("site key \"" + path() + "\" not used: "), std::string::npos);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      left.push_back(entry.path().filename().string());
    if (std::string(f.label) == "directory sync fails") {
      EXPECT_EQ(left, std::vector<std::string>{"site.key"});  // in place, kept for the next start
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

TEST_F(SiteKeyFileTest, TheClientKeyIsReadOnceAndCanBeSet) {
  const std::string root = dir_.path();
  usedbroot(root);
  const std::string saved = DbPaths::get().siteKey;
  DbPaths::get().siteKey = path();
  resetClientSiteKey();
  {
    LogCapture log;
    EXPECT_EQ(clientSiteKey(), nullptr);  // no file: no key, and no complaint
    EXPECT_EQ(log.text(), "");
  }
  write(std::string(32, 'c'), 0600);
  EXPECT_EQ(clientSiteKey(), nullptr);  // read on first use only
  resetClientSiteKey();
  ASSERT_NE(clientSiteKey(), nullptr);
  EXPECT_EQ(clientSiteKey()->bytes, keyOf('c').bytes);
  setClientSiteKey(keyOf(9));
  EXPECT_EQ(clientSiteKey()->bytes, keyOf(9).bytes);
  setClientSiteKey(std::nullopt);
  EXPECT_EQ(clientSiteKey(), nullptr);
  resetClientSiteKey();
  DbPaths::get().siteKey = saved;
  resetdbroot();
}

}  // namespace
}  // namespace tallro::wire
