#include "webagent/pages/session_links.h"

#include <charconv>
#include <string>

#include "runtime/clock.h"
#include "runtime/logging.h"
#include "store/item_record.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_stamp.h"
#include "webagent/editor/saved_forms.h"
#include "webagent/pages/hidden_fields.h"

namespace tallro::webagent {
namespace {

constexpr std::string_view kKeptInValues = "-._~:/@";

bool keptInValue(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kKeptInValues.find(c) != std::string_view::npos;
}

// "key=value&" for a value that is set, else nothing.
std::string optionalPart(const char* key, const std::string& value) {
  if (value.empty()) return std::string();
  return std::string(key) + "=" + queryValueEncoded(value) + "&";
}

// What a link takes from the session and the request. A page writes about a
// hundred links of one session: the parts are made again only when one of
// these changes.
struct SessionKey {
  std::string un, hn, epw, tzs, dn, pun, bun, rpt, cbn, dow, lan, rdb, tdb, cgi;
  std::int32_t bnv, mrd, mrc, mrb, stampTime;
  bool operator==(const SessionKey&) const = default;
};

SessionKey keyOf(const WebSession& s, std::string cgi) {
  return SessionKey{s.un,  s.hn,  s.epw, s.tzs, s.dn,       s.pun, s.bun,
                    s.rpt, s.cbn, s.dow, s.lan, s.rdb,      s.tdb, std::move(cgi),
                    s.bnv, s.mrd, s.mrc, s.mrb, s.stampTime};
}

// Whether the key was made from these values, compared in place: a page asks
// about a hundred times, and copying the values each time costs more than
// the comparison.
bool madeFrom(const SessionKey& k, const WebSession& s, const std::string& cgi) {
  return k.bnv == s.bnv && k.mrd == s.mrd && k.mrc == s.mrc && k.mrb == s.mrb &&
         k.stampTime == s.stampTime && k.un == s.un && k.hn == s.hn && k.epw == s.epw &&
         k.tzs == s.tzs && k.dn == s.dn && k.pun == s.pun && k.bun == s.bun && k.rpt == s.rpt &&
         k.cbn == s.cbn && k.dow == s.dow && k.lan == s.lan && k.rdb == s.rdb && k.tdb == s.tdb &&
         k.cgi == cgi;
}

// The session's pieces of a link's query, values encoded and each piece
// escaped for the page (escaping the pieces one by one gives the escaped
// whole).
struct SessionParts {
  Markup cgi;        // the gateway path
  Markup people;     // "&un=..&hn=..&" and the dn, pun and bun parts
  Markup setup;      // the rpt, cbn, dow and lan parts
  Markup token;      // "epw=..&mrd=..&mrc=..&mrb=.."
  Markup browser;    // "&bnv=..&"
  Markup databases;  // the rdb and tdb parts
  Markup zone;       // "tzs=.."
  Markup stamp;      // the ets part
};

SessionParts partsOf(const SessionKey& k) {
  SessionParts p;
  p.cgi = htmlEscape(k.cgi);
  p.people = htmlEscape("&un=" + queryValueEncoded(k.un) + "&hn=" + queryValueEncoded(k.hn) + "&" +
                        optionalPart("dn", k.dn) + optionalPart("pun", k.pun) +
                        optionalPart("bun", k.bun));
  p.setup = htmlEscape(optionalPart("rpt", k.rpt) + optionalPart("cbn", k.cbn) +
                       optionalPart("dow", k.dow) + optionalPart("lan", k.lan));
  p.token = htmlEscape(formatText("epw=%s&mrd=%i&mrc=%i&mrb=%i", queryValueEncoded(k.epw).c_str(),
                                  k.mrd, k.mrc, k.mrb));
  p.browser = htmlEscape("&bnv=" + std::to_string(k.bnv) + "&");
  p.databases = htmlEscape(optionalPart("rdb", k.rdb) + optionalPart("tdb", k.tdb));
  p.zone = htmlEscape("tzs=" + queryValueEncoded(k.tzs));
  if (k.stampTime != 0)
    p.stamp =
        htmlEscape("ets=" + queryValueEncoded(encodeStampField(std::to_string(k.stampTime))) + "&");
  return p;
}

const SessionParts& sessionParts(const WebSession& session) {
  static std::optional<SessionKey> lastKey;
  static SessionParts parts;
  std::string cgi = cgiPath();
  if (!lastKey || !madeFrom(*lastKey, session, cgi)) {
    lastKey = keyOf(session, std::move(cgi));
    parts = partsOf(*lastKey);
  }
  return parts;
}

// "<a href=\"<gateway>?<page key>=&<date key>=DxMxY&" and the session's
// people and set-up parts.
Markup linkStart(const SessionParts& p, int kind, const char* dateKey, int year, int month,
                 int day) {
  return formatMarkup("<a href=\"%s?%s=&#38;%s=%sx%sx%s", p.cgi, pageKeyOfKind(kind), dateKey,
                      std::to_string(day), std::to_string(month), std::to_string(year)) +
         p.people + p.setup;
}

// The link of a view or a button up to the zone and the stamp, whose order
// differs between the two.
Markup dateLinkHead(const SessionParts& p, int kind, int year, int month, int day) {
  return linkStart(p, kind, "ds", year, month, day) + p.token + p.browser + p.databases;
}

}  // namespace

std::string queryValueEncoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (keptInValue(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::optional<Markup> genViewRef(const WebSession& session, int year, int month, int day,
                                 int viewKind, const Markup& attributes) {
  if (viewKind < PAGE_DAILY || viewKind > PAGE_MONTHLY) return std::nullopt;
  const SessionParts& p = sessionParts(session);
  return dateLinkHead(p, viewKind, year, month, day) + p.zone + "&#38;" + p.stamp + "\"" +
         attributes + ">\n";
}

Markup genItemRef(const WebSession& session, int year, int month, int day, std::int32_t itemNumber,
                  int tabKind) {
  const SessionParts& p = sessionParts(session);
  // A new item's link carries a token of its own, minted for each page
  // written: sent again after a form opened from it was saved (Back to an
  // editor no browser keeps), it opens that form again, not a new one.
  Markup newItem;
  if (itemNumber >= 0 && itemNumber <= 2)
    newItem = formatMarkup("nln=%s&#38;", mintFormToken(clockNow()));
  return linkStart(p, tabKind, "Es", year, month, day) +
         formatMarkup("ix=%s&#38;amd=&#50;&#38;", std::to_string(itemNumber)) + newItem + p.token +
         p.browser +
         formatMarkup("ds=%sx%sx%s&#38;", std::to_string(session.shownDay),
                      std::to_string(session.shownMonth), std::to_string(session.shownYear)) +
         p.databases + p.stamp + p.zone + "\">";
}

Markup genButtonRef(const WebSession& session, int year, int month, int day, int dialogKind) {
  if (dialogKind < PAGE_IN_BOX || dialogKind > PAGE_SECURITY) return "Error in genButtonRef()";
  const SessionParts& p = sessionParts(session);
  return dateLinkHead(p, dialogKind, year, month, day) + p.stamp + p.zone + "\">\n";
}

Markup genHelpRef(const WebSession& session) {
  const SessionParts& p = sessionParts(session);
  return "<a href=\"" + p.cgi + "?" +
         htmlEscape(formatText("hp=1&ds=%dx%dx%d", session.shownDay, session.shownMonth,
                               session.shownYear)) +
         p.people + p.token + htmlEscape("&") + p.setup + p.databases + p.stamp + p.zone + "\">\n";
}

std::string_view pageKeyOfKind(std::int32_t kind) {
  if (kind < 0 || kind >= PAGE_KEY_COUNT) return PAGE_KEYS[PAGE_DAILY];
  return PAGE_KEYS[static_cast<std::size_t>(kind)];
}

std::optional<std::string_view> fieldKeyOfIndex(int i) {
  if (i < 0 || i >= FIELD_KEY_COUNT) return std::nullopt;
  return FIELD_KEYS[static_cast<std::size_t>(i)];
}

std::string encodeStampField(std::string_view decimal) {
  std::uint32_t number = 0;
  std::int64_t parsed = 0;
  if (std::from_chars(decimal.data(), decimal.data() + decimal.size(), parsed).ec == std::errc())
    number = static_cast<std::uint32_t>(parsed);
  return scrambleStamp(number);
}

std::string decodeStampField(std::string_view stamp) {
  return std::to_string(unscrambleStamp(stamp));
}

void genHiddenStamp(const WebSession* session) {
  if (session == nullptr || session->stampTime == 0) return;
  genHidden("ets", encodeStampField(std::to_string(session->stampTime)).c_str());
}

void genHiddenSetFlags(int n) { genHidden("SFG", std::to_string(n).c_str()); }

void genHiddenClearFlags(int n) { genHidden("CFG", std::to_string(n).c_str()); }

int testSessionFlag(const WebSession* session, int mask) {
  if (session == nullptr) return 0;
  return session->flags & mask;
}

}  // namespace tallro::webagent
