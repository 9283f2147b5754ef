#include "store/repeat_rule.h"

#include <gtest/gtest.h>

namespace tallro {
namespace {

TEST(RepeatRuleTest, SameRepeatComparesEveryField) {
  const RepeatRule base{5, 2 | 64, 1, 32};  // monthly, last Friday, next working day
  struct Case {
    const char* name;
    RepeatRule other;
    int same;
  };
  const Case cases[] = {
      {"equal", {5, 2 | 64, 1, 32}, 1},
      {"type", {6, 2 | 64, 1, 32}, 0},
      {"flags", {5, 2, 1, 32}, 0},
      {"week mask", {5, 2 | 64, 2, 32}, 0},
      {"day mask", {5, 2 | 64, 1, 33}, 0},
      {"day mask in the top bit", {5, 2 | 64, 1, static_cast<std::int32_t>(0x80000020u)}, 0},
      {"no repeat", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameRepeat(&base, &c.other), c.same);
    EXPECT_EQ(sameRepeat(&c.other, &base), c.same);
  }
  const RepeatRule none{};
  const RepeatRule alsoNone{};
  EXPECT_EQ(sameRepeat(&none, &alsoNone), 1);
}

TEST(RepeatRuleTest, CopyRepeatCopiesEveryField) {
  const RepeatRule source{5, 128, -1, static_cast<std::int32_t>(0x80004000u)};
  RepeatRule target{3, 1, 2, 10};
  copyRepeat(&target, &source);
  EXPECT_EQ(target.type, 5);
  EXPECT_EQ(target.flags, 128);
  EXPECT_EQ(target.weekMask, -1);
  EXPECT_EQ(target.dayMask, static_cast<std::int32_t>(0x80004000u));
  EXPECT_EQ(sameRepeat(&target, &source), 1);
}

}  // namespace
}  // namespace tallro
