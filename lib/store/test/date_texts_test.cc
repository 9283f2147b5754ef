// Day and month names, date texts and item clock texts in each language of
// the catalogues, with the day-before-month and 24-hour hooks.
#include "store/date_texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "store/item_record.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/date_catalogues.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::CatalogueRoot;
using testing::dateCatalogueText;
using testing::DateTranslation;
using testing::kDateTranslations;
using testing::kLosAngeles;
using testing::ScopedHooks;
using testing::ScopedTz;
using testing::Utc;

// The value is captured by copy, so the hook stays valid after this function has returned and its
// parameter is gone.
ProgramHooks dayFirst(int on) {
  ProgramHooks h;
  h.dayBeforeMonth = [on] { return on; };
  return h;
}

// Catalogues for five languages below a temporary root; En_US has none and
// takes the built-in texts.
class DateTextsTest : public ::testing::Test {
 protected:
  // The catalogue files have to exist before catopen looks for them. The zone is fixed as well,
  // since date and clock texts are in local time and the expected values are written for Los
  // Angeles.
  DateTextsTest() {
    for (const DateTranslation& t : kDateTranslations)
      root_.write(t.language, dateCatalogueText(t));
    catopen("tallro");
  }

  CatalogueRoot root_;
  ScopedTz tz_{kLosAngeles};
};

TEST_F(DateTextsTest, NamesInEachLanguage) {
  struct Case {
    const char* language;
    const char* wednesday;
    const char* saturday;  // short
    const char* march;
    const char* december;  // short
  } cases[] = {
      {"En_US", "Wednesday", "Sat", "March", "Dec"}, {"De", "Mittwoch", "Sa", "März", "Dez"},
      {"Es", "miércoles", "sáb", "marzo", "dic"},    {"Fr", "mercredi", "sam", "mars", "déc"},
      {"No", "onsdag", "lør", "mars", "des"},        {"It", "mercoledì", "sab", "marzo", "dic"},
      {"Xx", "Wednesday", "Sat", "March", "Dec"},  // unknown languages read as En_US
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    setCatLanguage(c.language);
    // Indexes count from 0, with Sunday as the first day and January as the first month: 3 is
    // Wednesday, 6 is Saturday, 2 is March and 11 is December.
    EXPECT_EQ(WeekdayName(3), c.wednesday);
    EXPECT_EQ(ShortWeekdayName(6), c.saturday);
    EXPECT_EQ(MonthName(2), c.march);
    EXPECT_EQ(ShortMonthName(11), c.december);
  }
}

// The out-of-range number of each table is the next table's first name: a
// weekday 7 must not come out as the catalogue's "So".
TEST_F(DateTextsTest, IndexOutOfRangeNeverNamesARealDayOrMonth) {
  struct Case {
    std::string (*routine)(int);
    int index;
    const char* want;
  } cases[] = {
      {WeekdayName, 7, "Whatday?"},  {WeekdayName, -1, "Whatday?"}, {ShortWeekdayName, 7, "???"},
      {ShortWeekdayName, -1, "???"}, {MonthName, 12, "Whatmon?"},   {MonthName, -1, "Whatmon?"},
      {ShortMonthName, 12, "???"},   {ShortMonthName, -1, "???"},
  };
  // Both the built-in texts and a catalogue are tried, because the placeholders must be the same
  // whether or not a translation is in use.
  for (const char* language : {"En_US", "De"}) {
    setCatLanguage(language);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(language) + " " + c.want + " " + std::to_string(c.index));
      EXPECT_EQ(c.routine(c.index), c.want);
    }
  }
  // The first name of each table still comes out in German, which shows that the placeholders
  // above were due to the range check and not to a missing catalogue.
  setCatLanguage("De");
  EXPECT_EQ(WeekdayName(0), "Sonntag");
  EXPECT_EQ(ShortWeekdayName(0), "So");
  EXPECT_EQ(MonthName(0), "Januar");
  EXPECT_EQ(ShortMonthName(0), "Jan");
}

