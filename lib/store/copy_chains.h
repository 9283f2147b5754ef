// Operations over one item's chain of per-database copies.
#pragma once

#include <cstdint>
#include <memory>

#include "store/item_record.h"

namespace tallro {

struct dbdom;

// Gives every later record the first record's schedule: title, type, priority,
// id, created, deadline, times, repeat rule and series range.
void evspreadchain(Event* item);

// The record named `name`; the chain itself when it has one record or name is
// null; null when no record carries the name.
Event* evfindcopyname(Event* chain, const char* name);

// Orders the records after the first by database name (compareCopyDb); the
// first record stays first.
void sortevchain(Event* chain);
// Records without a name first, then by byte comparison of the names;
// negative, 0 or positive.
int compareCopyDb(const Event* a, const Event* b);
// Brings the copy of `dom` to the front of the chain and sorts the rest
// (sortevchain); returns the first record. The records exchange contents, so
// the first record stays the one on the caller's lists. Nothing happens when
// the chain has one record, the domain has no name or no copy carries it.
Event* frontCopyForDb(dbdom* dom, Event* chain);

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

// The copy for domain `dom`: the chain itself when chain or dom is null, the
// chain has one record or dom has no name; else the record named after dom,
// or null.
Event* evfinddbcopy(Event* chain, const dbdom* dom);
// As evfinddbcopy, making the copy when there is none: a new record with the
// first record's schedule (title, type, priority, id, times, repeat rule,
// created, deadline, series range) named after dom, appended to the chain.
// The first record's id is made valid first, and a first record without a
// database name is named after the main domain. The chain itself for a null
// chain or dom, the main domain, or a dom without a name.
Event* evgetdbcopy(Event* chain, dbdom* dom);
// The copy evgetdbcopy would give without making one: the chain itself for a
// null chain or dom, the main domain or a dom without a name; else the record
// named after dom, or null where evgetdbcopy would make a copy. A lone record
// of another database is not dom's copy: its user ids are that database's.
Event* evexistingdbcopy(Event* chain, const dbdom* dom);
// evgetdbcopy for the domain of that name; null when there is none.
Event* evgetcopyname(Event* chain, const char* name);
// The domain the chain's owner belongs to: for a chain of several records, the
// first record with an owner decides (no database name: the current domain;
// a known database: its domain); else the current domain.
dbdom* ownerDomainOf(const Event* chain);
// Merges the version `incoming` that arrived from database `sender` with the
// version `stored` that database `local` holds, into a new chain; the inputs
// are not changed. The stored version wins where it is newer (its modified
// time is later): the sender's copy is then marked changedElsewhere instead of
// taking incoming's contents. An incoming version in state 1 (pending) always
// brings its schedule. A schedule taken from incoming with other start or end
// times brings the answers (Y, N, X) of local's copy from incoming's copy for
// local too: a reschedule resets the answers given to the old times, on both
// sides. With either version missing the result is a copy of stored (null
// when stored is missing).
std::unique_ptr<Event> evmerge(dbdom* sender, dbdom* local, Event* incoming, Event* stored);
// Prepares a chain for storing as a new item: no owners and one new id;
// on every record the replies (Y, N, S, X, M) and completions are emptied and
// the invitees are kept to the users whose calendars the login user may
// schedule into in the record's database (none known: all are kept); the
// first record is owned by the acting user, who has accepted it. A to-do
// gets the default time of a new to-do on the date (year since 1900, month
// 0-11, day from 0), the same on every record.
void evmakenew(Event* chain, int year, int month, int day);
// 1 when a and b differ only in the acting user (GetEffectiveUser) having
// left b's invitees.
int evselfremoved(const Event* a, const Event* b);

}  // namespace tallro
