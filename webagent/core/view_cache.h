// The view data cache: the items of the shown user in the date range of one
// page (a day, a week, a month or the In Box window), fetched once, kept as
// copies split into meetings, tasks and reminders, and walked day by day while
// the page is written. The form actions find an item again in it by id.
//
// The web agent keeps exactly one cache, process-wide. Each fill replaces it;
// it lives until the next fill, so the actions of a request and the page that
// follows share it. A fill whose fetch failed leaves no cache at all: a page
// then shows the failure, never an empty day. The cache remembers the
// database and the login, effective and browsed users it was filled for; a
// request of anyone else finds no cache (it is dropped), so that one user's
// items never reach another's page or editor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro::webagent {

// Page kinds of a fill (the date range it covers).
enum ViewRangeKind : int {
  VIEW_RANGE_DAYS = 1,
  VIEW_RANGE_WEEKS = 2,
  VIEW_RANGE_MONTHS = 3,
  VIEW_RANGE_IN_BOX = 4,
};

// Type mask bits of a fill.
enum ViewTypeBits : int {
  VIEW_MEETINGS = 1,
  VIEW_TASKS = 2,
  VIEW_REMINDERS = 4,
  VIEW_TASKS_TOO = 8,  // also takes tasks
};

// One cached item.
struct ViewEntry {
  std::shared_ptr<Event> item;  // deep copy of the fetched item (a clipped copy shares it)
  std::string title;            // the item's title, or the private title when masked
  TimeRange range;              // start and end; a task's end equals its start
  std::uint8_t done = 0;        // tasks: complete for the user on the day last examined
  std::uint8_t masked = 0;      // the viewer may not see the item's details
  std::int32_t startHour = 0;   // start after local midnight of the start's day
  std::int32_t startMinute = 0;
  std::int32_t endHour = 0;  // end after the same midnight: 24 or more on a later day
  std::int32_t endMinute = 0;
};

struct ViewEntryGroup {
  std::int32_t count = 0;     // entries in use
  std::int32_t counted = -1;  // stored by countViewItems; -1 when none was
  std::int32_t capacity = 0;  // entries allocated (grows by 16)
  std::int32_t cursor = 0;    // next entry the group's day iterator examines
  std::vector<ViewEntry> entries;
};

struct ViewCache {
  ViewEntryGroup meetings;
  ViewEntryGroup tasks;
  ViewEntryGroup reminders;
  std::unique_ptr<ItemList> inbox;  // what waits for the user; In Box fills only
};

// The title a masked item shows: catalogue set 3, message 1 "(private)".
std::string privateTitle();

// Fills a new cache with the items of `user` in the range of a page: kind 1
// `count` days from the date, 2 `count` weeks from the date moved back to
// `firstWeekday` (0 Sunday), 3 `count` months from the first of the date's
// month, 4 the In Box window. 0, or -1 when the items could not be fetched
// (there is no cache then).
int fillViewCache(std::int32_t user, int year, int month, int day, int kind, int count,
                  int typeMask, int firstWeekday);
// The In Box window of a date: 14 days before it (replacing the date) to the
// same day of the following month, normalised.
void inboxRange(int* year, int* month, int* day, int* endYear, int* endMonth, int* endDay);
// Fetches the items of the dates' range (00:00 to 00:00; one day when both
// are equal) and builds the new cache. A fetch that the server answers with a
// new session stamp is repeated for the shown user's new id, a few times at
// most; a failed fetch is tried once more. 0, or -1 when no list came.
int collectViewEvents(std::int32_t user, int typeMask, const DateTriple& start,
                      const DateTriple& end, int kind);

// The current cache; null before the first fill and after a failed one.
ViewCache* currentViewCache();

// Sets the cursors of the three groups to 0; call it before walking a day.
// A cache filled for other users or another database is dropped here.
void rewindViewCache();
// The next entry of the group that belongs to the day; null when the group is
// exhausted or there is no cache. Each examines entries from the group's
// cursor on and moves the cursor past each.
//
// A meeting the user is invited to and marked uninterested is skipped; one the
// viewer may not see is masked (for the life of the cache). One that only
// overlaps the day comes back as a copy clipped to it (start 0:00, end 24:00),
// valid until the next call.
ViewEntry* nextViewMeeting(std::int32_t user, int year, int month, int day);
// A task the viewer may see, shown to the user on the day and touching it,
// with its done flag set for the day: returned when it is not done and
// wantNotDone is set, or done and wantDone is set.
ViewEntry* nextViewTask(std::int32_t user, int year, int month, int day, std::uint8_t wantNotDone,
                        std::uint8_t wantDone);
// A reminder the viewer may see that lies wholly in the day.
ViewEntry* nextViewReminder(std::int32_t user, int year, int month, int day);

// The cached copy with that item id (meetings, then tasks, then reminders);
// null when none has it or there is no cache (of the asking users).
Event* findViewEvent(std::int32_t itemId);
// Clears the listed mark (the item's workMark) of every cached copy.
void clearListedMarks();
// Destroys the current cache (on the way out of the process).
void freeViewCache();

// An empty cache, and its destruction, which also drops the main database's
// client query cache (a null cache too).
std::unique_ptr<ViewCache> newViewCache();
void destroyViewCache(std::unique_ptr<ViewCache> cache);

// Dormant: no page calls these. countViewItems walks each group over the days
// of the range without rewinding between days and stores what the iterators
// returned; the getters give the stored count, else the group's count (0
// without a cache).
void countViewItems(std::int32_t user, const TimeRange* range);
std::int32_t viewMeetingCount();
std::int32_t viewTaskCount();
std::int32_t viewReminderCount();

}  // namespace tallro::webagent
