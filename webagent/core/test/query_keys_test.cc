#include "webagent/core/query_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tallro::webagent {
namespace {

TEST(QueryKeysTest, EveryKeyFindsItsOwnCode) {
  std::set<std::string_view> fields;
  for (int code = 0; code < FIELD_KEY_COUNT; ++code) {
    SCOPED_TRACE(FIELD_KEYS[code]);
    EXPECT_TRUE(fields.insert(FIELD_KEYS[code]).second) << "twice in the table";
    EXPECT_EQ(fieldKeyCode(FIELD_KEYS[code]), code);
  }
  for (int code = 0; code < ACTION_KEY_COUNT; ++code) {
    SCOPED_TRACE(ACTION_KEYS[code]);
    EXPECT_EQ(actionKeyCode(ACTION_KEYS[code]), code);
  }
  for (int code = 0; code < PAGE_KEY_COUNT; ++code) {
    SCOPED_TRACE(PAGE_KEYS[code]);
    EXPECT_EQ(pageKeyCode(PAGE_KEYS[code]), code);
  }
  // Codes the rest of the agent names.
  EXPECT_EQ(FIELD_KEYS[FK_ibt], "ibt");
  EXPECT_EQ(FIELD_KEYS[FK_mon], "mon");
  EXPECT_EQ(FIELD_KEYS[FK_fsl], "fsl");
  EXPECT_EQ(FIELD_KEYS[FK_vpw], "vpw");
}

TEST(QueryKeysTest, MatchLengths) {
  struct Case {
    std::string_view name;
    std::int32_t field;
    std::int32_t page;
    std::int32_t action;
  };
  constexpr std::int32_t F = FIELD_KEY_NOT_FOUND;
  constexpr std::int32_t P = PAGE_KEY_NOT_FOUND;
  constexpr std::int32_t A = ACTION_KEY_NOT_FOUND;
  const Case cases[] = {
      // Two-letter field keys match only themselves.
      {"un", FK_un, P, A},
      {"unx", F, P, A},
      {"u", F, P, A},
      // Three-letter keys match longer names that begin with them.
      {"fsl.x", FK_fsl, P, A},
      {"psw:0", FK_psw, P, A},
      // Also a page key by its first two: the decoder tries field keys first.
      {"ibt:note", FK_ibt, PAGE_IN_BOX, A},
      {"Aev:C", F, P, AK_Aev},
      {"Aev:C.x", F, P, AK_Aev},
      // Page keys match on two characters.
      {"cdx", F, PAGE_DAILY, A},
      {"fd:dofind", F, PAGE_FIND, A},
      {"jmp.x", F, PAGE_TAB_JUMP, A},
      {"jm", F, PAGE_TAB_JUMP, A},
      {"CNL0:0", F, PAGE_CANCEL, A},
      // Keys are case-sensitive.
      {"Un", F, P, A},
      {"aev", F, P, A},
      {"pw", FK_pw, P, A},
      {"PW", F, PAGE_PASSWORD, A},
      {"srA", FK_srA, P, A},
      {"sra", FK_sra, P, A},
      {"", F, P, A},
      // A NUL ends no name early.
      {std::string_view("un\0", 3), F, P, A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string_view name = c.name;
    EXPECT_EQ(fieldKeyCode(name), c.field);
    EXPECT_EQ(pageKeyCode(name), c.page);
    EXPECT_EQ(actionKeyCode(name), c.action);
  }
}

TEST(QueryKeysTest, KeyHash) {
  struct Case {
    std::string text;
    std::uint32_t buckets;
    std::uint32_t expected;
  };
  const Case cases[] = {
      // u: 5 * 117 = 585, n: 6 * 110 = 660; 1245 mod 750.
      {"un", 750, 495},
      {"un", 110, 35},
      {"", 65, 0},
      // Characters count as signed bytes: 5 * -61 + 6 * -87 = -827, taken
      // as a non-negative remainder.
      {"\xC3\xA9", 110, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(keyHash(c.text, c.buckets), c.expected);
  }
}

}  // namespace
}  // namespace tallro::webagent
