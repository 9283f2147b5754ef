#include "webagent/pages/text_listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runtime/calendar_dates.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/view_items_fixture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedHooks;

// March 2026: Sunday the 1st, Friday the 13th (day 12).
constexpr int kFri13 = 12;

class TextListingTest : public tallro::testing::ViewItemsTest {
 protected:
  // What the writer put into its stream.
  static std::string listed(const std::function<void(std::FILE*)>& write) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* fp = open_memstream(&buffer, &size);
    write(fp);
    std::fclose(fp);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }

  static std::unique_ptr<Event> todo(const std::string& title, int day, int endHour,
                                     std::int32_t owner = ANN,
                                     std::initializer_list<int> invitees = {ANN}) {
    // A to-do ending at 17-19 h is done.
    return record(ITEM_TODO, title, at(day, 6), at(day, endHour), owner, invitees);
  }

  void serveFriday() {
    serve(meeting("Budget review", at(kFri13, 9), at(kFri13, 10, 30)));
    serve(todo("File taxes", kFri13, 12));
  }
};

// The readable day listing: the day header goes with the first line only, and
// the to-do section header after it.
TEST_F(TextListingTest, ReadableDayListing) {
  serveFriday();
  serve(record(ITEM_REMINDER, "Call mum", at(kFri13, 11), at(kFri13, 12), ANN, {ANN}));
  EXPECT_EQ(listed([](std::FILE* fp) { listDay(fp, ANN, kYear, kMarch, kFri13, false, 0x07); }),
            "\n\t\t#For March 13, 2026\n\n"
            "03/13 (Fri):\t09:00am-10:30am\tBudget review\n"
            "ToDos:\t\tFile taxes\n"
            "Reminders:\tCall mum\n");
}

// Each kind of line, alone on its day, as the readable and the pcal forms
// write it; the flags choose the passes.
TEST_F(TextListingTest, LinesPerKindAndFlags) {
  serveFriday();
  serve(todo("Send report", kFri13, 18));  // done
  serve(record(ITEM_REMINDER, "Call mum", at(kFri13, 11), at(kFri13, 12), ANN, {ANN}));
  struct Case {
    int flags;
    bool pcalForm;
    const char* lines;
  } const cases[] = {
      {LIST_MEETINGS, false, "03/13 (Fri):\t09:00am-10:30am\tBudget review\n"},
      {LIST_TODOS, false, "03/13 (Fri):\nToDos:\t\tFile taxes\n\t\tSend report (done)\n"},
      {LIST_DONE_TODOS, false, "03/13 (Fri):\nToDos:\t\tSend report (done)\n"},
      {LIST_REMINDERS, false, "03/13 (Fri):\nReminders:\tCall mum\n"},
      {LIST_TODOS | LIST_REMINDERS, true,
       "year 2026\n\n"
       "03/13\tToDos:\t\tFile taxes\n03/13\tToDos:\t\tSend report (done)\n"
       "03/13\tReminders:\tCall mum\n"},
      {LIST_MEETINGS, true, "year 2026\n\n03/13 (Fri):\t09:00am-10:30am\tBudget review\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(listed([&](std::FILE* fp) {
                listDay(fp, ANN, kYear, kMarch, kFri13, c.pcalForm, c.flags);
              }),
              std::string("\n\t\t#For March 13, 2026\n\n") + c.lines);
  }
}

// The week of a Wednesday starts on its Sunday; in the pcal form every line
// carries its date, and a week into a new year gets a second "year" line.
TEST_F(TextListingTest, PcalWeekListings) {
  serveFriday();
  serve(meeting("New year", DateToTime(127, 0, 0) + 10 * 3600, DateToTime(127, 0, 0) + 11 * 3600));
  EXPECT_EQ(listed([](std::FILE* fp) { listWeek(fp, ANN, kYear, kMarch, 10, true, 0x07); }),
            "\n\t\t#For the week of March 8, 2026\n\n"
            "year 2026\n\n"
            "03/13 (Fri):\t09:00am-10:30am\tBudget review\n"
            "03/13\tToDos:\t\tFile taxes\n");
  // Wednesday 30 December 2026: Sunday the 27th to Saturday 2 January.
  EXPECT_EQ(listed([](std::FILE* fp) { listWeek(fp, ANN, kYear, 11, 29, true, 0x07); }),
            "\n\t\t#For the week of December 27, 2026\n\n"
            "year 2026\n\n"
            "year 2027\n\n"
            "01/01 (Fri):\t10:00am-11:00am\tNew year\n");
}

