// Reports about the database tree whose weight depends on the process (see
// logservedwarning).
#pragma once

#include "runtime/logging.h"

namespace tallro {

struct dbdom;

// 1 when the main context is the database this process serves.
int mainisserverdb();

// A directory or file of the database is missing.
void nxdbdir(const char* path);
void nxdbfile(const char* path);

// The stamp of now, then the number of permission records of `d` and a
// request number on one line; flushed.
void logdattrace(const dbdom& d, int request);

}  // namespace tallro
