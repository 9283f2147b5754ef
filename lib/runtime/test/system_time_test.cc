/*
 * Checks that 32-bit second counts are broken down into local time or UTC and turned into the
 * fixed ctime and asctime texts, under a time zone set for each test.
 */
#include "runtime/system_time.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::ScopedTz;
using testing::Utc;

TEST(SystemTimeTest, BreakDownLocalOrUtc) {
  testing::RequireZoneFiles();
  ScopedTz tz(testing::kBerlin);
  // 22:30 UTC is 00:30 on the next day in Berlin, two hours ahead in summer, so day, hour and
  // daylight flag tell the two results apart.
  const std::int32_t t = Utc(2024, 7, 4, 22, 30);
  struct tm local;
  struct tm utc;
  EXPECT_EQ(LocalTimeInto(&t, &local), &local);
  EXPECT_EQ(GmTimeInto(&t, &utc), &utc);
  EXPECT_EQ(local.tm_mday, 5);
  EXPECT_EQ(local.tm_hour, 0);
  EXPECT_EQ(local.tm_isdst, 1);
  EXPECT_EQ(utc.tm_mday, 4);
  EXPECT_EQ(utc.tm_hour, 22);
  // 32-bit seconds before 1970 stay negative on a 64-bit time_t.
  const std::int32_t early = Utc(1904, 1, 1);
  BreakDownTime(&early, &utc, 0);
  // tm_year counts from 1900.
  EXPECT_EQ(utc.tm_year, 4);
}

TEST(SystemTimeTest, CtimeAndAsctimeTexts) {
  ScopedTz tz("UTC");
  const std::int32_t epoch = 0;
  EXPECT_EQ(CtimeText(&epoch), "Thu Jan  1 00:00:00 1970\n");
  struct tm broken;
  const std::int32_t t = Utc(2035, 12, 31, 23, 59, 59);
  GmTimeInto(&t, &broken);
  EXPECT_EQ(AsctimeText(&broken), "Mon Dec 31 23:59:59 2035\n");
}

}  // namespace
}  // namespace tallro
