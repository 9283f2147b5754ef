/*
 * Checks the two words that an item's type selects, one for the type itself and one for its users.
 */
#include "webagent/core/item_labels.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tallro::webagent {
namespace {

TEST(ItemLabelsTest, EachTypeHasItsWords) {
  struct Case {
    std::uint16_t type;
    const char* typeLabel;
    const char* usersLabel;
  } cases[] = {
      {ITEM_EVENT, "Event", "Invited"},
      {ITEM_TODO, "To-do", "Delegated"},
      {ITEM_REMINDER, "Reminder", "Notified"},
      {0, "", ""},
      {4, "", ""},
      {ITEM_ANY, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Event item;
    item.type = c.type;
    // EXPECT_STREQ tells a null pointer from "", so a type without words must give an empty
    // string, never null.
    EXPECT_STREQ(itemTypeLabel(item), c.typeLabel);
    EXPECT_STREQ(itemUsersLabel(item), c.usersLabel);
  }
}

}  // namespace
}  // namespace tallro::webagent
