/*
 * Fills a table of function slots with the protocol layer's client functions and hands it to the
 * store. The store code then calls through the table and needs no link to the protocol layer
 * itself. clientCalls builds the table by value and changes nothing else; only installClientCalls
 * makes it the one in use, so that has to happen before the first call meant for a server.
 */
#include "protocol/client_calls.h"

#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/net_buf.h"
#include "protocol/query_cache.h"
#include "protocol/service_calls.h"
#include "protocol/transport.h"
#include "store/remote_calls.h"

namespace tallro::wire {

// Every name is qualified: the store declares dispatchers of the same names,
// which an unqualified call with a dbdom* argument would find first.
RemoteCalls clientCalls() {
  // A slot that gets no assignment below keeps the default of RemoteCalls, so a call added to that
  // table needs its line here too.
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom* d) { return wire::isRemoteDom(d); };
  // The two buffer slots belong together: what NewNetBuf makes has to go back through FreeNetBuf.
  calls.NewBuf = tallro::NewNetBuf;
  calls.FreeBuf = tallro::FreeNetBuf;
  calls.ClearWithCache = wire::ClearWithCache;
  calls.RemConnect = wire::RemConnect;
  calls.reportConnError = wire::reportConnError;
  calls.RemGetDomains = wire::RemGetDomains;
  calls.RemCheckRemoteDom = wire::RemCheckRemoteDom;
  calls.RemCheckRemoteUsers = wire::RemCheckRemoteUsers;
  calls.RemDbChange = wire::RemDbChange;
  calls.RemDbChevent = wire::RemDbChevent;
  calls.RemGetEventsWithStamp = wire::RemGetEventsWithStamp;
  calls.RemGetEventsCached = wire::RemGetEventsCached;
  calls.RemGetUnfinishedEvents = wire::RemGetUnfinishedEvents;
  calls.RemPutUnfinishedEvents = wire::RemPutUnfinishedEvents;
  calls.RemGetHotDays = wire::RemGetHotDays;
  calls.RemGetFoundEvents = wire::RemGetFoundEvents;
  calls.RemGetPopupNote = wire::RemGetPopupNote;
  calls.RemPutPopupNote = wire::RemPutPopupNote;
  calls.RemCreatePopupNoteFile = wire::RemCreatePopupNoteFile;
  calls.RemGetUsers = wire::RemGetUsers;
  calls.RemAddNewUser = wire::RemAddNewUser;
  calls.RemLoadUserGroups = wire::RemLoadUserGroups;
  calls.RemPutPasswdEntry = wire::RemPutPasswdEntry;
  calls.RemCheckNotifyDelete = wire::RemCheckNotifyDelete;
  calls.RemCheckNotifyByMail = wire::RemCheckNotifyByMail;
  calls.RemSetNotifyDelete = wire::RemSetNotifyDelete;
  calls.RemSetNotifyByMail = wire::RemSetNotifyByMail;
  calls.RemReadDatPerms = wire::RemReadDatPerms;
  calls.RemWriteDatPerms = wire::RemWriteDatPerms;
  calls.RemGetUserWorkdays = wire::RemGetUserWorkdays;
  calls.RemGetDefaultAlarm = wire::RemGetDefaultAlarm;
  calls.RemPutDefaultAlarm = wire::RemPutDefaultAlarm;
  calls.RemSendMail = wire::RemSendMail;
  calls.RemReadRoloFile = wire::RemReadRoloFile;
  calls.RemChangeRoloList = wire::RemChangeRoloList;
  calls.RemReadArray = wire::RemReadArray;
  calls.RemWriteArray = wire::RemWriteArray;
  calls.RemMkDir = wire::RemMkDir;
  calls.RemMvDir = wire::RemMvDir;
  return calls;
}

// The table is built anew on each call, so a slot changed in an earlier copy from clientCalls does
// not carry over.
void installClientCalls() { installRemoteCalls(clientCalls()); }

}  // namespace tallro::wire
