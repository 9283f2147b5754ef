// The free-time search of the item editor: the first time at or after a
// starting point when all participants of a meeting are free inside their
// common working hours, the week of busy time the availability grid draws,
// and the users already busy at an item's time.
//
// Participants are given per database: a DomainUserSet list, or an item whose
// per-database copies hold them as invitees (W). A user is busy through an
// event when he is one of its invitees, has not declined it without also
// accepting it, and has not dropped out (X). The event being edited (same id
// and creation time) never makes anybody busy: a meeting does not collide
// with itself.
//
// A database whose events cannot be fetched is never taken for free: the
// search says which database it could not ask, and the week's tables name
// the databases they lack.
//
// One search context lives for the whole process (initFreeTime at start-up);
// the web agent serves one request at a time, so nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/time_value.h"
#include "store/user_sets.h"

namespace tallro {
struct dbdom;
struct DomainUserSet;
struct Event;
}  // namespace tallro

namespace tallro::webagent {

// How far ahead findFreeTimeForItem looks before it gives up.
inline constexpr std::int32_t FREE_TIME_HORIZON_DAYS = 366;
// Default rounding step of candidate times, seconds.
inline constexpr std::int32_t FREE_TIME_DEFAULT_STEP = 1800;
// Default slot length of the slot-by-slot search, minutes.
inline constexpr std::int32_t FREE_TIME_DEFAULT_DURATION = 60;
// Most databases one search gathers from.
inline constexpr std::size_t FREE_TIME_MAX_DATABASES = 256;

// The busy users of one database within a busy interval.
struct WithSet {
  UserSet users;
  std::string database;  // empty: the main database
  std::unique_ptr<WithSet> next;
};
std::unique_ptr<WithSet> newwithset();

struct BusyInterval {
  std::int32_t start = 0;  // seconds
  std::int32_t end = 0;    // seconds
  std::unique_ptr<WithSet> users;
  std::uint32_t mark = 0;  // scratch of a merge
  std::int16_t zone = 0;   // zone and daylight words of the day's start
  std::int16_t dst = 0;
};

// One day's busy intervals, merged and sorted by start.
struct BusyBounds {
  std::vector<BusyInterval> intervals;
};

// Offsets of one busy interval from the day's local midnight, in wall-clock
// seconds (06:00 is 21600 on a daylight-saving day too; 86400 is the midnight
// that ends the day).
struct BusyOffsets {
  std::int32_t start = 0;
  std::int32_t end = 0;
};

// One weekday of the week the grid shows.
struct WeekAvailability {
  std::vector<BusyOffsets> intervals;
  std::size_t position = 0;  // next interval nextBusyInterval hands out
  bool unchanged = true;     // the last computation gave the same intervals
};

// Called for every merged busy interval while the tables are built: weekday,
// running number, interval.
using BusyIntervalCallback = std::function<void(int, int, const BusyInterval&)>;

struct FreeTimeSearch {
  std::unique_ptr<Event> participants;         // copies hold the participants as invitees W
  std::int32_t step = FREE_TIME_DEFAULT_STEP;  // seconds
  int year = -1;                               // search date (DateTriple)
  int month = -1;
  int day = -1;
  int weekday = -1;  // of the search date, 0 Sunday
  BusyIntervalCallback callback;
  std::array<BusyBounds, 7> bounds;    // one per weekday of the week searched
  std::int32_t lastSlot = TIME_UNSET;  // start of the last slot found
  TimeRange window;                    // common working hours of the date; unset: none
  std::int32_t duration = FREE_TIME_DEFAULT_DURATION;  // minutes
  std::uint8_t split = 0;                              // cut busy time at whole steps
  std::vector<std::string> unreachable;                // databases the last gathering could not ask
};

// The process's context; null before initFreeTime and after freeFreeTime.
FreeTimeSearch* freeTimeSearch();

// Start-up: a new context and seven empty WeekAvailability records.
void initFreeTime();
void freeFreeTime();

// Fills the busy tables and the WeekAvailability records of the Sunday to
// Saturday week holding the date (DateTriple) for the participants item;
// returns the participants' common working window of that date (unset when
// there is none). Databases that could not be asked are listed by
// weekAvailabilityUnreachable; they add no busy time.
TimeRange computeWeekAvailability(const Event* participants, int year, int month, int day);
// The databases (names; "" for the main one) the last week computation could not ask.
const std::vector<std::string>& weekAvailabilityUnreachable();
// The weekday's next busy interval as offsets from its midnight; null at the end.
const BusyOffsets* nextBusyInterval(int weekday);
// 1 when [start, end) (offsets from the weekday's midnight) overlaps or equals
// a busy interval of the weekday, else 0.
int isSlotBusy(int weekday, std::int32_t start, std::int32_t end);

enum class FreeSlotStatus {
  kFound,        // slot holds the free time
  kNoWorkday,    // no length, no common working window, or one shorter than the item
  kNoneFound,    // nothing free within FREE_TIME_HORIZON_DAYS
  kUnreachable,  // the events of `database` could not be fetched
};

struct FreeSlot {
  FreeSlotStatus status = FreeSlotStatus::kNoWorkday;
  TimeRange slot;        // when found
  std::string database;  // when unreachable: its name ("" the main database)
};

// The first free slot of the item's length at or after `from` (rounded down
// to the half hour) for the participants, inside their common working window
// of the starting date, on working days. `edited` (may be null) is the item
// being edited: it makes nobody busy.
FreeSlot findFreeTimeForItem(std::int32_t from, const TimeRange& itemTimes,
                             const DomainUserSet* participants, const Event* edited);

// The users of `database` (null: the current one) busy through an event
// overlapping the range, except the item being edited (same id and creation
// time; may be null). Null when the events could not be fetched. The current
// database is the same afterwards.
std::unique_ptr<UserSet> usersBusyInRange(dbdom* database, const Event* edited,
                                          const TimeRange& range);

// The slot-by-slot search over the week's busy tables.
//
// Stores the participants, the date and its weekday and the callback; a step
// below 1 becomes FREE_TIME_DEFAULT_STEP; the working window becomes the
// participants' common working hours of the date.
void setupFreeTimeSearch(FreeTimeSearch* search, const Event* participants,
                         BusyIntervalCallback callback, int year, int month, int day);
// Builds the seven busy tables of the week holding the date; 0, or -1 when a
// database could not be asked (search->unreachable names it; its busy time is
// missing).
int computeWeekBounds(FreeTimeSearch* search, int year, int month, int day);
// The next free slot of the search's duration after the last slot (or the
// search date's first candidate) up to Saturday of the week; TIME_UNSET when
// there is none. *text becomes the slot's local time ("None found" else).
std::int32_t findNextFree(FreeTimeSearch* search, std::string* text);
// findNextFree with the duration of the participants item (at least 5
// minutes, else 60), passing over slots at which its series is not free.
std::int32_t nextFreeSlot();
// The slot found by moving through working days from the date until one is
// free (up to the calendar's last date). The participants item is moved to
// it, and the result holds its weekday and offsets from its midnight.
struct SlotOffsets {
  int weekday = -1;  // -1: none found
  std::int32_t start = 0;
  std::int32_t end = 0;
};
SlotOffsets findNextFreeSlot(Event* participants, bool* weekChanged, int year, int month, int day);
// Weekday and offsets of [start, start + duration minutes) from its local midnight.
SlotOffsets slotOffsets(std::int32_t start, std::int32_t durationMinutes);
// The number of busy users of the n-th busy interval of the weekday; 0 when none.
int busyUserCount(int weekday, int n);
// The n-th busy interval of the weekday as text: its clock times and busy
// users, or (detailed) one line per event of its busy users; "" when none.
std::string busyText(int weekday, int n, bool detailed);
// "Workday: " and the search date's working window, or "No valid common workday".
std::string workdayTextForSearch();
void setSplitByStep(bool split);
void resetFreeTimeSearch();

}  // namespace tallro::webagent
