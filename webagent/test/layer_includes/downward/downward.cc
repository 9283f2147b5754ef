// A core source that includes its own layer and the library below; the layer
// above is only named in a comment:
// #include "webagent/editor/event_form.h"
#include "runtime/logging.h"
#include "webagent/core/markup.h"
