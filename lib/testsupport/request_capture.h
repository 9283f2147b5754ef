// The bytes of a request as a client call writes it: the call runs against a
// scripted server that answers with the error reply.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/client_exchange.h"
#include "protocol/transport.h"
#include "store/database_domains.h"
#include "testsupport/scripted_server.h"
#include "testsupport/wire_bytes.h"

namespace tallro::testing {

// Points `client` at a scripted server and runs `call` on it: the record
// speaks 1.6 under session `stamp`, tries once and asks for no users first;
// its connection is closed afterwards. The last request sent; empty when the
// call sent none.
inline Bytes captureRequest(dbdom* client, const std::function<void(dbdom*)>& call,
                            std::int32_t stamp) {
  ScriptedServer server;
  server.reply(headerOnly(wire::REPLY_ERROR));
  setdbdomhost(client, server.hostText());
  client->timeout = 2;
  client->tries = 1;
  client->peerMajor = 1;
  client->peerMinor = 6;
  client->sessionStamp = stamp;
  client->connected = 1;
  client->connectionAttempted = 1;
  client->reportConnectionError = 0;
  call(client);
  if (client->socket >= 0) wire::CloseConnection(client);
  std::vector<Bytes> requests = server.requests();
  return requests.empty() ? Bytes() : requests.back();
}

}  // namespace tallro::testing
