/*
 * Checks how a browser's query string becomes a request with a page kind, session fields and form
 * actions, and how decoding sets process-wide state such as TZ, the message language and the
 * chosen databases. Table tests run many queries through decodeQuery and compare the outcome,
 * partly as text made by the helpers below. Other tests call decodePairs, buildActionData or the
 * text functions directly, to see steps that a whole decoding does not show. The fixtures stub the
 * session set-up and put shared state back, since one test's zone, language or time limit would
 * otherwise reach the next.
 */
#include "webagent/core/query_decoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_stamp.h"
#include "webagent/core/session_zone.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;
using tallro::testing::ScopedEnv;

// A session field by its query key (or a name for the fields no key fills
// directly), as text.
std::string sessionField(const WebSession& s, const std::string& name) {
  // The table is built anew on each call because its lambdas capture `s` by reference; a static
  // table would keep pointing at the first session. Only the field asked for is turned into text.
  const std::map<std::string, std::function<std::string()>> fields = {
      {"un", [&] { return s.un; }},
      {"pun", [&] { return s.pun; }},
      {"bun", [&] { return s.bun; }},
      {"hn", [&] { return s.hn; }},
      {"dn", [&] { return s.dn; }},
      {"ds", [&] { return s.ds; }},
      {"Es", [&] { return s.Es; }},
      {"pw", [&] { return s.pw; }},
      {"epw", [&] { return s.epw; }},
      {"ix", [&] { return std::to_string(s.ix); }},
      {"pp", [&] { return std::to_string(s.pp); }},
      {"amd", [&] { return std::to_string(s.amd); }},
      {"help", [&] { return std::to_string(s.help); }},
      {"mrd", [&] { return std::to_string(s.mrd); }},
      {"mrc", [&] { return std::to_string(s.mrc); }},
      {"mrb", [&] { return std::to_string(s.mrb); }},
      {"rpt", [&] { return s.rpt; }},
      {"cbn", [&] { return s.cbn; }},
      {"dow", [&] { return s.dow; }},
      {"lan", [&] { return s.lan; }},
      {"log", [&] { return s.log; }},
      {"rdb", [&] { return s.rdb; }},
      {"tdb", [&] { return s.tdb; }},
      {"tzs", [&] { return s.tzs; }},
      {"flags", [&] { return std::to_string(s.flags); }},
      {"find", [&] { return s.findButton; }},
      {"shown",
       [&] {
         // The numbers are printed as the session stores them: years since 1900, days counted from
         // 0, and -1 for a part not taken. So "day=5&yer=1998" reads "98/-1/4".
         return std::to_string(s.shownYear) + "/" + std::to_string(s.shownMonth) + "/" +
                std::to_string(s.shownDay);
       }},
      {"proxy", [&] { return s.proxyName + "#" + std::to_string(s.proxyChoice); }},
      {"browse", [&] { return s.browseName + "#" + std::to_string(s.browseChoice); }},
  };
  const auto it = fields.find(name);
  // A name missing from the table gives a marker text instead of an empty one, so a misspelt name
  // in a case fails even where the case expects "".
  return it == fields.end() ? "<no such field " + name + ">" : it->second();
}

// The actions as their keys, ":C" marking a confirmed one.
std::string actionKeys(const FormActions& actions) {
  // The keys come in list order with one blank between them, so "Aev=1&Dev:C=1" gives "Aev Dev:C"
  // and an empty list gives "". A changed order or a lost confirmation therefore fails the
  // comparison.
  std::string text;
  for (const auto& action : actions) {
    if (!text.empty()) text += " ";
    text += std::string(ACTION_KEYS[action->code]) + (action->confirmed ? ":C" : "");
  }
  return text;
}

// The piece brings its own separator, which also ends the result. That is why ten expected actions
// are written as nine times "Aev " and a last "Aev" without the blank.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Every decoding starts from the agent's zone: the tests fix it as UTC. The
// session set-up, which has tests of its own, lets every request through.
class QueryDecodingTest : public ::testing::Test {
 protected:
  // The member tz_ is constructed before this body runs, so the zone saved here is UTC whatever TZ
  // the test program was started with. The stub returns 0, which lets decoding go on without a
  // real login.
  QueryDecodingTest() {
    saveAgentZone();
    setSessionSetupForTesting([](DecodedRequest&) { return 0; });
  }
  // This body runs before tz_ is destroyed: the agent's zone is restored first, and the program's
  // own TZ comes back last. Language and time limit are process-wide and are reset here even when
  // a test stops early at a failed ASSERT.
  ~QueryDecodingTest() override {
    setSessionSetupForTesting({});
    restoreAgentZone();
    resetRequestEnvironment();
    setCatLanguage(nullptr);
    setUrlTimeout(0);
  }

  // Must stay a member of the fixture: a local variable in the constructor would give TZ back
  // before the test body starts.
  ScopedEnv tz_{"TZ", "UTC"};
};

