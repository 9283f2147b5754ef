/*
 * Compares the date and stamp formatters with literal texts, under a zone pinned to UTC. The
 * session language decides the order of day and month, the message catalogue supplies translated
 * names, and a hook switches the stamp between the 12 and 24 hour clock. Both language settings
 * outlive a test, so the fixture clears them afterwards.
 */
#include "webagent/pages/date_formatters.h"

#include <gtest/gtest.h>

#include "runtime/calendar_dates.h"
#include "runtime/message_catalogues.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/date_catalogues.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedHooks;

class DateFormattersTest : public ::testing::Test {
 protected:
  ~DateFormattersTest() override {
    setSessionLanguage("");
    setCatLanguage(nullptr);
  }

  tallro::testing::ScopedTz tz_{"UTC"};
  ScopedHooks hooks_{webagentHooks()};
};

TEST_F(DateFormattersTest, DatesInTheOrderOfTheSessionLanguage) {
  struct Case {
    const char* language;
    const char* full;
    const char* longDate;
  };
  const Case cases[] = {
      {"", "February 13, 1998", "Feb 13, 1998"},
      {"Fr", "February 13, 1998", "Feb 13, 1998"},
      {"De", "13 February, 1998", "13 Feb, 1998"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    setSessionLanguage(c.language);
    // Month and day count from 0 and the year from 1900, so 98, 1, 12 is 13 February 1998.
    EXPECT_EQ(formatFullMonthDate(98, 1, 12), c.full);
    EXPECT_EQ(formatLongDate(98, 1, 12), c.longDate);
  }
}

TEST_F(DateFormattersTest, GermanNamesAndOrderFromTheCatalogue) {
  tallro::testing::CatalogueRoot root;
  root.write("De", tallro::testing::dateCatalogueText(tallro::testing::kDateTranslations[0]));
  catopen("tallro");
  setCatLanguage("De");
  setSessionLanguage("De");
  // Without a catalogue the same session language gives "13 February, 1998"; the catalogue changes
  // the punctuation along with the names.
  EXPECT_EQ(formatFullMonthDate(98, 1, 12), "13. Februar 1998");
  EXPECT_EQ(formatFullMonthDate(126, 2, 0), "1. M\xc3\xa4rz 2026");
  EXPECT_EQ(formatDateTimeStamp(DateToTime(126, 2, 0) + 5 * 60), "1. M\xc3\xa4r 2026 - 00:05 am");
}

TEST_F(DateFormattersTest, ClockTimesOfTheStamp) {
  const std::int32_t day = DateToTime(98, 1, 12);
  struct Case {
    int hour;
    int minute;
    const char* text;
  };
  // Hour 0 stays 00 in the am form instead of becoming 12, while 13:30 becomes 01:30 pm.
  const Case cases[] = {
      {0, 5, "Feb 13, 1998 - 00:05 am"},   {11, 59, "Feb 13, 1998 - 11:59 am"},
      {12, 0, "Feb 13, 1998 - 12:00 pm"},  {13, 30, "Feb 13, 1998 - 01:30 pm"},
      {23, 45, "Feb 13, 1998 - 11:45 pm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDateTimeStamp(day + c.hour * 3600 + c.minute * 60), c.text);
  }
  // Starting from the program's own hooks changes nothing but the clock choice.
  ProgramHooks clock24 = webagentHooks();
  clock24.clock24Hour = [] { return 1; };
  ScopedHooks hooks(clock24);
  EXPECT_EQ(formatDateTimeStamp(day + 13 * 3600 + 30 * 60), "Feb 13, 1998 - 13:30");
  EXPECT_EQ(formatDateTimeStamp(day + 5 * 60), "Feb 13, 1998 - 00:05");
}

}  // namespace
}  // namespace tallro::webagent
