/*
 * Checks how the version bytes on a database record decide what its server may be asked, which
 * records are marked to read users through home, and how words map to columns and back. The
 * domain() helper makes the records, and markUnreachableDomains finds them without being handed
 * them. Remote calls are answered by functions in a RemoteCalls table, so the tests see which call
 * was chosen and with what arguments.
 */
#include "store/peer_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::ScopedDomains;

// An empty host makes a local record. The default version 0.0 stands for a server that has not
// been heard from.
dbdom* domain(const char* name, const char* host, std::uint8_t major = 0, std::uint8_t minor = 0) {
  dbdom* d = newdbdom("");
  setdbdomname(d, name);
  setdbdomhost(d, host);
  d->peerMajor = major;
  d->peerMinor = minor;
  return d;
}

TEST(PeerFeatures, ProtocolTestsFollowTheServersFirstVersion) {
  ScopedDomains domains;
  struct Case {
    const char* what;
    const char* host;
    bool served;
    std::uint8_t major, minor;
    int expected[5];  // hasProtocol12 .. hasProtocol16
  };
  // Major must be at least 1 and minor at least the tested number, each checked by itself: 1.5
  // passes 12 to 15 and fails 16, while 2.1 fails them all. The bytes compare as signed, so 0x80
  // counts as -128.
  const Case cases[] = {
      {"local files support everything", "", false, 0, 0, {1, 1, 1, 1, 1}},
      {"server not heard from yet", "far", false, 0, 0, {0, 0, 0, 0, 0}},
      {"server 1.0", "far", false, 1, 0, {0, 0, 0, 0, 0}},
      {"server 1.2", "far", false, 1, 2, {1, 0, 0, 0, 0}},
      {"server 1.3", "far", false, 1, 3, {1, 1, 0, 0, 0}},
      {"server 1.5", "far", false, 1, 5, {1, 1, 1, 1, 0}},
      {"server 1.6", "far", false, 1, 6, {1, 1, 1, 1, 1}},
      {"major above one still needs the minor", "far", false, 2, 1, {0, 0, 0, 0, 0}},
      {"minor byte 0x80 is negative", "far", false, 1, 0x80, {0, 0, 0, 0, 0}},
      {"major byte 0x80 is negative", "far", false, 0x80, 6, {0, 0, 0, 0, 0}},
      {"the served database never hears from itself", "", true, 0, 0, {0, 0, 0, 0, 0}},
      {"the served database with a version set", "calhost", true, 1, 3, {1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dbdom* d = domain("x", c.host, c.major, c.minor);
    // Being the served database takes away the pass that local files get: version 0.0 with an
    // empty host now gives five zeros instead of five ones.
    if (c.served) setserverdb(d, 77);
    EXPECT_EQ(hasProtocol12(d), c.expected[0]);
    EXPECT_EQ(hasProtocol13(d), c.expected[1]);
    EXPECT_EQ(hasProtocol14(d), c.expected[2]);
    EXPECT_EQ(hasProtocol15(d), c.expected[3]);
    EXPECT_EQ(hasProtocol16(d), c.expected[4]);
    freedbdom(d);
  }
  // A null record supports nothing, unlike a local one.
  for (auto test : {hasProtocol12, hasProtocol13, hasProtocol14, hasProtocol15, hasProtocol16}) {
    EXPECT_EQ(test(nullptr), 0);
  }
}

TEST(PeerFeatures, WithoutProtocolLayerALocalRecordStillNeedsAVersion) {
  // No table: isRemoteDom answers -1, which must not pass for local files.
  RemoteCalls calls;
  // -1 is neither 0 for local nor 1 for remote, so a check for "not 1" would wrongly grant every
  // protocol.
  calls.isRemoteDom = [](dbdom*) { return -1; };
  ScopedDomains domains(calls);
  dbdom* d = domain("x", "");
  EXPECT_EQ(hasProtocol13(d), 0);
  d->peerMajor = 1;
  d->peerMinor = 3;
  EXPECT_EQ(hasProtocol13(d), 1);
}

TEST(PeerFeatures, UnreachableDomainsReadUsersThroughHome) {
  ScopedDomains domains;
  dbdom* home = domain("home", "");
  dbdom* login = domain("login", "far1");
  dbdom* down = domain("down", "far2");
  dbdom* up = domain("up", "far3");
  initdbdoms(home);
  // Login is selected before home so that the main and login roles end up on two different
  // records. That leaves down as the one record with neither a role nor a connection.
  selectlogindbdom(login);
  selectdbdom(home);  // main is home again, login stays
  up->connected = 1;
  markUnreachableDomains();
  EXPECT_EQ(home->usersViaHome, 0) << "main domain, not connected";
  EXPECT_EQ(login->usersViaHome, 0) << "login domain, not connected";
  EXPECT_EQ(down->usersViaHome, 1);
  EXPECT_EQ(up->usersViaHome, 0);
}

TEST(PeerFeatures, UnreachableDomainsWithoutAnyRecord) {
  ScopedDomains domains;
  markUnreachableDomains();  // no list yet: nothing to walk
  EXPECT_EQ(dbdomlist(), nullptr);
}

TEST(PeerFeatures, WordColumns) {
  struct Case {
    const char* text;
    std::size_t max;
    std::vector<int> expected;
  };
  // The list holds the start of each word and then the text length plus one, with max limiting the
  // entries in total. "ab  cd" has starts 0 and 4 and length 6, giving {0, 4, 7}; max 2 drops the
  // 7. Blanks and tabs separate words and take one column each, commas and semicolons do not
  // separate.
  const Case cases[] = {
      {"ab  cd", 4, {0, 4, 7}}, {"ab  cd", 3, {0, 4, 7}}, {"ab  cd", 2, {0, 4}},
      {"ab  cd", 1, {0}},       {"ab  cd", 0, {}},        {"", 4, {1}},
      {"   ", 4, {4}},          {"  x\ty", 4, {2, 4, 6}}, {"\tone two  ", 8, {1, 5, 11}},
      {"a,b;c", 4, {0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" max " + std::to_string(c.max));
    EXPECT_EQ(wordColumns(c.text, c.max), c.expected);
  }
}

TEST(PeerFeatures, WordColumnsBeyondAByte) {
  // Columns past 255 keep their value instead of wrapping.
  const std::string text = std::string(300, ' ') + "word";
  // The text is 304 characters long, so the closing entry is 305. In a byte, 300 would become 44.
  EXPECT_EQ(wordColumns(text, 4), (std::vector<int>{300, 305}));
}

TEST(PeerFeatures, WordAtColumn) {
  const std::vector<int> columns = {0, 4, 7};
  struct Case {
    int column;
    int expected;
  };
  // The answer is the index of the last entry not past the column: 6 lies between 4 and 7 and
  // gives 1. A column before the first entry, here -1, gives the last index.
  const Case cases[] = {{0, 0}, {3, 0}, {4, 1}, {6, 1}, {7, 2}, {100, 2}, {-1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(wordAtColumn(c.column, columns), c.expected);
  }
  EXPECT_EQ(wordAtColumn(0, std::vector<int>{}), -1);
  EXPECT_EQ(wordAtColumn(5, std::vector<int>{3}), 0);
}

// One recorded remote call; call is "users" or "dom", depending on which function was reached.
struct CheckCall {
  std::string call;
  std::string name;
  std::int32_t stamp;
};

TEST(PeerFeatures, CheckRemoteDomainAsksForUsersOnlyFromNewServers) {
  struct Case {
    const char* what;
    const char* name;
    std::uint8_t minor;  // of the asked server, major 1
    std::int32_t stamp;
    int answer;
    CheckCall expectedCall;
    int expected;
  };
  // The users call needs both a known name and a server of at least 1.3; otherwise the dom call is
  // made. Only the dom call raises a negative stamp to 1, and a null name reaches it as an empty
  // string. An answer of -1 becomes 0.
  const Case cases[] = {
      {"known domain, server 1.3", "b", 3, 500, 1, {"users", "b", 500}, 1},
      {"users call failed", "b", 3, 500, -1, {"users", "b", 500}, 0},
      {"negative stamp goes to the users call as it is", "b", 4, -5, 1, {"users", "b", -5}, 1},
      {"known domain, server 1.2", "b", 2, 500, 1, {"dom", "b", 500}, 1},
      {"unknown domain", "nowhere", 3, 500, 1, {"dom", "nowhere", 500}, 1},
      {"no name", nullptr, 3, 500, 1, {"dom", "", 500}, 1},
      {"negative stamp is sent as 1", "nowhere", 3, -7, 0, {"dom", "nowhere", 1}, 0},
      {"failure", "nowhere", 3, 9, -1, {"dom", "nowhere", 9}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fakes hold a reference to this list, so it is declared before them and outlives them.
    std::vector<CheckCall> calls;
    RemoteCalls fake;
    fake.RemCheckRemoteUsers = [&](dbdom*, const std::string& name, std::int32_t stamp) {
      calls.push_back({"users", name, stamp});
      return c.answer;
    };
    fake.RemCheckRemoteDom = [&](dbdom*, const std::string& name, std::int32_t stamp) {
      calls.push_back({"dom", name, stamp});
      return c.answer;
    };
    ScopedDomains domains(fake);
    dbdom* server = domain("a", "far", 1, c.minor);
    // This record exists only to make the name "b" known; "nowhere" has none.
    domain("b", "other");
    EXPECT_EQ(checkRemoteDomain(server, c.name, c.stamp), c.expected);
    // Exactly one call is expected, so a failed users call must not be followed by a dom call. The
    // assertion also stops the test before calls[0] is read from an empty list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, c.expectedCall.call);
    EXPECT_EQ(calls[0].name, c.expectedCall.name);
    EXPECT_EQ(calls[0].stamp, c.expectedCall.stamp);
  }
}

}  // namespace
}  // namespace tallro
