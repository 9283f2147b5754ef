/*
 * Drives the server's connection layer over real loopback sockets and checks what the clients, the
 * slots and the request handler saw. Most tests take the same path: acceptedClient connects and
 * runs turns until the server took the connection, sendBytes writes a request, getInput runs a
 * turn, and the checks read delivered(), the slot or the client's socket. The test's own thread
 * runs the server's turns, so bytes must be sent before the turn that is to read them. Special
 * handlers evict, close, suspend or stop from inside a turn. Where the age of a connection
 * matters, a FakeClock sets the time.
 */
#include "server/connections.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "protocol/client_exchange.h"
#include "protocol/transport.h"
#include "server/server_options.h"
#include "server/test/connection_fixture.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::FakeClock;
using tallro::testing::LogCapture;

// True while the connection is open and nothing is waiting to be read.
bool stillOpenAndQuiet(int fd) {
  // recv gives 0 after a close, 1 when a byte waits, and -1 with EAGAIN only when the connection
  // is open and empty. A waiting byte is consumed, so read an expected reply before calling this.
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

Bytes header(std::uint16_t count, std::uint32_t length, std::uint32_t magic = MSG_MAGIC) {
  return outerHeader(count, length, magic);
}

TEST(ProtocolDetectionTest, HeaderAndRequestLineTests) {
  struct Case {
    const char* name;
    Bytes bytes;
    int native;
    int get;
  };
  // Named so that both iterators of the eleven-byte row point into one vector; two calls of
  // requestMessage would give iterators of different temporaries.
  const Bytes connect = requestMessage(100);
  // The native rows step across one limit each: 1 to 20 sub-messages pass, 0 and 21 do not;
  // 0x80000000 is negative as a signed 32-bit length; eleven bytes are one short of the 12-byte
  // header. An HTTP request needs all five bytes of "GET /".
  const Case cases[] = {
      {"native message", requestMessage(100), 1, 0},
      {"extended magic", header(3, 40, MSG_MAGIC_EXTENDED), 1, 0},
      {"twenty sub-messages", header(20, 24), 1, 0},
      {"twenty-one sub-messages", header(21, 24), 0, 0},
      {"no sub-message", header(0, 24), 0, 0},
      {"zero length", header(1, 0), 0, 0},
      {"negative length", header(1, 0x80000000u), 0, 0},
      {"bad magic", header(1, 24, 0xCAFEBABE), 0, 0},
      {"eleven bytes", Bytes(connect.begin(), connect.begin() + 11), 0, 0},
      {"GET /", textBytes("GET /"), 0, 1},
      {"GET /admint?un=a", textBytes("GET /admint?un=a"), 0, 1},
      {"GET without slash", textBytes("GET x"), 0, 0},
      {"four bytes of GET /", textBytes("GET "), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTalyProtocol(c.bytes.data(), c.bytes.size()), c.native);
    EXPECT_EQ(isHttpGet(c.bytes.data(), c.bytes.size()), c.get);
  }
}

TEST(ServerPageTest, FormPostsAndCarriesNoPasswordInAUrl) {
  const std::string page = serverPage();
  EXPECT_EQ(page,
            "<HTML><HEAD><TITLE>Tallyra Server Configuration Tool</TITLE></HEAD><BODY>"
            "<form method=\"post\" action=\"/admint\">\n"
            "<h2><center>You are connected directly to Fernwake Tallyra Server</center></h2>"
            "<h2><center>You must be a Tallyra Administrator to use this tool\n</center></h2>"
            "<center><pre><strong>\n\n\n"
            "User:\t  <input size=40 name=\"un\" value=\"\">\n"
            "Password: <input type=\"password\" size=40 name=\"pw\" value=\"\">\n\n"
            "</pre></strong></center>"
            "<p><center><input type=\"submit\" name=\"cd\" value=\"OK\"></center></p>"
            "</BODY></HTML>\n");
  // Holds for later page texts too: a form sent by GET would put the password in the URL.
  EXPECT_EQ(page.find("GET"), std::string::npos);
}

using ConnectionsTest = ConnectionTest;

TEST_F(ConnectionsTest, FirstBytesDecideTheProtocol) {
  enum Outcome { kServed, kPage, kRefused };
  struct Case {
    const char* name;
    Bytes bytes;
    Outcome outcome;
  };
  // The zero bytes after two of the bad headers bring them to the 24 bytes they announce, so the
  // refusal comes from the header's content and not from missing data. A lone "x" is refused
  // without waiting for more: as the high byte of the count it already means at least 30720
  // sub-messages.
  const Case cases[] = {
      {"native connect request", requestMessage(100), kServed},
      {"browser GET /", textBytes("GET / HTTP/1.0\r\n\r\n"), kPage},
      {"browser asking for /admint", textBytes("GET /admint?un=x HTTP/1.0\r\n\r\n"), kPage},
      {"the page's form posted back", textBytes("POST /admint HTTP/1.0\r\n\r\nun=x&pw=y"), kPage},
      {"garbage", textBytes("hello there, server\r\n"), kRefused},
      {"one byte of garbage", textBytes("x"), kRefused},
      {"header with 21 sub-messages", joined({header(21, 24), Bytes(12, 0)}), kRefused},
      {"header with a foreign magic", joined({header(1, 24, 0xCAFEBABE), Bytes(12, 0)}), kRefused},
      {"header announcing fewer bytes than itself", header(1, 8), kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered().clear();
    LogCapture log;
    const int fd = acceptedClient();
    sendBytes(fd, c.bytes);
    getInput(db_);
    switch (c.outcome) {
      case kServed:
        ASSERT_EQ(delivered().size(), 1u);
        EXPECT_EQ(delivered()[0].code, 100);
        EXPECT_EQ(delivered()[0].length, c.bytes.size());
        EXPECT_TRUE(stillOpenAndQuiet(fd));
        EXPECT_EQ(newestSlot()->mode, MODE_NATIVE);
        break;
      case kPage:
        // readToEnd collects until the close or the 5-second limit, so this also shows that
        // nothing but the page was sent.
        EXPECT_EQ(readToEnd(fd), serverPage());
        EXPECT_TRUE(delivered().empty());
        break;
      case kRefused:
        EXPECT_TRUE(closedByServer(fd));
        EXPECT_TRUE(delivered().empty());
        EXPECT_NE(log.text().find("unrecognized protocol on sock"), std::string::npos);
        break;
    }
  }
  closeAllConnections();
}

TEST_F(ConnectionsTest, ShortReadsWaitForTheRestOfTheMessage) {
  // 44 bytes: an outer header and a sub-message header of 12 each, and 20 of padding.
  const Bytes message = requestMessage(100, 20);
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // lengths of the pieces before the rest
  };
  const Case cases[] = {
      {"header split 5 + 7", {5, 7}},
      {"one byte first", {1}},
      {"eleven bytes first", {11}},
      {"header whole, payload in pieces", {12, 10, 3}},
      {"all but the last byte", {message.size() - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered().clear();
    const int fd = acceptedClient();
    std::size_t at = 0;
    // Each piece gets a turn of its own, so the server has to keep what it read from turn to turn.
    // After {12, 10, 3}, for example, 25 bytes are in and the last send brings the other 19.
    for (std::size_t cut : c.cuts) {
      sendBytes(fd, Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                          message.begin() + static_cast<std::ptrdiff_t>(at + cut)));
      at += cut;
      getInput(db_);
      EXPECT_TRUE(delivered().empty());
      EXPECT_TRUE(stillOpenAndQuiet(fd));
    }
    sendBytes(fd, Bytes(message.begin() + static_cast<std::ptrdiff_t>(at), message.end()));
    getInput(db_);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].length, message.size());
  }
}

