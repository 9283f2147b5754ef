/*
 * Keeps one connection's message bytes in a growable area and tracks the cursor, the bytes held
 * and the state of partial reads and writes. FillBuf shows the usual path: ensureBuf enlarges the
 * area through growBuf, the bytes are copied in, the held count is set and the cursor rewound. Two
 * values are shared by the whole process: the send cap, read from the environment on first use,
 * and the maximum array size, which also limits a single growth step.
 */
#include "protocol/net_buf.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/logging.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

std::int32_t g_maxArraySize = 4000000;
std::atomic<std::uint32_t> g_sendCap{0};  // 0 until read

std::uint32_t capFromEnvironment() {
  const char* text = std::getenv("TALLROMSGCAP");
  if (text == nullptr || *text == '\0') return MSG_MAX_BYTES;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // Text without digits leaves end at its start and fails the first test. A number too large for
  // strtoull comes back as the type's maximum and fails the last. The result is therefore never 0,
  // which g_sendCap keeps for "not read yet".
  if (*end != '\0' || value < MSG_SMALLEST_SEND_CAP || value > MSG_MAX_BYTES) {
    logprintf("TALLROMSGCAP=%s ignored: not a number of bytes from %u to %u\n", text,
              MSG_SMALLEST_SEND_CAP, MSG_MAX_BYTES);
    return MSG_MAX_BYTES;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t MessageSendCap() {
  std::uint32_t cap = g_sendCap.load(std::memory_order_relaxed);
  if (cap == 0) {
    cap = capFromEnvironment();
    g_sendCap.store(cap, std::memory_order_relaxed);
  }
  return cap;
}

void SetMessageSendCapForTesting(std::uint32_t bytes) {
  // 0 bypasses the clamp because it means "read again"; 1000 would be raised to 65536.
  g_sendCap.store(bytes == 0 ? 0 : std::clamp(bytes, MSG_SMALLEST_SEND_CAP, MSG_MAX_BYTES),
                  std::memory_order_relaxed);
}

NetBuf* NewNetBuf() {
  NetBuf* buf = new (std::nothrow) NetBuf;
  if (buf == nullptr) OutOfMem("NewBuf");
  sthread_mutex_init(&buf->lock);
  return buf;
}

void ClearBuf(NetBuf* buf) {
  if (buf == nullptr) return;
  // Swapping with an empty vector releases the memory, which clear() would keep as capacity.
  // Pending write bytes and write tries are not reset here.
  std::vector<std::uint8_t>().swap(buf->data);
  buf->cursor = 0;
  buf->held = 0;
  buf->readPos = 0;
  buf->remaining = 0;
  buf->partialRead = 0;
  buf->suspendTime = TIME_UNSET;
  buf->lastDataTime = TIME_UNSET;
  buf->extended = 0;
}

// The data, held, readPos and remaining stay, so a message can be parsed again from its start.
void RewindBuf(NetBuf* buf) {
  if (buf == nullptr) return;
  buf->cursor = 0;
  buf->partialRead = 0;
  buf->suspendTime = TIME_UNSET;
  buf->lastDataTime = TIME_UNSET;
}

void ZeroBufHead(NetBuf* buf, std::size_t n) {
  if (buf == nullptr) return;
  std::fill_n(buf->data.begin(), std::min(n, buf->data.size()), 0);
}

void FreeNetBuf(NetBuf* buf) {
  if (buf == nullptr) return;
  ClearBuf(buf);
  sthread_mutex_destroy(&buf->lock);
  delete buf;
}

void SeekBuf(NetBuf* buf, std::size_t offset) {
  // An offset equal to the area's size is ignored too, so grow the area before seeking to its old
  // end.
  if (offset < buf->data.size()) buf->cursor = offset;
}

std::size_t BufSize(const NetBuf* buf) { return buf->data.size(); }
std::size_t BufOffset(const NetBuf* buf) { return buf->cursor; }
std::uint8_t* BufData(NetBuf* buf) { return buf->data.empty() ? nullptr : buf->data.data(); }
std::uint8_t* BufAt(NetBuf* buf, std::size_t offset) {
  return offset < buf->data.size() ? buf->data.data() + offset : nullptr;
}
std::uint8_t* BufCursorOrData(NetBuf* buf) {
  return BufAt(buf, buf->cursor) != nullptr ? BufAt(buf, buf->cursor) : BufData(buf);
}

std::size_t BufHeld(const NetBuf* buf) { return buf->held; }
// Cutting to the area keeps readers that stop at held inside allocated bytes.
void SetBufHeld(NetBuf* buf, std::size_t n) { buf->held = std::min(n, buf->data.size()); }

int FillBuf(NetBuf* buf, const std::uint8_t* bytes, std::size_t n) {
  if (n > MSG_MAX_BYTES) return -1;
  if (ensureBuf(buf, n) < 0) return -1;
  // The source must not lie in this buffer's own area, since ensureBuf may have moved it. Old
  // bytes beyond n stay in the area; only held marks them as stale.
  if (n > 0) std::memcpy(buf->data.data(), bytes, n);
  buf->held = n;
  RewindBuf(buf);
  return 0;
}

std::int32_t BufPartialRead(const NetBuf* buf) { return buf->partialRead; }
void SetBufPartialRead(NetBuf* buf, std::int32_t on) { buf->partialRead = on; }
std::int32_t BufSuspendTime(const NetBuf* buf) { return buf->suspendTime; }
void SetBufSuspendTime(NetBuf* buf, std::int32_t seconds) { buf->suspendTime = seconds; }
std::int32_t BufLastDataTime(const NetBuf* buf) { return buf->lastDataTime; }
void SetBufLastDataTime(NetBuf* buf, std::int32_t seconds) { buf->lastDataTime = seconds; }
std::int32_t BufPending(const NetBuf* buf) { return buf->pendingBytes; }
int BufHasPending(const NetBuf* buf) { return buf->pendingBytes != 0 ? 1 : 0; }
std::uint16_t BufWriteTries(const NetBuf* buf) { return buf->writeTries; }

void SetPending(NetBuf* buf, std::int32_t n) {
  buf->pendingBytes = n;
  buf->writeTries = n != 0 ? static_cast<std::uint16_t>(buf->writeTries + 1) : 0;
}

int growBuf(NetBuf* buf, std::size_t n) {
  if (n == 0 || n > 4 * static_cast<std::size_t>(std::max(g_maxArraySize, 0))) return -1;
  // Testing n alone first keeps NETBUF_MAX_SIZE - n from wrapping below zero.
  if (n > NETBUF_MAX_SIZE || buf->data.size() > NETBUF_MAX_SIZE - n) return -1;
  try {
    buf->data.resize(buf->data.size() + n, 0);
  } catch (const std::bad_alloc&) {
    OutOfMem("growBuf");
  }
  return 0;
}

int ensureBuf(NetBuf* buf, std::size_t n) {
  // One step may not exceed growBuf's limit, so a full-sized message takes two.
  const std::size_t largestStep = 4 * static_cast<std::size_t>(std::max(g_maxArraySize, 0)) /
                                  NETBUF_GROWTH_STEP * NETBUF_GROWTH_STEP;
  while (n > buf->data.size()) {
    const auto missing = static_cast<std::int64_t>(n - buf->data.size());
    const auto step = static_cast<std::size_t>(roundUp(missing, NETBUF_GROWTH_STEP));
    // With the starting limit of 4,000,000, largestStep is 4004 * 3996 = 15,999,984. A
    // 16,777,216-byte message in an empty buffer takes that step, then 777,232 missing bytes
    // rounded up to 779,220, ending exactly at NETBUF_MAX_SIZE. A limit below 999 makes
    // largestStep 0, which growBuf refuses, so the loop still ends.
    if (growBuf(buf, std::min(step, largestStep)) < 0) return -1;
  }
  return 0;
}

std::int32_t SetMaxArraySize(std::int32_t n) {
  std::int32_t previous = g_maxArraySize;
  g_maxArraySize = n;
  return previous;
}

std::int32_t MaxArraySize() { return g_maxArraySize; }

}  // namespace tallro
