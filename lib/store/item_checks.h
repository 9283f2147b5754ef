// The tests that decide whether an item may be stored or shown as new. Each
// returns 1 when the condition holds, else 0. "Chain" arguments look at every
// record of the copy chain.
#pragma once

#include <cstdint>

#include "store/item_record.h"

namespace tallro {

// The longest an item may last, in seconds: a year of 366 days. Every week of
// its span holds it, so a longer one would weigh on every write of the week
// files; a repeat rule is what makes a long series.
inline constexpr std::int64_t ITEM_SPAN_MAX = 366LL * 86400;

// Null, or only blanks and tabs.
int isblank(const char* text);
// Some record has a real title, an invitee, and set times with end after start.
int evcomplete(const Event* chain);
// evcomplete, and exactly one record has an owner.
int evvalid(const Event* chain);
// Some record has no real title, no invitee and neither time set.
int evhasemptycopy(const Event* chain);
// 0 when both times are set and the end lies more than ITEM_SPAN_MAX after
// the start.
int evspanfits(const Event* item);
// Start and end seconds are both set.
int evtimesset(const Event* item);
// At most one invitee over the chain; a record whose only invitee is not its
// owner counts none.
int evfewusers(const Event* chain);
int evisempty(const Event* event);
int todoisempty(const Event* todo);
int remisempty(const Event* reminder);
// A real title and at least one invitee somewhere in the chain.
int remcomplete(const Event* item);
int todocomplete(const Event* item);

}  // namespace tallro