TEST_F(ConnectionsTest, MessagesSharingOneWriteAreAllServed) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<int> codes;  // delivered in this order
    Bytes rest;              // sent later to complete a message started in `bytes`
    std::vector<int> laterCodes;
  };
  // 54 bytes, cut once at 20, inside the sub-message's header, and once at 7, inside the outer
  // header.
  const Bytes half = requestMessage(104, 30);
  const Bytes firstHalf(half.begin(), half.begin() + 20);
  const Bytes secondHalf(half.begin() + 20, half.end());
  const Bytes shortHead(half.begin(), half.begin() + 7);
  const Bytes afterHead(half.begin() + 7, half.end());
  const Case cases[] = {
      {"two messages", joined({requestMessage(100), requestMessage(101)}), {100, 101}, {}, {}},
      {"three with payloads",
       joined({requestMessage(100, 5), requestMessage(101, 40), requestMessage(105)}),
       {100, 101, 105},
       {},
       {}},
      {"two and the start of a third",
       joined({requestMessage(100), requestMessage(101), firstHalf}),
       {100, 101},
       secondHalf,
       {104}},
      {"one and part of the next header",
       joined({requestMessage(100), shortHead}),
       {100},
       afterHead,
       {104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered().clear();
    const int fd = acceptedClient();
    sendBytes(fd, c.bytes);
    // One turn has to serve every whole message, in order. Each row starts with code 100 because
    // the recording handler then marks the peer proven; without that the messages behind it would
    // get the error reply instead of reaching the handler.
    getInput(db_);
    std::vector<int> codes;
    for (const Delivered& d : delivered()) codes.push_back(d.code);
    EXPECT_EQ(codes, c.codes);
    // The start of the last message was read together with the ones before it. If the server
    // dropped that tail, the bytes sent now would be taken for a new header.
    if (!c.rest.empty()) {
      delivered().clear();
      sendBytes(fd, c.rest);
      getInput(db_);
      codes.clear();
      for (const Delivered& d : delivered()) codes.push_back(d.code);
      EXPECT_EQ(codes, c.laterCodes);
    }
    EXPECT_TRUE(stillOpenAndQuiet(fd));
  }
}

TEST_F(ConnectionsTest, AnnouncedLengthsAboveThePeersCapAreRefusedAndNoRoomIsMadeForThem) {
  struct Case {
    const char* name;
    bool proven;
    std::uint32_t length;
    const char* refusal;  // logged; null when the message is taken
  };
  // The logged numbers show the caps: 65536 bytes for an unproven peer, 16777216 for a proven one,
  // each still accepted itself. With all bits set the length is negative as a signed value, so the
  // header fails the protocol test before any cap is compared.
  const Case cases[] = {
      {"unproven, a connect request's cap", false, UNPROVEN_MSG_MAX_BYTES, nullptr},
      {"unproven, one byte above it", false, UNPROVEN_MSG_MAX_BYTES + 1,
       "message length 65537 refused on sock"},
      {"unproven, the cap of proven peers", false, MSG_MAX_BYTES,
       "message length 16777216 refused on sock"},
      {"proven, exactly the cap", true, MSG_MAX_BYTES, nullptr},
      {"proven, one byte above the cap", true, MSG_MAX_BYTES + 1,
       "message length 16777217 refused on sock"},
      {"proven, far above the cap", true, 0x7FFFFFFFu, "message length 2147483647 refused"},
      {"proven, all bits set", true, 0xFFFFFFFFu, "unrecognized protocol on sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const int fd = acceptedClient();
    ConnSlot* slot = newestSlot();
    // Set by hand and not by a connect request, so the header under test is the first thing the
    // connection receives.
    slot->proven = c.proven ? 1 : 0;
    // 36 bytes in all, fewer than any length in the table, so an accepted header leaves the
    // message incomplete and the handler uncalled.
    sendBytes(fd, joined({header(1, c.length), requestMessage(100)}));
    getInput(db_);
    if (c.refusal != nullptr) {
      EXPECT_TRUE(closedByServer(fd));
      // Slots outlive their connections, so the pointer can still be read after the close.
      EXPECT_EQ(slot->fd, -1);
      EXPECT_NE(log.text().find(c.refusal), std::string::npos) << log.text();
    } else {
      EXPECT_TRUE(stillOpenAndQuiet(fd));
      EXPECT_EQ(slot->announced, c.length);
    }
    // A header alone makes no room for what it announces.
    EXPECT_EQ(slot->buffer->data.size(), CONN_BUF_START_BYTES);
    EXPECT_TRUE(delivered().empty());
  }
}

// Sends what the socket takes at once; runs a turn of the loop between sends.
void sendWhileServed(dbdom* db, int fd, const Bytes& bytes) {
  std::size_t at = 0;
  // The limit on turns keeps a server that stopped reading from hanging the test.
  for (int turn = 0; at < bytes.size() && turn < 10000; ++turn) {
    // Must not block: the same thread has to run the turn that empties the socket, so a blocking
    // send of more than the socket buffers hold would wait for itself.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) at += static_cast<std::size_t>(n);
    getInput(db);
  }
  // A failed ASSERT ends only this helper; the calling test goes on.
  ASSERT_EQ(at, bytes.size());
}

TEST_F(ConnectionsTest, RoomGrowsWithTheBytesThatArrive) {
  constexpr std::size_t kLength = 1 << 20;
  // requestMessage adds the two headers itself, so they are taken off the padding to make the
  // whole message exactly 1048576 bytes.
  const Bytes message = requestMessage(101, kLength - 2 * MSG_HEADER_SIZE);
  const int fd = acceptedClient();
  ConnSlot* slot = newestSlot();
  // A megabyte is above the cap of unproven peers, and code 101 would not reach the handler from
  // one.
  slot->proven = 1;
  const std::size_t part = 100 * 1024;
  sendWhileServed(db_, fd, Bytes(message.begin(), message.begin() + part));
  // Some of the 102400 bytes may still be in the socket after the last send, so a few more turns
  // are allowed to fetch them.
  for (int turn = 0; turn < 50 && slot->received < part; ++turn) getInput(db_);
  ASSERT_EQ(slot->received, part);
  EXPECT_EQ(slot->announced, kLength);
  // At most about twice what arrived, far from the megabyte announced.
  EXPECT_LE(slot->buffer->data.size(), 2 * part + CONN_BUF_START_BYTES);
  sendWhileServed(db_, fd, Bytes(message.begin() + part, message.end()));
  for (int turn = 0; turn < 50 && delivered().empty(); ++turn) getInput(db_);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0].code, 101);
  EXPECT_EQ(delivered()[0].length, kLength);
  // The buffer was enlarged while the message came in; the bytes read before each enlargement must
  // have been kept.
  EXPECT_EQ(std::memcmp(slot->buffer->data.data(), message.data(), kLength), 0);
}

