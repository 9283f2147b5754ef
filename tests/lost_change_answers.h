// The client's change calls with the server's answer lost while `lost` is
// set (or for the next `lostNext` changes), as when the server stored a
// change and stopped, or the connection broke, before its answer came: the
// call reports kChangeUnanswered. The plain client calls come back at the end
// of the scope.
#pragma once

#include <string>

#include "protocol/client_calls.h"
#include "protocol/item_calls.h"
#include "protocol/service_calls.h"
#include "store/item_changes.h"
#include "store/remote_calls.h"

namespace tallro::systest {

class LostChangeAnswers {
 public:
  LostChangeAnswers() {
    RemoteCalls calls = wire::clientCalls();
    calls.RemDbChange = [this](dbdom* d, ItemList* added, ItemList* removed, int flag) {
      return answer(wire::RemDbChange(d, added, removed, flag));
    };
    calls.RemDbChevent = [this](dbdom* d, Event* newItem, Event* oldItem, int user) {
      return answer(wire::RemDbChevent(d, newItem, oldItem, user));
    };
    calls.RemPutPopupNote = [this](dbdom* d, const std::string& name, const char* title,
                                   Event* header, const char* text) {
      return answer(wire::RemPutPopupNote(d, name, title, header, text));
    };
    calls.RemPutPasswdEntry = [this](dbdom* d, int user, const std::string& key, const char* value,
                                     int stored) {
      return answer(wire::RemPutPasswdEntry(d, user, key, value, stored));
    };
    installRemoteCalls(calls);
  }
  ~LostChangeAnswers() { wire::installClientCalls(); }
  LostChangeAnswers(const LostChangeAnswers&) = delete;
  LostChangeAnswers& operator=(const LostChangeAnswers&) = delete;

  bool lost = false;
  // The answers of that many next changes are lost (besides, while `lost`).
  int lostNext = 0;

 private:
  int answer(int taken) {
    if (taken != 0) return taken;
    if (lostNext > 0) {
      --lostNext;
      return kChangeUnanswered;
    }
    return lost ? kChangeUnanswered : taken;
  }
};

}  // namespace tallro::systest
