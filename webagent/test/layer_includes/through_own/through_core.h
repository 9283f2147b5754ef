// A core header that reaches up through its own folder's name.
#pragma once

#include "webagent/core/../pages/html_text.h"
