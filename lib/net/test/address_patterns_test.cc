// Allowed-host patterns: numbers, ranges, open ranges and wildcards, lists of
// them, and texts that are none of these.
#include "net/address_patterns.h"

#include <gtest/gtest.h>

namespace tallro {
namespace {

TEST(AddressPatternTest, PatternsHoldTheAddressesOfTheirParts) {
  struct Case {
    const char* pattern;
    const char* address;
    bool held;
  };
  const Case cases[] = {
      {"10.0.*.1-20", "10.0.7.15", true},
      {"10.0.*.1-20", "10.0.7.21", false},
      {"10.0.*.1-20", "10.0.7.1", true},
      {"10.0.*.1-20", "10.0.7.0", false},
      {"10.0.*.1-20", "10.1.7.15", false},
      {"10.0.0.5-", "10.0.0.200", true},
      {"10.0.0.5-", "10.0.0.4", false},
      {"10.0.*.*", "10.0.255.0", true},
      {"10.0.*.*", "192.168.1.5", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      // Parts not given hold anything; only the first four count.
      {"10", "10.9.9.9", true},
      {"10.0.0.1.99", "10.0.0.1", true},
      // A text of none of the forms holds nobody.
      {"10.0.x.1", "10.0.0.1", false},
      {"10.0.0.-5", "10.0.0.1", false},
      {"10.0.0.1000", "10.0.0.1", false},
      {"", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.address);
    EXPECT_EQ(addressInPattern(parseAddressPattern(c.pattern), parseAddressPattern(c.address)),
              c.held);
  }
}

TEST(AddressPatternTest, AListRefusesWhomNoPatternHolds) {
  struct Case {
    const char* list;
    const char* peer;
    bool refused;
  };
  const Case cases[] = {
      {"192.168.1.*,127.0.0.1", "127.0.0.1", false},
      {"192.168.1.*,127.0.0.1", "192.168.1.77", false},
      {"192.168.1.*,127.0.0.1", "10.0.0.1", true},
      {"192.168.1.*, 127.0.0.1", "127.0.0.1", false},
      {"10.0.*.*", "192.168.1.5", true},
      // An empty list or an unknown peer: nobody is refused.
      {"", "192.168.1.5", false},
      {"10.0.*.*", "", false},
      // A list of texts that are no patterns holds nobody.
      {"localhost", "127.0.0.1", true},
      {",", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
    EXPECT_EQ(isHostRefused(c.peer, c.list), c.refused);
  }
}

}  // namespace
}  // namespace tallro
