// Comparisons of item records and the reply tests. Each returns 1 when the
// records differ (or the condition holds), else 0. The chain comparisons walk
// both copy chains in step; a chain longer than the other differs. A null
// record differs from a non-null one.
#pragma once

#include "store/item_record.h"

namespace tallro {

// Type, priority, owner, created (only when both are non-zero), deadline,
// start and end seconds, title, W, R and C; then the rest of the chains.
int evdiffer(const Event* a, const Event* b);
// As evdiffer on the two records alone.
int evdifferone(const Event* a, const Event* b);
// Type, priority, owner, created, deadline, xdbState, start and end seconds, title.
int evscheddiffer(const Event* a, const Event* b);
int evuserdiffer(const Event* a, const Event* b);  // type, W
// The identity of an item: id, type and created.
int eviddiffer(const Event* a, const Event* b);
int evrepliesdiffer(const Event* a, const Event* b);    // Y, N, X of each copy
int evpopupsdiffer(const Event* a, const Event* b);     // every field of the notes
int evpopupsetsdiffer(const Event* a, const Event* b);  // the notes' seen and recipients
int evcompldiffer(const Event* a, const Event* b);      // completion users and seconds
int evnoteflagsdiffer(const Event* a, const Event* b);
// 1 only when a.R differs from b.R, a.W from b.R and b.W from a.R.
int evreaderdiffer(const Event* a, const Event* b);
// 0 when a is null; else 1 when b is null, the times differ or the chains
// have different lengths.
int evinstancesdiffer(const Event* a, const Event* b);
// 0 when a is null or neither chain has a second record; else evinstancesdiffer.
int evchainsdiffer(const Event* a, const Event* b);

// 1 when user u is in none of Y, N and X of the record.
int evnoreply(const Event* item, int u);
// 1 when some member of `users` is invited and has not replied.
int evanynoreply(const Event* item, const UserSet* users);
// 1 when both are to-dos; else whether u's replies (u < 0: all replies) agree.
int evsamereply(const Event* a, const Event* b, int u);

}  // namespace tallro
