/*
 * Builds links from hand-made web sessions and checks the exact text, then reads the same links
 * back to see that the session survives the trip. A test fills a session, calls a link builder,
 * takes the href and its query out of the markup, and compares it whole or splits it with the
 * decoder's own functions. Later tests cover keys, value encoding and the hidden form fields that
 * carry the same state. The gateway path and other request settings live outside the session, so
 * the fixture resets them around each test.
 */
#include "webagent/pages/session_links.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/message_catalogues.h"
#include "store/item_record.h"
#include "testsupport/page_links.h"
#include "testsupport/scoped_env.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/query_pairs.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_stamp.h"
#include "webagent/core/session_zone.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::hrefOf;
using tallro::testing::queryOf;

// A session as the decoder leaves it for a plain login: shown date
// 13 December 2026, nothing optional set.
WebSession plainSession() {
  WebSession s;
  s.un = "ann";
  s.hn = "calhost";
  // Years count from 1900, months and days from 0. The three values 126, 11 and 12 therefore mean
  // 13 December 2026, which a link writes day first as 12x11x126.
  s.shownYear = 126;
  s.shownMonth = 11;
  s.shownDay = 12;
  return s;
}

// The same with every optional value set.
WebSession fullSession() {
  WebSession s = plainSession();
  s.dn = "agent:2";
  s.pun = "bob";
  s.bun = "carl";
  s.rpt = "/img";
  s.cbn = "/cgi/w.cgi";
  s.dow = "sun";
  s.lan = "De";
  s.rdb = "home";
  s.tdb = "other$$";
  s.tzs = "UTC";
  s.epw = "t1.5.ab";
  s.mrd = 14;
  s.mrc = 2;
  s.mrb = 3;
  s.bnv = 8;
  return s;
}

// The value of the query's first pair of that name, as the decoder reads it;
// "<none>" when there is none.
std::string pairValue(const std::string& query, const std::string& name) {
  for (const QueryPair& pair : splitQuery(query))
    if (pair.name == name) return pair.value;
  // A marker instead of an empty string keeps a missing pair apart from one whose value is empty.
  return "<none>";
}

// GoogleTest constructs a new fixture per test, so the reset runs both before and after each one.
// Tests that call setCgiPath do not put the old path back themselves; they leave that to the
// destructor.
class SessionLinksTest : public ::testing::Test {
 protected:
  SessionLinksTest() { resetRequestEnvironment(); }
  ~SessionLinksTest() override { resetRequestEnvironment(); }
};

TEST_F(SessionLinksTest, LinksOfAPlainSession) {
  const WebSession s = plainSession();
  struct Case {
    const char* name;
    std::function<std::string()> link;
    std::string href;
    std::string end;  // what follows the href
  };
  // Empty texts such as dn or rpt drop their key, but epw, mrd, mrc, mrb and tzs are written even
  // when empty, -1 or 0. Only the view's query ends with an ampersand. The item link holds two
  // dates: Es is the date passed in (4x0x126), ds the session's shown date.
  const Case cases[] = {
      {"view: epw follows hn, no empty optional keys",
       [&] { return genViewRef(s, 126, 11, 12, PAGE_WEEKLY)->str(); },
       "/cgi-bin/webtaly.cgi?cw=&ds=12x11x126&un=ann&hn=calhost&epw=&mrd=-1&mrc=0&mrb=-1&bnv=0&"
       "tzs=&",
       "\">\n"},
      {"daily and monthly keys", [&] { return genViewRef(s, 98, 1, 0, PAGE_MONTHLY)->str(); },
       "/cgi-bin/webtaly.cgi?cm=&ds=0x1x98&un=ann&hn=calhost&epw=&mrd=-1&mrc=0&mrb=-1&bnv=0&tzs=&",
       "\">\n"},
      {"item: ends without a line feed", [&] { return genItemRef(s, 126, 0, 4, 4711, 16).str(); },
       "/cgi-bin/webtaly.cgi?ea=&Es=4x0x126&un=ann&hn=calhost&ix=4711&amd=2&epw=&mrd=-1&mrc=0&"
       "mrb=-1&bnv=0&ds=12x11x126&tzs=",
       "\">"},
      {"button", [&] { return genButtonRef(s, 126, 11, 12, PAGE_FIND).str(); },
       "/cgi-bin/webtaly.cgi?fd=&ds=12x11x126&un=ann&hn=calhost&epw=&mrd=-1&mrc=0&mrb=-1&bnv=0&"
       "tzs=",
       "\">\n"},
      {"help: the shown date, no bnv", [&] { return genHelpRef(s).str(); },
       "/cgi-bin/webtaly.cgi?hp=1&ds=12x11x126&un=ann&hn=calhost&epw=&mrd=-1&mrc=0&mrb=-1&tzs=",
       "\">\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = c.link();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(link.rfind("<a href=\"", 0), 0u) << link;
    EXPECT_EQ(hrefOf(link), c.href);
    EXPECT_EQ(link.substr(link.size() - c.end.size()), c.end);
  }
}

