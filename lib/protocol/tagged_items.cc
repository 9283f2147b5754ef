/*
 * Encodes and decodes tagged items at a buffer's cursor. StuffBuf and PutTextItem check their
 * input and then have OpenItem make the room, write the word and move the cursor, after which they
 * fill in the data. On the reading side, ReadBuf, SkipItem and ReadTextItem measure what is held
 * through heldAfterCursor before touching any byte, then step over the item with its padding. Both
 * sides round with round4, which keeps writer and reader in step.
 */
#include "protocol/tagged_items.h"

#include <algorithm>
#include <cstring>

#include "runtime/logging.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

// 5 becomes 8, and 8 stays 8.
std::size_t round4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// Bytes held from the cursor on; 0 once the cursor has passed them.
std::size_t heldAfterCursor(const NetBuf* buf) {
  // The sizes are unsigned, so a plain subtraction would wrap to a huge count once the cursor is
  // past held.
  return buf->cursor < buf->held ? buf->held - buf->cursor : 0;
}

// Copies n bytes converting each element of `granularity` bytes between host
// and network order (the same operation both ways).
void copyConverted(std::uint8_t* to, const std::uint8_t* from, std::size_t n, int granularity) {
  switch (granularity) {
    case 2:
      for (std::size_t i = 0; i < n; i += 2) {
        std::uint16_t v;
        // memcpy, because neither pointer need be aligned for the element.
        std::memcpy(&v, from + i, 2);
        storeBE16(to + i, v);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, from + i, 4);
        storeBE32(to + i, v);
      }
      break;
    default:
      std::memcpy(to, from, n);
  }
}

void copyToHost(std::uint8_t* to, const std::uint8_t* from, std::size_t n, int granularity) {
  switch (granularity) {
    case 2:
      for (std::size_t i = 0; i < n; i += 2) {
        const std::uint16_t v = loadBE16(from + i);
        std::memcpy(to + i, &v, 2);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < n; i += 4) {
        const std::uint32_t v = loadBE32(from + i);
        std::memcpy(to + i, &v, 4);
      }
      break;
    default:
      std::memcpy(to, from, n);
  }
}

bool validGranularity(int granularity) {
  return granularity == 1 || granularity == 2 || granularity == 4;
}

}  // namespace

std::uint8_t* OpenItem(NetBuf* buf, std::uint32_t tag, std::size_t length) {
  const bool hasWord = tag != TAG('h');
  // After a failed read the cursor may stand past the area: nothing is written there.
  if (buf->cursor > buf->data.size()) return nullptr;
  // The word counts in the rounding: 5 data bytes need round4(9) = 12.
  const std::size_t needed = round4(hasWord ? length + 4 : length);
  if (needed > buf->data.size() - buf->cursor) {
    const auto step = roundUp(static_cast<std::int64_t>(needed), NETBUF_GROWTH_STEP);
    if (growBuf(buf, static_cast<std::size_t>(step)) < 0) return nullptr;
  }
  // Taken only after growing, which may move the storage. For the same reason the returned pointer
  // must be used before the buffer grows again.
  std::uint8_t* at = buf->data.data() + buf->cursor;
  if (hasWord) {
    // The length has the low 24 bits to itself; a longer one would spill into the tag letter.
    storeBE32(at, (tag & 0xFF000000u) | static_cast<std::uint32_t>(length));
    at += 4;
  }
  // The padding is zeroed before the data go in: a few bytes, never the data twice.
  std::uint8_t* end = buf->data.data() + buf->cursor + needed;
  // With 5 data bytes, 8 remain here and the last four are cleared: one data byte, written later,
  // and three of padding. The remainder is a multiple of 4, so the other branch is met only at
  // length 0.
  if (end - at > 3) std::memset(end - 4, 0, 4);
  else std::memset(at, 0, static_cast<std::size_t>(end - at));
  buf->cursor += needed;
  // Writing over earlier bytes must not shrink what is held.
  buf->held = std::max(buf->held, buf->cursor);
  return at;
}

int StuffBuf(NetBuf* buf, const void* data, std::size_t length, int granularity,
             std::uint32_t tag) {
  if (length == 0) return 0;
  const bool hasWord = tag != TAG('h');
  // Granularities are powers of two: a mask, not a division, on this hot path.
  if (!validGranularity(granularity) ||
      (length & (static_cast<std::size_t>(granularity) - 1)) != 0) {
    // Length 6 with granularity 4 ends here, since 6 & 3 is 2.
    logprintf("StuffBuf: bad size: %d, granularity: %d\n", static_cast<int>(length), granularity);
    return -1;
  }
  if (hasWord && length > ITEM_MAX_LENGTH) {
    logprintf("StuffBuf: item too long: %d\n", static_cast<int>(length));
    return -1;
  }
  std::uint8_t* at = OpenItem(buf, tag, length);
  if (at == nullptr) return -1;
  copyConverted(at, static_cast<const std::uint8_t*>(data), length, granularity);
  return 0;
}

