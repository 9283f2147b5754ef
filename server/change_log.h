// The change log: one "LOG:" line per stored item change, written after a
// successful change request when the server's log level is above 2
// (debuglevel 4 and more).
#pragma once

#include <cstdint>

namespace tallro {
struct dbdom;
struct Event;
struct ItemList;
}  // namespace tallro

namespace tallro::server {

// "LOG: <kind> '<title>: <start>' for <user> (<owner> - #<id>)", without
// "for <user>" when `user` is below 0. The owner is the first owner of the
// item's copy chain, named in its copy's database (the current one when the
// copy names none); empty when no copy has one or the database is unknown.
void logItemChange(const Event* item, const char* kind, std::int32_t user);
// After request 102: "add" for every item of `first` when only it has items,
// "del" for every item of `second` when only it has, "mod" for every item of
// `first` when both have; nothing when both are empty or null.
void logListChange(dbdom* db, const ItemList* first, const ItemList* second, std::int32_t user);
// After request 103: the same rule with two single items (null = none).
void logItemPairChange(dbdom* db, const Event* first, const Event* second, std::int32_t user);

}  // namespace tallro::server
