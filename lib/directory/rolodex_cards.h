// Rolodex cards: open lists of numbered text fields, kept per owner. The
// system stores, orders, merges and searches cards; the field numbers mean
// what the clients make of them.
//
// A card sits on up to three circular lists at once, one per link: its
// owner's card list (which owns it), a merged view or plain list, and a search
// result. A list head is a card of its own that holds no fields; a card that
// is on no list through a link has that link pointing to itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallro {

inline constexpr std::int16_t ROLO_SHARED_OWNER = 16383;  // owner of the shared card list
inline constexpr std::uint8_t ROLO_STATE_ORDINARY = 0;
inline constexpr std::uint8_t ROLO_STATE_NOT_STORED = 1;  // never written; dropped when read
inline constexpr std::uint8_t ROLO_STATE_PUBLIC = 2;      // offered from the shared list to all
inline constexpr int ROLO_MAX_FIELDS = 255;               // the count is 8 bits on the wire
inline constexpr std::uint32_t ROLO_STAMP_UNSET = 0x80000000u;

enum RoloLinkKind : int {
  ROLO_OWNER_LINK = 0,   // the owner's card list, which owns the card
  ROLO_VIEW_LINK = 1,    // a merged view or a plain card list
  ROLO_RESULT_LINK = 2,  // a search result
  ROLO_LINK_COUNT = 3,
};

struct RolodexCard;

struct RoloLink {
  RolodexCard* next;
  RolodexCard* prev;
};

struct RoloField {
  std::uint32_t id = 0;  // field number; ordered as a signed number
  std::string value;     // never empty; may hold line feeds
};

struct RolodexCard {
  RolodexCard();
  // Takes the card off every list it is on.
  ~RolodexCard();
  RolodexCard(const RolodexCard&) = delete;
  RolodexCard& operator=(const RolodexCard&) = delete;

  RolodexCard* next(int link = ROLO_OWNER_LINK) const { return links[link].next; }
  bool lone(int link = ROLO_OWNER_LINK) const { return links[link].next == this; }
  std::uint8_t fieldCount() const { return static_cast<std::uint8_t>(fields.size()); }

  RoloLink links[ROLO_LINK_COUNT];
  std::uint8_t state = ROLO_STATE_ORDINARY;
  std::int16_t owner = -1;                 // user id; -1 unknown; ROLO_SHARED_OWNER shared
  std::uint32_t stamp = ROLO_STAMP_UNSET;  // seconds since the epoch
  std::vector<RoloField> fields;           // at most ROLO_MAX_FIELDS
  // The name the file's O line gave when no user had it (one the users list
  // marks '-' or lacks): written back as read, so that the card is his again
  // when his line is back. The card counts as the file owner's meanwhile.
  std::string unlistedOwner;
};

// Frees a list head with every card of its owner list.
struct RoloListDeleter {
  void operator()(RolodexCard* head) const;
};
using RoloList = std::unique_ptr<RolodexCard, RoloListDeleter>;

// A new empty card: state 0, no fields, owner -1, stamp unset, on no list.
// Running out of memory is fatal ("newrolo").
std::unique_ptr<RolodexCard> newrolo();
// A new empty list head.
RoloList newrololist();
// Frees a card (deleting it takes it off its lists).
void freerolo(RolodexCard* card);
// Frees every card of the owner list; the head stays, empty. Null is ignored.
void freerololist(RolodexCard* head);
// A deep copy (fields, state, owner, stamp) on no list; null for null.
std::unique_ptr<RolodexCard> duprolo(const RolodexCard* card);

// List links. rololink puts a card that is lone on `link` just before
// `position` (at the tail when `position` is a head); roloappend hands a card
// to an owner list.
void rololink(RolodexCard* card, RolodexCard* position, int link);
void rolounlink(RolodexCard* card, int link);
void roloappend(RolodexCard* head, std::unique_ptr<RolodexCard> card);
int rolocount(const RolodexCard* head, int link = ROLO_OWNER_LINK);

// Stores a field: the value without the blanks and tabs at both ends replaces
// the value of the field `id`, else is appended as a new field. Returns the
// stored value, or null when nothing was stored: an empty value, a 256th
// field, or a value the file format cannot give back as it is (rolovaluefits).
const std::string* setrolofield(RolodexCard* card, std::uint32_t id, std::string_view value);
// 1 when a trimmed, non-empty value reads back from a rolodex file as it was
// written: no NUL, no carriage return ending a line, no leading ':', no line
// after the first that starts with a blank, and not a lone line feed.
int rolovaluefits(std::string_view value);
void clearrolofields(RolodexCard* card);
// The card's fields become copies of the source's (setrolofield rules).
void copyrolofields(RolodexCard* card, const RolodexCard* source);

// Order of two cards over their common fields: by field id (signed), then by
// value, compared on lower-case copies when `fold` is set; a card that is a
// prefix of the other comes first. Cards with no fields equal every card.
int cmprolo(const RolodexCard* a, const RolodexCard* b, int fold);
int samerolostate(const RolodexCard* a, const RolodexCard* b);
int sameroloowner(const RolodexCard* a, const RolodexCard* b);
// Same state and cmprolo 0.
int matchrolo(const RolodexCard* a, const RolodexCard* b, int fold);
// Same state, same owner and cmprolo 0.
int equalrolo(const RolodexCard* a, const RolodexCard* b, int fold);

// Sorts an owner list by cmprolo with folding; equal cards keep their order.
void sortrololist(RolodexCard* head);
// 1 when no card compares greater (with folding) than its successor.
int isrololistsorted(const RolodexCard* head);

// Merges the qualifying cards of a sorted owner list into a sorted view
// (view links), keeping the order and no card twice. With filter
// ROLO_SHARED_OWNER the public cards qualify; with a user, that user's cards
// and cards of state 1. A null view gives the list, a null list the view.
RolodexCard* mergerololists(RolodexCard* view, RolodexCard* list, int filterOwner);
// In a plain list of view links: takes off the card matching `oldCard` and
// puts `newCard` in order unless a matching card is there. Returns the card
// that now follows the place of the change (the head at the end).
RolodexCard* insertrolo(RolodexCard* view, RolodexCard* newCard, const RolodexCard* oldCard);
// Links every card of a view into the result list (emptied first); the count
// / the result head.
int moverolocards(RolodexCard* result, RolodexCard* view);
RolodexCard* moverololist(RolodexCard* result, RolodexCard* view);
// Links the cards of the view that match the query into the result list
// (emptied first) and returns them through *count. A card matches when, for
// each field of the query, it has that field and every one of its fields with
// that id contains the query's value; mode 1 compares in lower case (the
// query's values are lowered in place); `wholeWord` wants the first
// occurrence to start a word exactly as long as the query's value.
RolodexCard* searchrololist(RolodexCard* view, RolodexCard* result, RolodexCard* query, int mode,
                            int wholeWord, int* count);

// "%d: %s;\t" per field and a line feed per card, on standard output.
void dumprolo(const RolodexCard* card);
void dumprololist(const RolodexCard* head);
void dumpviewlist(const RolodexCard* head);
void dumpresultlist(const RolodexCard* head);

}  // namespace tallro
