/*
 * Compares two versions of an item, each function looking at a different set of fields, so that a
 * caller can ask just about the schedule, the replies, the notes or the completions. Whole-chain
 * comparisons hand a test for one pair of records to chainsDiffer, which pairs the records by
 * position; the others look at the first record alone, or add the chain length to it. Nothing is
 * modified, and the reply tests at the end need non-null items.
 */
#include "store/item_compare.h"

namespace tallro {
namespace {

// Stops at the first differing pair or where the shorter chain ends. Two null chains are equal,
// and the same copies linked in another order can differ.
template <typename RecordsDiffer>
int chainsDiffer(const Event* a, const Event* b, RecordsDiffer recordsDiffer) {
  for (; a != nullptr && b != nullptr; a = a->nextCopy.get(), b = b->nextCopy.get()) {
    if (recordsDiffer(*a, *b)) return 1;
  }
  return (a == nullptr) != (b == nullptr) ? 1 : 0;
}

bool timesDiffer(const Event& a, const Event& b) {
  return TimeValuesDiffer(&a.start, &b.start) || TimeValuesDiffer(&a.end, &b.end);
}

// A created time of 0 matches any other, so equality does not carry over: 0 agrees with both 5 and
// 7, which differ from each other. The id and xdbState are not looked at.
bool recordsDiffer(const Event& a, const Event& b) {
  return a.type != b.type || a.priority != b.priority || a.owner != b.owner ||
         (a.created != 0 && b.created != 0 && a.created != b.created) || a.deadline != b.deadline ||
         timesDiffer(a, b) || a.title != b.title || diffbits(&a.invitees, &b.invitees) ||
         diffbits(&a.readers, &b.readers) || diffbits(&a.changers, &b.changers);
}

bool repliesDiffer(const Event& a, const Event& b) {
  return diffbits(&a.accepted, &b.accepted) || diffbits(&a.declined, &b.declined) ||
         diffbits(&a.uninterested, &b.uninterested);
}

bool popupSetsDiffer(const PopupEntry& a, const PopupEntry& b) {
  return diffbits(&a.seen, &b.seen) || diffbits(&a.recipients, &b.recipients);
}

bool bothOrNone(const UserSet& a, const UserSet& b, int u) {
  return testbit(&a, u) == testbit(&b, u);
}

int chainLength(const Event* chain) {
  int n = 0;
  for (; chain != nullptr; chain = chain->nextCopy.get()) ++n;
  return n;
}

}  // namespace

int evdiffer(const Event* a, const Event* b) { return chainsDiffer(a, b, recordsDiffer); }

int evdifferone(const Event* a, const Event* b) {
  if (a == nullptr || b == nullptr) return a != b;
  return recordsDiffer(*a, *b) ? 1 : 0;
}

// Unlike in evdiffer, a created time of 0 differs from a set one here. Invitees, readers and
// changers are left out, so a change of these alone is no schedule difference.
int evscheddiffer(const Event* a, const Event* b) {
  if (a == nullptr || b == nullptr) return a != b;
  return a->type != b->type || a->priority != b->priority || a->owner != b->owner ||
         a->created != b->created || a->deadline != b->deadline || a->xdbState != b->xdbState ||
         timesDiffer(*a, *b) || a->title != b->title;
}

int evuserdiffer(const Event* a, const Event* b) {
  if (a == nullptr || b == nullptr) return a != b;
  return a->type != b->type || diffbits(&a->invitees, &b->invitees);
}

// Title, times and owner play no part, so a moved or renamed item keeps its identity. ItemIdentity
// holds the same three fields and has to stay in step with this test, since hash look-ups stand in
// for it.
int eviddiffer(const Event* a, const Event* b) {
  if (a == nullptr || b == nullptr) return a != b;
  return a->id != b->id || a->type != b->type || a->created != b->created;
}

int evrepliesdiffer(const Event* a, const Event* b) { return chainsDiffer(a, b, repliesDiffer); }

int evpopupsdiffer(const Event* a, const Event* b) {
  return chainsDiffer(a, b, [](const Event& x, const Event& y) {
    // Equal sizes keep the index valid for both lists. Notes are paired by position, so the same
    // notes in another order count as different.
    if (x.popups.size() != y.popups.size()) return true;
    for (std::size_t i = 0; i < x.popups.size(); ++i) {
      const PopupEntry& p = x.popups[i];
      const PopupEntry& q = y.popups[i];
      if (p.shown != q.shown || p.stamp != q.stamp || p.name != q.name || popupSetsDiffer(p, q))
        return true;
    }
    return false;
  });
}

int evpopupsetsdiffer(const Event* a, const Event* b) {
  return chainsDiffer(a, b, [](const Event& x, const Event& y) {
    if (x.popups.size() != y.popups.size()) return true;
    for (std::size_t i = 0; i < x.popups.size(); ++i) {
      if (popupSetsDiffer(x.popups[i], y.popups[i])) return true;
    }
    return false;
  });
}

int evcompldiffer(const Event* a, const Event* b) {
  return chainsDiffer(a, b, [](const Event& x, const Event& y) {
    // Completions are paired by position too: users 2 and 5 against 5 and 2 differ even with equal
    // times.
    if (x.completions.size() != y.completions.size()) return true;
    for (std::size_t i = 0; i < x.completions.size(); ++i) {
      const TodoCompletion& p = x.completions[i];
      const TodoCompletion& q = y.completions[i];
      if (p.user != q.user || TimeValuesDiffer(&p.time, &q.time)) return true;
    }
    return false;
  });
}

int evnoteflagsdiffer(const Event* a, const Event* b) {
  if (a == nullptr || b == nullptr) return a != b;
  return a->noteReadable != b->noteReadable || a->noteUnseen != b->noteUnseen;
}

int evreaderdiffer(const Event* a, const Event* b) {
  if (a == nullptr || b == nullptr) return a != b;
  // Readers that equal the other record's invitees count as no difference: with a.R {1}, b.R {1,2}
  // and a.W {1,2}, the second test finds equal sets and the result is 0.
  return diffbits(&a->readers, &b->readers) && diffbits(&a->invitees, &b->readers) &&
         diffbits(&b->invitees, &a->readers);
}

// Not symmetric: a null a gives 0 whatever b is, while a null b gives 1 for any a. Times are
// compared on the first records only, so a later copy with other times goes unnoticed.
int evinstancesdiffer(const Event* a, const Event* b) {
  if (a == nullptr) return 0;
  if (b == nullptr || timesDiffer(*a, *b)) return 1;
  return chainLength(a) != chainLength(b) ? 1 : 0;
}

int evchainsdiffer(const Event* a, const Event* b) {
  if (a == nullptr) return 0;
  bool aHasCopies = a->nextCopy != nullptr;
  // b may be null here. A single-record a against a null b then gives 0, while an a with copies
  // goes on to evinstancesdiffer and gives 1.
  bool bHasCopies = b != nullptr && b->nextCopy != nullptr;
  if (!aHasCopies && !bHasCopies) return 0;
  return evinstancesdiffer(a, b);
}

int evnoreply(const Event* item, int u) {
  return !testbit(&item->accepted, u) && !testbit(&item->declined, u) &&
         !testbit(&item->uninterested, u);
}

int evanynoreply(const Event* item, const UserSet* users) {
  for (int u = 0; u < nbits(users); ++u) {
    if (testbit(users, u) && testbit(&item->invitees, u) && evnoreply(item, u)) return 1;
  }
  return 0;
}

int evsamereply(const Event* a, const Event* b, int u) {
  // Replies are not compared between two to-dos; a to-do against another type still goes through
  // the tests below.
  if (a->type == ITEM_TODO && b->type == ITEM_TODO) return 1;
  if (u >= 0) {
    return bothOrNone(a->accepted, b->accepted, u) && bothOrNone(a->declined, b->declined, u) &&
           bothOrNone(a->uninterested, b->uninterested, u);
  }
  // With a negative u the three whole reply sets must agree, on these two records alone and not on
  // their further copies.
  return !repliesDiffer(*a, *b);
}

}  // namespace tallro
