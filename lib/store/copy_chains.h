// Operations over one item's chain of per-database copies.
#pragma once

#include <cstdint>
#include <memory>

#include "store/item_record.h"

namespace tallro {

// Gives every later record the first record's schedule: title, type, priority,
// id, created, deadline, times, repeat rule and series range.
void evspreadchain(Event* item);

// The record named `name`; the chain itself when it has one record or name is
// null; null when no record carries the name.
Event* evfindcopyname(Event* chain, const char* name);

void evclearowners(Event* chain);
// Gives every record of the chain one new id.
void evnewchainid(Event* chain);

// Returns the chain unchanged when every record, or no record, has invitees;
// else frees it and returns a new chain of copies of the records that have.
std::unique_ptr<Event> dropUserlessCopies(std::unique_ptr<Event> chain);

// Owner of the first record with an owner, else -1.
std::int32_t evowner(const Event* chain);
// That record, else the first record.
Event* evownedcopy(Event* chain);
// 1 when no record has an invitee.
int evnousers(const Event* chain);
// 1 when a record after the first has an invitee.
int evlatercopyhasusers(const Event* chain);

}  // namespace tallro