TEST_F(SessionLinksTest, OptionalPartsInTheirPlaces) {
  const WebSession s = fullSession();
  // The path before the question mark comes from the request environment, not from the session's
  // cbn, which travels only as a pair. Both are set here so that they agree.
  setCgiPath(s.cbn);
  EXPECT_EQ(hrefOf(genViewRef(s, 126, 11, 12, PAGE_DAILY)->str()),
            "/cgi/w.cgi?cd=&ds=12x11x126&un=ann&hn=calhost&dn=agent:2&pun=bob&bun=carl&rpt=/img&"
            "cbn=/cgi/w.cgi&dow=sun&lan=De&epw=t1.5.ab&mrd=14&mrc=2&mrb=3&bnv=8&rdb=home&"
            "tdb=other%24%24&tzs=UTC&");
  // The help link orders its pairs differently: rpt, cbn, dow and lan come after mrb, not before
  // epw as in the view. It also leaves out bnv although the session has 8.
  EXPECT_EQ(hrefOf(genHelpRef(s).str()),
            "/cgi/w.cgi?hp=1&ds=12x11x126&un=ann&hn=calhost&dn=agent:2&pun=bob&bun=carl&"
            "epw=t1.5.ab&mrd=14&mrc=2&mrb=3&rpt=/img&cbn=/cgi/w.cgi&dow=sun&lan=De&rdb=home&"
            "tdb=other%24%24&tzs=UTC");

  // lan without rpt still travels in every link.
  WebSession german = plainSession();
  german.lan = "De";
  for (const std::string& link :
       {genViewRef(german, 126, 11, 12, PAGE_DAILY)->str(),
        genItemRef(german, 126, 11, 12, 0, 14).str(),
        genButtonRef(german, 126, 11, 12, PAGE_IN_BOX).str(), genHelpRef(german).str()}) {
    EXPECT_EQ(pairValue(queryOf(hrefOf(link)), "lan"), "De") << link;
  }
}

TEST_F(SessionLinksTest, TheStampTravelsScrambledBeforeOrAfterTheZone) {
  WebSession s = plainSession();
  s.stampTime = 1700000000;
  struct Case {
    const char* name;
    std::string link;
    bool etsAfterTzs;
  };
  const Case cases[] = {
      {"view", genViewRef(s, 126, 11, 12, PAGE_DAILY)->str(), true},
      {"item", genItemRef(s, 126, 11, 12, 5, 17).str(), false},
      {"button", genButtonRef(s, 126, 11, 12, PAGE_BROWSE).str(), false},
      {"help", genHelpRef(s).str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string href = hrefOf(c.link);
    const std::string stamp = pairValue(queryOf(href), "ets");
    EXPECT_EQ(stamp.size(), STAMP_LENGTH);
    EXPECT_EQ(unscrambleStamp(stamp), 1700000000u);
    EXPECT_EQ(decodeStampField(stamp), "1700000000");
    // The view puts ets after tzs and the other three builders put it before, so one comparison of
    // positions covers both orders.
    EXPECT_EQ(href.find("ets=") > href.find("tzs="), c.etsAfterTzs) << href;
  }
  // Zero means no stamp: the key itself disappears, rather than staying with an empty value.
  s.stampTime = 0;
  EXPECT_EQ(hrefOf(genHelpRef(s).str()).find("ets"), std::string::npos);
}

// A new item's link carries a token of its own, another on each link
// written, and never an item's id; an existing item's link carries none.
TEST_F(SessionLinksTest, NewItemLinksCarryAFreshToken) {
  const WebSession s = plainSession();
  struct Case {
    std::int32_t itemNumber;
    bool carriesToken;
  } const cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4711, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.itemNumber);
    // Two links from identical arguments, so a difference between their tokens can come only from
    // the separate calls.
    const std::string first = queryOf(hrefOf(genItemRef(s, 126, 11, 12, c.itemNumber, 14).str()));
    const std::string second = queryOf(hrefOf(genItemRef(s, 126, 11, 12, c.itemNumber, 14).str()));
    EXPECT_EQ(pairValue(first, "ix"), std::to_string(c.itemNumber));
    EXPECT_EQ(pairValue(first, "nid"), "<none>") << first;
    if (!c.carriesToken) {
      EXPECT_EQ(pairValue(first, "nln"), "<none>") << first;
      continue;
    }
    const std::string token = pairValue(first, "nln");
    EXPECT_TRUE(validFormToken(token)) << token;
    EXPECT_NE(pairValue(second, "nln"), token);
  }
}

