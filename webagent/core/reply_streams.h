// Reply streams: the named, growable texts a page is written into, sent to
// the gateway as one framed message with one pair per stream.
//
// The page is the stream "" (the empty name); other names would become side
// files of the gateway. Streams grow with what is written: nothing is cut at
// a fixed size. Text written while no stream of the current name is open is
// dropped. The table and the current name belong to the one request being
// served and are reset when the reply has been sent.
//
// Only Markup (markup.h) reaches a stream as it is: plain text passed to the
// writers is escaped once, where it goes into the page, and a caller never
// escapes before passing text on. Bytes from 128 up (UTF-8) pass unchanged.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "net/gateway_message.h"
#include "runtime/logging.h"
#include "webagent/core/markup.h"

namespace tallro::webagent {

// Streams one reply can have.
inline constexpr std::size_t REPLY_STREAM_SLOTS = 20;
// Seconds the whole reply may take to go out.
inline constexpr int REPLY_WRITE_TIMEOUT = 10;

// Finds the stream of that name, or names a new one (the table is made on
// first use), and makes it current. The table's copy of the name, or nullptr
// when all REPLY_STREAM_SLOTS streams hold other names (the current stream
// then stays as it was).
const char* openReplyStream(const std::string& name);
// Makes the stream of that name current without checking that it is open.
void selectReplyStream(const std::string& name);
// The open stream of that name; else, with `create` non-zero and a slot free
// in a table already made, a new stream of that name; else nullptr. The
// pointer stays valid until the streams are sent.
WebPair* findReplyStream(const std::string& name, int create);

// Appends the format, of any length, filled in as formatMarkup fills it
// (text arguments escaped, Markup as it is), to the current stream; with
// dumpOutputEnabled it goes to standard output as well (and standard output
// is flushed when the reply has been sent).
template <typename... Args>
void replyPrintf(MarkupFormat<Args...> format, const Args&... args);
// Appends the markup as it is.
void replyWrite(const Markup& markup);
// Appends the pieces one after the other.
void replyWrite(std::initializer_list<Markup> pieces);
// Appends the text escaped with htmlEscape.
void replyText(std::string_view text);
// Formats with text arguments only and appends the result escaped with
// htmlEscape (the format's own characters too).
template <typename... Args>
void replyPrintfEscaped(TextFormat<Args...> format, const Args&... args);

// Sends every open stream, an empty one too, as one framed message to
// `socket` (the socket the request came from), then frees the table and
// resets the current name. What the socket does not take at once goes out as
// it drains, within REPLY_WRITE_TIMEOUT seconds (queueReply): the loop serves
// other requests meanwhile. 0 when sent or kept to go out; -EMSGSIZE when the
// reply exceeds WEB_MSG_MAX_BYTES (nothing sent: the caller answers with the
// error page instead); -ESRCH when no stream was open; a positive errno when
// the write failed.
int sendReplyStreams(int socket);
// Frees the table unsent and resets the current name, as sendReplyStreams
// does once the reply is out.
void discardReplyStreams();
// A name "/tmp/%08x.htm" with a pseudo-random number. Only a name: a caller
// must create the file exclusively.
std::string tempHtmlName();

namespace markup_detail {
// Appends the filled format to the current stream.
void replyFilled(std::string_view format, const FormatArg* args, bool escapeText, bool escapeWhole);
}  // namespace markup_detail

template <typename... Args>
void replyPrintf(MarkupFormat<Args...> format, const Args&... args) {
  const markup_detail::FormatArg filled[] = {markup_detail::formatArg(args)...,
                                             markup_detail::FormatArg{}};
  markup_detail::replyFilled(format.text(), filled, true, false);
}

template <typename... Args>
void replyPrintfEscaped(TextFormat<Args...> format, const Args&... args) {
  const markup_detail::FormatArg filled[] = {markup_detail::formatArg(args)...,
                                             markup_detail::FormatArg{}};
  markup_detail::replyFilled(format.text(), filled, false, true);
}

}  // namespace tallro::webagent
