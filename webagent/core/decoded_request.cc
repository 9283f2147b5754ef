/*
 * Tests a page kind against two single kinds and one inclusive range; the undecoded -1 gives
 * false.
 */
#include "webagent/core/decoded_request.h"

#include "webagent/core/query_keys.h"

namespace tallro::webagent {

bool isEditorOrSecurityPage(std::int32_t kind) {
  return kind == PAGE_SECURITY || kind == PAGE_PASSWORD ||
         (kind >= PAGE_EDIT_TITLE && kind <= PAGE_EDIT_MESSAGE);
}

}  // namespace tallro::webagent