// A meeting over midnight shows on both days, cut at midnight (12:00am).
TEST_F(TextListingTest, MeetingOverMidnight) {
  serve(meeting("Late shift", at(kFri13, 22), at(kFri13 + 1, 2)));
  EXPECT_EQ(listed([](std::FILE* fp) { listWeek(fp, ANN, kYear, kMarch, kFri13, false, 1); }),
            "\n\t\t#For the week of March 8, 2026\n\n"
            "03/13 (Fri):\t10:00pm-12:00am\tLate shift\n"
            "03/14 (Sat):\t12:00am-02:00am\tLate shift\n");
}

// 24-hour clock: the times as the listing writes them there.
TEST_F(TextListingTest, TwentyFourHourClock) {
  ProgramHooks hooks;
  hooks.clock24Hour = [] { return 1; };
  ScopedHooks scoped(std::move(hooks));
  serve(meeting("Budget review", at(kFri13, 9), at(kFri13, 14, 30)));
  EXPECT_EQ(listed([](std::FILE* fp) { listDay(fp, ANN, kYear, kMarch, kFri13, false, 1); }),
            "\n\t\t#For March 13, 2026\n\n"
            "03/13 (Fri):\t 09:00 - 14:30 \tBudget review\n");
}

// Listed for ann, bob's private meeting shows without its title; his private
// to-do, and an item he is not interested in, not at all.
TEST_F(TextListingTest, PrivateAndUninterestedItems) {
  serve(privateOf(meeting("Secret talk", at(kFri13, 9), at(kFri13, 10), BOB, {BOB})));
  serve(privateOf(todo("Secret task", kFri13, 12, BOB, {BOB})));
  std::unique_ptr<Event> skipped = meeting("Skipped", at(kFri13, 11), at(kFri13, 12), BOB, {BOB});
  skipped->uninterested = tallro::testing::setOf({BOB});
  serve(std::move(skipped));
  EXPECT_EQ(listed([](std::FILE* fp) { listDay(fp, BOB, kYear, kMarch, kFri13, false, 0x07); }),
            "\n\t\t#For March 13, 2026\n\n"
            "03/13 (Fri):\t09:00am-10:00am\t(private)\n");
}

// The month lists its days in order; the first day with an item gets the
// header.
TEST_F(TextListingTest, MonthListing) {
  serveFriday();
  serve(meeting("Kick-off", at(1, 8), at(1, 9)));
  serve(meeting("Wrap-up", at(30, 16), at(30, 17)));
  EXPECT_EQ(listed([](std::FILE* fp) { listMonth(fp, ANN, kYear, kMarch, false, 1); }),
            "\n\t\t#For March 2026\n\n"
            "03/02 (Mon):\t08:00am-09:00am\tKick-off\n"
            "03/13 (Fri):\t09:00am-10:30am\tBudget review\n"
            "03/31 (Tue):\t04:00pm-05:00pm\tWrap-up\n");
}

// Several periods follow each other; a period that is not a day, week or
// month lists nothing.
TEST_F(TextListingTest, PeriodsAndBadView) {
  serveFriday();
  EXPECT_EQ(listed([](std::FILE* fp) {
              writeCalendarListing(fp, ANN, kYear, kMarch, kFri13, false, LIST_DAY, 0, 2);
            }),
            "\n\t\t#For March 13, 2026\n\n"
            "03/13 (Fri):\t09:00am-10:30am\tBudget review\n"
            "ToDos:\t\tFile taxes\n"
            "\n\t\t#For March 14, 2026\n\n");
  for (int period : {0, 0x800, LIST_DAY | LIST_WEEK}) {
    SCOPED_TRACE(period);
    EXPECT_EQ(listed([&](std::FILE* fp) {
                writeCalendarListing(fp, ANN, kYear, kMarch, kFri13, false, period, 0, 1);
              }),
              "");
    EXPECT_EQ(printCalendar(ANN, kYear, kMarch, kFri13, period, 0, 1), -1);
  }
}

