// The client calls by which the store reaches a database that another process
// serves. The store only declares them: the protocol layer installs the table
// that carries them out, and tests install a fake. With no table installed
// every call fails with its failure value.
//
// A failed call is always reported as a failure, never as an empty answer:
// calls that fetch data return a RemoteAnswer whose status tells an answer
// (possibly empty) from a failure, and calls that used to report nothing
// return 0 when the server answered and -1 when it did not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/alarm_entry.h"
#include "directory/work_hours.h"
#include "runtime/time_value.h"

namespace tallro {

// Records of other modules, held here only through pointers.
struct dbdom;
struct NetBuf;  // a connection's growable network buffer; only the protocol layer sees inside
struct Event;
struct ItemList;
class UserSet;
struct RolodexCard;

enum class RemoteStatus {
  kAnswered,  // the server answered; the value holds the answer
  kRetry,     // a new session stamp came back, or busy inside the server: ask again
  kFailed,    // no answer (no connection, time-out, refused, unexpected reply)
  kNoFile,    // RemReadArray: the server answered that it has no such file
  kRefused,   // RemGetUnfinishedEvents, RemGetEventsWith: the server answered with the error reply
};

template <class T>
struct RemoteAnswer {
  RemoteStatus status = RemoteStatus::kFailed;
  T value{};
  bool answered() const { return status == RemoteStatus::kAnswered; }
};

struct RemoteWorkdays {
  std::vector<WorkHoursEntry> table;  // host byte order; empty: none
};

// What the protocol layer provides. An item list returned in an answer is
// always the caller's (a query cache hands out a copy of the list it keeps).
// An answered item-list call carries a list, empty when nothing was found; an
// answer without one counts as a failure.
struct RemoteCalls {
  std::function<int(dbdom*)> isRemoteDom;
  std::function<NetBuf*()> NewBuf;
  std::function<void(NetBuf*)> FreeBuf;
  std::function<void(dbdom*)> ClearWithCache;
  std::function<int(dbdom*)> RemConnect;
  std::function<void(dbdom*, int error)> reportConnError;
  std::function<int(dbdom*)> RemGetDomains;
  std::function<int(dbdom*, const std::string& name, std::int32_t stamp)> RemCheckRemoteDom;
  std::function<int(dbdom*, const std::string& name, std::int32_t stamp)> RemCheckRemoteUsers;
  std::function<int(dbdom*, ItemList* added, ItemList* removed, int flag)> RemDbChange;
  std::function<int(dbdom*, Event* newItem, Event* oldItem, int user)> RemDbChevent;
  std::function<RemoteAnswer<std::unique_ptr<ItemList>>(dbdom*, UserSet* users,
                                                        const TimeRange& span, int kind, int asker)>
      RemGetEventsWithStamp;
  std::function<RemoteAnswer<std::unique_ptr<ItemList>>(dbdom*, UserSet* users,
                                                        const TimeRange& span, int kind)>
      RemGetEventsCached;
  std::function<RemoteAnswer<std::unique_ptr<ItemList>>(dbdom*, const std::string& dbname,
                                                        const TimeRange& span, int mode)>
      RemGetUnfinishedEvents;
  std::function<int(dbdom*, const std::string& dbname, ItemList* items, const TimeRange& span)>
      RemPutUnfinishedEvents;
  std::function<RemoteAnswer<std::string>(dbdom*, int user, const TimeRange& span, int kind,
                                          int mode)>
      RemGetHotDays;
  std::function<RemoteAnswer<std::unique_ptr<ItemList>>(
      dbdom*, UserSet* users, const TimeRange& span, int kind, int user, const std::string& text,
      int titleMode, int viewer)>
      RemGetFoundEvents;
  std::function<int(dbdom*, const std::string& name, std::string* title, Event* header,
                    std::string* text)>
      RemGetPopupNote;
  std::function<int(dbdom*, const std::string& name, const char* title, Event* header,
                    const char* text)>
      RemPutPopupNote;
  std::function<RemoteAnswer<std::string>(dbdom*, Event* item)> RemCreatePopupNoteFile;
  std::function<int(dbdom*, const char* dbname)> RemGetUsers;
  std::function<int(dbdom*, const std::string& name, const std::string& login,
                    const std::string& mail, const std::string& fullName)>
      RemAddNewUser;
  std::function<int(dbdom*)> RemLoadUserGroups;
  std::function<int(dbdom*, int user, const std::string& key, const char* value, int stored)>
      RemPutPasswdEntry;
  std::function<int(dbdom*)> RemCheckNotifyDelete;
  std::function<int(dbdom*)> RemCheckNotifyByMail;
  std::function<int(dbdom*, Event* record)> RemSetNotifyDelete;
  std::function<int(dbdom*, Event* record)> RemSetNotifyByMail;
  std::function<int(dbdom*, int user)> RemReadDatPerms;
  std::function<int(dbdom*, Event* record)> RemWriteDatPerms;
  std::function<RemoteAnswer<RemoteWorkdays>(dbdom*)> RemGetUserWorkdays;
  std::function<RemoteAnswer<std::optional<AlarmEntry>>(dbdom*, int user)> RemGetDefaultAlarm;
  std::function<int(dbdom*, const AlarmEntry& alarm)> RemPutDefaultAlarm;
  std::function<int(dbdom*, Event* oldItem, Event* newItem, int kind, int user, int includeSelf,
                    int sender)>
      RemSendMail;
  std::function<RolodexCard*(dbdom*, int owner, RolodexCard* current, std::int32_t* stamp)>
      RemReadRoloFile;
  std::function<int(dbdom*, int owner, RolodexCard* newCard, RolodexCard* oldCard)>
      RemChangeRoloList;
  std::function<RemoteAnswer<std::string>(dbdom*, const std::string& name)> RemReadArray;
  std::function<int(dbdom*, const std::string& name, std::string_view text)> RemWriteArray;
  std::function<int(dbdom*, const std::string& path)> RemMkDir;
  std::function<int(dbdom*, const std::string& source, const std::string& target)> RemMvDir;
};

// Installs the protocol layer's table; members left empty fail. An empty
// table (the start state) makes every call fail.
void installRemoteCalls(RemoteCalls calls);
// A copy of the table installed now: a test's fake puts it back when it ends.
RemoteCalls installedRemoteCalls();

// 1 when the domain names a server host and is not the database this process
// serves, 0 when it is read from local files; -1 with no protocol layer
// installed (non-zero, so a caller takes the remote road and its call fails).
int isRemoteDom(dbdom* domain);

// A new, empty network buffer (nullptr with no protocol layer); FreeBuf takes
// nullptr too.
NetBuf* NewBuf();
void FreeBuf(NetBuf* buffer);
void ClearWithCache(dbdom* domain);

// Opens or refreshes the session with the domain's server: 0 or -errno.
int RemConnect(dbdom* domain);
void reportConnError(dbdom* domain, int error);

// 0 when the server answered, -1 otherwise (the answer is installed by the
// protocol layer where the call says so).
int RemGetDomains(dbdom* domain);
// 1: the named domain is the answering server; 0: it is not; -1: failure.
int RemCheckRemoteDom(dbdom* domain, const std::string& name, std::int32_t stamp);
// 1: the named database's user list was received and installed; -1: failure.
int RemCheckRemoteUsers(dbdom* domain, const std::string& name, std::int32_t stamp);
// 0, -ENOENT for an unexpected reply, -1 for failure or a new session stamp.
int RemDbChange(dbdom* domain, ItemList* added, ItemList* removed, int flag);
int RemDbChevent(dbdom* domain, Event* newItem, Event* oldItem, int user);
RemoteAnswer<std::unique_ptr<ItemList>> RemGetEventsWithStamp(dbdom* domain, UserSet* users,
                                                              const TimeRange& span, int kind,
                                                              int asker);
RemoteAnswer<std::unique_ptr<ItemList>> RemGetEventsCached(dbdom* domain, UserSet* users,
                                                           const TimeRange& span, int kind);
RemoteAnswer<std::unique_ptr<ItemList>> RemGetUnfinishedEvents(dbdom* domain,
                                                               const std::string& dbname,
                                                               const TimeRange& span, int mode);
// The server's result (0 or -1); -1 for any failure.
int RemPutUnfinishedEvents(dbdom* domain, const std::string& dbname, ItemList* items,
                           const TimeRange& span);
// The busy-day map as the reply's string carried it (start word in network
// order), not yet measured: the store reads it with busyDayMapFromWire. kRetry
// after a new session stamp or a busy reply.
RemoteAnswer<std::string> RemGetHotDays(dbdom* domain, int user, const TimeRange& span, int kind,
                                        int mode);
RemoteAnswer<std::unique_ptr<ItemList>> RemGetFoundEvents(dbdom* domain, UserSet* users,
                                                          const TimeRange& span, int kind, int user,
                                                          const std::string& text, int titleMode,
                                                          int viewer);
// 0; -1 for an empty name, a bad reply or busy inside the server; -ENOENT
// after a transport failure. Null outputs are not wanted.
int RemGetPopupNote(dbdom* domain, const std::string& name, std::string* title, Event* header,
                    std::string* text);
// 0 when stored, else -1. Null title or text: none.
int RemPutPopupNote(dbdom* domain, const std::string& name, const char* title, Event* header,
                    const char* text);
RemoteAnswer<std::string> RemCreatePopupNoteFile(dbdom* domain, Event* item);
// The effective user id after the list was received; -1 on failure.
int RemGetUsers(dbdom* domain, const char* dbname);
// 0 only when the server acknowledged the new user; -1 otherwise, also after a
// time-out (a server without a handler for it never answers).
int RemAddNewUser(dbdom* domain, const std::string& name, const std::string& login,
                  const std::string& mail, const std::string& fullName);
// The number of top-level groups received (0 when the reply carries none);
// -1 when the request failed.
int RemLoadUserGroups(dbdom* domain);
// The server's answer (0 = stored); -1 on failure or a peer older than 1.2.
int RemPutPasswdEntry(dbdom* domain, int user, const std::string& key, const char* value,
                      int stored);
int RemCheckNotifyDelete(dbdom* domain);
int RemCheckNotifyByMail(dbdom* domain);
int RemSetNotifyDelete(dbdom* domain, Event* record);
int RemSetNotifyByMail(dbdom* domain, Event* record);
int RemReadDatPerms(dbdom* domain, int user);
int RemWriteDatPerms(dbdom* domain, Event* record);
RemoteAnswer<RemoteWorkdays> RemGetUserWorkdays(dbdom* domain);
// An answer may hold no alarm: the server keeps none for the user.
RemoteAnswer<std::optional<AlarmEntry>> RemGetDefaultAlarm(dbdom* domain, int user);
// 0 when stored, else -1; kChangeUnanswered (item_changes.h) when the request
// went out and no reply answered it.
int RemPutDefaultAlarm(dbdom* domain, const AlarmEntry& alarm);
int RemSendMail(dbdom* domain, Event* oldItem, Event* newItem, int kind, int user, int includeSelf,
                int sender);
// The caller's list itself when unchanged, a new list (and *stamp) when
// changed, nullptr on failure or a new session stamp.
RolodexCard* RemReadRoloFile(dbdom* domain, int owner, RolodexCard* current, std::int32_t* stamp);
// 0 when stored, else -1; kChangeUnanswered as RemPutDefaultAlarm.
int RemChangeRoloList(dbdom* domain, int owner, RolodexCard* newCard, RolodexCard* oldCard);
// The whole text of a database file on the server (possibly empty); failure
// for an empty name, a peer older than 1.2 or no text in the reply.
RemoteAnswer<std::string> RemReadArray(dbdom* domain, const std::string& name);
// The server's result (0 written); -1 for failure, an empty name or a peer
// older than 1.2: nothing is reported written that was not. kChangeUnanswered
// (item_changes.h) when the request went out and no reply answered it.
int RemWriteArray(dbdom* domain, const std::string& name, std::string_view text);
// The server's result (0, or an errno value); -1 when the request failed,
// kChangeUnanswered when it went out and no reply answered it.
int RemMkDir(dbdom* domain, const std::string& path);
int RemMvDir(dbdom* domain, const std::string& source, const std::string& target);

// 1 when `host` ("host[:N]") names this machine's server at port offset
// `offset`: the exact text "localhost", or N (0 without ":N") equal to the
// offset and a host part that is "localhost", this machine's name, its
// canonical name or one of its aliases, or a name with the same canonical
// name. 0 otherwise and for nullptr; offset -1 matches only "localhost".
int isLocalServer(const char* host, int offset);
// isLocalServer without asking the resolver about `host` itself: only the
// names of this machine match (for names that come from outside, which must
// not make the process wait on a lookup of their choosing).
int isOwnServerName(const char* host, int offset);

// n rounded up (towards +infinity) to the next multiple of step, n itself when
// it is one; step must not be 0 and the result must fit.
std::int64_t roundUp(std::int64_t n, std::int64_t step);

// Test seam for isLocalServer: this machine's host name, and the resolver's
// canonical name and aliases of a name (false when it cannot resolve it).
struct HostLookup {
  std::function<std::string()> hostName;
  std::function<bool(const std::string& name, std::string* canonical,
                     std::vector<std::string>* aliases)>
      resolve;
};
// Empty members take the system's.
void setHostLookup(HostLookup lookup);

}  // namespace tallro
