// The 12-byte header of a message and of each of its sub-messages, the
// protocol version and its compatibility rule.
//
// A message is an outer header (type = the number of sub-messages, length =
// the whole message) followed by the sub-messages, each a header (type, length
// = the sub-message with its header) and its tagged items. All numbers are
// big-endian; the header is written as a raw item, without a word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/net_buf.h"

namespace tallro {

struct dbdom;

inline constexpr std::uint32_t MSG_MAGIC = 0xDEADBEEF;
inline constexpr std::uint32_t MSG_MAGIC_EXTENDED = 0xBABEFACE;
inline constexpr std::size_t MSG_HEADER_SIZE = 12;
// The own protocol version; major and minor are the numbers around the first '.'.
inline constexpr const char* PROTOCOL_VERSION = "1.6";

struct MsgHeader {
  std::uint16_t type = 0;  // outer: sub-message count; else the sub-message type
  std::uint8_t major = 0;  // sender's protocol version
  std::uint8_t minor = 0;
  std::uint32_t length = 0;  // bytes, this header included
  std::uint32_t magic = 0;   // MSG_MAGIC_EXTENDED in the extended format, else MSG_MAGIC
};

void OwnVersion(std::uint8_t* major, std::uint8_t* minor);
// 0; -ENOENT when the majors are 3 or more apart (minors are not compared);
// -ESRCH for a magic that is neither of the two.
int CheckVersion(std::uint8_t major, std::uint8_t minor, std::uint32_t magic);

// {type, own version, length 12, magic by the buffer's extended flag}.
void InitHeader(const NetBuf* buf, MsgHeader* header, std::uint16_t type);
// Writes the header at the cursor: 0, or -1 when the buffer cannot grow.
int WriteHeader(NetBuf* buf, const MsgHeader& header);
// Stores the header's image at `offset` (used to set a sub-message's length
// once its items are written): 0, or -1 when the 12 bytes are not written yet.
int PatchHeader(NetBuf* buf, std::size_t offset, const MsgHeader& header);
// Rewinds the buffer (a null one is made first), forgets the previous message
// and writes the outer header {count, own version, 0, magic by the flag}.
// validateMsg fills in the length. The buffer, or null when it cannot grow.
NetBuf* startMsg(dbdom* dom, NetBuf* buf, std::uint16_t count);

// Reads the outer header at the cursor and keeps its version bytes as the
// buffer's peer version: CheckVersion of it, or -EINTR when 12 bytes are not held.
int ReadOuterHeader(NetBuf* buf, MsgHeader* header);
// The same for a sub-message header, leaving the peer version alone.
int ReadSubHeader(NetBuf* buf, MsgHeader* header);
// The type of the first sub-message (the request code), read from the start;
// a header error wipes the first 12 bytes and is returned.
int getMsgType(NetBuf* buf);
// The length field of the outer header, or its header error; the cursor stays.
std::int64_t MsgTotalLength(NetBuf* buf);

}  // namespace tallro
