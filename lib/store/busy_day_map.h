// The busy-day map: for each day of a time span, whether a user has items on
// that day and whether one of them waits for him. Month views mark their days
// from it, the in-box asks it whether anything awaits an answer, and the
// calendar server builds it for its clients; the map travels whole in one
// reply.
//
// Day k of a map covers the seconds [start + 86400 k, start + 86400 (k + 1)):
// fixed steps from the span's start, whatever the daylight-saving changes. A
// time outside the map's days belongs to none of them.
//
// On the wire (the string of reply 225) a map is a u32 start word in network
// order, one byte of BUSY_DAY_FLAGS per day, and the end mark 255.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/time_value.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

// BUSY_DAY_FLAGS of a day byte.
enum BUSY_DAY_FLAGS : std::uint8_t {
  BUSY_DAY_EVENT = 1,    // an event or a reminder of the user lies on the day
  BUSY_DAY_TODO = 2,     // a to-do is shown to him on the day, or a reminder lies on it
  BUSY_DAY_WAITING = 8,  // an item of non-zero length on the day waits for him
};

inline constexpr std::uint8_t BUSY_DAY_END = 255;        // closes the day bytes on the wire
inline constexpr std::int32_t BUSY_DAY_SECONDS = 86400;  // the fixed length of a map's day

// The mode of GetHotDays and markItemDays is a mask of passes: bits 1 and 2
// run the type pass (a day whose type bits already equal the mode's is left
// alone), bit 8 the waiting pass. Month views ask with 8, the calendar view
// state with 9.

struct BusyDayMap {
  std::uint32_t start = 0;         // span start, seconds since 1970 (host order)
  std::vector<std::uint8_t> days;  // BUSY_DAY_FLAGS of day 0, 1, ...; never 255
};

// Gives *out the days of the span, all 0: its length rounded up to whole days.
// A span that is empty, inverted or has an unset end gives buildEmptyArray().
// Returns the number of day bytes. A map that cannot be allocated is fatal.
int buildArray(const TimeRange& span, BusyDayMap* out);
// A map of one day without flags, starting at 0.
BusyDayMap buildEmptyArray();
// The map's length in bytes on the wire: day bytes + 5.
int arrayLength(const BusyDayMap& map);

// The map as it travels: start word in network order, day bytes, end mark.
std::string busyDayMapToWire(const BusyDayMap& map);
// Reads a map from the bytes a reply carried, measured within them: the start
// word, then the day bytes up to the end mark; bytes after the mark are not
// the map's. The number of day bytes, or -1 (nothing stored) when the bytes
// are too short for the start word, hold no end mark, or no day before it.
int busyDayMapFromWire(std::string_view received, BusyDayMap* out);

// BUSY_DAY_WAITING (dayHasMark) or BUSY_DAY_EVENT (dayHasEvent) when the day
// of the map that holds t carries it, else 0; 0 for a null map.
int dayHasMark(const BusyDayMap* map, std::int32_t t);
int dayHasEvent(const BusyDayMap* map, std::int32_t t);

// 1 when the to-do is shown to the user on the day that starts at dayStart:
// on the main database's copy (or the item itself when it has none) he is the
// owner, has no completion entry, or completed it at or after dayStart.
int todoOpenOnDay(Event* item, std::int32_t user, std::int32_t dayStart);

// Sets the flags of the map's days that the item covers, from the day of its
// start to the day of its last second (the day of its start for an item
// without length); an item that lies outside the map marks nothing. Type pass:
// an event sets bit 1, a reminder bits 1 and 2, a to-do bit 2 on the days it
// is open. Waiting pass: bit 8 on every day (a to-do: every open day) when the
// item has a length and the user has not answered it, or answered it without
// being uninterested and has an unseen note on it that he may read.
void markItemDays(Event* item, std::int32_t user, BusyDayMap* map, int mode);

// A map fetch: `map` is set exactly when the status is kFetched, and is then
// the caller's. A failure never comes as a map without flags.
struct [[nodiscard]] FetchedBusyDays {
  FetchStatus status = FetchStatus::kFailed;
  std::unique_ptr<BusyDayMap> map;
  bool fetched() const { return status == FetchStatus::kFetched; }
};

// The map of the user's items of that kind (ITEM_ANY: all) in the span, from
// the current database. A remote database is asked through its server; its
// kRetry and kFailed are passed on, and a reply that holds no whole map is
// kFailed. A local one is built from its week files under the query locking:
// items hidden by a pending cross-database state leave no mark, and an item
// held by several week files is marked once.
FetchedBusyDays GetHotDays(std::int32_t user, const TimeRange& span, int kind, int mode);

// 1 when some day of the user's map of the range (all kinds, waiting pass)
// has an item waiting for him, 0 when none has, -1 when the map could not be
// fetched (a server that keeps asking again is given up after a few tries).
int hasAwaitingReply(std::int32_t user, const TimeRange& range);

// Whether a day of the month view waits for the user. With a map (servers of
// protocol 1.2 on, and local databases): the map's bit 8 of the day that holds
// 06:00 of the date. With the shown items (older servers): some item on the
// day, other than a to-do hidden from him that day, that he has not answered,
// or that he is not uninterested in and that carries an unseen note he may
// read. 1 or 0; 0 for null.
int dayHasItemsForUser(std::int32_t user, int year, int month, int day, const BusyDayMap* map);
int dayHasItemsForUser(std::int32_t user, int year, int month, int day, ItemList* items);
// 1 when the map's day that holds 06:00 of the date has an event or reminder.
int dayHasEvents(std::int32_t user, int year, int month, int day, const BusyDayMap* map);

}  // namespace tallro
