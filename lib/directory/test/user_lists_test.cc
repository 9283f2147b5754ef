/*
 * Checks that user lists hold their own text, with null fields stored as empty strings, and that
 * two lists compare equal only when their entries match in count, order and mail.
 */
#include "directory/user_lists.h"

#include <gtest/gtest.h>

namespace tallro {
namespace {

// Strings pass through c_str(), so an entry built here can't carry a null field; the null cases
// below call NewUlistEntry directly.
std::unique_ptr<UserList> listOf(std::initializer_list<UserListEntry> entries) {
  auto list = NewUserList();
  for (const UserListEntry& e : entries) {
    NewUlistEntry(nullptr, list.get(), e.name.c_str(), e.login.c_str(), e.mail.c_str(),
                  e.fullname.c_str(), e.admin, e.reserved);
  }
  return list;
}

TEST(UserLists, EntriesAreOwnedCopiesWithoutNulls) {
  auto list = NewUserList();
  EXPECT_EQ(UserListCount(nullptr), 0);
  // Must leave the list empty, or the count of 1 below would be 2.
  NewUlistEntry(nullptr, list.get(), nullptr, "x", "y", "z", 0, -1);  // no name: nothing
  NewUlistEntry(nullptr, list.get(), "a", nullptr, nullptr, nullptr, 1, -1);
  ASSERT_EQ(UserListCount(list.get()), 1);
  EXPECT_EQ(list->entries[0].login, "");
  EXPECT_EQ(list->entries[0].fullname, "");
  EXPECT_EQ(list->entries[0].admin, 1);
}

TEST(UserLists, SameUserList) {
  auto base = listOf({{"a", "a", "m", "A", 1, -1}, {"b", "", "", "", 0, -1}});
  struct Case {
    const char* name;
    std::unique_ptr<UserList> other;
    int want;
  };
  // The equal case also changes reserved from -1 to 5, so that field must not count either.
  Case cases[] = {
      {"equal, admin flags aside", listOf({{"a", "a", "m", "A", 0, -1}, {"b", "", "", "", 0, 5}}),
       1},
      {"other count", listOf({{"a", "a", "m", "A", 1, -1}}), 0},
      {"other mail", listOf({{"a", "a", "x", "A", 1, -1}, {"b", "", "", "", 0, -1}}), 0},
      {"other order", listOf({{"b", "", "", "", 0, -1}, {"a", "a", "m", "A", 1, -1}}), 0},
      {"null", nullptr, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameUserList(base.get(), c.other.get()), c.want);
    // Swapped arguments put the shorter list and the null on either side.
    EXPECT_EQ(SameUserList(c.other.get(), base.get()), c.want);
  }
  EXPECT_EQ(SameUserList(nullptr, nullptr), 1);
}

}  // namespace
}  // namespace tallro