TEST_F(DateTextsTest, DatesInEachLanguageAndOrder) {
  // Wednesday 4 March 1998, 13:30:05 in Los Angeles.
  const std::int32_t when = Utc(1998, 3, 4, 21, 30, 5);
  // The year counts from 1900 and both month and day count from 0, so (98, 0, 4) is 5 January 1998
  // and (98, 11, 24) is 25 December 1998. LongDateText takes a moment instead and turns it into
  // local time.
  struct Case {
    const char* language;
    int dayBeforeMonth;
    const char* date;       // DateText(98, 0, 4)
    const char* shortDate;  // ShortDateText(98, 11, 24)
    const char* longDate;   // LongDateText(when)
  } cases[] = {
      {"En_US", 0, "January 5, 1998", "Dec 25, 1998", "Wed  Mar 4  13:30:05 1998"},
      {"En_US", 1, "5 January, 1998", "25 Dec, 1998", "Wed  4 Mar 1998 13:30:05"},
      {"De", 1, "5. Januar 1998", "25. Dez 1998", "Mi  4. Mär 1998 13:30:05"},
      {"De", 0, "Januar 5, 1998", "Dez 25, 1998", "Mi  Mär 4  13:30:05 1998"},
      {"Es", 1, "5 de enero de 1998", "25 de dic de 1998", "mié  4 mar 1998 13:30:05"},
      {"Es", 0, "enero 5 de 1998", "dic 25 de 1998", "mié  mar 4  13:30:05 1998"},
      {"Fr", 1, "5 janvier 1998", "25 déc 1998", "mer  4 mar 1998 13:30:05"},
      {"Fr", 0, "janvier 5, 1998", "déc 25, 1998", "mer  mar 4  13:30:05 1998"},
      {"No", 1, "5. januar 1998", "25. des 1998", "ons  4. mar 1998 13:30:05"},
      {"No", 0, "januar 5, 1998", "des 25, 1998", "ons  mar 4  13:30:05 1998"},
      {"It", 1, "5 gennaio 1998", "25 dic 1998", "mer  4 mar 1998 13:30:05"},
      {"It", 0, "gennaio 5, 1998", "dic 25, 1998", "mer  mar 4  13:30:05 1998"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.dayBeforeMonth ? " day first" : " month first"));
    // Lives for one row only, so the next row starts without this row's day order.
    ScopedHooks hooks(dayFirst(c.dayBeforeMonth));
    setCatLanguage(c.language);
    EXPECT_EQ(DateText(98, 0, 4), c.date);
    EXPECT_EQ(ShortDateText(98, 11, 24), c.shortDate);
    EXPECT_EQ(LongDateText(&when), c.longDate);
  }
}

TEST_F(DateTextsTest, AFormatTakingOtherArgumentsKeepsTheEnglishOne) {
  // These formats do not fit the values the date routines pass: the first, for example, takes two
  // numbers and has no place for a month's name. Handing a formatter arguments of another kind
  // than it expects is undefined behaviour, so such an entry has to be passed over. The file has
  // no day or month names either, which is why the names below are English too.
  root_.write("Fr", "$set 33\n1 %d %d\n2 %s\n3 %s %d %d\n4 %d %s %s\n");
  // The fixture has already opened the catalogues, so they are dropped and opened again to have
  // the rewritten French file read.
  resetCatalogues();
  catopen("tallro");
  setCatLanguage("Fr");
  const std::int32_t when = Utc(1998, 3, 4, 21, 30, 5);
  // Both day orders are tried, since each has its own format and each must fall back by itself.
  for (int dayFirstOn : {0, 1}) {
    SCOPED_TRACE(dayFirstOn);
    ScopedHooks hooks(dayFirst(dayFirstOn));
    EXPECT_EQ(DateText(98, 0, 4), dayFirstOn ? "5 January, 1998" : "January 5, 1998");
    EXPECT_EQ(LongDateText(&when),
              dayFirstOn ? "Wed  4 Mar 1998 13:30:05" : "Wed  Mar 4  13:30:05 1998");
  }
}

// An item on 4 March 1998 (local), from h1:m1 to h2:m2, the end possibly on
// the next day.
std::unique_ptr<Event> itemAt(int h1, int m1, int h2, int m2, int startDay = 3, int endDay = 3) {
  // Days count from 0 here, so the default 3 is the 4th. A case that begins on the evening before
  // passes 2 as its start day, and one that runs past midnight passes 4 as its end day.
  std::unique_ptr<Event> item = evnew();
  MakeTimeValue(&item->start, 98, 2, startDay, h1, m1, 0);
  MakeTimeValue(&item->end, 98, 2, endDay, h2, m2, 0);
  return item;
}

