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

SessionKey keyOf(const WebSession& s) {
  return SessionKey{s.un,  s.hn,  s.epw, s.tzs,     s.dn,  s.pun, s.bun, s.rpt, s.cbn,      s.dow,
                    s.lan, s.rdb, s.tdb, cgiPath(), s.bnv, s.mrd, s.mrc, s.mrb, s.stampTime};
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
  SessionKey key = keyOf(session);
  if (!lastKey || !(*lastKey == key)) {
    parts = partsOf(key);
    lastKey = std::move(key);
  }
  return parts;
}

// "<page key>=&<date key>=DxMxY", escaped.
std::string keyAndDate(int kind, const char* dateKey, int year, int month, int day) {
  return htmlEscape(
      formatText("%s=&%s=%dx%dx%d", pageKeyOfKind(kind).data(), dateKey, day, month, year));
}

// The link of a view or a button up to the zone and the stamp, whose order
// differs between the two.
std::string dateLinkHead(const SessionParts& p, int kind, int year, int month, int day) {
  return "<a href=\"" + p.cgi + "?" + keyAndDate(kind, "ds", year, month, day) + p.people +
         p.setup + p.token + p.browser + p.databases;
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
  return dateLinkHead(p, viewKind, year, month, day) + p.zone + htmlEscape("&") + p.stamp + "\">\n";
}

std::string genItemRef(const WebSession& session, int year, int month, int day,
                       std::int32_t itemNumber, int tabKind) {
  const SessionParts& p = sessionParts(session);
  return "<a href=\"" + p.cgi + "?" + keyAndDate(tabKind, "Es", year, month, day) + p.people +
         p.setup + htmlEscape(formatText("ix=%i&amd=2&", itemNumber)) + p.token + p.browser +
         htmlEscape(
             formatText("ds=%dx%dx%d&", session.shownDay, session.shownMonth, session.shownYear)) +
         p.databases + p.stamp + p.zone + "\">";
}

std::string genButtonRef(const WebSession& session, int year, int month, int day, int dialogKind) {
  if (dialogKind < PAGE_IN_BOX || dialogKind > PAGE_SECURITY) return kButtonRefError;
  const SessionParts& p = sessionParts(session);
  return dateLinkHead(p, dialogKind, year, month, day) + p.stamp + p.zone + "\">\n";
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
