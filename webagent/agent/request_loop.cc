#include "webagent/agent/request_loop.h"

#include <cerrno>
#include <memory>

#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/action_records.h"
#include "webagent/core/agent_signals.h"
#include "webagent/core/error_page.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/web_listener.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {
namespace {

// The error page without a message of its own: the page asked for could not
// be sent.
constexpr int kPageNotSent = 30;
// Seconds one wait for a request may take: a stop is seen within them.
constexpr int kWaitSeconds = 4;

}  // namespace

void writeQueryPage(std::string_view query, PageWriter writePage) {
  openReplyStream("");
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  const int error = decodeQuery(query, &request, &actions);
  // Only error pages written while decoding link back to the query's login page.
  setLoginPagePath("");
  setCatLanguage(sessionLocale().c_str());
  loadInterfaceLabels();
  std::unique_ptr<ActionResult> result;
  if (error == 0) {
    result = applyFirstAction(*request, actions);
    writePage(*request);
  }
  freeWebRequest(std::move(request));
  freeFormActions(actions);
  freeActionResult(std::move(result));
}

int serveQuery(std::string_view query, int replySocket, PageWriter writePage) {
  writeQueryPage(query, writePage);
  int sent = sendReplyStreams(replySocket);
  if (sent == -EMSGSIZE) {
    openReplyStream("");
    genErrorPage(kPageNotSent);
    sent = sendReplyStreams(replySocket);
  }
  return sent;
}

int serveMessage(const WebPairArray& pairs, int replySocket, PageWriter writePage) {
  if (pairs.size() == 1) return serveQuery(pairs[0].value, replySocket, writePage);
  // The gateway sends one request a message: more would let one peer hold the
  // loop for as many requests as a message holds.
  logprintf("serveMessage: a message of %zu requests refused\n", pairs.size());
  return serveQuery("", replySocket, writePage);
}

int serveRequests(PageWriter writePage) {
  while (stopSignal() == 0) {
    WebPairArray pairs;
    if (getquerystring(kWaitSeconds, &pairs) > 0 &&
        serveMessage(pairs, replySocket(), writePage) != 0) {
      closeReplyConnection();
    }
    freeWebPairArray(&pairs);
  }
  return stopSignal();
}

}  // namespace tallro::webagent
