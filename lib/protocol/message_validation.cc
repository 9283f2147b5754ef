/*
 * Walks a finished outgoing message from its start, checks the sub-message types and lengths, and
 * writes the summed length into the outer header. It has to run after the last sub-header is
 * patched, because the sum is built from those lengths. When a check fails, the outer header keeps
 * the length it had, which is 0 after startMsg.
 */
#include "protocol/message_validation.h"

#include "protocol/message_header.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"
#include "runtime/logging.h"

namespace tallro {
namespace {

bool carriesPayload(int type) {
  return (type >= 1 && type <= 8) || type == 12 || type == 52 || type == 54 || type == 56 ||
         type == 58 || type == 101 || (type >= 122 && type <= 130) || type == 135 || type == 218;
}

bool headerOnly(int type) {
  return type == 53 || type == 55 || type == 57 || type == 59 || type == 100 ||
         (type >= 102 && type <= 116) || (type >= 119 && type <= 121) ||
         (type >= 131 && type <= 134) || type == 136 || (type >= 200 && type <= 217) ||
         (type >= 219 && type <= 236) || type == 400;
}

int walk(NetBuf* buf, MsgHeader* outer) {
  RewindBuf(buf);
  int result = ReadOuterHeader(buf, outer);
  if (result < 0) return result;
  // Starts with the outer header's 12 bytes; one INT32 sub-message adds 12 + 8, giving 32. 64 bits
  // keep the sum from wrapping before the limit is checked.
  std::uint64_t total = MSG_HEADER_SIZE;
  for (int i = 0; i < outer->type; ++i) {
    MsgHeader sub;
    result = ReadSubHeader(buf, &sub);
    if (result < 0) return result;
    if (sub.length < MSG_HEADER_SIZE) {
      outprintf("message type: %d, bad size %u\n", sub.type, sub.length);
      return -1;
    }
    const std::uint32_t payload = sub.length - MSG_HEADER_SIZE;
    if (sub.type == SUB_INT32) {
      if (payload != 8) {
        outprintf("message type INT32, size non zero\n");
        return -1;
      }
    } else if (headerOnly(sub.type)) {
      // A payload here is logged but tolerated: it is still skipped and counted below.
      if (payload != 0) outprintf("message type: %d, size non zero\n", sub.type);
    } else if (!carriesPayload(sub.type)) {
      outprintf("invalid message type: %d\n", sub.type);
      return -1;
    }
    if (payload > 0 && SkipItem(buf, payload) < 0) return -1;
    total += sub.length;
    if (total > MSG_MAX_BYTES) return -1;
  }
  RewindBuf(buf);
  // Count, version and magic go back as they were read; just the length changes.
  outer->length = static_cast<std::uint32_t>(total);
  if (WriteHeader(buf, *outer) < 0) return -1;
  RewindBuf(buf);
  return 0;
}

}  // namespace

int validateMsg(NetBuf* buf) {
  // The headers read back are our own: the peer's version must survive them.
  const std::uint8_t major = buf->peerMajor;
  const std::uint8_t minor = buf->peerMinor;
  MsgHeader outer;
  const int result = walk(buf, &outer);
  buf->peerMajor = major;
  buf->peerMinor = minor;
  return result;
}

}  // namespace tallro
