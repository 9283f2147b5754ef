#include "store/item_checks.h"

#include "store/copy_chains.h"

namespace tallro {
namespace {

bool isSet(const TimeValue& t) { return t.seconds != TIME_UNSET; }

bool hasRealTitle(const Event& item) { return !isblank(item.title.c_str()); }

}  // namespace

int isblank(const char* text) {
  if (text == nullptr) return 1;
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t') return 0;
  }
  return 1;
}

int evcomplete(const Event* chain) {
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (hasRealTitle(*copy) && countbits(&copy->invitees) > 0 && isSet(copy->start) &&
        isSet(copy->end) && copy->end.seconds > copy->start.seconds)
      return 1;
  }
  return 0;
}

int evvalid(const Event* chain) {
  if (!evcomplete(chain)) return 0;
  int owned = 0;
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    // The owned record need not be the complete one; a chain without an owner fails just as one
    // with two does.
    if (copy->owner >= 0) ++owned;
  }
  return owned == 1 ? 1 : 0;
}

int evhasemptycopy(const Event* chain) {
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (!hasRealTitle(*copy) && countbits(&copy->invitees) == 0 && !isSet(copy->start) &&
        !isSet(copy->end))
      return 1;
  }
  return 0;
}

int evspanfits(const Event* item) {
  if (!evtimesset(item)) return 1;
  // Widened before subtracting, so that times far apart cannot overflow. An end before the start
  // gives a negative span, which fits.
  return std::int64_t{item->end.seconds} - item->start.seconds <= ITEM_SPAN_MAX ? 1 : 0;
}

int evtimesset(const Event* item) { return isSet(item->start) && isSet(item->end); }

// Two records that each invite just their own owner add up to 2 and fail, while a sole invitee 4
// on a record owned by 7 adds nothing.
int evfewusers(const Event* chain) {
  int total = 0;
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    int members = countbits(&copy->invitees);
    if (members >= 2)
      total += members;
    else if (members == 1 && testbit(&copy->invitees, copy->owner))
      total += 1;
  }
  return total <= 1 ? 1 : 0;
}

int evisempty(const Event* event) {
  return event->title.empty() && !isSet(event->start) && !isSet(event->end) && evfewusers(event) &&
         event->priority == 0;
}

int todoisempty(const Event* todo) {
  return todo->title.empty() && evfewusers(todo) && todo->priority == 0;
}

int remisempty(const Event* reminder) { return reminder->title.empty() && evfewusers(reminder); }

int remcomplete(const Event* item) { return hasRealTitle(*item) && !evnousers(item); }

int todocomplete(const Event* item) { return hasRealTitle(*item) && !evnousers(item); }

}  // namespace tallro
