/*
 * Checks a table that gives each distinct string the next row number, stores three more text
 * columns beside it and finds it again, by a scan while rows are few and through a hash index
 * later. Rows count from 0 in order of entry, a key already present keeps its row, and -1 stands
 * for a miss or a refused call. The tests enter keys, look them up and reach into the index where
 * the spread over buckets matters. The index holds pointers to the stored keys, so those texts
 * must not move while the table lives.
 */
#include "runtime/string_index_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/memory.h"

namespace tallro {
namespace {

// The result is a temporary that dies at the end of the calling expression, so a row entered from
// it can be found later only if the table keeps its own copy.
std::string nameOf(int i) { return "user" + std::to_string(i); }

TEST(StringIndexTableTest, KeyHashIsTheByteSumReducedToTheBucketCount) {
  // "abc" sums to 97 + 98 + 99 = 294, and 294 - 256 = 38. For "zzzz", 4 * 122 = 488 leaves 232,
  // which is 104 modulo 128, 40 modulo 64, 8 modulo 32 and 32 modulo 100. A count of 65636 cut to
  // 16 bits is 100 again. The bytes 255 and 1 add up to 256, which wraps to 0.
  struct Case {
    const char* key;
    std::uint32_t nbuckets;
    std::uint32_t hash;
  } cases[] = {
      {"abc", 128, 38},    // 294 kept in 8 bits is 38
      {"acb", 128, 38},    // same bytes, same bucket
      {"zzzz", 128, 104},  // 488 -> 232
      {"zzzz", 64, 40},     {"zzzz", 32, 8},
      {"zzzz", 100, 32},    {"zzzz", 65536 + 100, 32},  // the count is taken as a 16-bit number
      {"zzzz", 65536, 232},  // 16-bit zero: the sum, for the table to reduce
      {"\xff\x01", 128, 0},  // bytes wrap whatever the sign of char
      {"", 128, 0},         {nullptr, 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.key ? c.key : "(null)") << " / " << c.nbuckets);
    EXPECT_EQ(strxhash(c.key, c.nbuckets), c.hash);
  }
}

TEST(StringIndexTableTest, RowsKeepTheirNumbersAcrossTheSwitchToTheIndex) {
  auto t = initstrxtab(0);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    std::string name = nameOf(i);
    EXPECT_EQ(strxlookup(t.get(), name.c_str()), -1);
    EXPECT_EQ(strxenter(t.get(), name.c_str()), i);
    // Exactly one row more per name: the missed lookup before it added nothing.
    EXPECT_EQ(t->count(), i + 1);
    // Every earlier row is found at its number, first by the scan and from 8 rows on by the index.
    for (int j = 0; j <= i; ++j) ASSERT_EQ(strxlookup(t.get(), nameOf(j).c_str()), j) << j;
    EXPECT_EQ(strxlookup(t.get(), "nobody"), -1);
  }
}

TEST(StringIndexTableTest, KeysWithTheSameByteSumShareABucketYetStayApart) {
  // The first seven keys all sum to 294 ("bbb" as 3 * 98), and "aac", "caa" and "aca" to 293, so
  // only a comparison of the texts can tell them apart.
  const char* keys[] = {"abc", "acb", "bac", "bca", "cab", "cba", "bbb", "aac",
                        "cca", "caa", "aca", "ccc", "x",   "y",   "z"};
  // Five rows stay below the 8 at which the index takes over from the scan, fifteen go past it.
  // Asking for 1 bucket starts with every key in the same chain.
  struct Case {
    std::uint32_t nbuckets;
    int rows;  // how many keys to enter: below and above the scan limit
  } cases[] = {{128, 5}, {128, 15}, {1, 15}, {3, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nbuckets << " buckets, " << c.rows << " rows");
    auto t = initstrxtab(c.nbuckets);
    for (int i = 0; i < c.rows; ++i) ASSERT_EQ(strxenter(t.get(), keys[i]), i);
    // The index takes a key as a word holding the address of its text. These two literals have
    // different addresses, so an equal bucket shows that the bytes are hashed and not the pointer.
    EXPECT_EQ(hbucket(t->index.get(), reinterpret_cast<HashWord>("abc")),
              hbucket(t->index.get(), reinterpret_cast<HashWord>("acb")));
    for (int i = 0; i < c.rows; ++i) EXPECT_EQ(strxlookup(t.get(), keys[i]), i) << keys[i];
    // Runs only in the five-row case, where "cba" and "bbb" must miss although entered keys have
    // the same byte sum.
    for (int i = c.rows; i < 15; ++i) EXPECT_EQ(strxlookup(t.get(), keys[i]), -1) << keys[i];
    EXPECT_EQ(strxlookup(t.get(), "aad"), -1);  // the byte sum of "abc", never entered
  }
}

