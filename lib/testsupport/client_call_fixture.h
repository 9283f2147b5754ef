// Test helpers for client calls and reply builders: a remote database record
// served by a ScriptedServer, the replies a call can meet (its own, a wrong
// code, busy, a new session stamp, no reply) run as one table per call, and
// requests and replies read back with the protocol's own parser.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/client_exchange.h"
#include "protocol/directory_calls.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/hooks.h"
#include "store/database_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scripted_server.h"
#include "testsupport/wire_bytes.h"

namespace tallro::testing {

// The bytes of a message whose sub-messages `put` writes after the outer
// header, for a peer of version 1.6.
inline Bytes messageBytes(std::uint16_t count, const std::function<int(NetBuf*)>& put) {
  BufPtr buf = peerBuffer(1, 6, 0);
  EXPECT_NE(startMsg(nullptr, buf.get(), count), nullptr);
  EXPECT_EQ(put(buf.get()), 0);
  EXPECT_EQ(validateMsg(buf.get()), 0);
  return tallro::heldBytes(buf.get());
}

// A reply of `code` with nothing after its header.
inline Bytes headerOnly(std::uint16_t code) {
  return messageBytes(1, [code](NetBuf* buf) { return PutEmptySub(buf, code); });
}

// What a reply builder sends: it writes into a buffer of a peer of the given
// version and sends through one end of a socket pair; the bytes are read from
// the other. *result (may be null) takes the builder's result.
inline Bytes builtReply(const std::function<int(NetBuf*, int)>& builder, std::uint8_t major = 1,
                        std::uint8_t minor = 6, int* result = nullptr) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  BufPtr buf = peerBuffer(major, minor, 0);
  const int built = builder(buf.get(), ends[0]);
  if (result != nullptr) *result = built;
  ::close(ends[0]);
  Bytes out;
  std::uint8_t chunk[4096];
  ssize_t n;
  while ((n = ::read(ends[1], chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
  ::close(ends[1]);
  return out;
}

// Parses bytes as received from a peer, with `d` as the parser's record.
inline std::vector<MsgField> parsedMessage(dbdom* d, const Bytes& bytes, int* result = nullptr) {
  BufPtr buf = receivedBuffer(bytes);
  std::vector<MsgField> fields;
  const int parsed = parseMsg(d, buf.get(), &fields);
  if (result != nullptr) {
    *result = parsed;
  } else {
    EXPECT_EQ(parsed, 0);
  }
  return fields;
}

// A short picture of parsed fields: per field its type, then "=n" for an
// INT32, "'text'" for a string (a NUL shown as \0), "-" for a string without
// an item. Other values show the type alone.
inline std::string describe(const std::vector<MsgField>& fields) {
  std::string out;
  for (const MsgField& field : fields) {
    if (!out.empty()) out += ' ';
    out += std::to_string(field.type);
    if (const auto* value = std::get_if<std::int32_t>(&field.value)) {
      out += "=" + std::to_string(*value);
    } else if (const auto* text = std::get_if<std::string>(&field.value)) {
      out += "'";
      for (char c : *text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      out += "'";
    } else if (field.type == SUB_STRING) {
      out += "-";
    }
  }
  return out;
}

// The replies a client call is run against.
enum class Answer {
  kOwn,           // the call's own reply
  kWrongCode,     // the error reply 400
  kBusyThenOwn,   // 217, then the own reply (a client waits and resends)
  kBusyInServer,  // 217 to a process serving its main database
  kNewStamp,      // 218 with stamp 99
  kNoReply,       // the connection closes after every request
};

// What one call gives for each answer. takesStamp: a 218 leaves its stamp in
// the record; hook: onSessionRestamp runs too.
struct Expected {
  int own;
  int wrongCode;
  int busyInServer;
  int newStamp;
  int noReply;
  bool takesStamp = false;
  bool hook = false;
};

// The database "main" (alice, bob, carol) of this client process and the
// remote record "west", whose server a fresh ScriptedServer plays per run.
class ClientCallTest : public WireDomainTest {
 protected:
  ClientCallTest() : hooks_(restampHooks(&restamps_)), server_(std::make_unique<ScriptedServer>()) {
    remote_ = newdbdom("");
    setdbdomname(remote_, "west");
    pointAtServer();
  }
  // The record's buffer is made by the calls; without a protocol table
  // installed the record's own deleter cannot free it.
  ~ClientCallTest() override {
    if (remote_->socket >= 0) wire::CloseConnection(remote_);
    FreeNetBuf(remote_->buf.release());
  }

  static ProgramHooks restampHooks(int* count) {
    ProgramHooks hooks = libraryDefaultHooks();
    hooks.onSessionRestamp = [count](dbdom*) { ++*count; };
    return hooks;
  }

  // A fresh server and a remote record that has spoken 1.6 with session 7.
  void pointAtServer() {
    setdbdomhost(remote_, server_->hostText());
    remote_->timeout = 1;
    remote_->tries = 1;
    remote_->peerMajor = 1;
    remote_->peerMinor = 6;
    remote_->sessionStamp = 7;
    remote_->reportConnectionError = 1;
  }
  void freshServer() {
    if (remote_->socket >= 0) wire::CloseConnection(remote_);
    server_ = std::make_unique<ScriptedServer>();
    pointAtServer();
  }
  void servingMain(bool on) { db_->kind = on ? DBDOM_SERVED : DBDOM_OTHER; }

  // Reply 218 as the server builds it, with stamp 99.
  Bytes newStampReply() {
    return builtReply(
        [this](NetBuf* buf, int socket) { return wire::ReplyOobInfo(db_, buf, socket, 99); });
  }

  // The i-th request the server received, parsed.
  std::vector<MsgField> request(std::size_t i) {
    std::vector<Bytes> all = server_->requests();
    if (i >= all.size()) {
      ADD_FAILURE() << "no request " << i;
      return {};
    }
    return parsedMessage(db_, all[i]);
  }
  std::size_t requestCount() const { return server_->requests().size(); }

  // Runs `call` against each answer with a fresh server. `own` builds the
  // call's own reply; `before` (may be empty) resets what the call changes.
  void runAnswers(const std::function<Bytes()>& own, const std::function<int()>& call,
                  const Expected& expected, const std::function<void()>& before = {}) {
    struct Case {
      const char* name;
      Answer answer;
    };
    const Case cases[] = {
        {"own reply", Answer::kOwn},
        {"wrong code", Answer::kWrongCode},
        {"busy, then own reply", Answer::kBusyThenOwn},
        {"busy in a process serving main", Answer::kBusyInServer},
        {"new session stamp", Answer::kNewStamp},
        {"no reply", Answer::kNoReply},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      freshServer();
      if (before) before();
      restamps_ = 0;
      const std::int64_t sleptBefore = clock_.slept();
      int want = 0;
      switch (c.answer) {
        case Answer::kOwn:
          server_->reply(own());
          want = expected.own;
          break;
        case Answer::kWrongCode:
          server_->reply(headerOnly(wire::REPLY_ERROR));
          want = expected.wrongCode;
          break;
        case Answer::kBusyThenOwn:
          server_->reply(headerOnly(wire::REPLY_BUSY));
          server_->reply(own());
          want = expected.own;
          break;
        case Answer::kBusyInServer:
          server_->reply(headerOnly(wire::REPLY_BUSY));
          want = expected.busyInServer;
          break;
        case Answer::kNewStamp:
          server_->reply(newStampReply());
          want = expected.newStamp;
          break;
        case Answer::kNoReply:
          server_->closeAfterRequest();
          want = expected.noReply;
          break;
      }
      servingMain(c.answer == Answer::kBusyInServer);
      const int got = call();
      servingMain(false);
      EXPECT_EQ(got, want);
      switch (c.answer) {
        case Answer::kBusyThenOwn:
          EXPECT_EQ(requestCount(), 2u);
          EXPECT_EQ(server_->requests()[0], server_->requests()[1]);  // the same request again
          EXPECT_GE(clock_.slept() - sleptBefore,
                    static_cast<std::int64_t>(wire::BUSY_RESEND_SECONDS));
          break;
        case Answer::kBusyInServer:
          EXPECT_EQ(requestCount(), 1u);
          break;
        case Answer::kNewStamp:
          EXPECT_EQ(remote_->sessionStamp, expected.takesStamp ? 99 : 7);
          EXPECT_EQ(restamps_, expected.hook ? 1 : 0);
          break;
        default:
          break;
      }
    }
  }

  int restamps_ = 0;
  ScopedHooks hooks_;
  FakeClock clock_{1000000};
  std::unique_ptr<ScriptedServer> server_;
  dbdom* remote_ = nullptr;
};

}  // namespace tallro::testing
