/*
 * Converts the base item's readers or writers to a domain user set and passes it, with the form's
 * matching added and removed lists, to applyListEdits; the two entry points differ only in
 * converter and lists.
 */
#include "webagent/editor/form_user_lists.h"

#include <memory>

#include "directory/domain_user_sets.h"
#include "store/item_record.h"
#include "webagent/core/pending_user_lists.h"
#include "webagent/editor/event_form.h"

namespace tallro::webagent {
namespace {

using DomainSetOfItem = void (*)(DomainUserSet*, const Event*);

void applyEditsWithItem(const Event* base, DomainSetOfItem ofItem, DomainUserSet* added,
                        DomainUserSet* removed, const DomainUserSet* set) {
  // Without a base item this stays null, so applyListEdits gets no set at all rather than an empty
  // one.
  std::unique_ptr<DomainUserSet> present;
  if (base != nullptr) {
    present = NewDomainUserSet();
    ofItem(present.get(), base);
  }
  applyListEdits(present.get(), added, removed, set);
}

}  // namespace

void applyReaderEdits(const Event* base, EventForm* form, const DomainUserSet* set) {
  applyEditsWithItem(base, EventReadersToDomainSet, form->readersAdded.get(),
                     form->readersRemoved.get(), set);
}

// `base` may be null, but `form` must not be; it keeps ownership of both lists.
void applyWriterEdits(const Event* base, EventForm* form, const DomainUserSet* set) {
  applyEditsWithItem(base, EventWritersToDomainSet, form->writersAdded.get(),
                     form->writersRemoved.get(), set);
}

}  // namespace tallro::webagent