std::uint32_t PeekTag(const NetBuf* buf, std::uint32_t* length) {
  if (heldAfterCursor(buf) < 4) {
    if (length != nullptr) *length = 0;
    return 0;
  }
  const std::uint32_t word = loadBE32(buf->data.data() + buf->cursor);
  if (length != nullptr) *length = word & ITEM_MAX_LENGTH;
  return word & 0xFF000000u;
}

std::int64_t ReadBuf(NetBuf* buf, void* dest, std::size_t capacity, int granularity, int hasWord) {
  std::size_t length = capacity;
  std::uint32_t tag = 0;
  std::size_t header = 0;
  if (hasWord) {
    if (heldAfterCursor(buf) < 4) {
      logprintf("ReadBuf: overflowed buffer\n");
      // The cursor now stands past the held bytes, so later reads fail as well until it is moved
      // back.
      buf->cursor += 4;
      return -1;
    }
    const std::uint32_t word = loadBE32(buf->data.data() + buf->cursor);
    tag = word & 0xFF000000u;
    length = word & ITEM_MAX_LENGTH;
    header = 4;
    // An empty item uses up its word and leaves dest as it was.
    if (length == 0) {
      buf->cursor += 4;
      return 0;
    }
  }
  if (heldAfterCursor(buf) < header + length) {
    logprintf("ReadBuf: overflowed buffer\n");
    buf->cursor += 4;
    return -1;
  }
  // Granularities are powers of two: a mask, not a division, on this hot path.
  if (!validGranularity(granularity) ||
      (length & (static_cast<std::size_t>(granularity) - 1)) != 0) {
    logprintf("ReadBuf: bad size: %d, granularity: %d\n", static_cast<int>(length), granularity);
    return -1;
  }
  // Here, as for a bad granularity, the cursor stays on the item, unlike after an overrun.
  if (length > capacity) return -1;
  copyToHost(static_cast<std::uint8_t*>(dest), buf->data.data() + buf->cursor + header, length,
             granularity);
  // Only the data had to be held, so when the last item's padding is missing the cursor may end up
  // to 3 bytes past held.
  buf->cursor += round4(header + length);
  return tag;
}

int SkipItem(NetBuf* buf, std::size_t n) {
  if (heldAfterCursor(buf) < n) {
    buf->cursor += 4;
    return -1;
  }
  buf->cursor += round4(n);
  return 0;
}

int PutTextItem(NetBuf* buf, std::uint32_t tag, std::string_view text, std::size_t max) {
  if (max == 0) return -1;
  // find gives npos when there is no NUL, and the size then wins. With max 4, "abcdef" is sent as
  // "abc" and its NUL. The test for max 0 keeps max - 1 from wrapping.
  const std::size_t n = std::min(std::min(text.find('\0'), text.size()), max - 1);
  if (n + 1 > ITEM_MAX_LENGTH) {
    logprintf("StuffBuf: item too long: %d\n", static_cast<int>(n + 1));
    return -1;
  }
  std::uint8_t* at = OpenItem(buf, tag, n + 1);
  if (at == nullptr) return -1;
  if (n > 0) std::memcpy(at, text.data(), n);
  at[n] = 0;
  return 0;
}

int ReadTextItem(NetBuf* buf, std::size_t max, std::string* text, const char* tooLong) {
  std::uint32_t length = 0;
  if (heldAfterCursor(buf) < 4) return -1;
  PeekTag(buf, &length);
  if (length > max) {
    if (tooLong != nullptr) logprintf(tooLong, static_cast<int>(length));
    return -1;
  }
  // All bytes must be held before memchr scans them. Failures in this function leave both the
  // cursor and *text unchanged.
  if (length == 0 || heldAfterCursor(buf) < 4 + static_cast<std::size_t>(length)) return -1;
  const char* chars = reinterpret_cast<const char*>(buf->data.data() + buf->cursor + 4);
  // The first NUL must be the item's last byte: a text never runs past its item.
  if (std::memchr(chars, '\0', length) != chars + length - 1) return -1;
  // The NUL is left out: an item of length 3 yields two characters, and the cursor moves round4(7)
  // = 8.
  text->assign(chars, length - 1);
  buf->cursor += round4(4 + static_cast<std::size_t>(length));
  return 0;
}

}  // namespace tallro
