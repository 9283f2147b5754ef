// Test fixture: the database "db/database" under a temporary root, with its
// locks/ and events/ directories and the users alice, bob and carol, for tests
// that read and write real week files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "store/week_layout.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::testing {

class WeekFileTreeTest : public ::testing::Test {
 protected:
  // The clock runs from the real time, which the file times also come from.
  WeekFileTreeTest() : clock_(::time(nullptr)) {
    db_ = newdbdom(domains_.path("db/database"));
    initdbdoms(db_);
    std::filesystem::create_directories(domains_.path("db/database/locks"));
    std::filesystem::create_directories(domains_.path("db/database/events"));
    installUsers(db_);
  }

  static void installUsers(dbdom* d) {
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : {"alice", "bob", "carol"})
      NewUlistEntry(d, list.get(), name, name, "", name, 0, -1);
    d->newUsers = std::move(list);
    EffectUserChanges(d, d);
  }

  std::string weekPath(std::int32_t week) const {
    return domains_.path("db/database/events/" + hexPathPart(halfYearOfWeek(week)) + "/" +
                         hexPathPart(week));
  }

  // A meeting owned by alice (0) with alice and bob invited, zone 480.
  static std::unique_ptr<Event> item(const std::string& title, std::int32_t id, std::int32_t start,
                                     std::int32_t length = 3600) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->id = id;
    e->owner = 0;
    setbit(&e->invitees, 0);
    setbit(&e->invitees, 1);
    e->start = {start, 480, 0};
    e->end = {start + length, 480, 0};
    e->created = 1700000000;
    e->modified = 1700000000;
    return e;
  }

  ScopedDomains domains_;
  FakeClock clock_;
  dbdom* db_ = nullptr;
};

}  // namespace tallro::testing