// A fetch without an answer is not an empty calendar: the day listing tries
// once more for the acting user and then ends after its header, the week
// writes nothing.
TEST_F(TextListingTest, FailedFetch) {
  serveFriday();
  script({RemoteStatus::kFailed, RemoteStatus::kFailed});
  EXPECT_EQ(listed([](std::FILE* fp) { listDay(fp, ANN, kYear, kMarch, kFri13, false, 0x07); }),
            "\n\t\t#For March 13, 2026\n\n");
  EXPECT_EQ(fetches_.size(), 2u);
  script({RemoteStatus::kFailed});
  EXPECT_EQ(listed([](std::FILE* fp) { listWeek(fp, ANN, kYear, kMarch, kFri13, false, 0x07); }),
            "");
  script({RemoteStatus::kFailed});
  EXPECT_EQ(listed([](std::FILE* fp) { listDay(fp, ANN, kYear, kMarch, kFri13, false, 0x07); }),
            "\n\t\t#For March 13, 2026\n\n"
            "03/13 (Fri):\t09:00am-10:30am\tBudget review\n"
            "ToDos:\t\tFile taxes\n");
}

TEST(ListingDateTest, CommandLines) {
  struct Case {
    int period;
    std::vector<const char*> words;
    int result;
    int year, month, day;  // when the result is 0
  } const cases[] = {
      {LIST_DAY, {"list", "13", "2", "1998"}, 0, 98, 1, 12},
      {LIST_DAY, {"list", "13", "2", "98"}, 0, 98, 1, 12},
      {LIST_DAY, {"list", "31", "2", "1998"}, -1, 0, 0, 0},
      {LIST_DAY, {"list", "0", "2", "1998"}, -1, 0, 0, 0},
      {LIST_WEEK, {"list", "13", "2", "1998", "-offset", "2"}, 0, 98, 1, 26},
      {LIST_DAY, {"list", "13", "2", "1998", "-offset", "-13"}, 0, 98, 0, 30},
      {LIST_MONTH, {"list", "2", "1998", "-offset", "11"}, 0, 99, 0, -1},
      {LIST_MONTH, {"list", "13", "1998"}, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.words[1]) + " " + c.words[2]);
    EXPECT_EQ(parseListingDate(c.period, static_cast<int>(c.words.size()), c.words.data()),
              c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(listingDate().year, c.year);
    EXPECT_EQ(listingDate().month, c.month);
    if (c.day >= 0) {
      EXPECT_EQ(listingDate().day, c.day);
    }
  }
}

TEST(PcalArgumentsTest, PerPeriodAndFlags) {
  ScopedHooks scoped{ProgramHooks{}};
  struct Case {
    int period, flags;
    std::vector<std::string> head;  // up to -C
    std::vector<std::string> sizes;
  } const cases[] = {
      {LIST_DAY,
       0x07,
       {"-Xd", "13", "2", "1998", "-XE", "-XT", "-XR", "-p"},
       {"7.50", "10.00", "0.50", "0.50"}},
      {LIST_WEEK, 0x01, {"-Xw", "13", "2", "1998", "-XE", "-l"}, {"7.50", "10.00", "0.50", "0.50"}},
      {LIST_WEEK,
       0x08 | LIST_METRIC,
       {"-Xw", "13", "2", "1998", "-XE", "-XT", "-l"},
       {"2.95", "3.94", "0.20", "0.20"}},
      {LIST_MONTH, 0x04, {"-Xm", "2", "1998", "-XR", "-l"}, {"7.50", "10.00", "0.50", "0.50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head[0]);
    std::vector<std::string> want = c.head;
    want.insert(want.end(),
                {"-C",       "stamp", "-f",       "/p/file", "-N",       "Ann Smith", "-Xi",
                 c.sizes[0], "-Xh",   c.sizes[1], "-Xx",     c.sizes[2], "-Xy",       c.sizes[3],
                 "-Xs",      "7",     "-Xc",      "1",       "-Xr",      "1"});
    EXPECT_EQ(pcalArguments(98, 1, 12, c.period, c.flags, "stamp", "/p/file", "Ann Smith"), want);
  }
  EXPECT_TRUE(pcalArguments(98, 1, 12, 0x800, 1, "s", "f", "n").empty());
}

}  // namespace
}  // namespace tallro::webagent