// Each case compares the page kind and the whole action list, but only those session fields that
// it names. A side effect on another field goes unnoticed unless the case lists it.
TEST_F(QueryDecodingTest, QueriesToFieldsAndActions) {
  struct Case {
    // A std::string, not a C string, because one case has a NUL inside: the length 15 covers
    // "un=ann", the NUL, "x&" and "un=bob". Without the length the text would end at the NUL
    // before decodeQuery saw it.
    std::string query;
    // -1 is expected where nothing in the query settles on a page, as with session fields alone.
    std::int32_t kind;
    std::map<std::string, std::string> fields;
    // Empty means that no action at all may be decoded; it does not mean "not checked".
    std::string actions;
  };
  // Several cases stand in pairs on both sides of a limit, and both must move if the limit does.
  // Twelve "Aev" keys leave ten actions. With pp=15 a click at x 669 opens the permission tab and
  // one at 670 the participants. Of 300 search results number 256 can be opened and number 257
  // cannot. A page kind of 19 is taken and 20 is not. "fsl" counts results from 1: with hix 10 and
  // 2 sent, "fsl=2.x" opens item 2 with the date sent after it.
  const Case cases[] = {
      {"cw=1&un=ann&hn=h", PAGE_WEEKLY, {{"un", "ann"}, {"hn", "h"}}, ""},
      {"un=a%2Bb+c&cd=1", PAGE_DAILY, {{"un", "a+b c"}}, ""},
      // Repeated keys: the last value counts, the edit mode keeps the first.
      {"un=ann&un=bob", -1, {{"un", "bob"}}, ""},
      {"amd=1&amd=2", -1, {{"amd", "1"}}, ""},
      {"cw=1&cm=1", PAGE_MONTHLY, {}, ""},
      // Field and action keys match on three characters, page keys on two.
      {"cdx=1", PAGE_DAILY, {}, ""},
      {"unx=1&cw=1", PAGE_WEEKLY, {{"un", ""}}, ""},
      {"fd:dofind=1", PAGE_FIND, {{"find", "fd:dofind"}}, ""},
      {"fd=1", PAGE_FIND, {{"find", ""}}, ""},
      {"Aev:C=OK", PAGE_EDIT_TITLE, {}, "Aev:C"},
      {"Aev:C.x=5", PAGE_EDIT_TITLE, {}, "Aev"},
      {"Aev=1&Dev:C=1", PAGE_EDIT_TITLE, {}, "Aev Dev:C"},
      {"cw=1&Msp=1", PAGE_SECURITY, {}, "Msp"},
      {"cw=1&Cp1=1&apt=1", PAGE_WEEKLY, {}, "Cp1 apt"},
      {repeated("Aev=1&", 12), PAGE_EDIT_TITLE, {}, repeated("Aev ", 9) + "Aev"},
      // Empty values are not applied; pieces without "=" are nothing.
      {"un=&cw", -1, {{"un", ""}}, ""},
      {"=un&un", -1, {{"un", ""}}, ""},
      // Bad percent escapes stay as they are; UTF-8 passes unchanged.
      {"un=a%zz&hn=100%&dn=%4", -1, {{"un", "a%zz"}, {"hn", "100%"}, {"dn", "%4"}}, ""},
      {"un=J%C3%B8rn%A0", -1, {{"un", "J\xC3\xB8rn\xA0"}}, ""},
      // A NUL ends the query.
      {std::string("un=ann\0x&un=bob", 15), -1, {{"un", "ann"}}, ""},
      // Numbers.
      {"ix=11&pp=14&mrd=-1&mrb=3",
       -1,
       {{"ix", "11"}, {"pp", "14"}, {"mrd", "-1"}, {"mrb", "3"}},
       ""},
      {"ix=99999999999999", -1, {{"ix", "2147483647"}}, ""},
      {"HLP=1", -1, {{"help", "1"}}, ""},
      {"HLP=1&NLP=1", -1, {{"help", "0"}}, ""},
      // Passwords: the typed one as typed, no stored form; epw is the token.
      {"pw=secret", -1, {{"pw", "secret"}, {"epw", ""}}, ""},
      {"epw=t1.5.ab", -1, {{"epw", "t1.5.ab"}, {"pw", ""}}, ""},
      // The shown date from the Go To fields drops the date text.
      {"ds=1x1x90&day=5&yer=1998", -1, {{"ds", ""}, {"shown", "98/-1/4"}}, ""},
      {"day=5&ds=1x1x90", -1, {{"ds", "1x1x90"}, {"shown", "-1/-1/4"}}, ""},
      // A day or year outside the calendar's, or a page kind that is none,
      // is not taken: the pages reckon with them. A day no month has gets
      // the field's notice.
      {"yer=-2147483648&ds=1x1x90", -1, {{"shown", "-1/-1/-1"}, {"ds", "1x1x90"}}, ""},
      {"day=2147483647&yer=2147483647", PAGE_MESSAGE, {{"shown", "-1/-1/-1"}}, ""},
      {"day=0&day=32&day=-1&day=x", PAGE_MESSAGE, {{"shown", "-1/-1/-1"}}, ""},
      {"day=31&yer=2035", -1, {{"shown", "135/-1/30"}}, ""},
      {"yer=1903&yer=1904", -1, {{"shown", "4/-1/-1"}}, ""},
      // A later value of a key is checked as the first: not taken, the
      // earlier date stays.
      {"yer=1904&yer=1903", -1, {{"shown", "4/-1/-1"}}, ""},
      {"yer=2035&yer=2036", -1, {{"shown", "135/-1/-1"}}, ""},
      {"ds=1x1x90&day=0", -1, {{"ds", "1x1x90"}, {"shown", "-1/-1/-1"}}, ""},
      {"ds=1x1x90&day=32", -1, {{"ds", "1x1x90"}, {"shown", "-1/-1/-1"}}, ""},
      {"ds=1x1x90&yer=1903", -1, {{"ds", "1x1x90"}, {"shown", "-1/-1/-1"}}, ""},
      {"pp=2147483647&pp=-2&pp=20", -1, {{"pp", "-1"}}, ""},
      {"pp=19", -1, {{"pp", "19"}}, ""},
      // Flag bits: only values of a byte.
      {"SFG=1&SFG=4", -1, {{"flags", "5"}}, ""},
      {"FLG=3&CFG=0", -1, {{"flags", "1"}}, ""},
      {"FLG=3&CFG=2", -1, {{"flags", "0"}}, ""},
      {"FLG=2&SFG=256&FLG=-1&FLG=999", -1, {{"flags", "2"}}, ""},
      // The last calendar view is a view.
      {"mrc=2", -1, {{"mrc", "2"}}, ""},
      {"mrc=1&mrc=14&mrc=-3&mrc=99", -1, {{"mrc", "1"}}, ""},
      // Addresses the pages will use: paths on this site only.
      {"rpt=/img&cbn=/cgi/x.cgi&log=/in.html?from=a:b",
       -1,
       {{"rpt", "/img"}, {"cbn", "/cgi/x.cgi"}, {"log", "/in.html?from=a:b"}},
       ""},
      {"rpt=http://evil/i&cbn=https://evil/x.cgi&log=http://evil/in",
       -1,
       {{"rpt", ""}, {"cbn", ""}, {"log", ""}},
       ""},
      {"rpt=//evil/i&cbn=//evil/x.cgi&log=javascript:alert(1)",
       -1,
       {{"rpt", ""}, {"cbn", ""}, {"log", ""}},
       ""},
      {"rpt=img&cbn=x.cgi&log=%2Fin%0A", -1, {{"rpt", ""}, {"cbn", ""}, {"log", ""}}, ""},
      {"rpt=javascript:alert(1)&cbn=//evil.example/x&log=%2F%5Cevil.example",
       -1,
       {{"rpt", ""}, {"cbn", ""}, {"log", ""}},
       ""},
      {"dow=mon&lan=De&rdb=a&tdb=b$$",
       -1,
       {{"dow", "mon"}, {"lan", "De"}, {"rdb", "a"}, {"tdb", "b$$"}},
       ""},
      // Proxy and browse users.
      {"bun=bob&pun=carol",
       -1,
       {{"bun", "bob"}, {"pun", "carol"}, {"proxy", "carol#1"}, {"browse", "#-1"}},
       ""},
      {"pun=carol&bun=bob", -1, {{"proxy", "#-1"}, {"browse", "bob#1"}}, ""},
      {"pun=%60nodb%60ann", -1, {{"pun", "`nodb`ann"}, {"proxy", "ann#1"}}, ""},
      {"pun=%60nodb", -1, {{"proxy", "#1"}}, ""},
      // Tab jumps by the previous page and the click's x.
      {"ed=1&jmp.x=300&pp=14", PAGE_EDIT_NOTES, {}, ""},
      {"jmp.x=0&pp=15&ep=1", PAGE_EDIT_TITLE, {}, ""},
      {"jmp.x=669&pp=15&ep=1", PAGE_EDIT_PERMISSION, {}, ""},
      {"jmp.x=670&pp=15&ep=1", PAGE_EDIT_PARTICIPANTS, {}, ""},
      {"jmp.y=300&pp=14&ep=1", PAGE_EDIT_TITLE, {}, ""},
      {"sc=1&jmp.x=200&pp=8", PAGE_PASSWORD, {}, ""},
      {"sc=1&jmp.x=268&pp=8", PAGE_SECURITY, {}, ""},
      {"cw=1&jmp.x=300&pp=1", PAGE_WEEKLY, {}, ""},
      // A tab's own button, pressed with the keyboard (at 0,0) or clicked
      // anywhere on it, opens its tab; a tab the bar does not have opens none.
      {"ed=1&jmp3.x=0&jmp3.y=0&pp=14", PAGE_EDIT_RECURRING, {}, ""},
      {"jmp1.x=0&jmp1.y=0&pp=18&ep=1", PAGE_EDIT_PARTICIPANTS, {}, ""},
      {"jmp4.x=60&jmp4.y=10&pp=15&ep=1", PAGE_EDIT_PERMISSION, {}, ""},
      {"jmp0.x=133&jmp0.y=10&pp=15&ep=1", PAGE_EDIT_TITLE, {}, ""},
      {"jmp2.x=0&pp=14&ep=1", PAGE_EDIT_NOTES, {}, ""},
      {"jmp5.x=0&jmp5.y=0&pp=15&ep=1", PAGE_EDIT_TITLE, {}, ""},
      {"jmpx.x=300&pp=15&ep=1", PAGE_EDIT_TITLE, {}, ""},
      // The Find page's results (an index of 0-2 opens a new item: no server here).
      {"pp=7&jmp.x=1&fsl=2.x&hix=10&hds=3x4x97&hix=2&hds=5x6x97",
       PAGE_EDIT_TITLE,
       {{"ix", "2"}, {"Es", "5x6x97"}},
       ""},
      {"pp=7&jmp.x=1&fsl=3.x&hix=10&hds=3x4x97&hix=11&hds=5x6x97", PAGE_FIND, {{"ix", "0"}}, ""},
      {"pp=7&jmp.x=1&fsl=2.x&hix=10&hds=3x4x97&hix=11", PAGE_FIND, {{"Es", ""}}, ""},
      {"pp=7&jmp.x=1&fsl=0.x&hix=10&hds=3x4x97", PAGE_FIND, {}, ""},
      {"pp=7&jmp.x=1&fsl=-1.x&hix=10&hds=3x4x97", PAGE_FIND, {}, ""},
      {"pp=7&jmp.x=1&fsl=99999999999.x&hix=10&hds=3x4x97", PAGE_FIND, {}, ""},
      {"pp=7&jmp.x=1&fsl=1&hix=10&hds=3x4x97", PAGE_FIND, {}, ""},
      {"pp=7&jmp.x=1&hix=10&hds=3x4x97", PAGE_FIND, {}, ""},
      {"pp=7&jmp.x=1&fsl=257.x&" + repeated("hix=1&hds=0x0x90&", 300), PAGE_FIND, {}, ""},
      {"pp=7&jmp.x=1&fsl=256.x&" + repeated("hix=1&hds=0x0x90&", 300), PAGE_EDIT_TITLE, {}, ""},
      // Cancels of the dialogs.
      {"pp=4&CNL0:0=1", PAGE_DAILY, {{"proxy", "#0"}, {"browse", "#0"}}, ""},
      {"mrc=1&rdb=a&tdb=b&bun=bob&pp=4&CNL0:0.x=1",
       PAGE_WEEKLY,
       {{"browse", "#0"}, {"bun", ""}, {"rdb", ""}, {"tdb", ""}},
       ""},
      {"pp=4&CNLbob:carol.x=1", PAGE_DAILY, {{"browse", "bob#1"}, {"proxy", "carol#1"}}, ""},
      {"pp=4&CNLbob:carol.y=1", PAGE_DAILY, {{"browse", "bob#1"}, {"proxy", "carol#1"}}, ""},
      {"pp=4&CNLbob:0=1&bun=dave", PAGE_DAILY, {{"bun", "bob"}, {"browse", "bob#1"}}, ""},
      {"pp=5&CNL=1&pun=carol", PAGE_DAILY, {{"pun", ""}, {"proxy", "#0"}}, ""},
      {"pun=carol&pp=5&CNL0:0=1", PAGE_DAILY, {{"pun", ""}, {"proxy", "#0"}}, ""},
      {"pp=6&CNL3x4x98=1", PAGE_DAILY, {{"ds", "3x4x98"}, {"shown", "98/4/3"}}, ""},
      {"pp=3&CNL=1&cw=1", PAGE_WEEKLY, {}, ""},
      {"pp=4&CN=1", PAGE_DAILY, {{"browse", "#0"}}, ""},
  };
  for (const Case& c : cases) {
    // Cut to 200 characters because the repeated queries are long: 300 pieces of
    // "hix=1&hds=0x0x90&" alone make 5100 characters.
    SCOPED_TRACE(c.query.substr(0, 200));
    // Declared before the actions, so it is destroyed after them: the actions hold plain pointers
    // to the session that the request owns. Both are new for each case, so nothing is carried over
    // from the one before.
    std::unique_ptr<WebRequest> request;
    FormActions actions;
    // A failed ASSERT leaves the whole test, and the cases after it do not run. It is used here
    // because the lines below dereference the request; the EXPECT lines let the other cases go on.
    ASSERT_EQ(decodeQuery(c.query, &request, &actions), 0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->kind, c.kind);
    for (const auto& [name, value] : c.fields) {
      EXPECT_EQ(sessionField(*request->session, name), value) << name;
    }
    EXPECT_EQ(actionKeys(actions), c.actions);
    // The action's session pointer is the request's own session, not a copy. An action must
    // therefore not be used after its request is gone.
    for (const auto& action : actions) EXPECT_EQ(action->session, request->session.get());
  }
}

