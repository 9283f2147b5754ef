/*
 * Hands out a fresh, caller-owned action record with every field at its default.
 */
#include "webagent/core/action_records.h"

namespace tallro::webagent {

std::unique_ptr<FormAction> newFormAction() { return std::make_unique<FormAction>(); }

}  // namespace tallro::webagent
