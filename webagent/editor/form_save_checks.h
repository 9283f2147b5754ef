// The checks of an editor save, between the decoding of its form and its
// actions: an item gone since the form opened it, a refused value, a modify or
// delete from a form older than the item, a meeting at a time its day skips.
// Each that holds turns the request into the editor's notice and drops the
// item's actions, so nothing is stored.
#pragma once

#include <cstdint>
#include <memory>

#include "webagent/core/action_records.h"

namespace tallro::webagent {

struct EditorDecoding;
struct QueryDecoding;
struct WebRequest;

// Days the view cache is filled for from a form's day to find its item.
inline constexpr int kCacheDays = 7;

// Whether the actions hold one of that code.
bool hasAction(const FormActions& actions, std::int32_t code);

// A save's item gone since its form opened it (its opened version, or empty); null when found.
// *unknown is set when the version the form opened is not known; the
// session's index becomes that of a new item of the gone one's kind.
std::unique_ptr<Event> findGoneItem(WebRequest& request, const QueryDecoding& decoding, bool modify,
                                    bool remove, bool* unknown);
// The save's checks: a gone item, a refused value, a stale modify or delete, a skipped time.
void checkSave(EditorDecoding& d, FormActions& actions, const std::unique_ptr<Event>& gone,
               bool goneUnknown, bool modify, bool remove, bool printGiven);

}  // namespace tallro::webagent
