/*
 * Makes and releases the editor's form; the six user lists are allocated here because the struct
 * itself leaves those pointers null.
 */
#include "webagent/editor/event_form.h"

namespace tallro::webagent {

std::unique_ptr<EventForm> newEventForm() {
  auto form = std::make_unique<EventForm>();
  for (std::unique_ptr<DomainUserSet>* list :
       {&form->addedParticipants, &form->removedParticipants, &form->readersAdded,
        &form->readersRemoved, &form->writersAdded, &form->writersRemoved}) {
    *list = NewDomainUserSet();
  }
  return form;
}

void freeEventForm(std::unique_ptr<EventForm> form) { form.reset(); }

}  // namespace tallro::webagent
