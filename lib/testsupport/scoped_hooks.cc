/*
 * Sends the library's log stream to an unnamed temporary file while the object lives, so that a
 * test can read back what was logged.
 */
#include "testsupport/scoped_hooks.h"

#include "runtime/logging.h"

namespace tallro::testing {

LogCapture::LogCapture() : file_(std::tmpfile()) {
  resetLogState();
  setLogStream(file_);
}

LogCapture::~LogCapture() {
  // Detached before the close so the logger is not left with a closed stream.
  setLogStream(nullptr);
  resetLogState();
  std::fclose(file_);
}

std::string LogCapture::text() {
  std::fflush(file_);
  std::string all;
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
  // Back to the end, so later log output follows what was read.
  std::fseek(file_, 0, SEEK_END);
  return all;
}

}  // namespace tallro::testing
