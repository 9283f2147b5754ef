/*
 * Turns the agent's command line into process-wide settings. One pass over the arguments fills a
 * single file-local record, which the getters read, while the inactivity limit and the first-login
 * permission go straight to their own modules. Until parsing has run, the getters return the
 * defaults.
 */
#include "webagent/core/web_options.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "webagent/core/first_login.h"
#include "webagent/core/inactivity_limit.h"

namespace tallro::webagent {
namespace {

constexpr long kSecondsPerMinute = 60;

struct WebOptions {
  bool testMode = false;
  bool noFork = false;
  bool dumpOutput = false;
  bool readOnly = false;
  std::int32_t socketOffset = 0;
};

WebOptions options;

bool contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

// An index past the end or a null entry gives an empty view, so callers can compare without
// checking.
std::string_view argument(int argc, char** argv, int i) {
  return i < argc && argv[i] != nullptr ? std::string_view(argv[i]) : std::string_view();
}

}  // namespace

bool isTestMode(int argc, char** argv) {
  const std::string_view first = argument(argc, argv, 1);
  // With no first argument the view is empty, which differs from "-s", so test mode is on.
  if (argc > 0 && contains(argv[0], "wtest")) return first != "-s";
  return first == "-test";
}

bool isNoFork(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (contains(argv[i], "-noFork") || contains(argv[i], "-new")) return true;
  return false;
}

void parseWebOptions(int argc, char** argv) {
  // Declared outside the loop so that a later "-urlTimeout" without a value can reuse it.
  long timeoutMinutes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argument(argc, argv, i);
    const bool hasValue = i + 1 < argc && argv[i + 1] != nullptr;
    if (arg == "-dumpOutput") {
      options.dumpOutput = true;
    } else if (arg == "-readOnly" || arg == "-ro") {
      options.readOnly = true;
    } else if (arg == "-firstLogin") {
      setFirstLoginAllowed(true);
    } else if (arg == "-socketOffset" && hasValue) {
      options.socketOffset = static_cast<std::int32_t>(
          std::clamp<long>(std::strtol(argv[++i], nullptr, 10), INT32_MIN, INT32_MAX));
    } else if (arg == "-urlTimeout") {
      if (hasValue) timeoutMinutes = std::strtol(argv[++i], nullptr, 10);
      // Checked before multiplying: 35791394 minutes is the most accepted, giving 2147483640
      // seconds.
      if (timeoutMinutes >= 0 && timeoutMinutes <= INT32_MAX / kSecondsPerMinute)
        setUrlTimeout(static_cast<std::int32_t>(timeoutMinutes * kSecondsPerMinute));
    }
  }
  options.testMode = isTestMode(argc, argv);
  options.noFork = isNoFork(argc, argv);
}

bool testModeFlag() { return options.testMode; }
bool noForkFlag() { return options.noFork; }
bool dumpOutputEnabled() { return options.testMode && options.dumpOutput; }
bool isReadOnlyMode() { return options.readOnly; }
std::int32_t webSocketOffset() { return options.socketOffset; }

void resetWebOptions() {
  // The record doesn't hold the two settings below, so they are reset separately.
  options = WebOptions();
  setUrlTimeout(0);
  setFirstLoginAllowed(false);
}

}  // namespace tallro::webagent
