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

// The query values every link takes from the session, encoded.
struct SessionParts {
  explicit SessionParts(const WebSession& s)
      : un(queryValueEncoded(s.un)),
        hn(queryValueEncoded(s.hn)),
        epw(queryValueEncoded(s.epw)),
        tzs(queryValueEncoded(s.tzs)),
        bnv(std::to_string(s.bnv)),
        dn(optionalPart("dn", s.dn)),
        pun(optionalPart("pun", s.pun)),
        bun(optionalPart("bun", s.bun)),
        setup(optionalPart("rpt", s.rpt) + optionalPart("cbn", s.cbn) + optionalPart("dow", s.dow) +
              optionalPart("lan", s.lan)),
        rdb(optionalPart("rdb", s.rdb)),
        tdb(optionalPart("tdb", s.tdb)),
        ets(s.stampTime != 0
                ? "ets=" + queryValueEncoded(encodeStampField(std::to_string(s.stampTime))) + "&"
                : std::string()),
        cgi(cgiPath()) {}

  std::string un, hn, epw, tzs, bnv;
  std::string dn, pun, bun, setup, rdb, tdb, ets;
  std::string cgi;
};

// The anchor of a query built with the values above: the href escaped where
// it goes into the markup.
std::string anchor(const std::string& url, const char* end) {
  return "<a href=\"" + htmlEscape(url) + "\"" + end;
}

// The query of a view or button link up to the zone and the stamp, whose
// order differs between the two.
std::string dateLinkHead(const SessionParts& p, const WebSession& session, int kind, int year,
                         int month, int day) {
  return formatText(
      "%s?%s=&ds=%dx%dx%d&un=%s&hn=%s&%s%s%s%sepw=%s&mrd=%i&mrc=%i&mrb=%i&bnv=%s&%s%s",
      p.cgi.c_str(), pageKeyOfKind(kind).data(), day, month, year, p.un.c_str(), p.hn.c_str(),
      p.dn.c_str(), p.pun.c_str(), p.bun.c_str(), p.setup.c_str(), p.epw.c_str(), session.mrd,
      session.mrc, session.mrb, p.bnv.c_str(), p.rdb.c_str(), p.tdb.c_str());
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
  const SessionParts p(session);
  return anchor(dateLinkHead(p, session, viewKind, year, month, day) + "tzs=" + p.tzs + "&" + p.ets,
                ">\n");
}

std::string genItemRef(const WebSession& session, int year, int month, int day,
                       std::int32_t itemNumber, int tabKind) {
  const SessionParts p(session);
  const std::string url = formatText(
      "%s?%s=&Es=%dx%dx%d&un=%s&hn=%s&%s%s%s%six=%i&amd=2&epw=%s&mrd=%i&mrc=%i&mrb=%i&bnv=%s&"
      "ds=%dx%dx%d&%s%s%stzs=%s",
      p.cgi.c_str(), pageKeyOfKind(tabKind).data(), day, month, year, p.un.c_str(), p.hn.c_str(),
      p.dn.c_str(), p.pun.c_str(), p.bun.c_str(), p.setup.c_str(), itemNumber, p.epw.c_str(),
      session.mrd, session.mrc, session.mrb, p.bnv.c_str(), session.shownDay, session.shownMonth,
      session.shownYear, p.rdb.c_str(), p.tdb.c_str(), p.ets.c_str(), p.tzs.c_str());
  return anchor(url, ">");
}

std::string genButtonRef(const WebSession& session, int year, int month, int day, int dialogKind) {
  if (dialogKind < PAGE_IN_BOX || dialogKind > PAGE_SECURITY) return kButtonRefError;
  const SessionParts p(session);
  return anchor(dateLinkHead(p, session, dialogKind, year, month, day) + p.ets + "tzs=" + p.tzs,
                ">\n");
}

std::string genHelpRef(const WebSession& session) {
  const SessionParts p(session);
  const std::string url =
      formatText("%s?hp=1&ds=%dx%dx%d&un=%s&hn=%s&%s%s%sepw=%s&mrd=%i&mrc=%i&mrb=%i&%s%s%s%stzs=%s",
                 p.cgi.c_str(), session.shownDay, session.shownMonth, session.shownYear,
                 p.un.c_str(), p.hn.c_str(), p.dn.c_str(), p.pun.c_str(), p.bun.c_str(),
                 p.epw.c_str(), session.mrd, session.mrc, session.mrb, p.setup.c_str(),
                 p.rdb.c_str(), p.tdb.c_str(), p.ets.c_str(), p.tzs.c_str());
  return anchor(url, ">\n");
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