TEST(StringIndexTableTest, KeysCompareWithExactCase) {
  auto t = initstrxtab(0);
  // Ten names take the table past the scan, so the lookups below test the comparison made through
  // the index.
  for (int i = 0; i < 10; ++i) strxenter(t.get(), nameOf(i).c_str());
  int lower = strxenter(t.get(), "alice");
  int upper = strxenter(t.get(), "Alice");
  EXPECT_NE(lower, upper);
  EXPECT_EQ(strxlookup(t.get(), "ALICE"), -1);
  EXPECT_EQ(strxlookup(t.get(), "alice"), lower);
}

TEST(StringIndexTableTest, FourColumnsAreStoredAndAPresentKeyKeepsThem) {
  // A null column is stored as an empty string, so a reader gets null only for a row that does not
  // exist.
  struct Case {
    const char* key;
    const char* col1;
    const char* col2;
    const char* col3;
    int row;  // what strxentercols returns
    const char* want1;
    const char* want2;
    const char* want3;
  } cases[] = {
      {"jdoe", "jd", "jdoe@example.org", "John Doe", 0, "jd", "jdoe@example.org", "John Doe"},
      {"room1", nullptr, "rooms@example.org", nullptr, 1, "", "rooms@example.org", ""},
      // Present: the row is returned and its columns stay.
      {"jdoe", "other", "other@example.org", "Other", 0, "jd", "jdoe@example.org", "John Doe"},
      {"empty", nullptr, nullptr, nullptr, 2, "", "", ""},
  };
  auto t = initstrxtab(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(strxentercols(t.get(), c.key, c.col1, c.col2, c.col3), c.row);
    EXPECT_STREQ(strxname(t.get(), c.row), c.key);
    EXPECT_STREQ(strxcol1(t.get(), c.row), c.want1);
    EXPECT_STREQ(strxcol2(t.get(), c.row), c.want2);
    EXPECT_STREQ(strxcol3(t.get(), c.row), c.want3);
  }
  // Four calls but three rows, since the second "jdoe" added none.
  EXPECT_EQ(t->count(), 3);
  EXPECT_EQ(strxenter(t.get(), "room1"), 1);
  EXPECT_STREQ(strxcol2(t.get(), 1), "rooms@example.org");
  int added = strxenter(t.get(), "plain");
  EXPECT_EQ(added, 3);
  // A row entered by key alone also has empty columns, not null ones.
  EXPECT_STREQ(strxcol1(t.get(), added), "");
  EXPECT_STREQ(strxcol3(t.get(), added), "");
}

