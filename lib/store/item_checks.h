// The tests that decide whether an item may be stored or shown as new. Each
// returns 1 when the condition holds, else 0. "Chain" arguments look at every
// record of the copy chain.
#pragma once

#include "store/item_record.h"

namespace tallro {

// Null, or only blanks and tabs.
int isblank(const char* text);
// Some record has a real title, an invitee, and set times with end after start.
int evcomplete(const Event* chain);
// evcomplete, and exactly one record has an owner.
int evvalid(const Event* chain);
// Some record has no real title, no invitee and neither time set.
int evhasemptycopy(const Event* chain);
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
