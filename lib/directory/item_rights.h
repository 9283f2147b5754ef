// Who may see the details of an item and who may change it, and the privacy
// labels of the item editor ("Public", "Private", "Default") as reader and
// changer sets of an item's records.
//
// The acting user is GetEffectiveUser; a user below 0 is nobody and is never
// taken for the owner of a record without owner.
#pragma once

#include <cstdint>
#include <memory>

#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

// The rights checks look the login database's copy up (evexistingdbcopy) and
// never change the chain: where that database has no copy, nobody has rights
// through it.
//
// 1 when `user` may see the item's details: the first record with an owner
// has no readers or "Public" sets; else the user is the owner, a reader or an
// invitee of the copy for the login user's database. 0 for a null chain.
int mayViewEventFor(Event* chain, std::int32_t user);
// mayViewEventFor for the acting user.
int mayViewEvent(Event* chain);
// 1 when the acting user may change the item: the first record with an owner
// (else the first record) has no changers, or the user is the owner or a
// changer of the copy for the login user's database.
int mayModifyEvent(Event* chain);

// A new list of deep copies of the items of `list` that the acting user may
// view, in order.
std::unique_ptr<ItemList> visibleCopies(ItemList* list);
// Takes the items the acting user may not view off `list` without freeing
// them: the caller must own them elsewhere (the shared result of a local
// fetch holds the cache's own records).
void dropHiddenItems(ItemList* list);

// 1 when the acting user is `owner` or a member of `set`.
int isMeOrInSet(std::int32_t owner, const UserSet* set);
// Adds every member of b to a, from the highest index down (a grows once).
void orSetBits(UserSet* a, const UserSet* b);

// The privacy tests leave the ignored users (GetIgnoredUsers) out of both
// sets, except the owner as a changer.
//
// 1 when the sets are those of "Public" for `owner`: an owner, no readers
// and the owner as the only changer.
int isPublicPrivacy(const UserSet* readers, const UserSet* changers, std::int32_t owner);
// 1 when they are those of "Private": the owner as the only reader and the
// only changer.
int isPrivatePrivacy(const UserSet* readers, const UserSet* changers, std::int32_t owner);

// Applies the label to every record of the chain with that record's owner;
// "Default" stands for the site default (getSiteDefaultPrivacy: "Public" or
// else "Private"). Returns the label applied (the catalogue text for
// "Default"; it lives as long as the process, others are `label` itself),
// null for a null label. Labels other than "Public" and "Private" change
// nothing.
const char* setPrivacy(Event* chain, const char* label);
// The reader rule of one record: "Public" empties the set, "Private" makes it
// exactly the owner (left alone without an owner). "Default" is not resolved
// here; other labels change nothing.
void applyPrivacyReaders(UserSet* readers, const char* label, std::int32_t owner);
// The changer rule: "Public" and "Private" make the set exactly the owner
// (empty without an owner); other labels change nothing.
void applyPrivacyChangers(UserSet* changers, const char* label, std::int32_t owner);

// The privacy model that reads against a reference item (the item's invitee
// lists per database).
//
// With a label: every record, in the domain of its database name (the main
// domain when none is known), gets as readers its owner plus, for "Private",
// the invitees of the reference item's copy for that domain, and for any
// other label all users of that domain; its changers become its owner alone.
// Returns the label applied ("Default" resolved as in setPrivacy).
// Without a label: names the first record's sets: the "Private" text when
// its readers are the reference copy's invitees, "Public" when they are all
// users of its domain, with the owner as the only changer in both; else
// "Custom...". Null for a null chain.
const char* privacyLabelOf(Event* chain, Event* reference, const char* label);

}  // namespace tallro