// The Browse or Proxy page's OK sends no user when none is chosen in its
// list: the page comes again, saying so, with its database and group as
// chosen. The list's last line only widens it (spaces, no-break ones as the
// browser sends them): chosen, it is no user either. A user chosen (the one
// in force comes as a hidden field first), Cancel, or a show button goes on
// as asked.
TEST_F(QueryDecodingTest, TheBrowseAndProxyPagesOkWithNoUserChosenAsksForOne) {
  // What the two pages send along with any button: the page they came from (5 for Proxy, 4 for
  // Browse), the calendar view to go back to (mrc=2, the monthly one) and a group filter that must
  // survive the notice. The closing "&" lets each case append its own fields.
  const std::string page = "pp=5&px=px&mrc=2&gpf=Sales&";
  const std::string browse = "pp=4&bw=bw&mrc=2&gpf=Sales&";
  // A blank choice does not replace a user sent earlier: "pun=carol" followed by a "pun" of
  // no-break spaces goes on to the month, although a repeated key otherwise takes its last value.
  // A proxy user does not count as a browse user, so "pun=carol" before the Browse page's OK still
  // asks.
  struct Case {
    std::string query;
    std::int32_t kind;
    // Needed beside the page kind: the show button and the help button also lead back to the same
    // page, but without the notice.
    bool asked;
  } const cases[] = {
      {page + "cm=OK", PAGE_PROXY, true},
      {page + "pun=%C2%A0%C2%A0%C2%A0&cm=OK", PAGE_PROXY, true},
      {page + "pun=+%C2%A0+&cm=OK", PAGE_PROXY, true},
      {"pun=carol&" + page + "pun=%C2%A0%C2%A0&cm=OK", PAGE_MONTHLY, false},
      {page + "pun=carol&cm=OK", PAGE_MONTHLY, false},
      {"pun=carol&" + page + "cm=OK", PAGE_MONTHLY, false},
      {page + "pun=ann&cm=OK", PAGE_MONTHLY, false},
      {page + "CNL0:0=Cancel", PAGE_MONTHLY, false},
      {page + "px.x=3&px.y=4", PAGE_PROXY, false},
      {page + "HLP=Show+Help", PAGE_PROXY, false},
      {"pp=6&gp=gp&mrc=2&mon=April&cm=OK", PAGE_MONTHLY, false},
      {browse + "cm=OK", PAGE_BROWSE, true},
      {browse + "bun=%C2%A0%C2%A0%C2%A0&cm=OK", PAGE_BROWSE, true},
      {browse + "bun=+%C2%A0+&cm=OK", PAGE_BROWSE, true},
      {"pun=carol&" + browse + "cm=OK", PAGE_BROWSE, true},
      {"bun=carol&" + browse + "bun=%C2%A0%C2%A0&cm=OK", PAGE_MONTHLY, false},
      {browse + "bun=carol&cm=OK", PAGE_MONTHLY, false},
      {"bun=carol&" + browse + "cm=OK", PAGE_MONTHLY, false},
      {browse + "bun=ann&cm=OK", PAGE_MONTHLY, false},
      {browse + "CNL0:0=Cancel", PAGE_MONTHLY, false},
      {browse + "bw.x=3&bw.y=4", PAGE_BROWSE, false},
      {browse + "HLP=Show+Help", PAGE_BROWSE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::unique_ptr<WebRequest> request;
    FormActions actions;
    ASSERT_EQ(decodeQuery(c.query, &request, &actions), 0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->kind, c.kind);
    const DialogForm* form = request->dialogForm.get();
    // The form may be null, since pages that are no dialog need none, so it is tested before its
    // message is read. Past the `continue` below, the form and its message are known to exist.
    const bool asked = form != nullptr && form->message.has_value();
    EXPECT_EQ(asked, c.asked);
    if (!asked) continue;
    EXPECT_EQ(form->message->str(), "No user was chosen: choose one in the list, then OK.");
    EXPECT_EQ(form->groupFilter.value_or(""), "Sales");
    // "#-1" is the untouched state, an empty name and no choice made. The blank line of the list
    // must not have been stored as a user.
    EXPECT_EQ(sessionField(*request->session, c.kind == PAGE_BROWSE ? "browse" : "proxy"), "#-1");
  }
}

// The error page stands in the page stream: the loop sends it as it is.
TEST_F(QueryDecodingTest, EmptyQueryIsIncomplete) {
  PageCapture capture;
  // Starts as a real request, so that the null check below proves that a failed decoding clears
  // what the caller passed in.
  std::unique_ptr<WebRequest> request = newWebRequest();
  FormActions actions;
  EXPECT_EQ(decodeQuery("", &request, &actions), QUERY_ERROR_INCOMPLETE);
  EXPECT_EQ(request, nullptr);
  EXPECT_TRUE(actions.empty());
  EXPECT_NE(capture.take().find("<h4>Incomplete query string</h4>"), std::string::npos);
  // The length 5 keeps the leading NUL and the text after it. The NUL ends the query at once, so
  // this counts as empty although "cw=1" follows.
  EXPECT_EQ(decodeQuery(std::string("\0cw=1", 5), &request, &actions), QUERY_ERROR_INCOMPLETE);
  EXPECT_NE(capture.take().find("<h4>Incomplete query string</h4>"), std::string::npos);
}

TEST_F(QueryDecodingTest, ZonesFromTheQuery) {
  struct Case {
    const char* query;
    const char* tzs;  // what the session keeps
    const char* tz;   // TZ after decoding
  };
  // A refused zone leaves the earlier state alone: by itself it gives an empty field and the
  // agent's UTC, after "Europe/Berlin" it leaves Berlin in force. "DEFAULT" is kept in the session
  // as text, while TZ goes back to the agent's zone. The plus sign in "<UTC+3>-3" is sent as %2B
  // because a bare "+" decodes to a blank.
  const Case cases[] = {
      {"tzs=Europe/Berlin", "Europe/Berlin", "Europe/Berlin"},
      {"tzs=EST5EDT", "EST5EDT", "EST5EDT"},
      {"tzs=%3CUTC%2B3%3E-3", "<UTC+3>-3", "<UTC+3>-3"},
      {"tzs=EST5EDT&tzs=DEFAULT", "DEFAULT", "UTC"},
      // Hostile: paths and files of the query's choosing.
      {"tzs=/etc/passwd", "", "UTC"},
      {"tzs=%2Fetc%2Fshadow", "", "UTC"},
      {"tzs=:/etc/localtime", "", "UTC"},
      {"tzs=../../../../etc/passwd", "", "UTC"},
      {"tzs=Europe/../../../../tmp/x", "", "UTC"},
      {"tzs=Europe/Berlin%0A", "", "UTC"},
      {"tzs=Europe/Berlin&tzs=/etc/passwd", "Europe/Berlin", "Europe/Berlin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::unique_ptr<WebRequest> request;
    FormActions actions;
    ASSERT_EQ(decodeQuery(c.query, &request, &actions), 0);
    EXPECT_EQ(request->session->tzs, c.tzs);
    const char* tz = std::getenv("TZ");
    // Looks at the real environment variable, since that is what the C library's time functions
    // read, and not only at the session's field.
    EXPECT_STREQ(tz != nullptr ? tz : "<unset>", c.tz);
  }
}

// TZ belongs to the whole process and outlives a request. The second query names no zone, so only
// a reset at the start of decoding can bring UTC back after Tokyo.
TEST_F(QueryDecodingTest, EveryRequestStartsFromTheAgentsZone) {
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  ASSERT_EQ(decodeQuery("tzs=Asia/Tokyo&cw=1", &request, &actions), 0);
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Tokyo");
  ASSERT_EQ(decodeQuery("cw=1", &request, &actions), 0);
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
  EXPECT_EQ(request->session->tzs, "");
}

TEST_F(QueryDecodingTest, AnAgentWithoutTzGetsItUnsetAgain) {
  ScopedEnv unset("TZ", nullptr);
  // Saved a second time because the fixture's constructor has already recorded UTC; without this
  // the next decoding would set UTC instead of removing the variable.
  saveAgentZone();
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  // Sets TZ first, so that the second decoding has something to remove. Otherwise the null check
  // would hold without any work done.
  ASSERT_EQ(decodeQuery("tzs=Asia/Tokyo", &request, &actions), 0);
  ASSERT_EQ(decodeQuery("cw=1", &request, &actions), 0);
  EXPECT_EQ(std::getenv("TZ"), nullptr);
}

TEST_F(QueryDecodingTest, EnvironmentFollowsTheQueryAndStartsEmpty) {
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  ASSERT_EQ(decodeQuery("lan=De&rpt=/img&log=/login.html&cw=1", &request, &actions), 0);
  EXPECT_EQ(sessionLocale(), "De");
  EXPECT_STREQ(getCatLanguage(), "De");
  EXPECT_EQ(loginPagePath(), "/login.html");
  EXPECT_EQ(iconPath(), "/img");
  // The language is matched with its case: "de" is not "De" and falls back to En_US. The query
  // also leaves out "rpt" and "log", so the default icon path and the empty login path show that
  // nothing stayed from the request before.
  ASSERT_EQ(decodeQuery("lan=de&cw=1", &request, &actions), 0);
  EXPECT_EQ(sessionLocale(), "En_US");
  EXPECT_STREQ(getCatLanguage(), "En_US");
  EXPECT_EQ(loginPagePath(), "");
  EXPECT_EQ(iconPath(), DEFAULT_ICON_ROOT);
}

TEST_F(QueryDecodingTest, StampIsReadOnlyWithAnInactivityLimit) {
  // The stamp is made with scrambleStamp, so the test depends on writer and reader agreeing and
  // not on the look of the scrambled text.
  const std::string query = "cw=1&ets=" + scrambleStamp(1234567890);
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  ASSERT_EQ(decodeQuery(query, &request, &actions), 0);
  EXPECT_EQ(request->session->stampTime, 0);
  // Until here the limit is 0 and the stamp is ignored, leaving 0. With a limit set, the same
  // query yields the time. The limit is process-wide; the fixture's destructor clears it.
  setUrlTimeout(600);
  ASSERT_EQ(decodeQuery(query, &request, &actions), 0);
  EXPECT_EQ(request->session->stampTime, 1234567890);
  // An unreadable stamp does not fail the request: decoding returns 0 and the time stays 0, the
  // same value as for a query without a stamp.
  ASSERT_EQ(decodeQuery("cw=1&ets=NOTASTAMP", &request, &actions), 0);
  EXPECT_EQ(request->session->stampTime, 0);
}

// Calls the first pass alone, to see which pairs it applies at once and which it leaves for later
// steps.
TEST_F(QueryDecodingTest, DeferredPairsAndInBoxTicks) {
  QueryDecoding decoding;
  decoding.pairs = splitQuery(
      "un=ann&dbn=Sales&pw=x&bun=bob&stm=April&jmp.x=5&psw:2.x=4&un=&ibt:n1=42&ibt=7&ibt1=8"
      "&CNL=1&unknown=1&fdm=1");
  std::unique_ptr<WebRequest> request = newWebRequest();
  FormActions actions;
  ASSERT_EQ(decodePairs(&decoding, *request, &actions), 0);
  std::string deferred;
  for (const DeferredPair& d : decoding.deferred) {
    deferred += d.pair->name + "(" + std::to_string(d.field) + ") ";
  }
  // Deferred pairs keep the order of the query, which matters because a database choice applies to
  // the users named after it. The "un(0)" near the end is the empty "un=", as its place after
  // "psw:2.x" shows; "un=ann" was not put off. The unknown key is skipped without an error.
  EXPECT_EQ(deferred, "dbn(51) bun(2) stm(31) jmp.x(-1) psw:2.x(146) un(0) fdm(110) ");
  EXPECT_TRUE(decoding.tabJump);
  EXPECT_TRUE(decoding.cancelled);
  // Stops the test before the list is indexed. "ibt:n1=42" gives item 42 with the note name "n1"
  // from behind the colon. "ibt1=8" matches on its first three letters but has no colon, so it is
  // a tick without a note.
  ASSERT_EQ(decoding.inBox.size(), 3u);
  EXPECT_EQ(decoding.inBox[0].itemId, 42);
  EXPECT_TRUE(decoding.inBox[0].hasNote);
  EXPECT_EQ(decoding.inBox[0].noteName, "n1");
  EXPECT_EQ(decoding.inBox[1].itemId, 7);
  EXPECT_FALSE(decoding.inBox[1].hasNote);
  EXPECT_FALSE(decoding.inBox[2].hasNote);
}

TEST_F(QueryDecodingTest, InBoxTicksStopAtTheirLimit) {
  QueryDecoding decoding;
  // Sends more ticks than are kept and then a page key. The surplus is dropped without an error,
  // and the key behind it still counts, so reading does not stop at the limit.
  decoding.pairs = splitQuery(repeated("ibt=1&", 300) + "ib=1");
  std::unique_ptr<WebRequest> request = newWebRequest();
  FormActions actions;
  ASSERT_EQ(decodePairs(&decoding, *request, &actions), 0);
  EXPECT_EQ(decoding.inBox.size(), IN_BOX_TICK_MAX);
  EXPECT_EQ(request->kind, PAGE_IN_BOX);
}

// The form is filled by hand, so this tests only the copying from form to action. The three
// passwords differ, so that a swapped field shows.
TEST_F(QueryDecodingTest, ActionDataFromTheDialogForm) {
  std::unique_ptr<WebRequest> request = newWebRequest();
  request->dialogForm = newDialogForm();
  DialogForm& form = *request->dialogForm;
  form.oldPassword = "old";
  form.newPassword = "new";
  form.repeatedPassword = "again";
  form.overbooking = 2;
  form.workStart.hour = 9;
  form.workEnd.pm = 1;
  setbit(&form.agentsAdded->set, 3);
  struct Case {
    ActionCode code;
    std::int32_t step;
    const char* old;
    const char* added;
    const char* repeated;
  };
  // Each step carries the texts entered up to it: step 0 the old password, step 1 also the new
  // one, step 2 all three. Later fields stay empty even though the form here has them filled.
  const Case cases[] = {{AK_Cp1, 0, "old", "", ""},
                        {AK_Cp2, 1, "old", "new", ""},
                        {AK_Cp3, 2, "old", "new", "again"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FormAction action;
    action.code = c.code;
    buildActionData(action, *request);
    const auto* data = std::get_if<PasswordActionData>(&action.data);
    // get_if gives null when the action holds another kind of data, so this checks the type and
    // guards the lines below.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->step, c.step);
    EXPECT_EQ(data->oldPassword, c.old);
    EXPECT_EQ(data->newPassword, c.added);
    EXPECT_EQ(data->repeatedPassword, c.repeated);
  }
  FormAction permissions;
  permissions.code = AK_Msp;
  buildActionData(permissions, *request);
  const auto* data = std::get_if<PermissionActionData>(&permissions.data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->overbooking, 2);
  EXPECT_EQ(data->workStart.hour, 9);
  EXPECT_EQ(data->workEnd.pm, 1);
  // The form never set the minute, and the -1 for "not set" reaches the action unchanged, where it
  // remains distinct from a real minute 0.
  EXPECT_EQ(data->workStart.minute, -1);
  ASSERT_NE(data->agentsAdded, nullptr);
  EXPECT_EQ(testbit(&data->agentsAdded->set, 3), 1);
  // The action owns a copy: the form's list stays the form's.
  EXPECT_NE(data->agentsAdded.get(), form.agentsAdded.get());
  // A list without users arrives as an empty list and not as a null pointer.
  ASSERT_NE(data->readersRemoved, nullptr);
  EXPECT_EQ(DomainUserSetCount(data->readersRemoved.get()), 0);
}

// Without a dialog form the step is still set from the action code, and its texts are empty. An
// action that carries no data keeps the variant's first, empty alternative.
TEST_F(QueryDecodingTest, PasswordStepsWithoutAFormCarryEmptyTexts) {
  std::unique_ptr<WebRequest> request = newWebRequest();
  FormAction action;
  action.code = AK_Cp3;
  buildActionData(action, *request);
  const auto* data = std::get_if<PasswordActionData>(&action.data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->step, 2);
  EXPECT_EQ(data->oldPassword, "");
  FormAction none;
  none.code = AK_Csp;
  buildActionData(none, *request);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none.data));
}

// A home database on calhost and a linked one, Sales, on saleshost.
class QualifiedUserTest : public QueryDecodingTest {
 protected:
  // The base fixture is already set up when this runs. Local gets no host on purpose: it is the
  // case of a known database without a server of its own.
  QualifiedUserTest() {
    home_ = newdbdom("db/database");
    setdbdomname(home_, "home");
    setdbdomhost(home_, "calhost");
    initdbdoms(home_);
    sales_ = newdbdom("");
    setdbdomname(sales_, "Sales");
    setdbdomhost(sales_, "saleshost");
    local_ = newdbdom("");
    setdbdomname(local_, "Local");
  }

  // Constructed before the constructor's body adds databases, and destroyed before the base
  // fixture's destructor runs. The three pointers below own nothing.
  tallro::testing::ScopedDomains domains_;
  dbdom* home_ = nullptr;
  dbdom* sales_ = nullptr;
  dbdom* local_ = nullptr;
};

TEST_F(QualifiedUserTest, UsersOfOtherDatabasesChooseTheDatabases) {
  struct Case {
    const char* query;
    const char* proxy;
    const char* browse;
    const char* rdb;
    const char* tdb;
  };
  // For a user of Sales, "rdb" becomes the home host and "tdb" the host of Sales, with "$$" added
  // when browsing and not for a proxy. If "hn" already names that host, "tdb" is empty. The "x"
  // and "y" sent beforehand tell two outcomes apart: a database on the home server clears both,
  // while one without a host, or an unknown one, leaves them.
  const Case cases[] = {
      {"hn=calhost&pun=%60Sales%60ann", "ann#1", "#-1", "calhost", "saleshost"},
      {"hn=calhost&bun=%60Sales%60ann", "#-1", "ann#1", "calhost", "saleshost$$"},
      // Already on that server: no second database.
      {"hn=saleshost&pun=%60Sales%60ann", "ann#1", "#-1", "calhost", ""},
      // A database of the home server, or one without a server, changes nothing more.
      {"rdb=x&tdb=y&pun=%60home%60ann", "ann#1", "#-1", "", ""},
      {"rdb=x&tdb=y&pun=%60Local%60ann", "ann#1", "#-1", "x", "y"},
      {"rdb=x&tdb=y&pun=%60nodb%60ann", "ann#1", "#-1", "x", "y"},
      // Database names compare with their blanks squeezed.
      {"hn=calhost&pun=%60++Sales+%60ann", "ann#1", "#-1", "calhost", "saleshost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::unique_ptr<WebRequest> request;
    FormActions actions;
    ASSERT_EQ(decodeQuery(c.query, &request, &actions), 0);
    EXPECT_EQ(sessionField(*request->session, "proxy"), c.proxy);
    EXPECT_EQ(sessionField(*request->session, "browse"), c.browse);
    EXPECT_EQ(request->session->rdb, c.rdb);
    EXPECT_EQ(request->session->tdb, c.tdb);
    // Decoding leaves the main database current.
    EXPECT_EQ(curdbdom(), maindbdom());
  }
}

TEST_F(QualifiedUserTest, BrowsingAnotherDatabaseLogsInAtHome) {
  // The login database is moved away from home first; otherwise the check for home below would
  // pass without decoding having changed anything.
  selectlogindbdom(sales_);
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  ASSERT_EQ(decodeQuery("hn=saleshost&bun=%60Sales%60ann", &request, &actions), 0);
  EXPECT_EQ(logindbdom(), home_);
  EXPECT_EQ(maindbdom(), home_);
  EXPECT_EQ(curdbdom(), home_);
}

// Cancelling the two dialogs differs in one point: Browse (pp=4) leaves the login database at
// Sales, Proxy (pp=5) takes it home too. Hence Sales is chosen again before the second half.
TEST_F(QualifiedUserTest, CancellingBrowseOrProxyReturnsHome) {
  selectlogindbdom(sales_);
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  // Browse: the home database for the calendar, the login database stays.
  ASSERT_EQ(decodeQuery("rdb=a&tdb=b&pp=4&CNL0:0=1", &request, &actions), 0);
  EXPECT_EQ(maindbdom(), home_);
  EXPECT_EQ(logindbdom(), sales_);
  EXPECT_EQ(request->session->rdb, "");
  EXPECT_EQ(request->session->tdb, "");
  // Proxy: the home database for both.
  selectlogindbdom(sales_);
  ASSERT_EQ(decodeQuery("pp=5&CNL0:0=1", &request, &actions), 0);
  EXPECT_EQ(maindbdom(), home_);
  EXPECT_EQ(logindbdom(), home_);
}

TEST(DateTextTest, ParseDateText) {
  struct Case {
    std::string text;
    const char* expected;  // year/month/day
  };
  // The text is day, month, year, with day and month counted from 0 and the year from 1900.
  // "30x1x98" is thus 31 February 1998, which runs over to 3 March, "98/2/2". Month 12 becomes
  // January of the next year and month -1 December of the year before. Years are held to 4 to 135,
  // so a missing year ends at 1 January 1904. With 57 zeros in front, all 63 characters are read;
  // with 58 the last digit is lost and the year 98 becomes 9.
  const Case cases[] = {
      {"4x5x98", "98/5/4"},
      {"12x11x126", "126/11/12"},
      // Missing numbers are 0; the date is normalised (1904-2035).
      {"3x4", "4/0/0"},
      {"", "4/0/0"},
      {"30x1x98", "98/2/2"},
      {"0x12x98", "99/0/0"},
      {"5x-1x98", "97/11/5"},
      {"99999999999x99999999999x99999999999", "135/11/30"},
      {"-99999999999x-99999999999x-99999999999", "4/0/0"},
      {"1x2x98.x", "98/2/1"},
      // At most 63 characters are read.
      {std::string(57, '0') + "1x2x98", "98/2/1"},
      {std::string(58, '0') + "1x2x98", "9/2/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No expected date contains -1, so an output that parseDateText left unwritten would show.
    std::int32_t year = -1;
    std::int32_t month = -1;
    std::int32_t day = -1;
    parseDateText(c.text, &year, &month, &day);
    EXPECT_EQ(std::to_string(year) + "/" + std::to_string(month) + "/" + std::to_string(day),
              c.expected);
  }
}

// A title of blanks and tabs counts as none. Only the carriage returns go, not the line feeds:
// "\r\n" becomes "\n", while a lone "\r" vanishes and joins "b" and "c".
TEST(NoteTextTest, TitlesAndCarriageReturns) {
  EXPECT_EQ(noteTitleOrDefault("Lunch"), "Lunch");
  EXPECT_EQ(noteTitleOrDefault(""), "(No title)");
  EXPECT_EQ(noteTitleOrDefault(" \t "), "(No title)");
  EXPECT_EQ(stripCarriageReturns("a\r\nb\rc\n"), "a\nbc\n");
}

}  // namespace
}  // namespace tallro::webagent
