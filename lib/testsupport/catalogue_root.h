// Test helper: an installation root on a temporary directory from which the
// message catalogues are read through dbpath, as a client process resolves
// them. Loaded catalogues, the language and the root are forgotten on both
// edges, and NOTALYCATGETS is unset while in scope.
#pragma once

#include <string>

#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace tallro::testing {

class CatalogueRoot {
 public:
  CatalogueRoot() {
    usedbroot(dir_.path());
    setDbPathModeSource([] { return DbPathMode::kClient; });
    resetCatalogues();
  }
  ~CatalogueRoot() {
    resetCatalogues();
    setDbPathModeSource(nullptr);
    resetdbroot();
  }
  CatalogueRoot(const CatalogueRoot&) = delete;
  CatalogueRoot& operator=(const CatalogueRoot&) = delete;

  // Writes resources/<language>/tallro.msg below the root.
  void write(const std::string& language, const std::string& text) const {
    writeFile(dir_ / ("resources/" + language + "/tallro.msg"), text);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv noOverride_{"NOTALYCATGETS", nullptr};
};

}  // namespace tallro::testing
