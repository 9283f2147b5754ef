/*
 * Passes each client call of the store on to a function held in one process-wide table, and
 * decides whether a server name means this machine. A wrapper names its table member and its own
 * failure value, and dispatch runs the member or, when it is empty, answers that value. The table
 * starts empty, so the protocol layer has to install it before a call can succeed. The name tests
 * split off the port, compare it with the offset and then ask the host lookups, which come from
 * the system unless a test has replaced them. Neither the table nor the lookups are locked here.
 */
#include "store/remote_calls.h"

#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "store/item_lists.h"

namespace tallro {
namespace {

// Built at the first call, so an install made while other files' statics are still being set up
// finds a complete table.
RemoteCalls& table() {
  static RemoteCalls calls;
  return calls;
}

// Calls the installed member, or answers the failure value.
template <class Member, class Result, class... Args>
Result dispatch(Member RemoteCalls::*member, Result failure, Args&&... args) {
  // Held by reference: replacing the table while the call runs would destroy the function being
  // run.
  const auto& call = table().*member;
  // Calling an empty std::function throws std::bad_function_call; this test turns that into the
  // failure value.
  if (!call) return failure;
  return call(std::forward<Args>(args)...);
}

// Relies on the defaults of RemoteAnswer: the status is kFailed beside an empty value, so only the
// status tells this from an empty answer.
template <class T>
RemoteAnswer<T> failed() {
  return RemoteAnswer<T>{};
}

HostLookup& hostLookup() {
  static HostLookup lookup;
  return lookup;
}

// One byte less than the buffer is offered because a truncated name need not be terminated; the
// zeroed last byte ends it. An empty result means the name is unknown.
std::string systemHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

bool systemResolve(const std::string& name, std::string* canonical,
                   std::vector<std::string>* aliases) {
  // The entry lies in storage that a later lookup may overwrite, so its strings are copied out
  // before returning.
  const hostent* entry = ::gethostbyname(name.c_str());
  if (entry == nullptr || entry->h_name == nullptr) return false;
  *canonical = entry->h_name;
  // Both outputs change only after success. isLocalServer relies on this: a canonical name still
  // empty means the lookup failed.
  aliases->clear();
  for (char** alias = entry->h_aliases; alias && *alias; ++alias) aliases->push_back(*alias);
  return true;
}

// Each member falls back by itself, so a test may replace the host name and keep the system's
// resolver, or the reverse.
std::string lookupHostName() {
  return hostLookup().hostName ? hostLookup().hostName() : systemHostName();
}

bool lookupResolve(const std::string& name, std::string* canonical,
                   std::vector<std::string>* aliases) {
  return hostLookup().resolve ? hostLookup().resolve(name, canonical, aliases)
                              : systemResolve(name, canonical, aliases);
}

}  // namespace

RemoteCalls installedRemoteCalls() { return table(); }

// Replaces the table as a whole: a member left empty here also drops the function installed before
// it.
void installRemoteCalls(RemoteCalls calls) { table() = std::move(calls); }

int isRemoteDom(dbdom* d) { return dispatch(&RemoteCalls::isRemoteDom, -1, d); }
// The cast is needed because dispatch takes its result type from the failure value; a bare nullptr
// would give std::nullptr_t, which cannot hold the returned pointer.
NetBuf* NewBuf() { return dispatch(&RemoteCalls::NewBuf, static_cast<NetBuf*>(nullptr)); }
// The calls without a result test their member themselves, as dispatch must have a value to
// return. A null buffer never reaches the installed function.
void FreeBuf(NetBuf* buffer) {
  if (buffer && table().FreeBuf) table().FreeBuf(buffer);
}
void ClearWithCache(dbdom* d) {
  if (table().ClearWithCache) table().ClearWithCache(d);
}
// The result is 0 or a negative errno, so an empty member reads as a missing connection, not as a
// bare -1.
int RemConnect(dbdom* d) { return dispatch(&RemoteCalls::RemConnect, -ENOTCONN, d); }
void reportConnError(dbdom* d, int error) {
  if (table().reportConnError) table().reportConnError(d, error);
}
int RemGetDomains(dbdom* d) { return dispatch(&RemoteCalls::RemGetDomains, -1, d); }
// Compare the result with 1: a plain truth test would take the failure value -1 for a yes.
int RemCheckRemoteDom(dbdom* d, const std::string& name, std::int32_t stamp) {
  return dispatch(&RemoteCalls::RemCheckRemoteDom, -1, d, name, stamp);
}
int RemCheckRemoteUsers(dbdom* d, const std::string& name, std::int32_t stamp) {
  return dispatch(&RemoteCalls::RemCheckRemoteUsers, -1, d, name, stamp);
}
int RemDbChange(dbdom* d, ItemList* added, ItemList* removed, int flag) {
  return dispatch(&RemoteCalls::RemDbChange, -1, d, added, removed, flag);
}
int RemDbChevent(dbdom* d, Event* newItem, Event* oldItem, int user) {
  return dispatch(&RemoteCalls::RemDbChevent, -1, d, newItem, oldItem, user);
}
// The installed function's answer passes through unchecked, so a caller tests the list pointer as
// well as the status.
RemoteAnswer<std::unique_ptr<ItemList>> RemGetEventsWithStamp(dbdom* d, UserSet* users,
                                                              const TimeRange& span, int kind,
                                                              int asker) {
  return dispatch(&RemoteCalls::RemGetEventsWithStamp, failed<std::unique_ptr<ItemList>>(), d,
                  users, span, kind, asker);
}
RemoteAnswer<std::unique_ptr<ItemList>> RemGetEventsCached(dbdom* d, UserSet* users,
                                                           const TimeRange& span, int kind) {
  return dispatch(&RemoteCalls::RemGetEventsCached, failed<std::unique_ptr<ItemList>>(), d, users,
                  span, kind);
}
RemoteAnswer<std::unique_ptr<ItemList>> RemGetUnfinishedEvents(dbdom* d, const std::string& dbname,
                                                               const TimeRange& span, int mode) {
  return dispatch(&RemoteCalls::RemGetUnfinishedEvents, failed<std::unique_ptr<ItemList>>(), d,
                  dbname, span, mode);
}
int RemPutUnfinishedEvents(dbdom* d, const std::string& dbname, ItemList* items,
                           const TimeRange& span) {
  return dispatch(&RemoteCalls::RemPutUnfinishedEvents, -1, d, dbname, items, span);
}
RemoteAnswer<std::string> RemGetHotDays(dbdom* d, int user, const TimeRange& span, int kind,
                                        int mode) {
  return dispatch(&RemoteCalls::RemGetHotDays, failed<std::string>(), d, user, span, kind, mode);
}
RemoteAnswer<std::unique_ptr<ItemList>> RemGetFoundEvents(dbdom* d, UserSet* users,
                                                          const TimeRange& span, int kind, int user,
                                                          const std::string& text, int titleMode,
                                                          int viewer) {
  return dispatch(&RemoteCalls::RemGetFoundEvents, failed<std::unique_ptr<ItemList>>(), d, users,
                  span, kind, user, text, titleMode, viewer);
}
// Fails with -ENOENT, the value for a transport failure, because -1 stands for an empty name, a
// bad reply or a busy server.
int RemGetPopupNote(dbdom* d, const std::string& name, std::string* title, Event* header,
                    std::string* text) {
  return dispatch(&RemoteCalls::RemGetPopupNote, -ENOENT, d, name, title, header, text);
}
int RemPutPopupNote(dbdom* d, const std::string& name, const char* title, Event* header,
                    const char* text) {
  return dispatch(&RemoteCalls::RemPutPopupNote, -1, d, name, title, header, text);
}
RemoteAnswer<std::string> RemCreatePopupNoteFile(dbdom* d, Event* item) {
  return dispatch(&RemoteCalls::RemCreatePopupNoteFile, failed<std::string>(), d, item);
}
int RemGetUsers(dbdom* d, const char* dbname) {
  return dispatch(&RemoteCalls::RemGetUsers, -1, d, dbname);
}
int RemAddNewUser(dbdom* d, const std::string& name, const std::string& login,
                  const std::string& mail, const std::string& fullName) {
  return dispatch(&RemoteCalls::RemAddNewUser, -1, d, name, login, mail, fullName);
}
// 0 is a valid count of groups, so failure has to be negative.
int RemLoadUserGroups(dbdom* d) { return dispatch(&RemoteCalls::RemLoadUserGroups, -1, d); }
int RemPutPasswdEntry(dbdom* d, int user, const std::string& key, const char* value, int stored) {
  return dispatch(&RemoteCalls::RemPutPasswdEntry, -1, d, user, key, value, stored);
}
int RemCheckNotifyDelete(dbdom* d) { return dispatch(&RemoteCalls::RemCheckNotifyDelete, -1, d); }
int RemCheckNotifyByMail(dbdom* d) { return dispatch(&RemoteCalls::RemCheckNotifyByMail, -1, d); }
int RemSetNotifyDelete(dbdom* d, Event* record) {
  return dispatch(&RemoteCalls::RemSetNotifyDelete, -1, d, record);
}
int RemSetNotifyByMail(dbdom* d, Event* record) {
  return dispatch(&RemoteCalls::RemSetNotifyByMail, -1, d, record);
}
int RemReadDatPerms(dbdom* d, int user) {
  return dispatch(&RemoteCalls::RemReadDatPerms, -1, d, user);
}
int RemWriteDatPerms(dbdom* d, Event* record) {
  return dispatch(&RemoteCalls::RemWriteDatPerms, -1, d, record);
}
RemoteAnswer<RemoteWorkdays> RemGetUserWorkdays(dbdom* d) {
  return dispatch(&RemoteCalls::RemGetUserWorkdays, failed<RemoteWorkdays>(), d);
}
// There are three outcomes: a failure, an answer without an alarm and an answer with one. The
// first two both hold an empty optional, so test answered() before the value.
RemoteAnswer<std::optional<AlarmEntry>> RemGetDefaultAlarm(dbdom* d, int user) {
  return dispatch(&RemoteCalls::RemGetDefaultAlarm, failed<std::optional<AlarmEntry>>(), d, user);
}
int RemPutDefaultAlarm(dbdom* d, const AlarmEntry& alarm) {
  return dispatch(&RemoteCalls::RemPutDefaultAlarm, -1, d, alarm);
}
int RemSendMail(dbdom* d, Event* oldItem, Event* newItem, int kind, int user, int includeSelf,
                int sender) {
  return dispatch(&RemoteCalls::RemSendMail, -1, d, oldItem, newItem, kind, user, includeSelf,
                  sender);
}
// nullptr means failure, not an empty list; getting `current` back means nothing changed.
RolodexCard* RemReadRoloFile(dbdom* d, int owner, RolodexCard* current, std::int32_t* stamp) {
  return dispatch(&RemoteCalls::RemReadRoloFile, static_cast<RolodexCard*>(nullptr), d, owner,
                  current, stamp);
}
int RemChangeRoloList(dbdom* d, int owner, RolodexCard* newCard, RolodexCard* oldCard) {
  return dispatch(&RemoteCalls::RemChangeRoloList, -1, d, owner, newCard, oldCard);
}
RemoteAnswer<std::string> RemReadArray(dbdom* d, const std::string& name) {
  return dispatch(&RemoteCalls::RemReadArray, failed<std::string>(), d, name);
}
// The text is passed as a view, so its characters must stay alive until the call returns.
int RemWriteArray(dbdom* d, const std::string& name, std::string_view text) {
  return dispatch(&RemoteCalls::RemWriteArray, -1, d, name, text);
}
int RemMkDir(dbdom* d, const std::string& path) {
  return dispatch(&RemoteCalls::RemMkDir, -1, d, path);
}
int RemMvDir(dbdom* d, const std::string& source, const std::string& target) {
  return dispatch(&RemoteCalls::RemMvDir, -1, d, source, target);
}

namespace {

// Splits "host[:N]" as the transport does: a colon not followed by a digit is
// part of the name. False for a null host.
bool splitServerName(const char* host, std::string* name, long* port) {
  if (host == nullptr) return false;
  const std::string text = host;
  *name = text;
  *port = 0;
  // "alpha:12" gives "alpha" and 12, while "alpha:" and "alpha:x" stay whole with port 0. Only the
  // first colon counts, so "::1" stays whole too. The cast keeps isdigit defined for negative char
  // values.
  if (size_t colon = text.find(':'); colon != std::string::npos && colon + 1 < text.size() &&
                                     std::isdigit(static_cast<unsigned char>(text[colon + 1]))) {
    *name = text.substr(0, colon);
    *port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  }
  return true;
}

// The name is "localhost", this machine's name, its canonical name or one of
// its aliases; *canonical receives the canonical name when it was resolved.
bool namesThisMachine(const std::string& name, std::string* canonical) {
  if (name == "localhost") return true;
  // From here on only this machine's own name is resolved, never `name`; isOwnServerName depends
  // on that.
  const std::string self = lookupHostName();
  if (self.empty()) return false;
  if (name == self) return true;
  std::vector<std::string> aliases;
  if (!lookupResolve(self, canonical, &aliases)) return false;
  if (name == *canonical) return true;
  for (const auto& alias : aliases)
    if (name == alias) return true;
  return false;
}

}  // namespace

int isOwnServerName(const char* host, int offset) {
  std::string name;
  long port = 0;
  if (!splitServerName(host, &name, &port)) return 0;
  // The plain text matches at any offset, but "localhost:2" goes on to the port test and matches
  // only offset 2. The null test above must come first, as a string_view cannot be made from a
  // null pointer.
  if (std::string_view(host) == "localhost") return 1;
  std::string canonical;
  // The port is compared first, so a different port costs no lookup. A parsed port is never
  // negative, hence offset -1 fails here.
  return port == offset && namesThisMachine(name, &canonical) ? 1 : 0;
}

int isLocalServer(const char* host, int offset) {
  std::string name;
  long port = 0;
  if (!splitServerName(host, &name, &port)) return 0;
  if (std::string_view(host) == "localhost") return 1;
  if (port != offset) return 0;
  std::string canonical;
  if (namesThisMachine(name, &canonical)) return 1;
  // Without this machine's canonical name there is nothing to compare with, so the resolver is not
  // asked about the other name.
  if (canonical.empty()) return 0;
  std::string otherCanonical;
  std::vector<std::string> otherAliases;
  // Catches a name that is not among this machine's aliases yet resolves to the same canonical
  // name. This lookup of the caller's name may wait on the network.
  return lookupResolve(name, &otherCanonical, &otherAliases) && otherCanonical == canonical ? 1 : 0;
}

// The remainder takes the sign of n, hence two cases. With step 5, 7 leaves 2 and gives 7 - 2 + 5
// = 10; -7 leaves -2 and gives -7 + 2 = -5, already the multiple above. The sign of step does not
// matter.
std::int64_t roundUp(std::int64_t n, std::int64_t step) {
  if (step < 0) step = -step;
  std::int64_t rest = n % step;
  if (rest == 0) return n;
  return rest > 0 ? n - rest + step : n - rest;
}

// The lookups stay replaced for the whole process until the next call; an empty HostLookup brings
// the system's back.
void setHostLookup(HostLookup lookup) { hostLookup() = std::move(lookup); }

}  // namespace tallro
