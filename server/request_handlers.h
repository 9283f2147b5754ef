// The per-code work of the dispatcher, shared by its handler files. Each
// handler answers one parsed request with the reply builder of its code and
// returns the dispatcher's result: the reply's result, or the negated request
// code after the error reply 400 for a request it refuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/message_parser.h"
#include "protocol/net_buf.h"
#include "server/connections.h"
#include "store/database_domains.h"

namespace tallro::server {

// Locks of the served database's record as the request handlers name them.
// The store's own dat lock is taken by the store around its table; the other
// four are the server's own.
inline constexpr int EVENTS_LOCK = SERVER_LOCK_3;
inline constexpr int ALARM_LOCK = SERVER_LOCK_5;
inline constexpr int ROLODEX_LOCK = SERVER_LOCK_6;
inline constexpr int REMOTE_LOCK = SERVER_LOCK_7;

// Holds one lock of the record for the scope.
class HeldLock {
 public:
  HeldLock(dbdom* db, int index, bool write);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  RwLock* lock_;
};

// One request being served: the served database, the connection and the
// parsed fields (entry 0 is the request itself).
struct Request {
  dbdom* db;
  NetBuf* buf;
  int fd;
  ConnSlot* slot;
  int code;
  std::vector<MsgField>* fields;

  // The number of fields, the request included.
  int count() const { return static_cast<int>(fields->size()); }
  // Field i, or null past the end.
  MsgField* field(int i) const;
  // The sub-message type of field i, or -1 past the end.
  int typeAt(int i) const;
  // The INT32 of field i; null when it is missing or of another type.
  const std::int32_t* int32At(int i) const;
  // True when field i is a string sub-message; *text gets its data without
  // the closing NUL ("" for a string without data). Other NULs stay, so that
  // a name holding one is refused where names are checked.
  bool stringAt(int i, std::string* text) const;
  // True when field i is an item (54, *item set) or no item (55, *item null).
  bool itemAt(int i, Event** item) const;
  // True when field i is an item list (52) or none (53; *list null).
  bool listAt(int i, ItemList** list) const;
  // True when the buffer is the connection's own.
  bool ownBuffer() const;
};

// Answers 400 and gives the refusal's result: the negated request code, or
// EINPROGRESS when the error reply's write was suspended.
int refuse(Request& r);
// A handler's result when its reply could not be made (longer than one
// message may be, or no room for it): nothing of it was sent, and the
// dispatcher answers with the error reply instead.
inline constexpr int REPLY_NOT_MADE = -0x10000;
// Turns a reply's result into the handler's: a reply that could not be built
// (-1) gives REPLY_NOT_MADE.
int replied(int result);

// The session-stamp check of field i: false when the handler may run. True
// when the client's stamp (not -1) is stale and the out-of-band reply 218 was
// sent in its place; *result is then that reply's result. A field of another
// type is left to the handler.
bool staleStamp(Request& r, int i, int* result);

// Sends a whole-list reply unless the connection's flag says the client's
// copy is current; `send(withList)` builds and sends it. The flag is set once
// a reply with the list went out.
int cachedListReply(Request& r, int bit, int (*send)(Request& r, bool withList));

// Handlers of requests about items, directory data and services.
int handleGetEvents(Request& r);
int handleDbChange(Request& r);
int handleDbChevent(Request& r);
int handleGetUnfinished(Request& r);
int handleGetHotDays(Request& r);
int handlePutUnfinished(Request& r);
int handleFind(Request& r);

int handleGetUsers(Request& r);
int handleGetGroups(Request& r);
int handleGetDat(Request& r);
int handleGetNotifySet(Request& r);
int handlePutDat(Request& r);
int handlePutNotifySet(Request& r);
int handleGetDomains(Request& r);
int handleCheckRemote(Request& r);
int handleCheckRemoteUsers(Request& r);
int handleGetWorkdays(Request& r);

int handleGetPopup(Request& r);
int handlePutPopup(Request& r);
int handleNewPopup(Request& r);
int handleGetDefaultAlarm(Request& r);
int handlePutDefaultAlarm(Request& r);
int handleGetRolodex(Request& r);
int handleChangeRolodex(Request& r);
int handleReadArray(Request& r);
int handleWriteArray(Request& r);
int handlePutPassword(Request& r);
int handleSendMail(Request& r);
int handleMoveDir(Request& r);
int handleMakeDir(Request& r);

}  // namespace tallro::server