TEST(StringIndexTableTest, NullTablesKeysAndRowsOutsideTheTableGiveNothing) {
  auto t = initstrxtab(0);
  strxenter(t.get(), "a");
  strxenter(t.get(), "b");
  EXPECT_EQ(strxlookup(nullptr, "a"), -1);
  EXPECT_EQ(strxlookup(t.get(), nullptr), -1);
  EXPECT_EQ(strxenter(nullptr, "a"), -1);
  EXPECT_EQ(strxenter(t.get(), nullptr), -1);
  EXPECT_EQ(strxentercols(t.get(), nullptr, "x", "y", "z"), -1);
  EXPECT_EQ(strxadd(t.get(), nullptr, "x", "y", "z"), -1);
  // The refused calls above left no partly filled row behind.
  EXPECT_EQ(t->count(), 2);

  // Rows 0 and 1 exist, so 2 is the first past the end. -1 is what a failed lookup returns, so
  // such a result can be passed straight to the column readers.
  struct Case {
    const StringIndexTable* table;
    std::int32_t row;
  } cases[] = {{nullptr, 0}, {t.get(), -1}, {t.get(), 2}, {t.get(), 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(strxname(c.table, c.row), nullptr);
    EXPECT_EQ(strxcol1(c.table, c.row), nullptr);
    EXPECT_EQ(strxcol2(c.table, c.row), nullptr);
    EXPECT_EQ(strxcol3(c.table, c.row), nullptr);
  }
}

TEST(StringIndexTableTest, IndexMissGivesMinusOneNeverAValidRow) {
  auto t = initstrxtab(0);
  for (int i = 0; i < 20; ++i) strxenter(t.get(), nameOf(i).c_str());
  // 0 is a valid row, so a default of 0 would make a miss look like the first key.
  EXPECT_EQ(t->index->defaultValue, -1);
  EXPECT_EQ(hlookup(t->index.get(), reinterpret_cast<HashWord>("missing")), -1);
}

TEST(StringIndexTableTest, TextsStayInPlaceWhileTheTableGrows) {
  // Lookups of the index go through pointers to the stored keys, and callers
  // keep the returned texts; neither may move when rows are added.
  auto t = initstrxtab(0);
  strxentercols(t.get(), "a", "1", "2", "3");
  const char* name = strxname(t.get(), 0);
  const char* col3 = strxcol3(t.get(), 0);
  for (int i = 0; i < 2000; ++i) strxenter(t.get(), nameOf(i).c_str());
  // This compares the addresses, not the characters: the text itself must not have moved.
  EXPECT_EQ(name, strxname(t.get(), 0));
  EXPECT_STREQ(name, "a");
  EXPECT_STREQ(col3, "3");
  // "a" took row 0, so the name with number i sits in row i + 1. Steps of 97 sample the rows.
  for (int i = 0; i < 2000; i += 97) EXPECT_EQ(strxlookup(t.get(), nameOf(i).c_str()), i + 1);
  EXPECT_EQ(strxlookup(t.get(), "a"), 0);
}

// A site's user names, user1 .. user1000, share a few dozen byte sums: the
// grown index spreads them, and every name is still found.
TEST(StringIndexTableTest, AGrownIndexSpreadsASitesUserNames) {
  auto t = initstrxtab(0);
  for (int i = 1; i <= 1000; ++i) strxenter(t.get(), ("user" + std::to_string(i)).c_str());
  const HashTable* index = t->index.get();
  EXPECT_GE(index->nbuckets, 1000u);
  std::size_t longest = 0;
  for (std::uint32_t b = 0; b < index->nbuckets; ++b) {
    std::size_t length = 0;
    // Each bucket is the head of a ring: the walk ends when it comes back to the head, and an
    // empty bucket counts 0.
    for (const HashEntry* e = index->buckets[b].next; e != &index->buckets[b]; e = e->next)
      ++length;
    longest = std::max(longest, length);
  }
  // The 900 three-digit names have digit sums from 1 to 27 only, so the byte sum alone would put
  // about 33 of them in a bucket on average. Chains of at most 8 need a finer hash than that once
  // the index has grown.
  EXPECT_LE(longest, 8u);
  for (int i = 1; i <= 1000; ++i)
    ASSERT_EQ(strxlookup(t.get(), ("user" + std::to_string(i)).c_str()), i - 1) << i;
  EXPECT_EQ(strxlookup(t.get(), "user1001"), -1);
}

TEST(StringIndexTableTest, BucketCountZeroMeans128) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t made;
  } cases[] = {{0, 128}, {128, 128}, {64, 64}, {7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto t = initstrxtab(c.asked);
    EXPECT_EQ(t->index->nbuckets, c.made);
    EXPECT_EQ(t->count(), 0);
    // The table's ownership passes to freestrxtab, so t must not be used after this.
    freestrxtab(std::move(t));
  }
}

TEST(StringIndexTableDeathTest, AllocationFailuresAreFatalAndNamed) {
  struct Case {
    const char* name;
    void (*run)();
    const char* reported;
  } cases[] = {
      {"table",
       [] {
         failNextAllocations(1);
         initstrxtab(0);
       },
       "OutOfMem: called from initstrxtab\\(\\)"},
      {"index entry",
       [] {
         auto t = initstrxtab(0);
         // Set only after the table exists, so that the failure hits the index entry. It shows
         // that even the first row goes into the index, although lookups still scan at that size.
         failNextAllocations(1);
         strxenter(t.get(), "a");
       },
       "OutOfMem: called from hadd\\(\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case runs in a child process, so neither the pending allocation failure nor the exit
    // reaches the other tests. The expected text is a regular expression, hence the escaped
    // parentheses.
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.reported);
  }
}

}  // namespace
}  // namespace tallro