TEST_F(DateTextsTest, ClockTextsIn12And24Hours) {
  TimeRange day;
  DayRange(&day, 98, 2, 3);
  TimeRange openStart = day;
  // An unset end of the clip sets no limit on that side. An item from 22:00 the day before to
  // 01:00 keeps its 22:00 start with this range, while the full day cuts it to 00:00.
  openStart.start.seconds = TIME_UNSET;
  TimeRange openEnd = day;
  openEnd.end.seconds = TIME_UNSET;
  // A clip moves only the shown times. An item from 23:00 to 02:00 clipped to its first day ends
  // at midnight, written 24:00 on the 24-hour clock to tell it from a start at 00:00; the 12-hour
  // clock writes 12:00am for both. With one time shown, a space follows it in place of the hyphen;
  // with neither, the text is empty.
  struct Case {
    const char* name;
    std::unique_ptr<Event> item;
    const TimeRange* clip;
    int showStart, showEnd;
    const char* twelve;
    const char* twentyFour;
  } cases[] = {
      {"afternoon meeting", itemAt(13, 30, 15, 0), nullptr, 1, 1, "01:30pm-03:00pm", "13:30-15:00"},
      {"start only", itemAt(13, 30, 15, 0), nullptr, 1, 0, "01:30pm ", "13:30 "},
      {"end only", itemAt(13, 30, 15, 0), nullptr, 0, 1, "03:00pm ", "15:00 "},
      {"neither", itemAt(13, 30, 15, 0), nullptr, 0, 0, "", ""},
      {"morning", itemAt(9, 5, 11, 59), nullptr, 1, 1, "09:05am-11:59am", "09:05-11:59"},
      {"noon", itemAt(12, 0, 12, 30), nullptr, 1, 1, "12:00pm-12:30pm", "12:00-12:30"},
      {"midnight", itemAt(0, 0, 0, 30), nullptr, 1, 1, "12:00am-12:30am", "00:00-00:30"},
      {"begun the day before", itemAt(22, 0, 1, 0, 2, 3), &day, 1, 1, "12:00am-01:00am",
       "00:00-01:00"},
      {"begun the day before, unclipped", itemAt(22, 0, 1, 0, 2, 3), nullptr, 1, 1,
       "10:00pm-01:00am", "22:00-01:00"},
      {"past midnight", itemAt(23, 0, 2, 0, 3, 4), &day, 1, 1, "11:00pm-12:00am", "23:00-24:00"},
      {"past midnight, end only", itemAt(23, 0, 2, 0, 3, 4), &day, 0, 1, "12:00am ", "24:00 "},
      {"clip without a start", itemAt(22, 0, 1, 0, 2, 3), &openStart, 1, 1, "10:00pm-01:00am",
       "22:00-01:00"},
      {"clip without an end", itemAt(23, 0, 2, 0, 3, 4), &openEnd, 1, 1, "11:00pm-02:00am",
       "23:00-02:00"},
      {"inside the clip", itemAt(13, 30, 15, 0), &day, 1, 1, "01:30pm-03:00pm", "13:30-15:00"},
  };
  for (const Case& c : cases) {
    for (int clock24 : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (clock24 ? " 24h" : " 12h"));
      ProgramHooks h;
      // Captured by copy, because the hook table is moved away and used from there.
      h.clock24Hour = [clock24] { return clock24; };
      ScopedHooks hooks(std::move(h));
      std::optional<std::string> text = TimeRangeText(c.item.get(), c.clip, c.showStart, c.showEnd);
      // Stops the test before the value is read, as reading an empty optional is undefined
      // behaviour.
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, clock24 ? c.twentyFour : c.twelve);
    }
  }
  // Without an item there is no text at all, which differs from the empty text of an item with
  // neither time shown.
  EXPECT_EQ(TimeRangeText(nullptr, &day, 1, 1), std::nullopt);
}

}  // namespace
}  // namespace tallro
