// Reports about the database tree whose weight depends on the process: in the
// calendar server's own process (its main context is the database it serves)
// a missing directory or file is only warned about, so one bad request never
// stops the server; in any other process it is fatal.
#pragma once

#include "store/logging.h"

namespace tallro {

struct dbdom;

// 1 when the main context is the database this process serves.
int mainisserverdb();

// Writes the text and a newline as a warning and returns when the main context
// is the served database; otherwise a fatal report (exit status 1).
void logservedwarning(const char* fmt, ...) TALLRO_PRINTF(1, 2);

// A directory or file of the database is missing.
void nxdbdir(const char* path);
void nxdbfile(const char* path);

// The stamp of now, then the number of permission records of `d` and a
// request number on one line; flushed.
void logdattrace(const dbdom& d, int request);

}  // namespace tallro
