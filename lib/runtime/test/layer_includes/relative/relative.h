// A runtime header that reaches the store by a path relative to its folder.
#pragma once

#include "../store/item_record.h"
