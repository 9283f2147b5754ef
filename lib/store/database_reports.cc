#include "store/database_reports.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "store/clock.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/message_catalogues.h"

namespace tallro {

int mainisserverdb() {
  const dbdom* main = maindbdom();
  return main != nullptr && isserverdb(main);
}

void logservedwarning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformatText(fmt, ap);
  va_end(ap);
  if (mainisserverdb()) {
    logwarning("%s", text.c_str());
    return;
  }
  logfatal("%s", text.c_str());
}

void nxdbdir(const char* path) {
  logservedwarning(catgets(processCatalogue(), 12, 6, "nxdbdir: directory \"%s\" not found\n"),
                   path ? path : "");
}

void nxdbfile(const char* path) {
  logservedwarning(catgets(processCatalogue(), 12, 7, "nxdbfile: file \"%s\" not found!\n"),
                   path ? path : "");
}

void logdattrace(const dbdom& d, int request) {
  std::time_t now = static_cast<std::time_t>(clockNow());
  logprintf("%s", logstamp(&now).c_str());
  logprintf("\tdatCount: %d, last req: %d\n", static_cast<int>(d.datCount), request);
  logflush();
}

}  // namespace tallro
