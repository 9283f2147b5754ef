// The growable byte buffer that every protocol message is built in, sent from,
// received into and parsed out of. One buffer belongs to one connection: a
// domain record's server connection, or a server's connection slot. The peer's
// protocol version and the extended-format flag live here, so what one peer
// sent never decides the format used towards another.
//
// Positions are offsets from the start of the data area, so they survive
// growth (the area may move when it grows). Readers never look past `held`,
// the bytes of the current message actually written or received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/thread_layer.h"
#include "runtime/time_value.h"

namespace tallro {

struct dbdom;

// The hard cap of one message, outer header included.
inline constexpr std::uint32_t MSG_MAX_BYTES = 16u * 1024 * 1024;
// The smallest cap on what a program sends that the environment may set.
inline constexpr std::uint32_t MSG_SMALLEST_SEND_CAP = 64u * 1024;
// The longest message this program sends, outer header included: MSG_MAX_BYTES,
// or the smaller number of bytes the environment variable TALLROMSGCAP names
// (read once, at the first use; at least MSG_SMALLEST_SEND_CAP), which lets a
// test pass the cap without making 16 MiB of items.
std::uint32_t MessageSendCap();
// Test seam: the cap as given (0: read the environment again).
void SetMessageSendCapForTesting(std::uint32_t bytes);
// The data area grows in multiples of this many bytes.
inline constexpr std::size_t NETBUF_GROWTH_STEP = 3996;
// The largest data area: room for one message of MSG_MAX_BYTES.
inline constexpr std::size_t NETBUF_MAX_SIZE =
    (MSG_MAX_BYTES + NETBUF_GROWTH_STEP - 1) / NETBUF_GROWTH_STEP * NETBUF_GROWTH_STEP;

struct NetBuf {
  NetBuf() = default;
  NetBuf(const NetBuf&) = delete;
  NetBuf& operator=(const NetBuf&) = delete;

  std::vector<std::uint8_t> data;          // the data area; empty until the first growth
  std::size_t cursor = 0;                  // read or write position
  std::size_t held = 0;                    // bytes of the current message written or received
  std::int32_t suspendTime = TIME_UNSET;   // seconds; when a partial read last had to stop
  std::int32_t lastDataTime = TIME_UNSET;  // seconds; when data last arrived
  dbdom* owner = nullptr;                  // domain record using the buffer; set by requests
  std::int32_t pendingBytes = 0;           // bytes still to write after a suspended write
  std::size_t readPos = 0;                 // where the next chunk of a partial message goes
  std::int32_t remaining = 0;              // bytes of the announced message still to read
  Mutex lock;                              // the thread layer's; does nothing in these programs
  std::uint16_t writeTries = 0;            // suspended write attempts in a row
  std::uint16_t writeTimeout = 3000;       // milliseconds a reply may wait to be writable
  std::uint16_t ioChunk = 1024;            // most bytes passed to one read() or write()
  std::int32_t partialRead = 0;            // 1 while a message is partly read
  std::uint8_t peerMajor = 0;              // version of the last header read; 0.0 until then
  std::uint8_t peerMinor = 0;
  std::uint8_t extended = 0;  // 1 while the extended format is in force
  std::uint32_t requestWrites = 0;  // requests whose write to a server began; only counts up
};

// A new buffer without data area; allocation failure is fatal ("NewBuf"). The
// store reaches this pair as NewBuf and FreeBuf through its remote-call table.
NetBuf* NewNetBuf();
// Frees the data area and forgets the message; the peer version stays. Null is ignored.
void ClearBuf(NetBuf* buf);
// Cursor back to the start, partialRead 0, both time words unset. Null is ignored.
void RewindBuf(NetBuf* buf);
// Zeroes the first n bytes (at most the area), so a parsed header is never
// taken for a new message.
void ZeroBufHead(NetBuf* buf, std::size_t n);
void FreeNetBuf(NetBuf* buf);
// Moves the cursor to `offset` when it lies inside the area; else nothing.
void SeekBuf(NetBuf* buf, std::size_t offset);

std::size_t BufSize(const NetBuf* buf);
std::size_t BufOffset(const NetBuf* buf);
std::uint8_t* BufData(NetBuf* buf);
// Null past the end of the area.
std::uint8_t* BufAt(NetBuf* buf, std::size_t offset);
std::uint8_t* BufCursorOrData(NetBuf* buf);
// The bytes of the current message held, and the receive side's way to say
// how many arrived (at most the area; a larger n is cut to it).
std::size_t BufHeld(const NetBuf* buf);
void SetBufHeld(NetBuf* buf, std::size_t n);
// Replaces the buffer's contents by n received bytes and rewinds: 0, or -1
// (buffer unchanged) when n exceeds MSG_MAX_BYTES.
int FillBuf(NetBuf* buf, const std::uint8_t* bytes, std::size_t n);

std::int32_t BufPartialRead(const NetBuf* buf);
void SetBufPartialRead(NetBuf* buf, std::int32_t on);
std::int32_t BufSuspendTime(const NetBuf* buf);
void SetBufSuspendTime(NetBuf* buf, std::int32_t seconds);
std::int32_t BufLastDataTime(const NetBuf* buf);
void SetBufLastDataTime(NetBuf* buf, std::int32_t seconds);
std::int32_t BufPending(const NetBuf* buf);
int BufHasPending(const NetBuf* buf);
std::uint16_t BufWriteTries(const NetBuf* buf);
// pendingBytes := n; a non-zero n counts one more write try, 0 resets the count.
void SetPending(NetBuf* buf, std::int32_t n);

// Grows the area by n zeroed bytes, keeping the cursor's offset. 0, or -1 with
// the buffer unchanged for n = 0, n above four times the maximum array size,
// or an area that would exceed NETBUF_MAX_SIZE. Allocation failure is fatal ("growBuf").
int growBuf(NetBuf* buf, std::size_t n);
// Makes the area at least n bytes, growing in whole steps: 0, or -1 when it cannot.
int ensureBuf(NetBuf* buf, std::size_t n);

// The largest string array a message may carry (4,000,000 at start); returns
// the previous value.
std::int32_t SetMaxArraySize(std::int32_t n);
std::int32_t MaxArraySize();

}  // namespace tallro
