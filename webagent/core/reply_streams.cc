#include "webagent/core/reply_streams.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <vector>

#include "runtime/random.h"
#include "webagent/core/web_listener.h"
#include "webagent/core/web_options.h"

namespace tallro::webagent {

namespace {

// Room added beyond the text when a stream grows, so that small writes do
// not reallocate each time.
constexpr std::size_t kGrowthSlack = 2049;

// What htmlEscape writes as a numeric reference: markup, both quotes, and the
// hash and digits, so that no text can read as part of a reference.
constexpr std::string_view kEscaped = "<>&\"'#0123456789";

// The streams in order of first use; made on first open, emptied after a reply.
std::vector<WebPair> streams;
bool tableCreated = false;
std::string currentName;

// Formatted text up to this size is made in one pass, without a heap copy.
constexpr std::size_t kFormatRoom = 4096;

// The stream the writers write to, looked up again only when the current
// name or the table changed since the last write.
WebPair* lastStream = nullptr;
std::uint64_t tableEpoch = 0;  // counts tables made and names made current
std::uint64_t lastStreamEpoch = ~std::uint64_t{0};

WebPair* currentStream() {
  if (lastStreamEpoch != tableEpoch) {
    lastStream = findReplyStream(currentName, 0);
    // A stream that is not open yet may be opened later under this name.
    lastStreamEpoch = lastStream != nullptr ? tableEpoch : ~std::uint64_t{0};
  }
  return lastStream;
}

void appendText(std::string_view text) {
  // A test run can watch every page go by on standard output.
  if (dumpOutputEnabled()) outprintf("%.*s", static_cast<int>(text.size()), text.data());
  WebPair* stream = currentStream();
  if (stream == nullptr) return;
  if (stream->value.capacity() - stream->value.size() <= text.size() + 1)
    growMsg(stream, text.size() + kGrowthSlack);
  stream->value.append(text);
}

void appendFormatted(const char* format, va_list ap) {
  static char room[kFormatRoom];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(room, sizeof room, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof room) {
    appendText(std::string_view(room, static_cast<std::size_t>(n)));
  } else {
    appendText(vformatText(format, ap));
  }
}

}  // namespace

const char* openReplyStream(const std::string& name) {
  if (!tableCreated) {
    streams.clear();
    streams.reserve(REPLY_STREAM_SLOTS);  // entries never move while the table lives
    tableCreated = true;
    ++tableEpoch;
  }
  WebPair* stream = findReplyStream(name, 1);
  if (stream == nullptr) return nullptr;
  currentName = name;
  ++tableEpoch;
  return stream->name.c_str();
}

void selectReplyStream(const std::string& name) {
  currentName = name;
  ++tableEpoch;
}

WebPair* findReplyStream(const std::string& name, int create) {
  if (!tableCreated) return nullptr;
  for (WebPair& stream : streams)
    if (stream.name == name) return &stream;
  if (!create || streams.size() >= REPLY_STREAM_SLOTS) return nullptr;
  streams.push_back(WebPair{name, std::string()});
  return &streams.back();
}

void replyPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  appendFormatted(format, ap);
  va_end(ap);
}

void replyWrite(std::string_view text) { appendText(text); }

void replyWrite(std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) appendText(piece);
}

void replyPrintfEscaped(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = vformatText(format, ap);
  va_end(ap);
  appendText(htmlEscape(text));
}

std::string htmlEscape(std::string_view text) {
  static const std::array<bool, 256> escaped = [] {
    std::array<bool, 256> table{};
    for (char c : kEscaped) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!escaped[byte]) {
      out += c;
      continue;
    }
    // Two digits for every one of them.
    const char reference[] = {'&', '#', static_cast<char>('0' + byte / 10),
                              static_cast<char>('0' + byte % 10), ';'};
    out.append(reference, sizeof reference);
  }
  return out;
}

int sendReplyStreams(int socket) {
  std::vector<std::uint8_t> message;
  int sent = tableCreated ? buildWebMessage(streams, &message) : -ESRCH;
  if (sent == 0) sent = queueReply(socket, std::move(message), REPLY_WRITE_TIMEOUT);
  freeWebPairArray(&streams);
  tableCreated = false;
  ++tableEpoch;
  currentName.clear();
  if (dumpOutputEnabled()) outflush();
  return sent;
}

void afterReplySent() {}

std::string tempHtmlName() {
  return formatText("/tmp/%08x.htm", static_cast<unsigned>(RLrand48()));
}

}  // namespace tallro::webagent
