// The read side of the store: the items of given users in a time span, for a
// database wherever it lives. A database served by another process is asked
// through the client calls; one read from local files is read from its
// week-file cache.
//
// Every list a fetch hands out is the caller's alone: deep copies, never the
// cache's own records nor a list that a remote query cache keeps.
//
// A fetch that did not come to an answer says so in its status; it never
// hands out an empty list for a failure. An empty list is an answer: nothing
// was found.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;

enum class FetchStatus {
  kFetched,  // the result holds what was found, possibly nothing
  kRetry,    // the remote server asked for the fetch again (a new session stamp, or busy)
  kFailed,   // the remote server did not answer (no connection, time-out, bad reply)
  kRefused,  // the remote server answered that it gives none of these items (its error reply)
};

// How a fetch that came to no list ended, for a log line: "refused", or
// `retried` for kRetry, or "no answer".
const char* fetchFailureText(FetchStatus status, const char* retried);

// The result of a list fetch: `items` is set exactly when the status is
// kFetched, and is then the caller's.
struct [[nodiscard]] FetchedItems {
  FetchStatus status = FetchStatus::kFailed;
  std::unique_ptr<ItemList> items;  // null unless fetched; may be empty
  bool fetched() const { return status == FetchStatus::kFetched; }
};

// The result of a look-up of one item.
struct [[nodiscard]] FetchedItem {
  FetchStatus status = FetchStatus::kFailed;
  std::unique_ptr<Event> item;  // when fetched: the copy found, null when none matched
  bool fetched() const { return status == FetchStatus::kFetched; }
};

// Fetches from the current database. An item qualifies when its first
// record's invitees meet `users` (null or empty: no item), it overlaps `span`
// and its type is `kind` (ITEM_ANY: every type). Items hidden by a pending
// cross-database state and to-dos completed before the span (as seen by the
// asker) are left out; an item held by several week files comes once.
// GetEventsWith leaves both note flags at 255; GetEventsForUser sets them for
// the asker (noteUnseen: he has an unseen note he may read; noteReadable: he
// may read some note of the item).
// A remote database passes its server's kRetry and kFailed on; the caller
// decides whether to ask again.
FetchedItems GetEventsWith(const UserSet* users, const TimeRange& span, int kind);
FetchedItems GetEventsForUser(const UserSet* users, const TimeRange& span, int kind,
                              std::int32_t asker);
// The local fetch of both, on domain `d`; asker -1 for none. kFailed when a
// week file of the span is there but could not be read (logged), else kFetched.
FetchedItems GetLocalEvents(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                            std::int32_t asker);
// One item of a local fetch as the cache holds it: the cached chain, and the
// note flags its first record carries in the fetch (255 both without asker).
struct CachedItem {
  const Event* chain;
  std::uint8_t noteReadable;
  std::uint8_t noteUnseen;
};
// GetLocalEvents without the copies: hands `use` the items it would give, in
// its order, while the database is locked for reading. What `use` is given
// is the cache's own: read only, and not kept past the call. kFailed (and
// `use` not called) when a week file of the span could not be read.
FetchStatus withLocalEvents(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                            std::int32_t asker,
                            const std::function<void(const std::vector<CachedItem>&)>& use);
// A remote current database answers through the client query cache; a local
// one through GetEventsWith.
FetchedItems GetEventsCached(const UserSet* users, const TimeRange& span, int kind);

// The items of the span that still owe an exchange with database `dbname`: those
// with more than one record whose copy named `dbname` is pending (xdbState 1)
// or has a changedElsewhere mark selected by the mode (bit 1: mark 0, bit 2:
// mark 1), and which are valid. A remote database answers as for the fetches
// above; a local one fails as GetLocalEvents does.
FetchedItems GetUnfinishedEvents(dbdom* d, const std::string& dbname, const TimeRange& span,
                                 int mode);
