// A core source that reaches up into the editor by a path relative to its
// folder: the compiler finds it all the same, and the check refuses it.
#include "../editor/event_form.h"
#include "webagent/core/markup.h"
