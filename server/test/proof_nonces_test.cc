#include "server/proof_nonces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/system_calls.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro::server {
namespace {

constexpr std::int64_t kNow = 1700000000;

std::string nonce(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

std::string readAll(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, f)) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

void writeAll(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A record as the server writes it: the head line, the lines, the end line.
std::string whole(const std::string& lines) {
  const auto count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  return "proof nonces v2\n" + lines + "end " + std::to_string(count) + "\n";
}

// What a restarted server makes of the record its predecessor left: only one
// whole from its head line to its end line is trusted.
TEST(ProofNonceFileTest, TheRecordIsReadOnlyWhenWholeAndEveryLineIsOne) {
  const std::string inWindow = nonce(1) + " " + std::to_string(kNow - 100) + "\n";
  const std::string ahead = nonce(2) + " " + std::to_string(kNow + 250) + "\n";
  const std::string left = nonce(3) + " " + std::to_string(kNow - 301) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    int kept;                         // -1: the record is unknown
  };
  const Case cases[] = {
      {"no file", std::nullopt, -1},
      {"empty", "", -1},
      {"empty as the server writes it", whole(""), 0},
      {"nonces in the window, one ahead of the clock", whole(inWindow + ahead), 2},
      {"one whose proof left the window", whole(inWindow + left), 1},
      {"written by the earlier version (no head line)", inWindow + ahead, -1},
      {"the head line alone", "proof nonces v2\n", -1},
      {"the head line of another version", "proof nonces v3\n" + inWindow + "end 1\n", -1},
      {"the end line cut short", whole(inWindow).substr(0, whole(inWindow).size() - 1), -1},
      {"the end line cut to its word", "proof nonces v2\n" + inWindow + "end ", -1},
      {"the end line lost", "proof nonces v2\n" + inWindow + ahead, -1},
      {"a line cut short after the end line", whole(inWindow) + nonce(4).substr(0, 10), -1},
      {"a line lost before the end line", "proof nonces v2\n" + inWindow + "end 2\n", -1},
      {"a line more than the end line counts", "proof nonces v2\n" + inWindow + ahead + "end 1\n",
       -1},
      {"an end line inside", whole(inWindow + "end 0\n" + ahead), -1},
      {"upper-case hex", whole(inWindow + "ABCDEF" + nonce(5).substr(6) + " 1700000000\n"), -1},
      {"a short nonce", whole(inWindow + "abc 1700000000\n"), -1},
      {"a signed time", whole(nonce(6) + " -5\n"), -1},
      {"no time", whole(nonce(6) + " \n"), -1},
      {"a CR before the line feed", whole(nonce(6) + " 1700000000\r\n"), -1},
      {"a NUL in the line", whole(nonce(6) + std::string(1, '\0') + "1700000000\n"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir / "proof.nonces";
    if (c.text) writeAll(path, *c.text);
    ProofNonceFile file(path);
    std::string why;
    const std::optional<wire::SeenNonces> seen = file.load(kNow, &why);
    ASSERT_EQ(seen.has_value(), c.kept >= 0) << why;
    if (seen) {
      EXPECT_EQ(static_cast<int>(seen->size()), c.kept);
    }
  }
}

// A read that fails leaves the record unknown, whatever the file holds.
TEST(ProofNonceFileTest, ARecordThatCannotBeReadIsUnknown) {
  testing::TempDir dir;
  const std::string path = dir / "proof.nonces";
  writeAll(path, whole(nonce(1) + " " + std::to_string(kNow) + "\n"));
  SystemCalls calls;
  calls.read = [](int, void*, size_t) -> ssize_t { return testing::failWith(EIO); };
  testing::ScopedSystemCalls scoped(calls);
  ProofNonceFile file(path);
  std::string why;
  EXPECT_EQ(file.load(kNow, &why), std::nullopt);
  EXPECT_EQ(why, std::strerror(EIO));
}

// The record guards against a restarted process, not a crashed machine: a
// folder sync that fails after it is written anew is logged, never told to
// the program (whose answer is a stop), and the record is taken as written.
TEST(ProofNonceFileTest, AFolderSyncThatFailsIsLoggedAndStopsNothing) {
  testing::TempDir dir;
  const std::string path = dir / "proof.nonces";
  int told = 0;
  ProgramHooks hooks;
  hooks.onFileUnsynced = [&told](const std::string&) { ++told; };
  testing::ScopedHooks scopedHooks(hooks);
  testing::LogCapture log;
  ProofNonceFile file(path);
  wire::SeenNonces seen{{nonce(1), kNow}};
  bool written;
  {
    testing::ScopedSystemCalls scoped(testing::failingFolderSyncs());
    written = file.rewrite(seen);
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(told, 0);
  EXPECT_NE(log.text().find("cannot sync the folder of " + path), std::string::npos) << log.text();
  std::string why;
  const std::optional<wire::SeenNonces> read = ProofNonceFile(path).load(kNow, &why);
  ASSERT_TRUE(read.has_value()) << why;
  EXPECT_EQ(*read, seen);
}

// What the server writes reads back whole: empty, after lines added one by
// one, and after it is written anew; a writer cut anywhere in a line's write
// leaves a record that is not trusted, or the one before.
TEST(ProofNonceFileTest, WhatTheServerWritesReadsBackWhole) {
  testing::TempDir dir;
  const std::string path = dir / "proof.nonces";
  ProofNonceFile file(path);
  ASSERT_TRUE(file.rewrite({}));
  std::string why;
  std::optional<wire::SeenNonces> read = ProofNonceFile(path).load(kNow, &why);
  ASSERT_TRUE(read.has_value()) << why;
  EXPECT_TRUE(read->empty());

  wire::SeenNonces seen;
  for (int n = 0; n < 5; ++n) {
    seen[nonce(n)] = kNow + n;
    const std::string before = readAll(path);
    ASSERT_TRUE(file.record(nonce(n), kNow + n, seen));
    const std::string after = readAll(path);
    read = ProofNonceFile(path).load(kNow, &why);
    ASSERT_TRUE(read.has_value()) << why;
    EXPECT_EQ(*read, seen);
    // Every state a killed writer can leave: the new bytes written in part
    // over the old end line.
    const std::size_t common =
        before.size() - std::string("end " + std::to_string(n) + "\n").size();
    for (std::size_t cut = common; cut < after.size(); ++cut) {
      SCOPED_TRACE(cut);
      std::string left = after.substr(0, cut);
      if (left.size() < before.size()) left += before.substr(left.size());
      writeAll(path, left);
      ProofNonceFile again(path);
      read = again.load(kNow, &why);
      // Either the record before (the new line not in), or not trusted.
      if (read) {
        EXPECT_EQ(read->size(), static_cast<std::size_t>(n));
      }
    }
    writeAll(path, after);
  }
  // Written anew, with what is unknown.
  file.setUnknownBefore(kNow - 5);
  ASSERT_TRUE(file.rewrite(seen));
  ProofNonceFile again(path);
  read = again.load(kNow, &why);
  ASSERT_TRUE(read.has_value()) << why;
  EXPECT_EQ(*read, seen);
  EXPECT_EQ(again.unknownBefore(), kNow - 5);
}

// A server that found no record leaves the time before which nothing is
// known: its successors refuse the proofs made before it while they are in
// the window, and write it on; a time further ahead of the clock (the clock
// set back) holds no further than a window past the clock.
TEST(ProofNonceFileTest, WhatWasUnknownStaysUnknownWhileInTheWindow) {
  const std::string inWindow = nonce(1) + " " + std::to_string(kNow - 100) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::int64_t unknownBefore;
  };
  const Case cases[] = {
      {"none", whole(inWindow), INT64_MIN},
      {"in the window", whole("* " + std::to_string(kNow - 30) + "\n" + inWindow), kNow - 30},
      {"out of the window", whole("* " + std::to_string(kNow - 301) + "\n" + inWindow), INT64_MIN},
      {"a window ahead", whole("* " + std::to_string(kNow + 301) + "\n" + inWindow), kNow + 301},
      {"further ahead of the clock", whole("* " + std::to_string(kNow + 86400) + "\n" + inWindow),
       kNow + 301},
      {"the latest of two",
       whole("* " + std::to_string(kNow - 50) + "\n" + inWindow + "* " + std::to_string(kNow - 40) +
             "\n"),
       kNow - 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir / "proof.nonces";
    writeAll(path, c.text);
    ProofNonceFile file(path);
    std::string why;
    std::optional<wire::SeenNonces> seen = file.load(kNow, &why);
    ASSERT_TRUE(seen.has_value()) << why;
    EXPECT_EQ(file.unknownBefore(), c.unknownBefore);
    EXPECT_EQ(seen->size(), 1u);
    ASSERT_TRUE(file.rewrite(*seen));
    ProofNonceFile again(path);
    seen = again.load(kNow, &why);
    ASSERT_TRUE(seen.has_value()) << why;
    EXPECT_EQ(again.unknownBefore(), c.unknownBefore);
    EXPECT_EQ(seen->size(), 1u);
  }
  // Made by a server that found none.
  testing::TempDir dir;
  const std::string path = dir / "proof.nonces";
  ProofNonceFile made(path);
  std::string why;
  ASSERT_FALSE(made.load(kNow, &why).has_value());
  made.setUnknownBefore(kNow);
  ASSERT_TRUE(made.record(nonce(7), kNow, {{nonce(7), kNow}}));
  ProofNonceFile next(path);
  ASSERT_TRUE(next.load(kNow + 10, &why).has_value()) << why;
  EXPECT_EQ(next.unknownBefore(), kNow);
}

// Appended one line a proof, the record is written anew once it holds far
// more lines than nonces in the window, with those alone.
TEST(ProofNonceFileTest, TheRecordIsTrimmedToTheWindow) {
  testing::TempDir dir;
  const std::string path = dir / "proof.nonces";
  ProofNonceFile file(path);
  ASSERT_TRUE(file.rewrite({}));
  wire::SeenNonces seen;
  std::size_t longest = 0;
  for (int n = 0; n < 2000; ++n) {
    // The window holds the last ten.
    seen[nonce(n)] = kNow;
    if (seen.size() > 10) seen.erase(nonce(n - 10));
    ASSERT_TRUE(file.record(nonce(n), kNow, seen));
    longest = std::max(longest, readAll(path).size());
  }
  EXPECT_LT(longest, 300u * 45);
  ProofNonceFile again(path);
  std::string why;
  const std::optional<wire::SeenNonces> read = again.load(kNow, &why);
  ASSERT_TRUE(read.has_value()) << why;
  EXPECT_EQ(read->count(nonce(1999)), 1u);
  EXPECT_EQ(read->count(nonce(0)), 0u);
}

}  // namespace
}  // namespace tallro::server
