/*
 * Keeps cards as nodes of intrusive circular lists whose head is itself a card, so linking needs
 * no null checks and a walk ends on coming back to the head. An owner list is filled and sorted
 * first; mergerololists then threads its qualifying cards into a view, and a search or move
 * threads the view's cards into a result, without copying a card. Deleting a card therefore
 * removes it from its view and result as well. Sorting, merging and inserting share one order,
 * cmprolo with folding.
 */
#include "directory/rolodex_cards.h"

#include <algorithm>
#include <new>

#include "runtime/logging.h"
#include "runtime/option_files.h"

namespace tallro {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int sign(int n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }

// The pointer goes into the card's vector, so it holds only until a field is added or the fields
// are cleared. With a repeated id the first field wins.
RoloField* findField(RolodexCard* card, std::uint32_t id) {
  for (RoloField& field : card->fields)
    if (field.id == id) return &field;
  return nullptr;
}

// Takes every card off one link of a list; the head ends lone.
void emptyLinks(RolodexCard* head, int link) {
  while (!head->lone(link)) rolounlink(head->next(link), link);
}

// The search test of one value: it contains `wanted`, and with `wholeWord`
// its first occurrence starts a run of letters exactly as long as `wanted`.
bool valueMatches(const std::string& value, const std::string& wanted, bool wholeWord) {
  const char* text = value.c_str();
  const char* at = strfind(text, wanted.c_str());
  if (at == nullptr) return false;
  if (!wholeWord) return true;
  // A first occurrence inside a word settles it, and later ones are not tried: "cat" in "concat
  // cat" is found after the 'n' and fails.
  if (at > text && isLetter(at[-1])) return false;
  std::size_t run = 0;
  while (isLetter(at[run])) ++run;
  return run == wanted.size();
}

// `lower` folds only the card's side, so the caller must have lowered the query's values already.
// A query with no fields matches each card it is tried on.
bool cardMatches(RolodexCard* card, const RolodexCard* query, bool lower, bool wholeWord) {
  for (const RoloField& wanted : query->fields) {
    bool found = false;
    for (const RoloField& field : card->fields) {
      if (field.id != wanted.id) continue;
      found = true;
      if (!valueMatches(lower ? lowerdup(field.value) : field.value, wanted.value, wholeWord))
        return false;
    }
    if (!found) return false;
  }
  return true;
}

void dumpList(const RolodexCard* head, int link) {
  for (const RolodexCard* card = head->next(link); card != head; card = card->next(link))
    dumprolo(card);
}

}  // namespace

// Self-links are the lone state that lone() tests and that lets rolounlink run on a card that is
// on no list.
RolodexCard::RolodexCard() {
  for (RoloLink& link : links) link = {this, this};
}

RolodexCard::~RolodexCard() {
  for (int link = 0; link < ROLO_LINK_COUNT; ++link) rolounlink(this, link);
}

// The cards must go before the head: deleting the head alone would merely unlink it and leave its
// cards as a ring without an owner.
void RoloListDeleter::operator()(RolodexCard* head) const {
  freerololist(head);
  delete head;
}

std::unique_ptr<RolodexCard> newrolo() {
  // The nothrow form turns exhaustion into a null that reaches OutOfMem, where plain new would
  // throw.
  RolodexCard* card = new (std::nothrow) RolodexCard;
  if (card == nullptr) OutOfMem("newrolo");
  return std::unique_ptr<RolodexCard>(card);
}

RoloList newrololist() { return RoloList(newrolo().release()); }

void freerolo(RolodexCard* card) { delete card; }

// The loop moves on because each delete unlinks the card in its destructor, which makes
// head->next() the following one.
void freerololist(RolodexCard* head) {
  if (head == nullptr) return;
  while (!head->lone()) delete head->next();
}

// The links are deliberately left as newrolo made them, since copied pointers would claim places
// on lists that do not know the copy. unlistedOwner is carried over too.
std::unique_ptr<RolodexCard> duprolo(const RolodexCard* card) {
  if (card == nullptr) return nullptr;
  std::unique_ptr<RolodexCard> copy = newrolo();
  copy->state = card->state;
  copy->owner = card->owner;
  copy->unlistedOwner = card->unlistedOwner;
  copy->stamp = card->stamp;
  copy->fields = card->fields;
  return copy;
}

// On an empty list `position` and `before` are both the head, and the last two writes close a ring
// of two. A card still linked here would leave its old neighbours pointing at it.
void rololink(RolodexCard* card, RolodexCard* position, int link) {
  RolodexCard* before = position->links[link].prev;
  card->links[link] = {position, before};
  before->links[link].next = card;
  position->links[link].prev = card;
}

// Resetting the card's own link keeps lone() true to fact and makes a second unlink harmless: it
// then only writes the card's pointers to itself.
void rolounlink(RolodexCard* card, int link) {
  RoloLink& own = card->links[link];
  own.prev->links[link].next = own.next;
  own.next->links[link].prev = own.prev;
  own = {card, card};
}

