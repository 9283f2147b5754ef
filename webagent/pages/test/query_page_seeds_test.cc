#include "webagent/pages/fuzz/query_page_seeds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "webagent/core/query_keys.h"
#include "webagent/core/query_pairs.h"

namespace tallro::webagent {
namespace {

struct Pair {
  std::string name;
  std::string value;
};

std::vector<Pair> pairsOf(const std::string& query) {
  std::vector<Pair> pairs;
  for (const std::string_view text : splitAtAmpersands(query)) {
    Pair pair;
    if (splitNameValue(std::string(text), &pair.name, &pair.value, '=')) pairs.push_back(pair);
  }
  return pairs;
}

// A key without a seed is a key the fuzzer may never reach: every key of the
// three tables is matched, as its own code, by a pair of a seed on every page
// kind.
TEST(QueryPageSeedsTest, EveryKeyHasASeedOnEveryPageKind) {
  std::set<std::string> names;
  std::set<std::pair<std::int32_t, std::int32_t>> fields;   // (page, field code)
  std::set<std::pair<std::int32_t, std::int32_t>> actions;  // (page, action code)
  for (const SeedQuery& seed : queryPageSeeds()) {
    SCOPED_TRACE(seed.query);
    EXPECT_TRUE(names.insert(seed.name).second) << seed.name;
    EXPECT_EQ(seed.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"),
              std::string::npos);
    const std::vector<Pair> pairs = pairsOf(seed.query);
    ASSERT_FALSE(pairs.empty());
    const std::int32_t page = pageKeyCode(pairs.front().name);
    ASSERT_LT(page, PAGE_KEY_COUNT);
    for (const Pair& pair : pairs) {
      if (const std::int32_t code = fieldKeyCode(pair.name); code < FIELD_KEY_COUNT)
        fields.insert({page, code});
      if (const std::int32_t code = actionKeyCode(pair.name); code < ACTION_KEY_COUNT)
        actions.insert({page, code});
    }
  }
  for (std::int32_t page = 0; page < PAGE_KEY_COUNT; ++page) {
    SCOPED_TRACE(PAGE_KEYS[static_cast<std::size_t>(page)]);
    for (std::int32_t code = 0; code < FIELD_KEY_COUNT; ++code)
      EXPECT_TRUE(fields.count({page, code})) << FIELD_KEYS[static_cast<std::size_t>(code)];
    for (std::int32_t code = 0; code < ACTION_KEY_COUNT; ++code)
      EXPECT_TRUE(actions.count({page, code})) << ACTION_KEYS[static_cast<std::size_t>(code)];
  }
}

// The free-time search goes on from the found slot: a seed holds both, the
// slot at its largest value.
TEST(QueryPageSeedsTest, TheFreeTimeButtonComesWithAFoundSlot) {
  bool found = false;
  for (const SeedQuery& seed : queryPageSeeds()) {
    const std::vector<Pair> pairs = pairsOf(seed.query);
    bool button = false;
    bool slot = false;
    for (const Pair& pair : pairs) {
      button = button || fieldKeyCode(pair.name) == FK_fft;
      slot = slot || (fieldKeyCode(pair.name) == FK_cft && pair.value == "2147483647");
    }
    found = found || (button && slot && pageKeyCode(pairs.front().name) == PAGE_EDIT_TITLE);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tallro::webagent