TEST_F(SessionLinksTest, KindsOutsideTheBuildersRows) {
  const WebSession s = plainSession();
  // The three functions answer an unknown kind in different ways. The view returns an empty
  // optional, which a caller must test before using it; the button returns an error text in place
  // of a link; pageKeyOfKind falls back to "cd", the daily view's key.
  EXPECT_FALSE(genViewRef(s, 126, 11, 12, 5).has_value());
  EXPECT_FALSE(genViewRef(s, 126, 11, 12, -1).has_value());
  EXPECT_EQ(genButtonRef(s, 126, 11, 12, PAGE_PASSWORD).str(), "Error in genButtonRef()");
  EXPECT_EQ(genButtonRef(s, 126, 11, 12, PAGE_MONTHLY).str(), "Error in genButtonRef()");
  EXPECT_EQ(pageKeyOfKind(-1), "cd");
  EXPECT_EQ(pageKeyOfKind(22), "cd");
  EXPECT_EQ(pageKeyOfKind(PAGE_CANCEL), "CNL");
  EXPECT_EQ(pageKeyOfKind(PAGE_EDIT_PERMISSION), "es");
}

// Each index gives the key that the query decoder reads back as that field;
// past either end there is none.
TEST_F(SessionLinksTest, EachFieldIndexNamesTheKeyTheDecoderReadsAsIt) {
  for (int i = 0; i < FIELD_KEY_COUNT; ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string_view> key = fieldKeyOfIndex(i);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(fieldKeyCode(*key), i) << *key;
  }
  EXPECT_FALSE(fieldKeyOfIndex(FIELD_KEY_COUNT).has_value());
  EXPECT_FALSE(fieldKeyOfIndex(-1).has_value());
}

TEST_F(SessionLinksTest, ValuesAreEncodedAndTheHrefEscaped) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  // A space becomes a plus, so a real plus must become %2B or it would read back as a space. Text
  // outside ASCII is encoded byte by byte: the two UTF-8 bytes C3 B8 give %C3%B8.
  const Case cases[] = {
      {"ann smith", "ann+smith"},
      {"a&b=c+d%e", "a%26b%3Dc%2Bd%25e"},
      {"\"><script>", "%22%3E%3Cscript%3E"},
      {"host:3/x@y_z.-~", "host:3/x@y_z.-~"},
      {"J\xC3\xB8rn", "J%C3%B8rn"},
      {"#'", "%23%27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(queryValueEncoded(c.value), c.encoded);
  }
  // Nothing of a value or of the gateway path leaves the attribute.
  WebSession s = plainSession();
  s.un = "\"><script>alert(1)</script>";
  setCgiPath("/cgi-bin/a'b.cgi");
  const std::string link = genViewRef(s, 126, 11, 12, PAGE_DAILY)->str();
  // Cuts off the 9 characters that open the tag up to the first quote, and the 3 that close it:
  // quote, angle bracket and line feed. What remains is the raw, still escaped attribute value.
  const std::string inside = link.substr(9, link.size() - 9 - 3);
  EXPECT_EQ(inside.find_first_of("<>\"'"), std::string::npos) << link;
  EXPECT_EQ(hrefOf(link).rfind("/cgi-bin/a'b.cgi?cd=&", 0), 0u);
}

// Every session value a link carries reads back unchanged through the query
// decoder, however awkward the text.
class LinkRoundTripTest : public SessionLinksTest {
 protected:
  LinkRoundTripTest() {
    saveAgentZone();
    setUrlTimeout(600);
  }
  ~LinkRoundTripTest() override {
    restoreAgentZone();
    setCatLanguage(nullptr);
    setUrlTimeout(0);
  }

