/*
 * Tests the adapter at each of its steps: parsing and the command built from it, the refusals with
 * their exact messages, the line filter with its month range, and whole runs. The runs put
 * /bin/true, /bin/false or a missing program in pcal's place, so they check exit statuses and
 * cleanup without printing anything.
 */
#include "webagent/pcal/pcal_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace tallro::pcal {
namespace {

using Args = std::vector<std::string>;

// A full week request with every size and count option present, so a wrong skip over any value
// would make the parse fail.
const Args kWeek = {"-Xw",  "13",   "2",   "1998", "-XE",  "-l",  "-C",    "stamp", "-f",
                    "/p/d", "-N",   "Ann", "-Xi",  "7.50", "-Xh", "10.00", "-Xx",   "0.50",
                    "-Xy",  "0.50", "-Xs", "7",    "-Xc",  "1",   "-Xr",   "1"};

TEST(PcalOptionsTest, ReadsThePrintPathsArguments) {
  std::string error;
  std::optional<PcalRequest> r = parsePcalArguments(kWeek, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->period, 'w');
  EXPECT_EQ(r->day, 13);
  EXPECT_EQ(r->month, 2);
  EXPECT_EQ(r->year, 1998);
  EXPECT_TRUE(r->meetings);
  EXPECT_FALSE(r->todos);
  EXPECT_FALSE(r->portrait);
  EXPECT_FALSE(r->metric);
  EXPECT_EQ(r->stamp, "stamp");
  EXPECT_EQ(r->userName, "Ann");
  EXPECT_EQ(r->dateFile, "/p/d");
  // Zeros mean nothing was dated, so the command falls back to the requested month, February 1998,
  // for one month.
  EXPECT_EQ(systemPcalArguments(*r, "/p/copy", 0, 0),
            (Args{"-A", "-l", "-P", "letter", "-C", "stamp", "-L", "Ann", "-f", "/p/copy", "2",
                  "1998", "1"}));

  r = parsePcalArguments({"-Xm", "12", "2026", "-XT", "-XR", "-p", "-f", "d", "-Xi", "2.95", "-XZ"},
                         &error);
  ASSERT_TRUE(r) << error;
  // The 2.95 width is below the limit of 5 that separates metric from inch sizes.
  EXPECT_TRUE(r->metric);
  EXPECT_TRUE(r->portrait);
  // A listing that runs from December into January takes both months.
  EXPECT_EQ(systemPcalArguments(*r, "c", 2026 * 12 + 11, 2027 * 12 + 0),
            (Args{"-A", "-p", "-P", "a4", "-C", "", "-L", "", "-f", "c", "12", "2026", "2"}));
}

// Each list has one fault, and the message must name it. In the first, enough arguments follow
// -Xw, but the third is "-f" and not a year. 1e400 is refused because it overflows a double.
TEST(PcalOptionsTest, Refusals) {
  struct Case {
    Args args;
    const char* error;
  } const cases[] = {
      {{"-Xw", "13", "2", "-f", "d"}, "-Xw needs a day, a month and a year"},
      {{"-Xd", "32", "2", "1998", "-f", "d"}, "-Xd needs a day, a month and a year"},
      {{"-Xm", "13", "1998", "-f", "d"}, "-Xm needs a month and a year"},
      {{"-Xm", "2", "1998"}, "no date file (-f)"},
      {{"-f", "d"}, "no period (-Xd, -Xw or -Xm)"},
      {{"-Xm", "2", "1998", "-f", "d", "-o", "/etc/passwd"}, "unknown option -o"},
      {{"-Xm", "2", "1998", "-f", "d", "-Xi", "1e400"}, "-Xi needs a size"},
      {{"-Xm", "2", "1998", "-f"}, "-f needs a value"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all cases share the same two checks.
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_FALSE(parsePcalArguments(c.args, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Only year lines, blank lines and the dated lines of the kinds asked for
// reach pcal: no item text can become one of pcal's directives.
TEST(PcalOptionsTest, FiltersTheDateFile) {
  // Mixes lines to keep with ones to drop: a heading, two directives, a to-do that is not asked
  // for, a month 13 and an indented note. The \x01 in the reminder must come out as a blank.
  const std::string file =
      "\n\t\t#For the week of December 27, 2026\n\n"
      "year 2026\n\n"
      "12/28 (Mon):\t09:00am-10:00am\tTeam\n"
      "opt -o /tmp/elsewhere\n"
      "include /etc/passwd\n"
      "12/29\tToDos:\t\tTax\n"
      "12/30\tReminders:\tCall\x01mum\n"
      "13/01 (Fri):\tbad month\n"
      "year 2027\n\n"
      "01/01 (Fri):\t10:00am-11:00am\tNew year\n"
      "    Popup title: note\n";
  PcalRequest request;
  request.year = 2026;
  request.meetings = true;
  request.reminders = true;
  // Both must start at 0, which the filter reads as no month seen yet.
  int first = 0, last = 0;
  EXPECT_EQ(filterDateFile(file, request, &first, &last),
            "\n\nyear 2026\n\n"
            "12/28 (Mon):\t09:00am-10:00am\tTeam\n"
            "12/30\tReminders:\tCall mum\n"
            "year 2027\n\n"
            "01/01 (Fri):\t10:00am-11:00am\tNew year\n");
  // The range crosses the new year, 24323 to 24324, because the second "year" line changes the
  // year for the lines after it.
  EXPECT_EQ(first, 2026 * 12 + 11);
  EXPECT_EQ(last, 2027 * 12 + 0);
}

TEST(PcalOptionsTest, RunRefusesBadArgumentsAndMissingFiles) {
  tallro::testing::TempDir dir;
  // Without -f the parse fails, giving 2 before any file is opened.
  EXPECT_EQ(runPcalAdapter({"-Xm", "2", "1998"}, "/bin/true"), 2);
  EXPECT_EQ(runPcalAdapter({"-Xm", "2", "1998", "-f", dir / "missing"}, "/bin/true"), 1);
  tallro::testing::writeFile(dir / "d", "year 1998\n\n02/13 (Fri):\t09:00am-10:00am\tTeam\n");
  EXPECT_EQ(runPcalAdapter({"-Xm", "2", "1998", "-XE", "-f", dir / "d"}, "/bin/true"), 0);
  // pcal's own exit status is passed on, here the 1 of /bin/false.
  EXPECT_EQ(runPcalAdapter({"-Xm", "2", "1998", "-XE", "-f", dir / "d"}, "/bin/false"), 1);
  // 127 comes from the child when execve fails; the copy was already written by then and must
  // still be removed.
  EXPECT_EQ(runPcalAdapter({"-Xm", "2", "1998", "-XE", "-f", dir / "d"}, dir / "no-such-pcal"),
            127);
  // The filtered copy is gone after each run.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace tallro::pcal
