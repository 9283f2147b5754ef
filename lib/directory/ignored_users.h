// The users whom a multi-user view leaves out: the privacy tests do not count
// them as readers or changers. The view names them through the program hook
// getMultiUserNames, which names nobody in the three programs.
#pragma once

#include "store/user_sets.h"

namespace tallro {

// The users of the current domain named in the hook's ";"-separated text
// (leading blanks and tabs of a name ignored, unknown names passed over);
// empty when the hook names nobody.
UserSet GetIgnoredUsers();

}  // namespace tallro
