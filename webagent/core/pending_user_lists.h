// The pending user lists of a form: users to add to and to remove from a set
// of the item (participants, readers, writers), per database. A user moved
// back before the change was applied leaves the opposite list instead of
// entering this one.
#pragma once

namespace tallro {
struct DomainUserSet;
}  // namespace tallro

namespace tallro::webagent {

// The users of `set` that are pending removal are taken out of `removed`; the
// others, except those already in `present` (when given), go into `added`.
void applyListEdits(const DomainUserSet* present, DomainUserSet* added, DomainUserSet* removed,
                    const DomainUserSet* set);

}  // namespace tallro::webagent
