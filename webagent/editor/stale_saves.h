// Saves from an editor form that no longer matches what is stored. The form
// carries the item as it opened it: an existing item's print (ifp), and a new
// item's form token (nid, see saved_forms.h). A save compares them with the
// item as stored now, so that a change made since (in another browser, by
// another user or agent, by the server) is never overwritten unseen, and a new
// item's form sent again (a reload, Back and OK) never adds a second item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/time_value.h"
#include "store/item_record.h"

namespace tallro::webagent {

struct WebRequest;

// The print of a stored item: a digest of the record text of every copy,
// without what each user keeps there for himself (answers, seen marks, alarms,
// completions, classes, the change time), which a save takes over from the
// stored version rather than overwrite. Empty for no item.
std::string storedItemPrint(const Event* chain);
// A print as storedItemPrint writes it: 32 lower-case hexadecimal digits.
bool validItemPrint(std::string_view text);

// The values of `yours` that the editor shows and that differ from those of
// `stored`, one "Label: value" line each (title, dates and times, deadline,
// priority, participants, repeats, readers, writers, the user's answer);
// empty when none does.
std::string differingValues(const Event* yours, const Event* stored);

// When an item starts, as the editor's notices name it: "June 10, 2030 9:05am"
// for a meeting, the date alone for a task or reminder.
std::string itemStartText(const Event* item);

// Remembers `stored` as the version of its item that the effective user's form
// of that print opened (the latest ones of each user; in this agent's memory
// only).
void rememberOpenedVersion(const std::string& print, const Event* stored);
// The version of item `id` that the effective user's form of that print
// opened; null when this agent does not know it (a restart since, or a print
// it never gave him).
std::unique_ptr<Event> openedVersion(const std::string& print, std::int32_t id);
// Test seam: forgets every opened version.
void forgetOpenedVersions();

// The item of that id that the effective user's calendar holds, looked for over
// the days of `near` and around those where a form's item was saved (`saved`).
// *found is null when there is none. 1 when an item of another owner or type
// has the id, -1 when a fetch failed (nothing is known then), else 0.
int findFormItem(std::int32_t id, const Event* near, const TimeRange& saved,
                 std::unique_ptr<Event>* found);

}  // namespace tallro::webagent
