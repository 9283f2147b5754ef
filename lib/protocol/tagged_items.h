// The tagged item, the unit of every message body: a big-endian 32-bit word
// holding a tag letter (bits 24-31) and a data length (bits 0-23), then the
// data in network order element by element, padded to a multiple of 4 bytes.
// A raw item (tag 'h') has no word; only the 12-byte message headers use it.
//
// Element width ("granularity"): 1 bytes as they are, 2 each 16-bit element
// converted, 4 each 32-bit element converted. Records of mixed fields are
// turned into a byte image first and written with granularity 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/net_buf.h"

namespace tallro {

// The word form of a tag letter: the letter in the top byte ('T' = 0x54000000).
constexpr std::uint32_t TAG(char letter) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(letter)) << 24;
}
inline constexpr std::uint32_t ITEM_MAX_LENGTH = 0xFFFFFF;

// Big-endian fields of byte images.
inline std::uint16_t loadBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t loadBE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void storeBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Appends one item at the cursor: 0, or -1 with nothing written when the
// buffer cannot grow that far or the length is not a multiple of the
// granularity (logged). Length 0 writes nothing and is 0: an empty value is
// absent from the message.
int StuffBuf(NetBuf* buf, const void* data, std::size_t length, int granularity, std::uint32_t tag);
// StuffBuf's room without its checks and copy: grows the buffer as StuffBuf
// would, writes the word (not for 'h') and zeroes the padding, moves the
// cursor past the item and returns where its `length` data bytes go; null,
// nothing written, when the buffer cannot grow. The caller fills every data
// byte, in network order, and keeps length within ITEM_MAX_LENGTH.
std::uint8_t* OpenItem(NetBuf* buf, std::uint32_t tag, std::size_t length);

// The word-form tag of the item at the cursor and its length; the cursor does
// not move. 0 (no letter of the protocol) when no whole word is held there.
std::uint32_t PeekTag(const NetBuf* buf, std::uint32_t* length);

// Reads one item at the cursor into dest. With a word: the tag (word form), or
// 0 for an empty item, whose word is consumed. Raw: `capacity` bytes and 0.
// -1 when the item runs past the bytes held (logged; the cursor moves 4 on),
// its length is not a multiple of the granularity (logged) or exceeds capacity.
std::int64_t ReadBuf(NetBuf* buf, void* dest, std::size_t capacity, int granularity, int hasWord);

// Steps over n bytes rounded up to 4 (pass the item length + 4 for a whole
// item): 0; or -1 when they are not all held, the cursor then moving 4 on.
int SkipItem(NetBuf* buf, std::size_t n);

// Texts: the characters and their NUL.
//
// Writes `text` up to its first NUL, then a NUL. A text longer than its
// reader takes (`max` bytes, NUL included) is cut to max - 1 bytes: the record
// still travels, where a whole text would make the reader refuse all of it.
int PutTextItem(NetBuf* buf, std::uint32_t tag, std::string_view text, std::size_t max);
// Reads a text item of at most `max` bytes (NUL included) into *text. The
// item must end in its only NUL. -1 when it does not, cannot be read, or is
// longer than max; in that last case `tooLong`, when given, is logged with the
// length (a printf format of one %d).
int ReadTextItem(NetBuf* buf, std::size_t max, std::string* text, const char* tooLong);

}  // namespace tallro
