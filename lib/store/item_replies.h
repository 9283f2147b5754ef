// An invitee's answer to an item, kept in the reply sets of each record: Y
// accepted (for to-dos and reminders: seen), N declined, X uninterested or
// removed. A user in both Y and N is undecided.
#pragma once

#include <cstdint>

#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

struct dbdom;

// Reply codes.
enum REPLY_CODE : int {
  REPLY_NONE = 0,          // in none of Y, N, X (reading only)
  REPLY_ACCEPTED = 1,      // Y only
  REPLY_DECLINED = 2,      // N only
  REPLY_UNDECIDED = 3,     // Y and N
  REPLY_UNINTERESTED = 5,  // X only
  REPLY_WITHDRAW = 6,      // out of Y, N and X (setting only)
};

// Sets the user's answer on this record (not the rest of its chain) as the
// code says; other codes, a null record and a user below 0 change nothing.
void setResponseStatus(Event* item, std::int32_t user, int code);
// The user's answer on this record: 1 in Y only, 2 in N only, 3 in both, else
// 5 when in X, else 0 (also for a null record).
int getResponseStatus(const Event* item, std::int32_t user);
// 1 when the record's owner is in none of its Y, N and X.
int ownerHasNotReplied(const Event* item);
// setResponseStatus on every item of the list whose owner has not answered
// it himself.
void setResponseList(ItemList* list, std::int32_t user, int code);

// Answers for the user on the whole series of the repeating item `item`, or
// with `fromFlag` on its occurrences that start at or after `fromTime`: the
// user's answer is set on the item's record for `domain` (the item is the
// template), and every stored instance of the series in `domain` (made current
// for the call) is replaced by a copy carrying the user's answer on its record
// for `domain`; the other answers stay as each instance has them. Under the
// database lock. 0; 1 when nothing was stored: the instances could not be
// fetched (nothing is changed, the item included), the store refused the
// change, or the domain, the item or the user (below 0) is missing or the item
// has no record for the domain; kChangeUnanswered (item_changes.h) when the
// server was sent the change and never answered.
int setSeriesResponse(dbdom* domain, Event* item, std::int32_t user, int code,
                      std::int32_t fromTime, int fromFlag);

// Empties Y, N and X of every record of the chain but keeps the user's own
// answer (none for a user below 0): it is put back on every record except one
// that names a database other than `domain`'s (when a named domain is given).
void resetReplies(Event* chain, std::int32_t user, const dbdom* domain);

}  // namespace tallro
