// The pending reader and writer lists of the editor's form, moved as the
// pending user lists move (webagent/core/pending_user_lists.h): a user who
// already has the right on the item stays out of the added list.
#pragma once

namespace tallro {
struct DomainUserSet;
struct Event;
}  // namespace tallro

namespace tallro::webagent {

struct EventForm;

// applyListEdits with the form's reader lists, the base item's readers (when
// given) counting as present.
void applyReaderEdits(const Event* base, EventForm* form, const DomainUserSet* set);
// The same with the writer lists and the base item's writers.
void applyWriterEdits(const Event* base, EventForm* form, const DomainUserSet* set);

}  // namespace tallro::webagent
