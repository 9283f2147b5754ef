// A core header that reaches up into the editor: the check refuses it.
#pragma once

#include "webagent/core/markup.h"
#include "webagent/editor/event_form.h"
