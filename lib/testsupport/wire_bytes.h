// Test helpers for protocol messages (byte vectors as hex: hex_bytes.h), network
// buffers that own themselves, and a database with three users for the names
// form of the wire.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/net_buf.h"
#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"
#include "testsupport/hex_bytes.h"
#include "testsupport/scoped_domains.h"

namespace tallro::testing {

// Records make and free their network buffers through the protocol layer, as
// in the programs; a record with a host is remote.
inline RemoteCalls bufferCalls() {
  RemoteCalls calls;
  calls.isRemoteDom = remoteByHost;
  calls.NewBuf = NewNetBuf;
  calls.FreeBuf = FreeNetBuf;
  return calls;
}

// Captures what is printed on the output stream (outprintf) while in scope.
class ScopedOutCapture {
 public:
  ScopedOutCapture() : file_(std::tmpfile()) { setOutStream(file_); }
  ~ScopedOutCapture() {
    setOutStream(nullptr);
    std::fclose(file_);
  }
  ScopedOutCapture(const ScopedOutCapture&) = delete;
  ScopedOutCapture& operator=(const ScopedOutCapture&) = delete;
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) all.append(chunk, n);
    std::fseek(file_, 0, SEEK_END);
    return all;
  }

 private:
  std::FILE* file_;
};

struct NetBufDeleterForTests {
  void operator()(NetBuf* buf) const { FreeNetBuf(buf); }
};
using BufPtr = std::unique_ptr<NetBuf, NetBufDeleterForTests>;

// A fresh buffer whose peer speaks `major`.`minor`, extended or not.
inline BufPtr peerBuffer(std::uint8_t major, std::uint8_t minor, std::uint8_t extended) {
  BufPtr buf(NewNetBuf());
  buf->peerMajor = major;
  buf->peerMinor = minor;
  buf->extended = extended;
  return buf;
}

// The bytes of the message the buffer holds.
inline Bytes heldBytes(const NetBuf* buf) {
  return Bytes(buf->data.begin(), buf->data.begin() + static_cast<std::ptrdiff_t>(buf->held));
}

// Received bytes, as the receive loop leaves them, with the same peer settings.
inline BufPtr receivedBuffer(const Bytes& bytes, std::uint8_t major = 0, std::uint8_t minor = 0,
                             std::uint8_t extended = 0) {
  BufPtr buf = peerBuffer(major, minor, extended);
  EXPECT_EQ(FillBuf(buf.get(), bytes.data(), bytes.size()), 0);
  return buf;
}

// The database "main" (current, main, login) with the users alice (0), bob (1)
// and carol (2).
class WireDomainTest : public ::testing::Test {
 protected:
  WireDomainTest() {
    db_ = newdbdom(domains_.path("db/database"));
    setdbdomname(db_, "main");
    initdbdoms(db_);
    installUsers(db_, {"alice", "bob", "carol"});
  }

  static void installUsers(dbdom* d, std::initializer_list<const char*> names) {
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : names) NewUlistEntry(d, list.get(), name, name, "", name, 0, -1);
    d->newUsers = std::move(list);
    CurrentDomainScope scope(d);
    EffectUserChanges(d, d);
  }

  ScopedDomains domains_;
  dbdom* db_ = nullptr;
};

}  // namespace tallro::testing
