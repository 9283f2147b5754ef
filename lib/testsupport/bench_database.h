// Benchmark helper: a local database tree that lasts as long as the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "runtime/install_paths.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/remote_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro::testing {

// "db/database" under a temporary root (removed when the program ends) with
// the users user0, user1, ... (`users` of them), made the main database; the
// remote calls take every database for a local one. Call it once.
inline dbdom* benchDatabase(int users) {
  static TempDir dir;
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom*) { return 0; };
  installRemoteCalls(std::move(calls));
  usedbroot(dir.path());
  const std::string root = dir / "db/database";
  std::filesystem::create_directories(root + "/locks");
  std::filesystem::create_directories(root + "/events");
  dbdom* d = newdbdom(root);
  initdbdoms(d);
  std::unique_ptr<UserList> list = NewUserList();
  for (int u = 0; u < users; ++u) {
    const std::string name = "user" + std::to_string(u);
    NewUlistEntry(d, list.get(), name.c_str(), name.c_str(), "", name.c_str(), 0, -1);
  }
  d->newUsers = std::move(list);
  EffectUserChanges(d, d);
  return d;
}

// The items stored and written by the store's own writer; a site that cannot
// be written ends the program, as nothing could be measured on it.
inline void writeSiteItems(dbdom* d, ItemList* items) {
  if (addItems(d, items) != 0 || d->lastChange != TIME_UNSET) {
    std::fprintf(stderr, "the site could not be written\n");
    std::exit(1);
  }
}

// The database served as the server serves its own: the week-file cache is
// the reference, and changes are written 900 seconds on.
inline void serveAsServer(dbdom* d) {
  setserverdb(d, 1);
  setwritedelay(d, 900);
}

}  // namespace tallro::testing
