// The handlers of the form actions, and the In Box acknowledgement that query
// decoding runs for every ticked box.
//
// Declared ahead of the module: nothing calls it until it is built.
#pragma once

#include <cstdint>
#include <string>

namespace tallro::webagent {

struct ViewEditState;

// 0, -1 when the item is not found, or the store's result.
int acknowledgeInBoxItem(std::int32_t itemId, const std::string* noteName, ViewEditState* state);

}  // namespace tallro::webagent