TEST_F(ConnectionsTest, EveryRequestOfAnUnprovenPeerGetsTheErrorReplyAndReachesNoHandler) {
  for (int code = 101; code <= 136; ++code) {
    SCOPED_TRACE(code);
    delivered().clear();
    // These connections stay open, so with the one at the end the test needs 37 slots. In a full
    // table an accept evicts another connection, the count does not rise and acceptedClient
    // reports a failure.
    const int fd = acceptedClient();
    sendBytes(fd, requestMessage(static_cast<std::uint16_t>(code)));
    getInput(db_);
    EXPECT_TRUE(delivered().empty());
    // Takes exactly the 24 bytes of the error reply, so the quiet check below also shows that
    // nothing follows it.
    const Bytes reply = readBytes(fd, 2 * MSG_HEADER_SIZE);
    ASSERT_EQ(reply.size(), 2 * MSG_HEADER_SIZE);
    EXPECT_EQ(reply[0] << 8 | reply[1], 1);                    // one sub-message
    EXPECT_EQ(reply[12] << 8 | reply[13], wire::REPLY_ERROR);  // 400
    EXPECT_EQ(reply[7], 2 * MSG_HEADER_SIZE);                  // whole length
    EXPECT_TRUE(stillOpenAndQuiet(fd));
    EXPECT_EQ(newestSlot()->proven, 0);
  }
  // The connect request is the one that is handed on.
  delivered().clear();
  const int fd = acceptedClient();
  sendBytes(fd, requestMessage(100));
  getInput(db_);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0].code, 100);
  EXPECT_TRUE(stillOpenAndQuiet(fd));
}