// Merges items sent from database `dbname` into d's database, replacing the
// stored versions of the same identity by the valid merges. An item without a
// valid merge is stored as it came when it is valid itself, else left out and
// logged. An item whose identity (eviddiffer) a stored chain has that was
// never shared with `dbname` (no record of the chain is its copy) is another
// item: refused, the stored chain kept; the others are stored all the same.
// So is an item that would put a row of `d` that is nobody (a user taken
// out, a group) where the stored version does not hold him (nobodyPutAnew).
// Such a refusal is logged once for each version of the item (its
// modification time), and again once the item was taken in between. The
// caller keeps `items`; their workMark is used. 0, or -1 for an unknown
// database name, a week file of the span that could not be read (nothing is
// changed), a refused item or a refused change; kPutUnwritten when, written
// at once, the change was not stored and was taken back.
int PutUnfinishedEvents(dbdom* d, const std::string& dbname, ItemList* items,
                        const TimeRange& span);

// What a server answers another domain's router that hands it items (request
// 129) when it took them but could not write them: they are in its memory
// only, and it may stop before its disk recovers. No item of such a delivery
// counts as kept, whatever the server shows of it. An older router takes it
// as it takes any answer but 0, as a refusal; 0 means all kept on disk, -1
// the rest of a delivery kept on disk and some items refused.
inline constexpr int kPutUnwritten = -2;

// Test seam: every refusal PutUnfinishedEvents logged is forgotten.
void forgetLoggedRefusalsForTesting();

// A deep copy of the first fetched item with that id and creation time; a
// fetched null item when there is none. A failed or repeated fetch keeps its
// status. Null `users` stands for all users of the domain.
FetchedItem GetEventById(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                         std::int32_t id, std::int32_t created);

// EVARRAY_FLAGS bits of a slot.
enum EVARRAY_FLAGS : std::uint8_t {
  EVARRAY_NO_RIGHTS = 1,      // kept, no asker: nothing computed
  EVARRAY_NOTE_READABLE = 2,  // the asker may read a popup note of the item
  EVARRAY_NOTE_UNSEEN = 4,    // the asker has an unseen popup note on it
};

// The item array the server's fetch handler fills. Both arrays grow together
// by 512 slots; capacity is their common size. The slots hold the chains the
// array owns once GetEventArray returns it (freeevarray frees them).
struct EventArray {
  std::int32_t capacity = 0;        // slots allocated
  std::int32_t count = 0;           // slots in use
  std::vector<Event*> items;        // one chain per slot; null = a dropped slot
  std::vector<std::uint8_t> flags;  // EVARRAY_FLAGS, one per slot
};

void freeevarray(EventArray* array);
struct EventArrayDeleter {
  void operator()(EventArray* array) const { freeevarray(array); }
};
using EventArrayPtr = std::unique_ptr<EventArray, EventArrayDeleter>;

// Capacity 0, count 0, no slots.
EventArrayPtr newEventArray();
// Appends the item itself (not a copy) with flag 1; growth failure is fatal.
void appendEventArray(EventArray* array, Event* item);
// The qualifying items of the local database's span as deep copies with their
// flags; no item when the span's start and end are both unset; null when a
// week file of the span is there but could not be read (no answer).
EventArrayPtr GetEventArray(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                            std::int32_t asker);

// Title search (titleMode non-zero) or class search over the user's items of
// the span, as a new list of copies that the caller owns. A viewer is a user
// of the login database; below 0 he is the user in the calendar server, else
// the proxy user. A remote database whose server speaks protocol 1.6 runs a
// title search itself when it is the login database or no viewer is given
// (another numbers its users on its own). A server that
// keeps asking for the fetch again is given up after a few tries: the result
// is then kFailed, as for a server that did not answer; never kRetry.
FetchedItems findEvents(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                        std::int32_t user, const char* text, std::uint8_t titleMode,
                        std::int32_t viewer);
// 1 when the item matches the search (null text: the empty text, which
// matches every item) and the viewer may see it; an agent for the user sees
// with the user's right. In title mode a to-do the user completed before
// spanStart does not match. Without loaded display classes a class search
// with a text matches nothing.
int itemMatchesSearch(const char* text, std::int32_t user, std::uint8_t titleMode, Event* item,
                      std::int32_t spanStart, std::int32_t viewer);

}  // namespace tallro
