// Feeds arbitrary bytes to the framed reader through a socket pair, the peer
// closing after them. Nothing may crash, read past what arrived or wait; the
// pairs of a message that was read must write back and read again the same,
// and the reader that takes only what has arrived must find the same pairs.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "net/gateway_message.h"
#include "runtime/logging.h"

namespace {

using namespace tallro;

// Sends what the socket takes at once and closes the sending side.
void sendAndClose(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

bool samePairs(const WebPairArray& a, const WebPairArray& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* devNull = [] {
    std::FILE* f = std::fopen("/dev/null", "w");
    setLogStream(f);
    return f;
  }();
  (void)devNull;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  sendAndClose(ends[1], data, size);
  WebPairArray pairs;
  const int read = WebSockReadPairs(ends[0], 10, &pairs, 1);
  if (read == 0 && !pairs.empty()) {
    if (doWebSockWrite(ends[0], 10, pairs) != 0) std::abort();
    WebPairArray again;
    if (WebSockReadPairs(ends[1], 10, &again, 1) != 0 || !samePairs(pairs, again)) std::abort();
  }
  ::close(ends[0]);
  ::close(ends[1]);

  // The reader that takes only what has arrived gets the same message.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  sendAndClose(ends[1], data, size);
  WebMessageProgress progress;
  WebPairArray arrived;
  int taken = EAGAIN;
  for (int tries = 0; taken == EAGAIN && tries < 1000; ++tries)
    taken = WebSockReadArrived(ends[0], &progress, &arrived);
  if (taken == EAGAIN) std::abort();
  if (read == 0 && (taken != 0 || !samePairs(pairs, arrived))) std::abort();
  ::close(ends[0]);
  ::close(ends[1]);
  return 0;
}
