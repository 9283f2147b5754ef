/*
 * Converts the 12-byte header between MsgHeader and its big-endian bytes, at the cursor or at a
 * given offset. A sender calls startMsg, then for a sub-message InitHeader and WriteHeader, its
 * items, and PatchHeader once the length is known. A receiver calls ReadOuterHeader first, since
 * that stores the peer version in the buffer, and ReadSubHeader afterwards.
 */
#include "protocol/message_header.h"

#include <cerrno>
#include <cstdlib>

#include "protocol/tagged_items.h"

namespace tallro {
namespace {

void headerImage(const MsgHeader& header, std::uint8_t image[MSG_HEADER_SIZE]) {
  storeBE16(image, header.type);
  image[2] = header.major;
  image[3] = header.minor;
  storeBE32(image + 4, header.length);
  storeBE32(image + 8, header.magic);
}

// A buffer too short gives -EINTR before anything is read, with *header unchanged: at offset 12
// with 20 bytes held, 20 < 24.
int readHeader(NetBuf* buf, MsgHeader* header) {
  std::uint8_t image[MSG_HEADER_SIZE];
  if (buf == nullptr || BufHeld(buf) < BufOffset(buf) + MSG_HEADER_SIZE) return -EINTR;
  if (ReadBuf(buf, image, MSG_HEADER_SIZE, 1, 0) < 0) return -EINTR;
  header->type = loadBE16(image);
  header->major = image[2];
  header->minor = image[3];
  header->length = loadBE32(image + 4);
  header->magic = loadBE32(image + 8);
  return 0;
}

}  // namespace

void OwnVersion(std::uint8_t* major, std::uint8_t* minor) {
  // strtol leaves rest just past the major: "1.6" gives 1 and ".6", hence minor 6; without a '.'
  // the minor is 0.
  char* rest = nullptr;
  *major = static_cast<std::uint8_t>(std::strtol(PROTOCOL_VERSION, &rest, 10));
  *minor = static_cast<std::uint8_t>(*rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0);
}

int CheckVersion(std::uint8_t major, std::uint8_t /*minor*/, std::uint32_t magic) {
  std::uint8_t ownMajor = 0;
  std::uint8_t ownMinor = 0;
  OwnVersion(&ownMajor, &ownMinor);
  // With own major 1, majors 0 to 3 pass; 4 gives |4 - 1| = 3, so -ENOENT.
  if (std::abs(static_cast<int>(major) - static_cast<int>(ownMajor)) >= 3) return -ENOENT;
  if (magic != MSG_MAGIC && magic != MSG_MAGIC_EXTENDED) return -ESRCH;
  return 0;
}

void InitHeader(const NetBuf* buf, MsgHeader* header, std::uint16_t type) {
  header->type = type;
  OwnVersion(&header->major, &header->minor);
  header->length = MSG_HEADER_SIZE;
  header->magic = buf != nullptr && buf->extended ? MSG_MAGIC_EXTENDED : MSG_MAGIC;
}

int WriteHeader(NetBuf* buf, const MsgHeader& header) {
  std::uint8_t image[MSG_HEADER_SIZE];
  headerImage(header, image);
  return StuffBuf(buf, image, MSG_HEADER_SIZE, 1, TAG('h'));
}

int PatchHeader(NetBuf* buf, std::size_t offset, const MsgHeader& header) {
  // The offset is compared first because the subtraction is unsigned and would wrap for an offset
  // beyond the held bytes.
  if (offset > BufHeld(buf) || BufHeld(buf) - offset < MSG_HEADER_SIZE) return -1;
  headerImage(header, BufAt(buf, offset));
  return 0;
}

NetBuf* startMsg(dbdom* /*dom*/, NetBuf* buf, std::uint16_t count) {
  const bool made = buf == nullptr;
  if (made) buf = NewNetBuf();
  RewindBuf(buf);
  buf->held = 0;
  MsgHeader header;
  InitHeader(buf, &header, count);
  header.length = 0;
  if (WriteHeader(buf, header) < 0) {
    // A buffer passed in stays the caller's on failure; one made here would otherwise leak.
    if (made) FreeNetBuf(buf);
    return nullptr;
  }
  return buf;
}

int ReadOuterHeader(NetBuf* buf, MsgHeader* header) {
  int result = readHeader(buf, header);
  if (result < 0) return result;
  // Stored before the check, so a header refused for its version or magic still changes the peer
  // version.
  buf->peerMajor = header->major;
  buf->peerMinor = header->minor;
  return CheckVersion(header->major, header->minor, header->magic);
}

int ReadSubHeader(NetBuf* buf, MsgHeader* header) {
  int result = readHeader(buf, header);
  if (result < 0) return result;
  return CheckVersion(header->major, header->minor, header->magic);
}

int getMsgType(NetBuf* buf) {
  RewindBuf(buf);
  MsgHeader header;
  int result = ReadOuterHeader(buf, &header);
  if (result == 0) result = ReadSubHeader(buf, &header);
  if (result < 0) {
    ZeroBufHead(buf, MSG_HEADER_SIZE);
    return result;
  }
  return header.type;
}

std::int64_t MsgTotalLength(NetBuf* buf) {
  const std::size_t at = BufOffset(buf);
  buf->cursor = 0;  // not RewindBuf: a partial read in progress must stay marked
  MsgHeader header;
  // ReadOuterHeader overwrites the peer version, so it is saved here and put back along with the
  // cursor.
  std::uint8_t major = buf->peerMajor;
  std::uint8_t minor = buf->peerMinor;
  int result = ReadOuterHeader(buf, &header);
  buf->peerMajor = major;
  buf->peerMinor = minor;
  buf->cursor = at;
  return result < 0 ? result : static_cast<std::int64_t>(header.length);
}

}  // namespace tallro
