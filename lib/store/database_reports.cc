/*
 * Writes warnings about missing paths and a trace of permission records to the log, and tells
 * whether the main database is the one served.
 */
#include "store/database_reports.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "runtime/clock.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"

namespace tallro {

int mainisserverdb() {
  const dbdom* main = maindbdom();
  return main != nullptr && isserverdb(main);
}

void nxdbdir(const char* path) {
  // A null path becomes an empty string, since %s must not be given a null pointer.
  logservedwarning(catgets(processCatalogue(), 12, 6, "nxdbdir: directory \"%s\" not found\n"),
                   path ? path : "");
}

void nxdbfile(const char* path) {
  logservedwarning(catgets(processCatalogue(), 12, 7, "nxdbfile: file \"%s\" not found!\n"),
                   path ? path : "");
}

void logdattrace(const dbdom& d, int request) {
  std::time_t now = static_cast<std::time_t>(clockNow());
  // The stamp goes through "%s" so that a percent sign in it could not be read as a format.
  logprintf("%s", logstamp(&now).c_str());
  logprintf("\tdatCount: %d, last req: %d\n", static_cast<int>(d.dats.size()), request);
  logflush();
}

}  // namespace tallro
