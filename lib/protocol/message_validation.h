// The check made on every message before it is sent.
#pragma once

#include "protocol/net_buf.h"

namespace tallro {

// Walks the message from its start: every sub-message must have a readable
// header, a known type and a payload that is held; an INT32 sub-message must
// carry exactly its 8-byte item. Then the outer header's length becomes the
// total. 0; -1 for a bad sub-message (printed on standard output) or a total
// above MSG_MAX_BYTES; or the header error. A header-only type that carries a
// payload is printed as a warning and still accepted. The buffer's peer
// version is left as it was.
int validateMsg(NetBuf* buf);

}  // namespace tallro
