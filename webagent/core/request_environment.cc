/*
 * Keeps the settings of the current request in process-wide strings and applies the defaults when
 * they are read. Paths are checked before they are stored, while the language and the week start
 * are stored as given and interpreted by the getters. The strings outlive a request, so
 * resetRequestEnvironment has to run before the next one's settings are stored.
 */
#include "webagent/core/request_environment.h"

#include <algorithm>

#include "net/site_paths.h"
#include "runtime/message_catalogues.h"

namespace tallro::webagent {
namespace {

std::string iconRootSetting;
std::string cgiPathSetting;
std::string weekStartSetting;
std::string languageSetting;
std::string loginPageSetting;

constexpr int kGerman = 1;

void setUrlSetting(std::string* setting, std::string_view value) {
  if (isSitePath(value)) {
    setting->assign(value);
  } else {
    // A refused value also erases one accepted earlier.
    setting->clear();
  }
}

}  // namespace

void resetRequestEnvironment() {
  for (std::string* setting : {&iconRootSetting, &cgiPathSetting, &weekStartSetting,
                               &languageSetting, &loginPageSetting}) {
    setting->clear();
  }
}

void setIconRoot(std::string_view root) { setUrlSetting(&iconRootSetting, root); }

std::string iconPath() {
  return iconRootSetting.empty() ? std::string(DEFAULT_ICON_ROOT) : iconRootSetting;
}

void setCgiPath(std::string_view path) { setUrlSetting(&cgiPathSetting, path); }

std::string cgiPath() {
  return cgiPathSetting.empty() ? std::string(DEFAULT_CGI_PATH) : cgiPathSetting;
}

void setWeekStart(std::string_view dow) { weekStartSetting.assign(dow); }

bool weekStartsMonday() { return !weekStartSetting.empty() && weekStartSetting != "sun"; }

void setSessionLanguage(std::string_view language) { languageSetting.assign(language); }

std::string sessionLocale() { return CATALOGUE_LANGUAGES[languageIndex(languageSetting)]; }

int languageIndex(std::string_view code) {
  const auto* end = std::end(CATALOGUE_LANGUAGES);
  const auto* found = std::find(std::begin(CATALOGUE_LANGUAGES), end, code);
  // Unknown codes map to 0, so the result can always index CATALOGUE_LANGUAGES.
  return found == end ? 0 : static_cast<int>(found - std::begin(CATALOGUE_LANGUAGES));
}

// kGerman has to match the position of "De" in CATALOGUE_LANGUAGES.
bool dayBeforeMonth() { return languageIndex(sessionLocale()) == kGerman; }

void setLoginPagePath(std::string_view path) { setUrlSetting(&loginPageSetting, path); }

// The reference sees later changes; copy it to keep the value.
const std::string& loginPagePath() { return loginPageSetting; }

}  // namespace tallro::webagent
