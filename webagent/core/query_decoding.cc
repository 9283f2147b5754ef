#include "webagent/core/query_decoding.h"

#include <algorithm>
#include <functional>

#include "net/site_paths.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "webagent/core/browser_code.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/dialog_form_decoding.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/page_frame.h"
#include "webagent/core/qualified_names.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_setup.h"
#include "webagent/core/session_stamp.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/text_utilities.h"
#include "webagent/core/web_options.h"

namespace tallro::webagent {
namespace {

constexpr std::size_t kDateTextMax = 63;
constexpr std::int32_t kMonthDayMax = 31;
constexpr std::string_view kCancelAll = "0:0";
constexpr std::string_view kNoUser = "0";
constexpr std::string_view kCalendarOnly = "$$";
constexpr std::string_view kTabJumpX = "jmp.x";
// The In Box key is "ibt" and a separator; the note name follows.
constexpr std::size_t kInBoxNoteAt = 4;
constexpr std::int32_t kFlagMax = 0xFF;
// Tabs of the editor's tab bar, from its first.
constexpr std::int32_t kEditorTabs = PAGE_EDIT_PERMISSION - PAGE_EDIT_TITLE + 1;

bool isCalendarView(std::int32_t kind) { return kind >= PAGE_DAILY && kind <= PAGE_MONTHLY; }

// What decodePairs runs as the session set-up in place of setupSession (tests).
std::function<int(DecodedRequest&)>& sessionSetup() {
  static std::function<int(DecodedRequest&)> setup;
  return setup;
}

// A pun or bun naming a user of a database with a server: log in at home and
// show that database's calendar (only, for bun).
void selectQualifiedDatabase(WebSession& session, const std::string& host,
                             std::string_view calendarSuffix) {
  session.rdb.clear();
  session.tdb.clear();
  const dbdom* home = homedbdom();
  const std::string homeHost = home != nullptr ? home->host : std::string();
  if (host == homeHost) return;
  session.rdb = homeHost;
  if (session.hn != host) session.tdb = host + std::string(calendarSuffix);
}

// The line that only widens a list of users: spaces, no-break ones too as
// the browser sends them.
bool isPadLine(std::string_view value) {
  constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
  while (!value.empty()) {
    if (value.front() == ' ') {
      value.remove_prefix(1);
    } else if (value.starts_with(kNoBreakSpace)) {
      value.remove_prefix(kNoBreakSpace.size());
    } else {
      return false;
    }
  }
  return true;
}

void setProxyUser(WebSession& session, std::string_view value) {
  // The Proxy list's pad line chosen is no user chosen.
  if (session.proxyLocked || (!value.empty() && isPadLine(value))) return;
  dbdom* domain = nullptr;
  session.pun.assign(value);
  session.proxyName = copyQualifiedUserName(value, &domain);
  session.proxyChoice = 1;
  session.browseName.clear();
  if (domain != nullptr && !domain->host.empty()) {
    selectQualifiedDatabase(session, domain->host, "");
  }
  session.browseChoice = -1;
}

void setBrowseUser(WebSession& session, std::string_view value) {
  // The Browse list's pad line chosen is no user chosen.
  if (session.browseLocked || (!value.empty() && isPadLine(value))) return;
  dbdom* domain = nullptr;
  session.bun.assign(value);
  session.browseName = copyQualifiedUserName(value, &domain);
  session.browseChoice = 1;
  session.proxyName.clear();
  if (domain != nullptr && !domain->host.empty()) {
    selectQualifiedDatabase(session, domain->host, kCalendarOnly);
    if (dbdom* home = homedbdom()) selectlogindbdom(home);
  }
  session.proxyChoice = -1;
}

// A value that becomes a link or image address of the pages.
int setPageUrl(std::string* field, std::string_view value, const char* key) {
  if (isSitePath(value)) {
    field->assign(value);
  } else {
    debuglog("query key %s: address refused", key);
  }
  return 1;
}

int setFlags(WebSession& session, std::int32_t code, std::string_view value) {
  const std::int32_t n = queryNumber(value);
  if (n < 0 || n > kFlagMax) return 1;
  const auto bits = static_cast<std::uint8_t>(n);
  if (code == FK_SFG) {
    session.flags |= bits;
  } else if (code == FK_CFG) {
    session.flags = bits == 0 ? session.flags & SESSION_FLAG_FIRST_LOGIN : 0;
  } else {
    session.flags = bits;
  }
  return 1;
}

// The session fields whose keys the pages do not read again: consumed.
int setConsumedField(WebSession& session, std::int32_t code, std::string_view value) {
  switch (code) {
    case FK_un:
      session.un.assign(value);
      break;
    case FK_hn:
      session.hn.assign(value);
      break;
    case FK_dn:
      session.dn.assign(value);
      break;
    case FK_ds:
      session.ds.assign(value);
      break;
    case FK_Es:
      session.Es.assign(value);
      break;
    case FK_pw:
      // The typed password stays as typed: it is checked, never turned into
      // a stored form, and never written into a page.
      session.pw.assign(value);
      break;
    case FK_epw:
      session.epw.assign(value);
      break;
    case FK_ix:
      session.ix = queryNumber(value);
      break;
    case FK_pp:
      // Compared with page kinds, and a page writes it back.
      if (const auto kind = queryNumberIn(value, -1, PAGE_EDIT_MESSAGE)) session.pp = *kind;
      break;
    case FK_amd:
      if (session.amd == -1) session.amd = queryNumber(value);
      break;
    case FK_mon: {
      // The month name's position among the views' month names.
      const std::string name(value);
      session.shownMonth =
          findNameIndex(dayMonthNames().subspan(kDayMonthNamesFirstMonth), name.c_str());
      session.ds.clear();
      break;
    }
    case FK_day:
      // The pages reckon with the shown date: a day or year outside the
      // calendar's is not taken.
      if (const auto day = queryNumberIn(value, 1, kMonthDayMax)) {
        session.shownDay = *day - 1;
        session.ds.clear();
      } else {
        debuglog("query key day: out of range, refused");
      }
      break;
    case FK_yer:
      if (const auto year = queryNumberIn(value, FORM_CALENDAR_YEAR_MIN, FORM_YEAR_MAX)) {
        session.shownYear = *year - 1900;
        session.ds.clear();
      } else {
        debuglog("query key yer: out of range, refused");
      }
      break;
    default:
      return 1;
  }
  return 0;
}

}  // namespace

int setSessionField(DecodedRequest& request, std::int32_t code, std::string_view value) {
  if (value.empty()) return 1;
  WebSession& session = *request.session;
  switch (code) {
    case FK_pun:
      setProxyUser(session, value);
      return 1;
    case FK_bun:
      setBrowseUser(session, value);
      return 1;
    case FK_HLP:
    case FK_NLP:
      session.help = code == FK_HLP ? 1 : 0;
      return 1;
    case FK_mrd:
      session.mrd = queryNumber(value);
      return 1;
    case FK_mrc: {
      // It becomes the page kind after a cancel or an action: only a view.
      const std::int32_t view = queryNumber(value);
      if (isCalendarView(view)) session.mrc = view;
      return 1;
    }
    case FK_mrb:
      session.mrb = queryNumber(value);
      return 1;
    case FK_rpt:
      return setPageUrl(&session.rpt, value, "rpt");
    case FK_cbn:
      return setPageUrl(&session.cbn, value, "cbn");
    case FK_log:
      setPageUrl(&session.log, value, "log");
      setLoginPagePath(session.log);
      setIconRoot(session.rpt);
      return 1;
    case FK_dow:
      session.dow.assign(value);
      return 1;
    case FK_lan:
      session.lan.assign(value);
      setSessionLanguage(session.lan);
      setCatLanguage(sessionLocale().c_str());
      return 1;
    case FK_bnv:
      session.bnv = browserCode(value);
      return 1;
    case FK_rdb:
      session.rdb.assign(value);
      return 1;
    case FK_tdb:
      session.tdb.assign(value);
      return 1;
    case FK_tzs:
      if (setSessionZone(value) == 0) {
        session.tzs.assign(value);
      } else {
        debuglog("query key tzs: zone refused");
      }
      return 1;
    case FK_ets:
      if (urlTimeout() > 0) session.stampTime = static_cast<std::int32_t>(unscrambleStamp(value));
      return 1;
    case FK_SFG:
    case FK_CFG:
    case FK_FLG:
      return setFlags(session, code, value);
    default:
      return setConsumedField(session, code, value);
  }
}

namespace {

// The Go To fields name a day their month lacks (31 February): the request
// shows the field's notice instead, and the calendar keeps the date it showed.
void refuseImpossibleGoToDate(DecodedRequest& request, const QueryDecoding& decoding) {
  WebSession& session = *request.session;
  bool given = false;
  bool dayUnusable = false;  // a day no month has, which the decoding did not take
  const std::string* shown = nullptr;
  for (const QueryPair& pair : decoding.pairs) {
    const std::int32_t field = fieldKeyCode(pair.name);
    if (field == FK_mon || field == FK_day || field == FK_yer) given = true;
    if (field == FK_day) dayUnusable = !queryNumberIn(pair.value, 1, kMonthDayMax).has_value();
    if (field == FK_ds && !pair.value.empty()) shown = &pair.value;
  }
  // A date text given after the fields is the one shown.
  if (!given || !session.ds.empty()) return;
  const std::int32_t year = session.shownYear;
  const std::int32_t month = session.shownMonth;
  const std::int32_t day = session.shownDay;
  // Years since 1900 fall in leap years as the full years do.
  if (!dayUnusable &&
      (year < 0 || month < 0 || month > 11 || day < 0 || day < DaysInMonth(year, month))) {
    return;
  }
  debuglog("Go To: day %d (from 0) of month %d (from 0) refused", day, month);
  session.shownYear = -1;
  session.shownMonth = -1;
  session.shownDay = -1;
  if (shown != nullptr) session.ds = *shown;
  request.kind = PAGE_MESSAGE;
  request.dialogForm = newDialogForm();
  request.dialogForm->message =
      fillMessage(catgets(processCatalogue(), 61, 30,
                          "The value given for the field %s cannot be used; nothing was changed."),
                  {Markup("day")});
  request.dialogForm->messageKind = RESULT_REFUSED;
}

// The Browse or Proxy page's OK with no user chosen would show the user's own
// calendar without a word: the page comes again and says so. A user chosen
// (himself too), or Cancel, goes on as asked.
void askForAUser(DecodedRequest& request, const QueryDecoding& decoding) {
  const WebSession& session = *request.session;
  const bool browse = session.pp == PAGE_BROWSE;
  if ((!browse && session.pp != PAGE_PROXY) || decoding.cancelled ||
      !isCalendarView(request.kind) || !(browse ? session.bun : session.pun).empty()) {
    return;
  }
  request.kind = session.pp;
  request.dialogForm = newDialogForm();
  static constexpr const char* kEnglish = "No user was chosen: choose one in the list, then OK.";
  request.dialogForm->message =
      catalogueMessage(catgets(processCatalogue(), 72, 1, kEnglish), kEnglish);
  request.dialogForm->messageKind = RESULT_REFUSED;
}

}  // namespace

int decodePairs(QueryDecoding* decoding, DecodedRequest& r, FormActions* actions) {
  buildKeyTables();
  actions->clear();
  decoding->deferred.clear();
  decoding->inBox.clear();
  for (const QueryPair& pair : decoding->pairs) {
    const std::int32_t field = fieldKeyCode(pair.name);
    if (field == FK_ibt) {
      if (decoding->inBox.size() < IN_BOX_TICK_MAX) {
        InBoxTick& tick = decoding->inBox.emplace_back();
        tick.itemId = queryNumber(pair.value);
        tick.hasNote = pair.name.size() > kInBoxNoteAt;
        if (tick.hasNote) tick.noteName = pair.name.substr(kInBoxNoteAt);
      }
      continue;
    }
    if (field != FIELD_KEY_NOT_FOUND) {
      if (setSessionField(r, field, pair.value) == 1) decoding->deferred.push_back({field, &pair});
      continue;
    }
    const std::int32_t page = pageKeyCode(pair.name);
    if (page == PAGE_TAB_JUMP) {
      decoding->deferred.push_back({-1, &pair});
      decoding->tabJump = true;
    } else if (page == PAGE_CANCEL) {
      const std::size_t keyLength = std::min(pair.name.size(), PAGE_KEYS[PAGE_CANCEL].size());
      cancelDialog(r, std::string_view(pair.name).substr(keyLength));
      decoding->cancelled = true;
    } else if (page != PAGE_KEY_NOT_FOUND) {
      r.kind = page;
      if (page == PAGE_FIND && pair.name.size() > 2) r.session->findButton = pair.name;
    } else {
      const std::int32_t code = actionKeyCode(pair.name);
      if (code == ACTION_KEY_NOT_FOUND || actions->size() == FORM_ACTION_MAX) continue;
      std::unique_ptr<FormAction>& action = actions->emplace_back(newFormAction());
      action->code = code;
      action->session = r.session.get();
      action->confirmed = pair.name.size() == 5 && pair.name[4] == 'C' ? 1 : 0;
    }
  }
  for (const std::unique_ptr<FormAction>& action : *actions) {
    if (action->code <= AK_Cev) r.kind = PAGE_EDIT_TITLE;
    if (action->code == AK_Msp) r.kind = PAGE_SECURITY;
  }
  if (decoding->tabJump) decodeTabJump(r, *decoding);
  if (actions->empty() && r.kind != PAGE_COPYRIGHT && r.kind != PAGE_FRAME_ONLY) {
    refuseImpossibleGoToDate(r, *decoding);
    askForAUser(r, *decoding);
  }
  if (r.kind != PAGE_COPYRIGHT && r.kind != PAGE_FRAME_ONLY) {
    const int error = sessionSetup() ? sessionSetup()(r) : setupSession(r);
    if (error != 0) return error;
    r.sessionReady = true;
    // A user on the way to a first password changes nothing else.
    if (r.session->firstLogin != 0) {
      std::erase_if(*actions, [](const std::unique_ptr<FormAction>& action) {
        return action->code < AK_Cp1 || action->code > AK_Cp3;
      });
    }
  }
  return 0;
}

bool marksInBoxTicks(const DecodedRequest& request, const QueryDecoding& decoding) {
  return !isReadOnlyMode() && !decoding.cancelled && request.session->firstLogin == 0 &&
         request.kind != PAGE_COPYRIGHT && request.kind != PAGE_FRAME_ONLY;
}

void setSessionSetupForTesting(std::function<int(DecodedRequest&)> setup) {
  sessionSetup() = std::move(setup);
}

void decodeTabJump(DecodedRequest& request, const QueryDecoding& decoding) {
  const std::int32_t previous = request.session->pp;
  if (previous == PAGE_FIND) {
    findSelection(request, decoding);
  } else if (previous == PAGE_SECURITY || previous == PAGE_PASSWORD) {
    securityTabJump(request, decoding);
  } else if (previous >= PAGE_EDIT_TITLE && previous <= PAGE_EDIT_PERMISSION) {
    editorTabJump(request, decoding);
  }
}

namespace {

// The value of the last deferred pair of that field (or, for -1, that name).
const std::string* lastDeferred(const QueryDecoding& decoding, std::int32_t field,
                                std::string_view name = {}) {
  const std::string* value = nullptr;
  for (const DeferredPair& d : decoding.deferred) {
    if (d.field == field && (field != -1 || d.pair->name == name)) value = &d.pair->value;
  }
  return value;
}

// The tab that a tab's own button names (jmp0.x for the first), else -1.
std::int32_t namedTab(const QueryDecoding& decoding, std::int32_t tabs) {
  std::int32_t tab = -1;
  for (const DeferredPair& d : decoding.deferred) {
    const std::string_view name = d.pair->name;
    if (d.field != -1 || name.size() != kTabJumpX.size() + 1 ||
        name.substr(0, 3) != kTabJumpX.substr(0, 3) || name.substr(4) != kTabJumpX.substr(3)) {
      continue;
    }
    const int digit = name[3] - '0';
    if (digit >= 0 && digit < tabs) tab = digit;
  }
  return tab;
}

// Which tab of a bar of `tabs` tabs was chosen: the one a tab's button names,
// else the one under the click at jmp.x on the bar; none (-1) right of the last.
std::int32_t tabUnderClick(const QueryDecoding& decoding, std::int32_t tabs) {
  if (const std::int32_t named = namedTab(decoding, tabs); named >= 0) return named;
  const std::string* x = lastDeferred(decoding, -1, kTabJumpX);
  const std::int32_t at = x != nullptr ? queryNumber(*x) : 0;
  if (at < TAB_WIDTH) return 0;
  const std::int32_t tab = at / TAB_WIDTH;
  return tab < tabs ? tab : -1;
}

}  // namespace

void findSelection(DecodedRequest& request, const QueryDecoding& decoding) {
  request.kind = PAGE_FIND;
  const std::string* choice = lastDeferred(decoding, FK_fsl);
  if (choice == nullptr || choice->find('.') == std::string::npos) return;
  const std::int32_t n = queryNumber(*choice);
  std::vector<const std::string*> items;
  std::vector<const std::string*> dates;
  for (const DeferredPair& d : decoding.deferred) {
    if (d.field == FK_hix && items.size() < FIND_RESULT_MAX) items.push_back(&d.pair->value);
    if (d.field == FK_hds && dates.size() < FIND_RESULT_MAX) dates.push_back(&d.pair->value);
  }
  const std::size_t count = std::min(items.size(), dates.size());
  if (n < 1 || static_cast<std::size_t>(n) > count) return;
  WebSession& session = *request.session;
  session.ix = queryNumber(*items[static_cast<std::size_t>(n - 1)]);
  session.Es = *dates[static_cast<std::size_t>(n - 1)];
  session.amd = 2;
  request.kind = PAGE_EDIT_TITLE;
}

void editorTabJump(DecodedRequest& request, const QueryDecoding& decoding) {
  const std::int32_t tab = tabUnderClick(decoding, kEditorTabs);
  if (tab >= 0) request.kind = PAGE_EDIT_TITLE + tab;
}

void securityTabJump(DecodedRequest& request, const QueryDecoding& decoding) {
  static constexpr std::int32_t kTabs[] = {PAGE_SECURITY, PAGE_PASSWORD};
  const std::int32_t tab = tabUnderClick(decoding, std::size(kTabs));
  if (tab >= 0) request.kind = kTabs[tab];
}

namespace {

// Browse or Proxy cancelled with "B:P": the users in force from then on.
void takeCancelUsers(WebSession& session, std::string_view suffix) {
  const std::size_t colon = suffix.find(':');
  const std::string_view browse = suffix.substr(0, colon);
  const std::string_view proxy =
      colon == std::string_view::npos ? kNoUser : suffix.substr(colon + 1);
  dbdom* domain = nullptr;
  if (browse != kNoUser) {
    session.bun.assign(browse);
    session.browseName = copyQualifiedUserName(browse, &domain);
    session.browseChoice = 1;
  }
  if (proxy != kNoUser) {
    session.pun.assign(proxy);
    session.proxyName = copyQualifiedUserName(proxy, &domain);
    session.proxyChoice = 1;
  }
}

void cancelAllUsers(WebSession& session, std::int32_t page) {
  session.bun.clear();
  session.browseName.clear();
  session.pun.clear();
  session.proxyName.clear();
  session.browseChoice = 0;
  session.proxyChoice = 0;
  if (dbdom* home = homedbdom()) {
    if (page == PAGE_BROWSE) {
      selectdbdom(home);
    } else {
      selectlogindbdom(home);
    }
  }
  session.rdb.clear();
  session.tdb.clear();
}

}  // namespace

void cancelDialog(DecodedRequest& request, std::string_view suffix) {
  WebSession& session = *request.session;
  const std::int32_t page = session.pp;
  if (page == PAGE_BROWSE || page == PAGE_PROXY) {
    // The choice of this page is settled for the rest of the query.
    if (page == PAGE_BROWSE) {
      session.browseLocked = 1;
      session.bun.clear();
      session.browseName.clear();
      session.browseChoice = -1;
    } else {
      session.proxyLocked = 1;
      session.pun.clear();
      session.proxyName.clear();
      session.proxyChoice = -1;
    }
    // An image button sends its name with ".x" and again with ".y".
    if (suffix.ends_with(".x") || suffix.ends_with(".y")) suffix.remove_suffix(2);
    if (suffix.empty() || suffix == kCancelAll) {
      cancelAllUsers(session, page);
    } else {
      takeCancelUsers(session, suffix);
    }
  } else if (page == PAGE_GO_TO && !suffix.empty()) {
    session.ds.assign(suffix);
    parseDateText(session.ds, &session.shownYear, &session.shownMonth, &session.shownDay);
  }
  request.kind = session.mrc >= 0 ? session.mrc : PAGE_DAILY;
}

void parseDateText(std::string_view text, std::int32_t* year, std::int32_t* month,
                   std::int32_t* day) {
  text = text.substr(0, kDateTextMax);
  std::int32_t numbers[3] = {0, 0, 0};
  for (std::int32_t& n : numbers) {
    const std::size_t x = text.find('x');
    n = queryNumber(text.substr(0, x));
    if (x == std::string_view::npos) break;
    text.remove_prefix(x + 1);
  }
  int y = numbers[2];
  int m = numbers[1];
  int d = numbers[0];
  NormalizeDate(&y, &m, &d);
  *year = y;
  *month = m;
  *day = d;
}

std::string noteTitleOrDefault(std::string_view title) {
  if (isBlankText(title)) return catgets(processCatalogue(), 61, 4, "(No title)");
  return std::string(title);
}

std::string stripCarriageReturns(std::string_view text) {
  std::string out(text);
  std::erase(out, '\r');
  return out;
}

int alwaysTrue() { return 1; }

}  // namespace tallro::webagent