// From here the list owns the card, and freerololist or the list's deleter frees it.
void roloappend(RolodexCard* head, std::unique_ptr<RolodexCard> card) {
  rololink(card.release(), head, ROLO_OWNER_LINK);
}

int rolocount(const RolodexCard* head, int link) {
  int count = 0;
  for (const RolodexCard* card = head->next(link); card != head; card = card->next(link)) ++count;
  return count;
}

int rolovaluefits(std::string_view value) {
  if (value.empty() || value == "\n" || value.front() == ':') return 0;
  // By these tests "a\rb" fits, while "a\r", "a\r\nb" and "a\n b" do not.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') return 0;
    // The reader drops a carriage return before a line feed.
    if (c == '\r' && (i + 1 == value.size() || value[i + 1] == '\n')) return 0;
    // The reader skips the blanks after the tab that leads a further line.
    if (c == '\n' && i + 1 < value.size() && value[i + 1] == ' ') return 0;
  }
  return 1;
}

const std::string* setrolofield(RolodexCard* card, std::uint32_t id, std::string_view value) {
  // Trimming comes before the tests because it can bring a bad first character to the front: " :x"
  // becomes ":x" and is refused. A refusal leaves the field's former value in place.
  value = strtrim(value);
  if (value.empty() || !rolovaluefits(value)) return nullptr;
  if (RoloField* field = findField(card, id)) {
    field->value.assign(value);
    return &field->value;
  }
  // The limit is tested only for a new id, so a card with 255 fields still takes a new value for a
  // field it has.
  if (card->fields.size() >= ROLO_MAX_FIELDS) return nullptr;
  card->fields.push_back(RoloField{id, std::string(value)});
  return &card->fields.back().value;
}

void clearrolofields(RolodexCard* card) { card->fields.clear(); }

// `source` must be another card, because clearing comes first and a card copied onto itself would
// end up empty.
void copyrolofields(RolodexCard* card, const RolodexCard* source) {
  clearrolofields(card);
  for (const RoloField& field : source->fields) setrolofield(card, field.id, field.value);
}

int cmprolo(const RolodexCard* a, const RolodexCard* b, int fold) {
  const std::size_t n = std::min(a->fields.size(), b->fields.size());
  if (n == 0) return 0;
  // Fields are compared by position, not looked up by id: {1:x, 2:y} against {2:y, 1:x} is decided
  // at the first pair, 1 before 2, and gives -1.
  for (std::size_t i = 0; i < n; ++i) {
    const RoloField& fa = a->fields[i];
    const RoloField& fb = b->fields[i];
    // The casts put ids with the top bit set first: 0xFFFFFFFF counts as -1 and comes before 0.
    if (fa.id != fb.id)
      return static_cast<std::int32_t>(fa.id) < static_cast<std::int32_t>(fb.id) ? -1 : 1;
    const int order =
        fold ? lowerdup(fa.value).compare(lowerdup(fb.value)) : fa.value.compare(fb.value);
    if (order != 0) return sign(order);
  }
  if (a->fields.size() == b->fields.size()) return 0;
  return a->fields.size() < b->fields.size() ? -1 : 1;
}

int samerolostate(const RolodexCard* a, const RolodexCard* b) { return a->state == b->state; }

int sameroloowner(const RolodexCard* a, const RolodexCard* b) { return a->owner == b->owner; }

// The owner is left out, so equal text and state under two owners match; equalrolo tells them
// apart.
int matchrolo(const RolodexCard* a, const RolodexCard* b, int fold) {
  return samerolostate(a, b) && cmprolo(a, b, fold) == 0;
}

int equalrolo(const RolodexCard* a, const RolodexCard* b, int fold) {
  return samerolostate(a, b) && sameroloowner(a, b) && cmprolo(a, b, fold) == 0;
}

void sortrololist(RolodexCard* head) {
  const int counted = rolocount(head);
  std::vector<RolodexCard*> cards;
  cards.reserve(static_cast<std::size_t>(counted));
  for (RolodexCard* card = head->next(); card != head; card = card->next()) {
    // More cards than were counted ends the sort before any link is changed, so the list keeps its
    // order.
    if (static_cast<int>(cards.size()) == counted) {
      logprintf("sortrololist: will overrun array\n");
      return;
    }
    cards.push_back(card);
  }
  std::stable_sort(cards.begin(), cards.end(),
                   [](const RolodexCard* a, const RolodexCard* b) { return cmprolo(a, b, 1) < 0; });
  // Moving each card to the tail in sorted order rebuilds the list in place: c, a, b becomes c, b,
  // a, then c, a, b, then a, b, c. Only owner links change, so views keep their order.
  for (RolodexCard* card : cards) {
    rolounlink(card, ROLO_OWNER_LINK);
    rololink(card, head, ROLO_OWNER_LINK);
  }
}

int isrololistsorted(const RolodexCard* head) {
  for (const RolodexCard* card = head->next(); card != head; card = card->next()) {
    const RolodexCard* following = card->next();
    if (following != head && cmprolo(card, following, 1) > 0) return 0;
  }
  return 1;
}

