// Test helper: a database tree in a fresh temporary directory, taken as the
// installation root, with the domain list, the context slots and the domains
// table emptied again when the scope ends.
//
// The remote-call table answers isRemoteDom as the protocol layer does (a
// record with a host that is not the served database is remote) unless the
// test gives its own; the other calls are the test's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "runtime/install_paths.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/remote_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro::testing {

inline int remoteByHost(dbdom* d) { return !d->host.empty() && !isserverdb(d); }

class ScopedDomains {
 public:
  explicit ScopedDomains(RemoteCalls calls = {}) : previous_(installedRemoteCalls()) {
    if (!calls.isRemoteDom) calls.isRemoteDom = remoteByHost;
    installRemoteCalls(std::move(calls));
    // This machine is "calhost" (canonical "calhost.example"); no other name resolves.
    setHostLookup(HostLookup{
        [] { return std::string("calhost"); },
        [](const std::string& name, std::string* canonical, std::vector<std::string>* aliases) {
          if (name != "calhost" && name != "calhost.example") return false;
          *canonical = "calhost.example";
          aliases->clear();
          return true;
        }});
    usedbroot(dir_.path());
  }
  ~ScopedDomains() {
    freealldbdoms(1);
    initdbdoms(nullptr);
    cleardomaintab();
    resetDomainsFileStamp();
    setDbPathModeSource({});
    resetdbroot();
    setHostLookup(HostLookup{});
    // The table installed before comes back (see FakeRemoteCalls).
    installRemoteCalls(std::move(previous_));
  }
  ScopedDomains(const ScopedDomains&) = delete;
  ScopedDomains& operator=(const ScopedDomains&) = delete;

  const std::string& root() const { return dir_.path(); }
  // A path below the root.
  std::string path(const std::string& relative) const { return dir_ / relative; }

 private:
  TempDir dir_;
  RemoteCalls previous_;  // the table installed before
};

}  // namespace tallro::testing
