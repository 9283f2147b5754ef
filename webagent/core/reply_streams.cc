#include "webagent/core/reply_streams.h"

#include <cerrno>
#include <vector>

#include "runtime/random.h"
#include "webagent/core/web_listener.h"
#include "webagent/core/web_options.h"

namespace tallro::webagent {

namespace {

// Room added beyond the text when a stream grows, so that small writes do
// not reallocate each time.
constexpr std::size_t kGrowthSlack = 2049;

// The streams in order of first use; made on first open, emptied after a reply.
std::vector<WebPair> streams;
bool tableCreated = false;
std::string currentName;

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

void replyWrite(const Markup& markup) { appendText(markup.view()); }

void replyWrite(std::initializer_list<Markup> pieces) {
  for (const Markup& piece : pieces) appendText(piece.view());
}

void replyText(std::string_view text) { appendText(htmlEscape(text).view()); }

namespace markup_detail {

void replyFilled(std::string_view format, const FormatArg* args, bool escapeText,
                 bool escapeWhole) {
  // One buffer for every call: a page is written by many small formats.
  static std::string filled;
  filled.clear();
  fillFormat(filled, format, args, escapeText);
  if (escapeWhole)
    appendText(htmlEscape(filled).view());
  else
    appendText(filled);
}

}  // namespace markup_detail

int sendReplyStreams(int socket) {
  std::vector<std::uint8_t> message;
  int sent = tableCreated ? buildWebMessage(streams, &message) : -ESRCH;
  if (sent == 0) sent = queueReply(socket, std::move(message), REPLY_WRITE_TIMEOUT);
  discardReplyStreams();
  if (dumpOutputEnabled()) outflush();
  return sent;
}

void discardReplyStreams() {
  freeWebPairArray(&streams);
  tableCreated = false;
  ++tableEpoch;
  currentName.clear();
}

std::string tempHtmlName() {
  return formatText("/tmp/%08x.htm", static_cast<unsigned>(RLrand48()));
}

}  // namespace tallro::webagent