TEST_F(ConnectionsTest, ProvenPeerReachesTheHandler) {
  const int fd = acceptedClient();
  // The same codes that get the error reply from an unproven peer. Here the connect request in
  // front has proven it by the time they are served, although all three arrive in one write.
  sendBytes(fd, joined({requestMessage(100), requestMessage(101), requestMessage(126)}));
  getInput(db_);
  ASSERT_EQ(delivered().size(), 3u);
  EXPECT_EQ(delivered()[1].code, 101);
  EXPECT_EQ(delivered()[2].code, 126);
  EXPECT_TRUE(stillOpenAndQuiet(fd));
}

// Evicts the oldest other connection from inside a handler, as the busy
// watchdog's accept or the descriptor budget may.
int evictingHandler(dbdom*, NetBuf*, int fd) {
  // Lets the peer's later requests reach this handler too, and not only the connect request.
  findConnection(fd)->proven = 1;
  evictOldestConnection();
  return 0;
}

TEST_F(ConnectionsTest, FullTableEvictsTheOldestConnection) {
  FakeClock clock(1000000);
  std::vector<int> fds;
  // One second between clients gives each a time of its own, from 1000000 upwards, so there is no
  // tie about which one is oldest.
  for (int i = 0; i < CONN_MAX_OPEN; ++i) {
    fds.push_back(acceptedClient());
    clock.advance(1);
  }
  ASSERT_EQ(openConnectionCount(), CONN_MAX_OPEN);
  // The first client was active last, so the second is now the oldest.
  sendBytes(fds[0], requestMessage(100));
  getInput(db_);
  const int newcomer = connectClient();
  getInput(db_);
  EXPECT_EQ(openConnectionCount(), CONN_MAX_OPEN);
  // The newcomer took over the evicted connection's slot; the table did not grow.
  EXPECT_EQ(slotsInUse(), CONN_MAX_OPEN);
  EXPECT_TRUE(closedByServer(fds[1]));
  EXPECT_TRUE(stillOpenAndQuiet(fds[0]));
  EXPECT_TRUE(stillOpenAndQuiet(fds[2]));
  EXPECT_TRUE(stillOpenAndQuiet(newcomer));
}