  // As a member, this is constructed before the constructor's body and destroyed after the
  // destructor's body. The agent zone is therefore both saved and restored while TZ is UTC.
  tallro::testing::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(LinkRoundTripTest, SessionValuesSurviveTheQueryDecoder) {
  // Texts with every character a query or a page gives a meaning to.
  const std::pair<std::string WebSession::*, const char*> kTexts[] = {
      {&WebSession::un, "ann & co+50% off"},
      {&WebSession::hn, "calhost:3"},
      {&WebSession::epw, "t1.17.0a+b/c=d%"},
      {&WebSession::pun, "bob \"the\" <b>"},
      {&WebSession::bun, "carl's=1#x"},
      {&WebSession::rdb, "home base"},
      {&WebSession::rpt, "/icons/x"},
      {&WebSession::cbn, "/cgi-bin/w.cgi"},
      {&WebSession::dow, "mon"},
      {&WebSession::lan, "Fr"},
      {&WebSession::tdb, "other$$"},
      {&WebSession::tzs, "UTC"},
  };
  WebSession s = fullSession();
  // The same table fills the session here and checks the decoded one below, so a text field added
  // to it is covered on both sides.
  for (const auto& [field, text] : kTexts) s.*field = text;
  s.stampTime = 1700000123;
  // An unset mrb is -1, so 0 is a real value that must come back as 0.
  s.mrb = 0;
  struct Case {
    const char* name;
    std::string link;
    std::int32_t kind;
    std::string ds;
  };
  const Case cases[] = {
      {"view", genViewRef(s, 126, 1, 27, PAGE_WEEKLY)->str(), PAGE_WEEKLY, "27x1x126"},
      {"view of another kind", genViewRef(s, 126, 1, 27, PAGE_DAILY)->str(), PAGE_DAILY,
       "27x1x126"},
      {"button", genButtonRef(s, 126, 1, 27, PAGE_GO_TO).str(), PAGE_GO_TO, "27x1x126"},
      {"help", genHelpRef(s).str(), PAGE_HELP, "12x11x126"},
  };
  // The decoder alone: no calendar server is asked who the session's user is.
  setSessionSetupForTesting([](DecodedRequest&) { return 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WebRequest> request;
    FormActions actions;
    // An assertion, not an expectation, because the next line dereferences the request.
    ASSERT_EQ(decodeQuery(queryOf(hrefOf(c.link)), &request, &actions), 0);
    const WebSession& d = *request->session;
    EXPECT_EQ(request->kind, c.kind);
    for (const auto& [field, text] : kTexts) EXPECT_EQ(d.*field, text);
    EXPECT_EQ(d.stampTime, s.stampTime);
    EXPECT_EQ(d.mrd, s.mrd);
    EXPECT_EQ(d.mrc, s.mrc);
    EXPECT_EQ(d.mrb, s.mrb);
    EXPECT_EQ(d.ds, c.ds);
  }
  setSessionSetupForTesting({});
  // The item link's pairs, as the decoder splits them.
  const std::string query = queryOf(hrefOf(genItemRef(s, 126, 1, 27, 99, 14).str()));
  EXPECT_EQ(pairValue(query, "un"), s.un);
  EXPECT_EQ(pairValue(query, "epw"), s.epw);
  EXPECT_EQ(pairValue(query, "Es"), "27x1x126");
  EXPECT_EQ(pairValue(query, "ix"), "99");
  EXPECT_EQ(pairValue(query, "rdb"), s.rdb);
}

TEST_F(SessionLinksTest, HiddenStateFields) {
  WebSession s = plainSession();
  tallro::testing::PageCapture capture;
  genHiddenStamp(nullptr);
  genHiddenStamp(&s);
  // Neither a null session nor a zero stamp writes a field. Taking the captured text also empties
  // the capture, so each later check sees only what was written since.
  EXPECT_EQ(capture.take(), "");
  s.stampTime = 42;
  genHiddenStamp(&s);
  const std::string field = tallro::testing::unescapeHtml(capture.take());
  const std::string prefix = "<input type=hidden name= \"ets\" value=\"";
  ASSERT_EQ(field.rfind(prefix, 0), 0u) << field;
  EXPECT_EQ(unscrambleStamp(field.substr(prefix.size(), STAMP_LENGTH)), 42u);
  genHiddenSetFlags(1);
  genHiddenClearFlags(3);
  EXPECT_EQ(tallro::testing::unescapeHtml(capture.take()),
            "<input type=hidden name= \"SFG\" value=\"1\">\n"
            "<input type=hidden name= \"CFG\" value=\"3\">\n");
  EXPECT_EQ(testSessionFlag(nullptr, 1), 0);
  // The value 3 has bits 1 and 2 set, so asking for 1 gives 1 and asking for 4 gives 0.
  s.flags = 3;
  EXPECT_EQ(testSessionFlag(&s, 1), 1);
  EXPECT_EQ(testSessionFlag(&s, 4), 0);
  // Text that is no number still yields a stamp of full length.
  EXPECT_EQ(encodeStampField("not a number").size(), STAMP_LENGTH);
  EXPECT_EQ(unscrambleStamp(encodeStampField("77")), 77u);
}

}  // namespace
}  // namespace tallro::webagent
