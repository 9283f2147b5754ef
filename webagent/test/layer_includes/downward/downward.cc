// A core source that includes its own layer (by name and by a relative path)
// and the library below; the layer above is only named in a comment:
// #include "webagent/editor/event_form.h"
#include "../core/text_utilities.h"
#include "runtime/logging.h"
#include "webagent/core/markup.h"
