/*
 * Creates dialog forms with a set from NewDomainUserSet in each of the six pending user lists, and
 * frees a form by taking over its ownership.
 */
#include "webagent/core/dialog_form.h"

namespace tallro::webagent {

std::unique_ptr<DialogForm> newDialogForm() {
  auto form = std::make_unique<DialogForm>();
  for (std::unique_ptr<DomainUserSet>* list :
       {&form->readersAdded, &form->schedulersAdded, &form->agentsAdded, &form->readersRemoved,
        &form->schedulersRemoved, &form->agentsRemoved}) {
    *list = NewDomainUserSet();
  }
  return form;
}

void freeDialogForm(std::unique_ptr<DialogForm> form) { form.reset(); }

}  // namespace tallro::webagent
