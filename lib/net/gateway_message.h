// Framed name/value messages between the CGI gateway and the web agent.
//
// A message is a 12-byte header {magic 0xDEADBEEF, pair count, total length
// with the header} followed by its pairs, each {magic, pair length} and then
// the name and the value, each with its NUL and zero-filled to a multiple of
// 4 bytes. Every integer is 32-bit unsigned big-endian. A request is one pair
// with an empty name and the browser's whole query as value; a reply is one
// pair per reply stream, the page under the empty name.
//
// Each call moves one whole message within one deadline of `timeoutSeconds`
// on the process clock: a peer that trickles bytes, or reads them a few at a
// time, cannot hold the single-threaded agent for longer than that. A received
// length is checked against the bytes that actually arrived and against
// WEB_MSG_MAX_BYTES before any room is made for it, and room grows with the
// bytes that arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tallro {

inline constexpr std::uint32_t WEB_MSG_MAGIC = 0xDEADBEEF;
// One message at most, headers included.
inline constexpr std::uint32_t WEB_MSG_MAX_BYTES = 0x100000;
inline constexpr std::size_t WEB_MSG_HEADER_SIZE = 12;
inline constexpr std::size_t WEB_PAIR_HEADER_SIZE = 8;
// A name with its NUL and padding takes at most this many bytes.
inline constexpr std::size_t WEB_NAME_MAX_PADDED = 256;
// The smallest pair: its header, a padded empty name and a padded empty value.
inline constexpr std::size_t WEB_PAIR_MIN_SIZE = WEB_PAIR_HEADER_SIZE + 4 + 4;

// One name/value pair. A reply stream uses value.size() as its bytes in use
// and value.capacity() as its bytes allocated. Neither text may hold a NUL:
// on the wire both end at their first one.
struct WebPair {
  std::string name;   // "" = the page
  std::string value;  // the query, the page, or a side file's contents
};

// Pairs in message order; the count is the size.
using WebPairArray = std::vector<WebPair>;

// n empty pairs.
WebPairArray newWebPairArray(int n);
// Releases the pairs and their texts; the array is left empty.
void freeWebPairArray(WebPairArray* pairs);
// Adds `bytes` to the room reserved for the pair's value. Running out of
// memory is fatal ("growMsg"), as for every allocation of the system.
void growMsg(WebPair* pair, std::size_t bytes);
// The pause between retries, on the process clock.
void webSockSleep(unsigned seconds);
// value rounded up to the next multiple of `multiple` (> 0).
std::int64_t roundUpTo(std::int64_t value, std::int64_t multiple);

// The bytes of one message of all the pairs, in `message`. 0; -ESRCH when
// there is no pair, a name pads to more than WEB_NAME_MAX_PADDED, or a text
// holds a NUL; -EMSGSIZE when the message would exceed WEB_MSG_MAX_BYTES,
// which the peer would refuse. On failure `message` holds nothing to send.
int buildWebMessage(std::span<const WebPair> pairs, std::vector<std::uint8_t>* message);

// Builds one message from all the pairs and writes it. 0 on success; -ESRCH
// (nothing sent) when there is no pair, a name pads to more than
// WEB_NAME_MAX_PADDED, or a text holds a NUL; -EMSGSIZE (nothing sent) when
// the message would exceed WEB_MSG_MAX_BYTES, which the peer would refuse;
// otherwise the result of the timed write: a positive errno of a failed
// write or wait; ETIMEDOUT when the deadline passed; after 10 tries in a row
// that moved nothing (a second apart), the error of the last failed send, or
// ETIMEDOUT when there was none.
int doWebSockWrite(int socket, int timeoutSeconds, std::span<const WebPair> pairs);

// Reads one whole message, its header included, into `buffer` and gives the
// pair count of its header. 0 on success; -ESRCH for a bad magic, a total
// length below the header or above WEB_MSG_MAX_BYTES, or a pair count the
// length cannot hold; -1 when the peer closed (at once, also in the middle of
// a message), reset the connection, a wait failed, or nothing came before the
// first wait ended and waitForData is 0; ETIMEDOUT when the deadline passed;
// another positive errno for a failed read. A header split over several reads
// is put together. Between reads that bring nothing the reader pauses a
// second after every tenth unless the emptyReadNoPause hook says not to.
int WebSockRead(int socket, int timeoutSeconds, std::vector<std::uint8_t>* buffer,
                std::uint32_t* pairCount, int waitForData);

// A message taken a piece at a time, as its bytes arrive, by a reader that
// waits for nothing: the web agent's select loop, where a peer that trickles
// its bytes must not hold up the others.
struct WebMessageProgress {
  std::vector<std::uint8_t> bytes;  // the message so far, its header first
  std::uint32_t total = 0;          // its length from the header; 0 until that is in
  std::uint32_t count = 0;          // its pair count
};

// Takes what has arrived on `socket` without waiting, never past the end of
// the message. 0 with its pairs once it is whole (`progress` starts over);
// EAGAIN while more is to come; -1 when the peer closed or reset the
// connection; -ESRCH for a header or pair that WebSockReadPairs refuses;
// another positive errno for a failed read.
int WebSockReadArrived(int socket, WebMessageProgress* progress, WebPairArray* pairs);

// WebSockRead, then the pairs of the message. 0 with the pairs; the error of
// WebSockRead; -ESRCH when a pair is malformed: shorter than its header, longer
// than WEB_MSG_MAX_BYTES or than the bytes left in the message, a name without
// its NUL within WEB_NAME_MAX_PADDED bytes of its pair, or a value without its
// NUL inside its pair. `pairs` is replaced only on success.
int WebSockReadPairs(int socket, int timeoutSeconds, WebPairArray* pairs, int waitForData);

}  // namespace tallro