TEST_F(ConnectionsTest, SlotBeingServedIsNeverEvicted) {
  FakeClock clock(1000000);
  const int oldest = acceptedClient();
  clock.advance(10);
  const int younger = acceptedClient();
  // Evicting the connection being served would take its descriptor and buffer away from the
  // handler that is still using them.
  setRequestHandler(&evictingHandler);
  // The oldest connection's own request runs the eviction: the other one goes.
  sendBytes(oldest, requestMessage(100));
  getInput(db_);
  EXPECT_TRUE(closedByServer(younger));
  EXPECT_TRUE(stillOpenAndQuiet(oldest));
  EXPECT_EQ(openConnectionCount(), 1);
  // Alone, the slot being served is not evicted at all.
  sendBytes(oldest, requestMessage(101));
  getInput(db_);
  EXPECT_TRUE(stillOpenAndQuiet(oldest));
  EXPECT_EQ(openConnectionCount(), 1);
}

// Closes its own connection and still answers on it: the close waits until
// the handler returned.
int closingHandler(dbdom*, NetBuf*, int fd) {
  shutdownConnection(findConnection(fd));
  const char answer[] = "still here";
  // The answer is ten characters; its terminating zero is not sent.
  EXPECT_EQ(::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL), 10);
  return 0;
}

TEST_F(ConnectionsTest, CloseOfTheSlotBeingServedWaitsForItsHandler) {
  const int fd = acceptedClient();
  ConnSlot* slot = newestSlot();
  // The requests below are not connect requests, so an unproven peer's would never reach
  // closingHandler.
  slot->proven = 1;
  setRequestHandler(&closingHandler);
  sendBytes(fd, joined({requestMessage(101), requestMessage(102)}));
  getInput(db_);
  // Had the close taken effect inside the handler, its send would have failed and this text would
  // be empty.
  EXPECT_EQ(readToEnd(fd), "still here");  // once: the second message died with the connection
  EXPECT_EQ(slot->fd, -1);
  EXPECT_EQ(openConnectionCount(), 0);
}

