#include "webagent/pages/session_links.h"

#include <charconv>

#include "runtime/logging.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_stamp.h"
#include "webagent/pages/hidden_fields.h"

namespace tallro::webagent {
namespace {

constexpr std::string_view kKeptInValues = "-._~:/@";
constexpr const char* kButtonRefError = "Error in genButtonRef()";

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
  return SessionKey{s.un,  s.hn,  s.epw, s.tzs,           s.dn,  s.pun, s.bun, s.rpt, s.cbn,      s.dow,
                    s.lan, s.rdb, s.tdb, std::move(cgi), s.bnv, s.mrd, s.mrc, s.mrb, s.stampTime};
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
  std::string cgi;        // the gateway path
  std::string people;     // "&un=..&hn=..&" and the dn, pun and bun parts
  std::string setup;      // the rpt, cbn, dow and lan parts
  std::string token;      // "epw=..&mrd=..&mrc=..&mrb=.."
  std::string browser;    // "&bnv=..&"
  std::string databases;  // the rdb and tdb parts
  std::string zone;       // "tzs=.."
  std::string stamp;      // the ets part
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

// A number as htmlEscape writes it: every digit as its reference.
void appendEscapedNumber(std::string* out, int n) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  for (const char* c = digits; c != end; ++c) {
    if (*c < '0' || *c > '9') {
      *out += *c;
      continue;
    }
    const int code = static_cast<unsigned char>(*c);
    const char reference[] = {'&', '#', static_cast<char>('0' + code / 10),
                              static_cast<char>('0' + code % 10), ';'};
    out->append(reference, sizeof reference);
  }
}

// "<page key>=&<date key>=DxMxY", escaped, appended to the link.
void appendKeyAndDate(std::string* out, int kind, const char* dateKey, int year, int month,
                      int day) {
  out->append(pageKeyOfKind(kind));
  out->append("=&#38;");
  out->append(dateKey);
  *out += '=';
  appendEscapedNumber(out, day);
  *out += 'x';
  appendEscapedNumber(out, month);
  *out += 'x';
  appendEscapedNumber(out, year);
}

// "<a href=\"<gateway>?<page key>=&<date key>=DxMxY&" and the session's
// people and set-up parts, with room for the rest of the link.
std::string linkStart(const SessionParts& p, int kind, const char* dateKey, int year, int month,
                      int day) {
  std::string link;
  link.reserve(p.cgi.size() + p.people.size() + p.setup.size() + p.token.size() +
               p.browser.size() + p.databases.size() + p.zone.size() + p.stamp.size() + 192);
  link += "<a href=\"";
  link += p.cgi;
  link += '?';
  appendKeyAndDate(&link, kind, dateKey, year, month, day);
  link += p.people;
  link += p.setup;
  return link;
}

// The link of a view or a button up to the zone and the stamp, whose order
// differs between the two.
std::string dateLinkHead(const SessionParts& p, int kind, int year, int month, int day) {
  std::string link = linkStart(p, kind, "ds", year, month, day);
  link += p.token;
  link += p.browser;
  link += p.databases;
  return link;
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

std::optional<std::string> genViewRef(const WebSession& session, int year, int month, int day,
                                      int viewKind) {
  if (viewKind < PAGE_DAILY || viewKind > PAGE_MONTHLY) return std::nullopt;
  const SessionParts& p = sessionParts(session);
  std::string link = dateLinkHead(p, viewKind, year, month, day);
  link += p.zone;
  link += "&#38;";
  link += p.stamp;
  link += "\">\n";
  return link;
}

std::string genItemRef(const WebSession& session, int year, int month, int day,
                       std::int32_t itemNumber, int tabKind) {
  const SessionParts& p = sessionParts(session);
  std::string link = linkStart(p, tabKind, "Es", year, month, day);
  link += "ix=";
  appendEscapedNumber(&link, itemNumber);
  link += "&#38;amd=&#50;&#38;";
  link += p.token;
  link += p.browser;
  link += "ds=";
  appendEscapedNumber(&link, session.shownDay);
  link += 'x';
  appendEscapedNumber(&link, session.shownMonth);
  link += 'x';
  appendEscapedNumber(&link, session.shownYear);
  link += "&#38;";
  link += p.databases;
  link += p.stamp;
  link += p.zone;
  link += "\">";
  return link;
}

std::string genButtonRef(const WebSession& session, int year, int month, int day, int dialogKind) {
  if (dialogKind < PAGE_IN_BOX || dialogKind > PAGE_SECURITY) return kButtonRefError;
  const SessionParts& p = sessionParts(session);
  std::string link = dateLinkHead(p, dialogKind, year, month, day);
  link += p.stamp;
  link += p.zone;
  link += "\">\n";
  return link;
}

std::string genHelpRef(const WebSession& session) {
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
