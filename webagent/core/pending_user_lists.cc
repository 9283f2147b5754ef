/*
 * Merges a batch of users into a form's pending lists, letting an addition cancel a pending
 * removal.
 */
#include "webagent/core/pending_user_lists.h"

#include <memory>

#include "directory/domain_user_sets.h"

namespace tallro::webagent {

void applyListEdits(const DomainUserSet* present, DomainUserSet* added, DomainUserSet* removed,
                    const DomainUserSet* set) {
  if (set == nullptr) return;
  std::unique_ptr<DomainUserSet> adding = DupDomainUserSet(set);
  // With set {A, B, C}, removed {A} and present {B}, wasRemoved becomes {A}, removed loses A, and
  // only C reaches added.
  std::unique_ptr<DomainUserSet> wasRemoved = DupDomainUserSet(set);
  DomainUserSetIntersect(wasRemoved.get(), removed);
  DomainUserSetMinus(removed, wasRemoved.get());
  DomainUserSetMinus(adding.get(), wasRemoved.get());
  if (present != nullptr) DomainUserSetMinus(adding.get(), present);
  DomainUserSetUnion(added, adding.get());
}

}  // namespace tallro::webagent
