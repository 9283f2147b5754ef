#include "webagent/core/zone_names.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro::webagent {
namespace {

class ZoneNamesTest : public ::testing::Test {
 protected:
  ~ZoneNamesTest() override { setZoneName(nullptr); }
};

TEST_F(ZoneNamesTest, NamesGiveTheirRowsOffset) {
  struct Case {
    const char* name;
    int offset;  // seconds west
  } cases[] = {
      {"EST5EDT", 18000},
      {"PST8PDT", 28800},
      {"AST4ADT", 14400},
      {"GMT0", 0},
      {"GMT", 0},
      {"WET0WET", kZoneOffsetNotFound},  // the row's daylight name holds a blank
      {"JST-9", -32400},                 // the minus ends the digits: both other runs empty
      {"WST-8", -28800},
      {"MET-1MET DST", kZoneOffsetNotFound},
      {"MET-1", kZoneOffsetNotFound},  // MET has a daylight name
      {"EST10EST", -36000},            // the second EST row, by its daylight name
      {"CST9CST", -34200},
      {"EST-10EST", kZoneOffsetNotFound},  // the minus leaves the daylight name empty
      {"CST5CDT", 21600},
      {"EST", kZoneOffsetNotFound},
      {"est5edt", kZoneOffsetNotFound},
      {"America/New_York", kZoneOffsetNotFound},
      {"", kZoneOffsetNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setZoneName(c.name);
    EXPECT_EQ(zoneOffset(), c.offset);
  }
}

// Each run is cut at 127 characters and the next run starts where it
// stopped, so no over-long name reaches a row through its tail.
TEST_F(ZoneNamesTest, OverlongRunsAreCut) {
  struct Case {
    std::string name;
    int offset;
  } cases[] = {
      {"EST" + std::string(127, '5') + "EDT", 18000},
      {"EST" + std::string(128, '5') + "EDT", kZoneOffsetNotFound},
      {std::string(124, 'X') + "EST5EDT", kZoneOffsetNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    setZoneName(c.name.c_str());
    EXPECT_EQ(zoneOffset(), c.offset);
  }
}

TEST_F(ZoneNamesTest, TheOffsetIsCachedUntilTheNameChanges) {
  EXPECT_EQ(zoneOffset(), kZoneOffsetNotComputed);  // no name yet
  std::string name = "PST8PDT";
  setZoneName(name.c_str());
  name = "EST5EDT";  // the service keeps its own copy
  EXPECT_EQ(zoneOffset(), 28800);
  EXPECT_EQ(zoneOffset(), 28800);
  setZoneName("EST5EDT");
  EXPECT_EQ(zoneOffset(), 18000);
  setZoneName("nowhere");
  EXPECT_EQ(zoneOffset(), kZoneOffsetNotFound);
  EXPECT_EQ(zoneOffset(), kZoneOffsetNotFound);
  setZoneName(nullptr);
  EXPECT_EQ(zoneOffset(), kZoneOffsetNotComputed);
}

}  // namespace
}  // namespace tallro::webagent
