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
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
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
