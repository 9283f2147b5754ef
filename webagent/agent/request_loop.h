// The web agent's main loop: one framed request after the other, each query
// decoded (with its session set-up), its first form action applied, and its
// page written and sent back on the socket it came from. Nothing of one
// request is kept for the next but what the domain records hold.
#pragma once

#include <string_view>

#include "net/gateway_message.h"

namespace tallro::webagent {

struct WebRequest;

// Writes the page of a decoded request into the page stream. The pages are
// built on this core, so the program hands their dispatcher in.
using PageWriter = void (*)(WebRequest& request);

// Writes the answer to one browser query into the reply streams, unsent: the
// query decoded (with its session set-up), its first form action applied and
// its page written, or the error page that decoding or the set-up wrote.
void writeQueryPage(std::string_view query, PageWriter writePage);

// Answers one browser query on `replySocket` with one framed message: its
// page, or the error page that decoding or the session set-up wrote. A page
// too large for one message is replaced by the error page. The reply goes out
// as the socket drains (sendReplyStreams). 0, or the error of
// sendReplyStreams.
int serveQuery(std::string_view query, int replySocket, PageWriter writePage);

// Answers the one request of a message. A message of more pairs (or none) is
// answered with one error page ("Incomplete query string") and none of its
// requests is served. 0, or the send's error.
int serveMessage(const WebPairArray& pairs, int replySocket, PageWriter writePage);

// The main loop: waits for a message (getquerystring, a few seconds at a
// time) and serves it, until a stop signal has come; returns that signal.
int serveRequests(PageWriter writePage);

}  // namespace tallro::webagent
