// What the gateway reads in a query: key values found where the query has
// them, decoded once (the host twice), cut at their limits, and the agent's
// host and offset with the offset bounded.
#include "gateway/query_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tallro::gateway {
namespace {

TEST(QueryValuesTest, KeyValues) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> value;
  };
  const std::string longValue(QUERY_VALUE_MAX, 'v');
  const std::string tooLong = "rpt=" + longValue + "w";
  const Case cases[] = {
      {"cw=1&rpt=/icons&lan=De", "rpt", "/icons"},
      {"cw=1&rpt=/icons&lan=De", "lan", "De"},
      {"cw=1&rpt=/icons&lan=De", "log", std::nullopt},
      {"lan=", "lan", ""},
      {"rpt=%2Fimg%20a+b%41", "rpt", "/img a+bA"},
      {"rpt=a%00b", "rpt", "ab"},       // an escape of byte 0 is dropped
      {"rpt=50%&lan=x", "rpt", "50%"},  // a "%" without two digits stays
      {"rpt=%4", "rpt", "%4"},
      {"xrpt=1&rpt=2", "rpt", "1"},       // found inside a longer name
      {"logx=1", "log", std::nullopt},    // the key needs its "="
      {"rptext=1&rpt=2", "rptext", "2"},  // only three letters of a longer key count
      {"rpt=1", "r", std::nullopt},       // a key needs two letters
      {tooLong.c_str(), "rpt", longValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query).substr(0, 40) + " " + c.key);
    EXPECT_EQ(queryValue3(c.query, c.key), c.value);
  }
  EXPECT_EQ(queryValue2("xhn=foo&hn=bar", "hn"), "foo");
  EXPECT_EQ(queryValue2("hnx=1&hn=2", "hnx"), "2");
}

TEST(QueryValuesTest, TheGatewayKeepsLogRptAndLan) {
  const GatewayQuery q = readGatewayQuery("cw=1&log=%2Flogin.html&rpt=/i&lan=De&hn=h");
  EXPECT_EQ(q.text, "cw=1&log=%2Flogin.html&rpt=/i&lan=De&hn=h");
  EXPECT_EQ(q.log, "/login.html");
  EXPECT_EQ(q.rpt, "/i");
  EXPECT_EQ(q.lan, "De");
  const GatewayQuery none = readGatewayQuery("cw=1");
  EXPECT_FALSE(none.log || none.rpt || none.lan);
}

TEST(QueryValuesTest, HostAndOffset) {
  struct Case {
    const char* text;
    const char* host;
    int offset;
  };
  const Case cases[] = {
      {"calhost", "calhost", 0},
      {"calhost:2", "calhost", 2},
      {"calhost:2x", "calhost", 2},
      {"calhost:x", "calhost:x", 0},
      {"calhost:", "calhost:", 0},
      {"a:1:2", "a", 1},
      {":5", "", 5},
      {"h:9999", "h", AGENT_OFFSET_MAX},
      {"h:10000", "h", AGENT_OFFSET_MAX + 1},
      {"h:99999999999999999999", "h", AGENT_OFFSET_MAX + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AgentHost agent = splitHostOffset(c.text);
    EXPECT_EQ(agent.host, c.host);
    EXPECT_EQ(agent.offset, c.offset);
  }
}

TEST(QueryValuesTest, TheAgentsHost) {
  struct Case {
    std::string query;
    std::optional<std::string> host;
    int offset = 0;
  };
  const std::string longHost(200, 'h');
  const Case cases[] = {
      {"cw=1&un=ann&hn=calhost:2", "calhost", 2},
      {"hn=10.1.2.3", "10.1.2.3", 0},
      {"dn=agent:3&hn=calhost:2", "agent", 3},
      {"dn=&hn=calhost", std::nullopt},  // an empty dn is no host
      {"hn=", std::nullopt},
      {"hn=:4", std::nullopt},
      {"un=ann", std::nullopt},
      {"xhn=foo&hn=bar", "foo"},
      {"hn=calhost:x", "calhost:x", 0},
      {"hn=calhost%3A7", "calhost", 7},
      {"hn=calhost%253A7", "calhost", 7},  // the host is decoded twice
      {"hn=" + longHost + ":1", std::string(AGENT_HOST_MAX, 'h')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    const std::optional<AgentHost> agent = agentHostFromQuery(c.query);
    ASSERT_EQ(agent.has_value(), c.host.has_value());
    if (!agent) continue;
    EXPECT_EQ(agent->host, *c.host);
    EXPECT_EQ(agent->offset, c.offset);
  }
}

TEST(QueryValuesTest, PasswordsAndTokensAreLeftOutOfTheShownQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"cw=1&un=ann", "cw=1&un=ann"},
      {"un=ann&pw=s%26cret&hn=", "un=ann&pw=&hn="},
      {"epw=a=b&psw=1&opw=2&npw=3&vpw=4", "epw=&psw=&opw=&npw=&vpw="},
      {"%70w=x&p%77=y", "%70w=&p%77="},        // names are compared decoded
      {"pw&&xpw=1&pwd=2", "pw&&xpw=1&pwd=2"},  // other names, and a name alone, stay
  };
  for (const auto& [query, shown] : cases) EXPECT_EQ(queryWithoutSecrets(query), shown) << query;
}

}  // namespace
}  // namespace tallro::gateway
