// The calendar item record: an event, to-do or reminder, one record per
// database copy of the item. Copies of one item form a chain through nextCopy
// whose first record owns the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "directory/alarm_entry.h"
#include "runtime/time_value.h"
#include "store/completions.h"
#include "store/database_name.h"
#include "store/popup_entry.h"
#include "store/repeat_rule.h"
#include "store/user_sets.h"

// Under the address sanitizer records come from the heap instead of their
// pool, so that it sees every use after free.
#if defined(__SANITIZE_ADDRESS__)
#define TALLRO_RECORDS_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLRO_RECORDS_ON_HEAP 1
#endif
#endif

namespace tallro {

#ifdef TALLRO_RECORDS_ON_HEAP
inline constexpr bool RECORDS_ON_HEAP = true;
#else
inline constexpr bool RECORDS_ON_HEAP = false;
#endif

struct Event;
struct dbf;  // week-file cache record

enum ITEM_TYPE : std::uint16_t {
  ITEM_EVENT = 1,
  ITEM_TODO = 2,
  ITEM_REMINDER = 3,
  ITEM_ANY = 99,  // queries only
};

inline constexpr std::int32_t OWNER_ALL = 99999;  // owned by "__ALL__"

enum XDB_STATE : std::uint8_t {
  XDB_NONE = 0,
  XDB_PENDING = 1,  // pending for another database
  XDB_FORWARDED = 2,
};

enum NOTE_FLAGS : std::uint8_t { NOTE_NOT_COMPUTED = 255 };

// One place of a record on a circular doubly linked list with a head link of
// its own; a lone link points to itself twice. The record holding a link is
// found from the link's place in it (Event::onList, Event::onWeek), which
// saves a pointer per link.
struct ItemLink {
  ItemLink() : next(this), previous(this) {}
  ItemLink(const ItemLink&) = delete;
  ItemLink& operator=(const ItemLink&) = delete;

  // Puts this lone link just before `position` (at the tail when it is a head).
  void insertBefore(ItemLink* position);
  // Takes this link off its list; it then points to itself.
  void unlink();
  bool lone() const { return next == this; }

  ItemLink* next;
  ItemLink* previous;
};

// A record's two list places, kept apart so that a link leads back to its
// record by its offset.
struct EventLinks {
  ItemLink links;      // place on an ItemList
  ItemLink weekLinks;  // place on the item list of its week file
};
static_assert(std::is_standard_layout_v<EventLinks>);

struct Event final : EventLinks {
  Event() = default;
  // Takes the record off both lists and frees the rest of its copy chain.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Records come packed from a pool of their own (see RECORDS_ON_HEAP).
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;

  std::int16_t completionCount() const { return static_cast<std::int16_t>(completions.size()); }
  std::int16_t popupCount() const { return static_cast<std::int16_t>(popups.size()); }
  std::int16_t alarmCount() const { return static_cast<std::int16_t>(alarms.size()); }
  std::int16_t classCount() const { return static_cast<std::int16_t>(classes.size()); }

  // The record whose `links` (onList) or `weekLinks` (onWeek) is `link`;
  // never a list's head.
  static Event* onList(ItemLink* link) {
    return static_cast<Event*>(reinterpret_cast<EventLinks*>(link));
  }
  static Event* onWeek(ItemLink* link) {
    return static_cast<Event*>(reinterpret_cast<EventLinks*>(
        reinterpret_cast<char*>(link) - offsetof(EventLinks, weekLinks)));
  }

  // Ordered by alignment, so that the record has no padding inside.
  std::unique_ptr<Event> nextCopy;  // next record of the copy chain
  dbf* weekFile = nullptr;          // week file holding the record; null when not cached
  Event* head = nullptr;            // on a later record of a chain: the first record
  std::string title;
  DatabaseName database;  // the database of this copy; empty = never named (its own)
  UserSet invitees;       // W
  UserSet accepted;       // Y
  UserSet declined;       // N; a user in both Y and N is undecided
  UserSet seen;           // S
  UserSet readers;        // R
  UserSet changers;       // C
  UserSet uninterested;   // X
  UserSet extraSet;       // M: carried on the wire only
  PopupList popups;
  AlarmList alarms;
  CompletionList completions;
  ClassList classes;
  TimeValue start;
  TimeValue end;
  RepeatRule repeat;
  std::int32_t owner = -1;  // user index in the record's database; -1 none; OWNER_ALL
  std::int32_t id = 0;
  std::int32_t modified = 0;              // seconds of the last change
  std::int32_t deadline = TIME_UNSET;     // seconds; to-dos
  std::int32_t seriesStart = TIME_UNSET;  // 00:00:00 of a series' first day
  std::int32_t seriesEnd = TIME_UNSET;    // 23:59:59 of a series' last day
  std::int32_t created = 0;               // seconds
  std::uint16_t type = ITEM_EVENT;        // ITEM_TYPE
  std::int16_t priority = 0;              // -1 High, 0 Medium, anything else Low
  std::uint8_t changedElsewhere = 0;      // another database holds a newer version
  std::uint8_t workMark = 0;              // scratch mark of the running pass; never copied
  std::uint8_t xdbState = XDB_NONE;
  std::uint8_t noteReadable = NOTE_NOT_COMPUTED;  // asking user may read a note
  std::uint8_t noteUnseen = NOTE_NOT_COMPUTED;    // asking user has an unseen note
  std::uint8_t statusMark = 0;  // the editor's to-do completion box: 1 cleared, 2 ticked; 0 none
};

// Item ids are non-negative and leave room for the ids of a series' instances
// (id + 5000 must fit in 32 bits).
int itemIdValid(std::int32_t id);
// A fresh random id that is valid.
std::int32_t newItemId();
// Replaces *id by fresh draws until it is valid.
void revalidateItemId(std::int32_t* id);

// A new record with the defaults and a fresh id; allocation failure is fatal.
std::unique_ptr<Event> evnew();
std::unique_ptr<Event> evnewreminder();
std::unique_ptr<Event> evnewtodo();
// Frees a record that the caller owns (directly or through a list) with its
// whole copy chain. A later record of a chain is owned by its predecessor and
// must not be passed here. Null is ignored.
void evfree(Event* item);
// As evfree, but the rest of the chain survives and is handed back.
[[nodiscard]] std::unique_ptr<Event> evfreeone(Event* item);

// A deep copy of the item and its whole chain, off every list; null for null.
// Later records of the copy point to its first record through head.
std::unique_ptr<Event> evdup(const Event* item);
// Replaces a's contents and chain by deep copies of b's. a keeps its links,
// week file, head, changedElsewhere and workMark; the new later records point
// to the first record of a's chain.
void evassign(Event* a, const Event* b);
// As evassign, leaving a's chain alone.
void evassignone(Event* a, const Event* b);
// Copies only the schedule fields of b into a.
void evassignsched(Event* a, const Event* b);

}  // namespace tallro