// Sends the first ten bytes of a reply and leaves the rest pending, as a
// reply whose write would block.
Bytes& pendingReply() {
  // Handlers are plain functions without state of their own, so the test passes them the reply
  // through this static.
  static Bytes reply;
  return reply;
}
int suspendingHandler(dbdom*, NetBuf* buf, int fd) {
  ConnSlot* slot = findConnection(fd);
  slot->proven = 1;
  const Bytes& reply = pendingReply();
  // The rest is sent later from the connection's own buffer, so the whole reply goes in, including
  // the ten bytes already sent.
  buf->data.assign(reply.begin(), reply.end());
  SetBufHeld(buf, reply.size());
  EXPECT_EQ(::send(fd, reply.data(), 10, MSG_NOSIGNAL), 10);
  // The tests' reply is 124 bytes: 124 are held and 114 pending, so the unsent part starts at byte
  // 10.
  SetPending(buf, static_cast<std::int32_t>(reply.size() - 10));
  ConnectionTest::delivered().push_back({fd, 0, 0});
  // Reports the reply as unfinished; the tests then find writePending set on the slot.
  return EINPROGRESS;
}

TEST_F(ConnectionsTest, PendingWritesAreResumedAndHoldBackTheNextRequest) {
  pendingReply() = requestMessage(201, 100);
  const int fd = acceptedClient();
  ConnSlot* slot = newestSlot();
  setRequestHandler(&suspendingHandler);
  sendBytes(fd, requestMessage(100));
  getInput(db_);
  ASSERT_EQ(slot->writePending, 1);
  ASSERT_EQ(delivered().size(), 1u);
  // The next request waits while the reply still occupies the buffer; another
  // client's request in the same turn is served.
  setRequestHandler(&ConnectionTest::recordingHandler);
  const int other = acceptedClient();
  // The suspending handler has already proven this peer, so only the pending reply can be holding
  // the request back.
  sendBytes(fd, requestMessage(101));
  sendBytes(other, requestMessage(100));
  getInput(db_);
  ASSERT_EQ(delivered().size(), 2u);
  // The recorded descriptors are the server's ends, which differ from the clients' fd values, so
  // connections are compared by slot.
  EXPECT_NE(findConnection(delivered()[1].fd), slot);
  flushPendingWrites(db_);
  EXPECT_EQ(slot->writePending, 0);
  // The ten bytes sent by the handler and the 114 resent must join without a gap or a repeat.
  EXPECT_EQ(readBytes(fd, pendingReply().size()), pendingReply());
  // The client sends nothing new: the request held back earlier has to be still there for this
  // turn.
  getInput(db_);
  ASSERT_EQ(delivered().size(), 3u);
  EXPECT_EQ(delivered()[2].code, 101);
  EXPECT_EQ(findConnection(delivered()[2].fd), slot);
}

TEST_F(ConnectionsTest, FailedResendClosesTheConnection) {
  pendingReply() = requestMessage(201, 100);
  const int fd = acceptedClient();
  ConnSlot* slot = newestSlot();
  setRequestHandler(&suspendingHandler);
  sendBytes(fd, requestMessage(100));
  getInput(db_);
  ASSERT_EQ(slot->writePending, 1);
  // The peer resets the connection: the resend fails and the slot is freed.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  // The fixture closes every descriptor in clients_ at the end; by then this number could belong
  // to another socket.
  std::erase(clients_, fd);
  // The failure need not show on the first write, so up to three attempts are allowed.
  for (int i = 0; i < 3 && slot->fd >= 0; ++i) flushPendingWrites(db_);
  EXPECT_EQ(slot->fd, -1);
  EXPECT_EQ(openConnectionCount(), 0);
}

int periodicPasses = 0;
void countingWork(dbdom*) {
  // The second pass always asks for the stop, so the loop ends even if the handler did not stop
  // it.
  if (++periodicPasses == 2) requestServerStop();
}
int stoppingHandler(dbdom*, NetBuf*, int) {
  requestServerStop();
  return 0;
}