RolodexCard* mergerololists(RolodexCard* view, RolodexCard* list, int filterOwner) {
  if (view == nullptr) return list;
  if (list == nullptr) return view;
  auto qualifies = [filterOwner](const RolodexCard* card) {
    if (filterOwner == ROLO_SHARED_OWNER) return card->state == ROLO_STATE_PUBLIC;
    return card->owner == filterOwner || card->state == ROLO_STATE_NOT_STORED;
  };
  // The cursor only moves forward, so both lists must already be in folded order. With b, d in the
  // view and a, c, e in the list, a goes before b, c before d, and e finds the cursor at the head
  // and goes to the tail.
  RolodexCard* position = view->next(ROLO_VIEW_LINK);
  for (RolodexCard* card = list->next(); card != list; card = card->next()) {
    // A card already in a view is not linked twice.
    if (!qualifies(card) || !card->lone(ROLO_VIEW_LINK)) continue;
    while (position != view && cmprolo(position, card, 1) < 0)
      position = position->next(ROLO_VIEW_LINK);
    // Equality is folded here, so "Ann" and "ANN" with the same state and owner count as one card
    // and the view's stays.
    if (position != view && cmprolo(card, position, 1) == 0 && samerolostate(card, position) &&
        sameroloowner(card, position))
      continue;
    rololink(card, position, ROLO_VIEW_LINK);
  }
  return view;
}

RolodexCard* insertrolo(RolodexCard* view, RolodexCard* newCard, const RolodexCard* oldCard) {
  RolodexCard* neighbour = view;
  if (oldCard != nullptr) {
    for (RolodexCard* card = view->next(ROLO_VIEW_LINK); card != view;
         card = card->next(ROLO_VIEW_LINK)) {
      if (matchrolo(card, oldCard, 0)) {
        // The successor is read before unlinking, which points the card at itself; for the same
        // reason the loop must stop here. The card leaves the view only and is not freed.
        neighbour = card->next(ROLO_VIEW_LINK);
        rolounlink(card, ROLO_VIEW_LINK);
        break;
      }
    }
  }
  // A null `newCard` makes the call a plain removal.
  if (newCard == nullptr || !newCard->lone(ROLO_VIEW_LINK)) return neighbour;
  RolodexCard* position = view->next(ROLO_VIEW_LINK);
  for (; position != view; position = position->next(ROLO_VIEW_LINK)) {
    const int order = cmprolo(position, newCard, 1);
    if (order > 0) break;
    // Cards equal under folding are passed over unless they match exactly, so a new "ann" goes
    // behind an existing "Ann", while a second "Ann" of the same state is not linked.
    if (order == 0 && matchrolo(position, newCard, 0)) return neighbour;
  }
  rololink(newCard, position, ROLO_VIEW_LINK);
  return position;
}

int moverolocards(RolodexCard* result, RolodexCard* view) {
  emptyLinks(result, ROLO_RESULT_LINK);
  int moved = 0;
  for (RolodexCard* card = view->next(ROLO_VIEW_LINK); card != view;
       card = card->next(ROLO_VIEW_LINK)) {
    // A card has a single result link, so one still on a different result list must leave it
    // before it joins this one.
    if (!card->lone(ROLO_RESULT_LINK)) rolounlink(card, ROLO_RESULT_LINK);
    rololink(card, result, ROLO_RESULT_LINK);
    ++moved;
  }
  return moved;
}

RolodexCard* moverololist(RolodexCard* result, RolodexCard* view) {
  moverolocards(result, view);
  return result;
}

RolodexCard* searchrololist(RolodexCard* view, RolodexCard* result, RolodexCard* query, int mode,
                            int wholeWord, int* count) {
  emptyLinks(result, ROLO_RESULT_LINK);
  const bool lower = mode == 1;
  // Lowering the query once up front spares doing it per card; the caller's query keeps the
  // lowered values afterwards.
  if (lower)
    for (RoloField& field : query->fields) field.value = lowerdup(field.value);
  int found = 0;
  for (RolodexCard* card = view->next(ROLO_VIEW_LINK); card != view;
       card = card->next(ROLO_VIEW_LINK)) {
    if (!cardMatches(card, query, lower, wholeWord != 0)) continue;
    if (!card->lone(ROLO_RESULT_LINK)) rolounlink(card, ROLO_RESULT_LINK);
    rololink(card, result, ROLO_RESULT_LINK);
    ++found;
  }
  if (count != nullptr) *count = found;
  return result;
}

void dumprolo(const RolodexCard* card) {
  // Ids print as signed numbers, in line with the order cmprolo gives them.
  for (const RoloField& field : card->fields)
    outprintf("%d: %s;\t", static_cast<int>(field.id), field.value.c_str());
  outprintf("\n");
}

void dumprololist(const RolodexCard* head) { dumpList(head, ROLO_OWNER_LINK); }
void dumpviewlist(const RolodexCard* head) { dumpList(head, ROLO_VIEW_LINK); }
void dumpresultlist(const RolodexCard* head) { dumpList(head, ROLO_RESULT_LINK); }

}  // namespace tallro
