// Local peers that try to hold the web agent's loop, for the whole-program
// tests and the load driver that measures an ordinary request beside them.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/gateway_message.h"

namespace tallro::systest {

// The framed bytes of one message that holds the query `count` times.
inline std::vector<std::uint8_t> framedRequests(const std::string& query, int count) {
  const WebPairArray pairs(static_cast<std::size_t>(count), WebPair{"", query});
  std::vector<std::uint8_t> bytes;
  buildWebMessage(pairs, &bytes);
  return bytes;
}

// Bytes that have arrived on the socket and are not read yet.
inline int unreadBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace tallro::systest
