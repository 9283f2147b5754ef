/*
 * Checks how applying a group of users to a list edits the pending additions and removals in
 * place.
 */
#include "webagent/core/pending_user_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directory/domain_user_sets.h"
#include "testsupport/domain_user_set_members.h"

namespace tallro::webagent {
namespace {

using testing::members;
using testing::usersOf;

TEST(PendingUserListsTest, MovedBackUsersLeaveTheOppositeList) {
  std::unique_ptr<DomainUserSet> added = usersOf({1});
  std::unique_ptr<DomainUserSet> removed = usersOf({2, 3});
  std::unique_ptr<DomainUserSet> present = usersOf({4});
  const std::unique_ptr<DomainUserSet> group = usersOf({2, 4, 5});
  // User 3 is not in the group, so its removal stays pending, and 1 stays among the additions. The
  // unique_ptrs keep ownership throughout.
  applyListEdits(present.get(), added.get(), removed.get(), group.get());
  // 2 was pending removal: only that is undone; 4 is already there; 5 is added.
  EXPECT_EQ(members(removed.get()), "3 ");
  EXPECT_EQ(members(added.get()), "1 5 ");
}

}  // namespace
}  // namespace tallro::webagent