TEST_F(ConnectionsTest, ReceiveLoopReturnsWhenTheStopIsRequested) {
  struct Case {
    const char* name;
    RequestHandler handler;
    PeriodicWork work;
    int passes;  // periodic passes before the loop returned (the first turn only accepts)
  };
  // The first turn accepts the client and is followed by pass 1; the second turn serves the
  // request. If the handler stops the server there, no further pass runs and the count stays 1.
  // Otherwise pass 2 follows and makes the stop itself.
  const Case cases[] = {
      {"stop from a request", &stoppingHandler, &countingWork, 1},
      {"stop from the periodic work", &ConnectionTest::recordingHandler, &countingWork, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stop request of the previous row stays set until it is cleared and would end this row's
    // loop too early.
    clearServerStop();
    periodicPasses = 0;
    const int fd = connectClient();
    // Connect and request are waiting before the loop starts: no turn has to wait.
    sendBytes(fd, requestMessage(100));
    setRequestHandler(c.handler);
    setPeriodicWork(c.work);
    EXPECT_EQ(receiveLoop(db_), 0);
    EXPECT_EQ(periodicPasses, c.passes);
    // The test closes nothing itself: the loop closes its connections before it returns.
    EXPECT_TRUE(closedByServer(fd));
    EXPECT_EQ(openConnectionCount(), 0);
  }
}

// The inetRange option names the peers the server takes; empty, every one.
TEST_F(ConnectionsTest, PeersOutsideTheAllowedHostsAreClosedAtOnce) {
  struct Case {
    const char* range;
    bool taken;
  };
  // The client's address is 127.0.0.1. A star matches any number in its place, and in a
  // comma-separated list one matching entry is enough.
  const Case cases[] = {{"", true}, {"10.0.*.*", false}, {"10.0.*.*,127.0.0.1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FindOption(serverOptions(), "inetRange")->value = c.range;
    // Clients taken in earlier rows are still connected, so the count is compared with its value
    // before this one.
    const int before = openConnectionCount();
    // Connecting succeeds even for a refused peer, because the system completes the handshake
    // before the server accepts; the refusal shows only as a close.
    const int fd = connectClient();
    getInput(db_);
    EXPECT_EQ(openConnectionCount(), before + (c.taken ? 1 : 0));
    if (c.taken) {
      EXPECT_TRUE(stillOpenAndQuiet(fd));
    } else {
      EXPECT_TRUE(closedByServer(fd));
    }
  }
  // The fixture's clean-up does not reset options, so a range left here would apply to later
  // tests.
  resetServerOptionsForTesting();
}

TEST_F(ConnectionsTest, ClosedConnectionsAreNoticedAndTheirSlotsReused) {
  const int first = acceptedClient();
  ConnSlot* slot = newestSlot();
  ::close(first);
  std::erase(clients_, first);
  // The client's close reaches the server as an end of stream, which a turn finds when it reads
  // the socket.
  getInput(db_);
  EXPECT_EQ(slot->fd, -1);
  EXPECT_EQ(openConnectionCount(), 0);
  acceptedClient();
  EXPECT_EQ(newestSlot(), slot);
  // Still 1: the second connection went into the freed slot and not behind it.
  EXPECT_EQ(slotsInUse(), 1);
}

TEST_F(ConnectionsTest, NewConnectionStartsWithNothingOfTheOldOne) {
  const int first = acceptedClient();
  ConnSlot* slot = newestSlot();
  sendBytes(first, requestMessage(100));
  getInput(db_);
  // Leaves traces in the fields a new connection must find cleared; the connect request above has
  // already set proven and the mode.
  slot->usersFlag = slot->datFlag = slot->domainsFlag = 1;
  slot->buffer->extended = 1;
  slot->requestCount = 4;
  ::close(first);
  std::erase(clients_, first);
  getInput(db_);
  acceptedClient();
  // The checks below mean something only if the new connection got the very slot that was marked.
  ASSERT_EQ(newestSlot(), slot);
  EXPECT_EQ(slot->proven, 0);
  EXPECT_EQ(slot->usersFlag + slot->datFlag + slot->domainsFlag, 0);
  EXPECT_EQ(slot->buffer->extended, 0);
  EXPECT_EQ(slot->requestCount, 0);
  EXPECT_EQ(slot->mode, MODE_UNKNOWN);
  EXPECT_EQ(slot->peerAddress, "127.0.0.1");
}

// A reply longer than one write chunk goes out in several writes; with Nagle's
// rule the second waited for the client's delayed acknowledgement (40 ms).
TEST_F(ConnectionsTest, AcceptedConnectionsSendWithoutDelay) {
  acceptedClient();
  ConnSlot* slot = newestSlot();
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  // Asked of the server's end, since each end of a connection has its own setting.
  ASSERT_EQ(::getsockopt(slot->fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
}

TEST_F(ConnectionsTest, IoTimeNeverMovesBackwards) {
  FakeClock clock(5000);
  acceptedClient();
  ConnSlot* slot = newestSlot();
  EXPECT_EQ(slot->connectTime, 5000);
  EXPECT_EQ(lastIoTime(), 5000);
  // A clock set back from 5000 to 4000 must not make an active connection look idle for longer;
  // the time moves again once the clock passes 5000.
  clock.set(4000);
  markIoTime(slot);
  EXPECT_EQ(slot->lastIoTime, 5000);
  EXPECT_EQ(lastIoTime(), 5000);
  clock.set(6000);
  markIoTime(slot);
  EXPECT_EQ(lastIoTime(), 6000);
}

// Times past 2038 are kept whole: a connection idle since before then is the
// one evicted, not one busy a moment ago whose time a 32-bit cut made negative.
TEST_F(ConnectionsTest, TimesPast2038KeepTheirOrder) {
  // 2147483648, the first second a signed 32-bit number cannot hold. The busy connection's time,
  // 2147483658, would become -2147483638 when cut to 32 bits and look older than the idle one's
  // 2147483638.
  constexpr std::int64_t k2038 = std::int64_t{1} << 31;
  FakeClock clock(k2038 - 10);
  acceptedClient();
  ConnSlot* idle = newestSlot();
  clock.set(k2038 + 10);
  acceptedClient();
  ConnSlot* busy = newestSlot();
  EXPECT_EQ(busy->connectTime, k2038 + 10);
  EXPECT_EQ(busy->lastIoTime, k2038 + 10);
  EXPECT_EQ(lastConnectTime(), k2038 + 10);
  EXPECT_EQ(lastIoTime(), k2038 + 10);
  ASSERT_NE(idle, busy);
  // Kept from before the eviction, so the last check can tell that this connection was left alone.
  const int busyFd = busy->fd;
  ASSERT_EQ(evictOldestConnection(), 1);
  EXPECT_LT(idle->fd, 0);
  EXPECT_EQ(busy->fd, busyFd);
}

TEST_F(ConnectionsTest, PeerAddressKeepsAtMost31Characters) {
  acceptedClient();
  ConnSlot* slot = newestSlot();
  setPeerAddress(slot, std::string(40, '9').c_str());
  EXPECT_EQ(slot->peerAddress, std::string(31, '9'));
  // Null clears the address; the one set before must not remain.
  setPeerAddress(slot, nullptr);
  EXPECT_EQ(slot->peerAddress, "");
}

TEST_F(ConnectionsTest, BuffersShrinkWhenClosedAndWhenLongIdle) {
  FakeClock clock(100000);
  shrinkIdleBuffers();  // the first call only records the time
  const int big = acceptedClient();
  ConnSlot* slot = newestSlot();
  // 20024 bytes, below the unproven peer's cap but possibly more than one turn reads, hence the
  // loop.
  sendBytes(big, requestMessage(100, 20000));
  for (int turn = 0; turn < 20 && delivered().empty(); ++turn) getInput(db_);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_GE(slot->buffer->data.size(), 20000u);
  clock.advance(IDLE_SHRINK_SECONDS - 1);
  shrinkIdleBuffers();
  EXPECT_GE(slot->buffer->data.size(), 20000u);  // connected after the recorded time
  clock.advance(1);
  shrinkIdleBuffers();
  EXPECT_GE(slot->buffer->data.size(), 20000u);
  // The connection was last active at 100000. Calls one second before and exactly at one
  // IDLE_SHRINK_SECONDS after that leave the buffer alone; this one, at twice the period, shrinks
  // it.
  clock.advance(IDLE_SHRINK_SECONDS);
  shrinkIdleBuffers();
  EXPECT_EQ(slot->buffer->data.size(), CONN_BUF_IDLE_BYTES);
  closeAllConnections();
  // Closing brings the buffer to its starting size for the next connection; only freeIdleBuffers
  // gives up the memory of an unused slot altogether.
  EXPECT_EQ(slot->buffer->data.size(), CONN_BUF_START_BYTES);
  freeIdleBuffers();
  EXPECT_EQ(slot->buffer->data.size(), 0u);
}

}  // namespace
}  // namespace tallro::server::testing
