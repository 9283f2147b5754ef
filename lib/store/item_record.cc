/*
 * Creates, copies and frees item records together with the copy chains they own. Records made here
 * come from allocateEvent, whose block is taken from a shared pool, or from the heap when
 * TALLRO_RECORDS_ON_HEAP is defined; operator delete returns it to the same place. evdup and
 * evassign build new chains with dupChain, while copyContents decides which fields travel, so list
 * places and the week file stay with the record they belong to. Destroying a record takes it off
 * its lists before the rest of its chain is freed through nextCopy.
 */
#include "store/item_record.h"

#include <pthread.h>

#include <new>

#include "runtime/logging.h"
#include "runtime/random.h"
#include "runtime/slot_pool.h"

namespace tallro {
namespace {

#ifndef TALLRO_RECORDS_ON_HEAP
// Never destroyed: records may still be freed while the program exits.
SlotPool& recordPool() {
  static SlotPool* const pool = [] {
    auto* made = new SlotPool(sizeof(Event));
    // The handlers run before the fork, then in the parent and in the child, so a hold taken
    // before it is released in both processes.
    pthread_atfork([] { recordPool().holdForFork(); }, [] { recordPool().releaseAfterFork(); },
                   [] { recordPool().releaseAfterFork(); });
    return made;
  }();
  return *pool;
}

// Made before main, so that no thread can fork while another makes it.
[[maybe_unused]] SlotPool& madeAtStart = recordPool();
#endif

std::unique_ptr<Event> allocateEvent() {
  Event* item = new (std::nothrow) Event;
  if (item == nullptr) OutOfMem("evnew");
  return std::unique_ptr<Event>(item);
}

// The fields evassignone copies: everything but links, week file, chain,
// head, changedElsewhere and workMark.
void copyContents(Event* to, const Event& from) {
  // A field added to Event must be added here too, or evdup leaves it at its default and evassign
  // keeps the old value.
  to->type = from.type;
  to->priority = from.priority;
  to->title = from.title;
  to->owner = from.owner;
  to->id = from.id;
  to->invitees = from.invitees;
  to->start = from.start;
  to->end = from.end;
  to->accepted = from.accepted;
  to->declined = from.declined;
  to->seen = from.seen;
  to->readers = from.readers;
  to->changers = from.changers;
  to->uninterested = from.uninterested;
  to->extraSet = from.extraSet;
  to->popups = from.popups;
  to->alarms = from.alarms;
  to->repeat = from.repeat;
  to->completions = from.completions;
  to->classes = from.classes;
  to->database = from.database;
  to->modified = from.modified;
  to->created = from.created;
  to->deadline = from.deadline;
  to->seriesStart = from.seriesStart;
  to->seriesEnd = from.seriesEnd;
  to->xdbState = from.xdbState;
  to->noteReadable = from.noteReadable;
  to->noteUnseen = from.noteUnseen;
  to->statusMark = from.statusMark;
}

// Deep copies of `from` and the records after it, each pointing to `head`.
std::unique_ptr<Event> dupChain(const Event* from, Event* head) {
  std::unique_ptr<Event> first;
  std::unique_ptr<Event>* slot = &first;
  for (; from != nullptr; from = from->nextCopy.get()) {
    std::unique_ptr<Event> copy = allocateEvent();
    copyContents(copy.get(), *from);
    copy->changedElsewhere = from->changedElsewhere;
    copy->head = head;
    *slot = std::move(copy);
    // The next copy goes into the nextCopy of the one just stored, which keeps the order of the
    // chain.
    slot = &(*slot)->nextCopy;
  }
  return first;
}

}  // namespace

void* Event::operator new(std::size_t size) {
  // Finds the class's own nothrow form, so both kinds of new draw on the same source.
  void* block = operator new(size, std::nothrow);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// A null result makes the new-expression skip the constructor, which lets allocateEvent test for
// it.
void* Event::operator new(std::size_t size, const std::nothrow_t&) noexcept {
#ifdef TALLRO_RECORDS_ON_HEAP
  return ::operator new(size, std::nothrow);
#else
  (void)size;  // always sizeof(Event): the record type is final
  return recordPool().take();
#endif
}

void Event::operator delete(void* block) noexcept {
#ifdef TALLRO_RECORDS_ON_HEAP
  ::operator delete(block);
#else
  recordPool().give(block);
#endif
}

void ItemLink::insertBefore(ItemLink* position) {
  next = position;
  // Read before position->previous is overwritten below, as it is the only way to the old
  // neighbour.
  previous = position->previous;
  previous->next = this;
  position->previous = this;
}

void ItemLink::unlink() {
  previous->next = next;
  next->previous = previous;
  // Pointing to itself again makes a second unlink harmless, such as the one in ~Event.
  next = this;
  previous = this;
}

Event::~Event() {
  links.unlink();
  weekLinks.unlink();
}

int itemIdValid(std::int32_t id) {
  // Added in 64 bits so that the sum cannot overflow: 2147478647 is the largest valid id, as
  // adding 5000 gives exactly INT32_MAX.
  return id >= 0 && static_cast<std::int64_t>(id) + 5000 <= INT32_MAX;
}

std::int32_t newItemId() {
  std::int32_t id = RLrand48();
  revalidateItemId(&id);
  return id;
}

void revalidateItemId(std::int32_t* id) {
  while (!itemIdValid(*id)) *id = RLrand48();
}

std::unique_ptr<Event> evnew() {
  std::unique_ptr<Event> item = allocateEvent();
  item->id = newItemId();
  return item;
}

std::unique_ptr<Event> evnewreminder() {
  std::unique_ptr<Event> item = evnew();
  item->type = ITEM_REMINDER;
  return item;
}

std::unique_ptr<Event> evnewtodo() {
  std::unique_ptr<Event> item = evnew();
  item->type = ITEM_TODO;
  return item;
}

void evfree(Event* item) { delete item; }

std::unique_ptr<Event> evfreeone(Event* item) {
  if (item == nullptr) return nullptr;
  // Moved out first, since deleting the item would free the chain with it.
  std::unique_ptr<Event> rest = std::move(item->nextCopy);
  delete item;
  return rest;
}

std::unique_ptr<Event> evdup(const Event* item) {
  if (item == nullptr) return nullptr;
  std::unique_ptr<Event> first = allocateEvent();
  copyContents(first.get(), *item);
  first->changedElsewhere = item->changedElsewhere;
  first->nextCopy = dupChain(item->nextCopy.get(), first.get());
  return first;
}

void evassign(Event* a, const Event* b) {
  if (a == b) return;
  // Copy b's chain before a's old chain goes: b may be one of its records.
  std::unique_ptr<Event> chain = dupChain(b->nextCopy.get(), a->head ? a->head : a);
  copyContents(a, *b);
  // Frees a's old chain, possibly with b in it, so b must not be read after this.
  a->nextCopy = std::move(chain);
}

void evassignone(Event* a, const Event* b) {
  if (a == b) return;
  copyContents(a, *b);
}

void evassignsched(Event* a, const Event* b) {
  if (a == b) return;
  // Owner, invitees, answers, popups, alarms, completions, classes and database stay as a has
  // them.
  a->type = b->type;
  a->priority = b->priority;
  a->title = b->title;
  a->id = b->id;
  a->start = b->start;
  a->end = b->end;
  a->repeat = b->repeat;
  a->modified = b->modified;
  a->created = b->created;
  a->deadline = b->deadline;
  a->seriesStart = b->seriesStart;
  a->seriesEnd = b->seriesEnd;
  a->xdbState = b->xdbState;
  a->noteReadable = b->noteReadable;
  a->noteUnseen = b->noteUnseen;
  a->statusMark = b->statusMark;
}

}  // namespace tallro
