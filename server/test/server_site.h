// Test helper for the server's tests: a database tree taken as the
// installation root and made the working directory, with the server's
// options and start-up state back at their defaults on both ends.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/install_paths.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/file_times.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/temp_dir.h"

namespace tallro::server::testing {

class ServerSite {
 public:
  ServerSite() : cwd_(std::filesystem::current_path()) {
    resetServerOptionsForTesting();
    resetServerMainForTesting();
    std::filesystem::current_path(domains_.root());
    for (const char* dir : {"db/database/locks", "db/database/events", "db/database/server"})
      std::filesystem::create_directories(dir);
  }
  ~ServerSite() {
    std::filesystem::current_path(cwd_);
    resetServerMainForTesting();
    resetServerOptionsForTesting();
  }
  ServerSite(const ServerSite&) = delete;
  ServerSite& operator=(const ServerSite&) = delete;

  // A record for the site's "db/database", made the current one.
  dbdom* database() {
    if (database_ == nullptr) {
      database_ = newdbdom("db/database");
      initdbdoms(database_);
    }
    return database_;
  }

  std::string path(const std::string& relative) const { return domains_.path(relative); }
  const std::string& root() const { return domains_.root(); }
  void writeOptions(const std::string& text, std::int64_t mtime) {
    const std::string file = path("db/database/server/server.opts");
    tallro::testing::writeFile(file, text);
    tallro::testing::setMtime(file, mtime);
  }

 private:
  std::filesystem::path cwd_;
  tallro::testing::ScopedDomains domains_;
  dbdom* database_ = nullptr;
};

}  // namespace tallro::server::testing
