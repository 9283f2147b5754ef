/*
 * Turns the browser text of a query into a small number and derives the select list width from
 * such a number. The text is split at its first comma into name and version, both lower-cased
 * before the family and version tests. Text starting with a digit skips those tests and is read as
 * the code itself.
 */
#include "webagent/core/browser_code.h"

#include <cctype>
#include <initializer_list>
#include <string>

#include "webagent/core/query_pairs.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/core/text_utilities.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {
namespace {

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// 1, 2 or 3 for a version text holding "1.", "2." or "3." (3 first); 0 for none.
std::int32_t majorVersion(const std::string& version) {
  // The match may lie anywhere in the text, so the order decides when several fit: "2.3.1" gives
  // 3.
  for (const std::int32_t major : {3, 2, 1}) {
    if (version.find(std::to_string(major) + ".") != std::string::npos) return major;
  }
  return 0;
}

}  // namespace

std::int32_t browserCode(std::string_view text) {
  if (text.empty()) return 0;
  // The character tests are undefined for negative values, which a plain char above 127 can have.
  const auto first = static_cast<unsigned char>(text.front());
  if (std::isdigit(first)) return queryNumber(text);
  if (!std::isalpha(first)) return 0;
  const std::size_t comma = text.find(',');
  std::string name(text.substr(0, comma));
  // Without a comma the whole text is the name, and the empty version leads to major 0.
  std::string version(comma == std::string_view::npos ? std::string_view()
                                                      : text.substr(comma + 1));
  strToLower(&name);
  strToLower(&version);
  const std::int32_t major = majorVersion(version);
  // Tested before the other family, so a name holding both "mozilla" and "msie" counts as
  // Netscape.
  if (containsAny(name, {"netscape", "navigator", "mozilla"})) {
    if (major == 0) return 3;
    // "Mozilla,2.0 (Macintosh)" has major 2 and gives 2 + 3 = 5.
    return version.find("macintosh") != std::string::npos ? major + 3 : major;
  }
  if (containsAny(name, {"msie", "internet explorer", "microsoft"})) {
    // "MSIE,2.0" gives 2 + 6 = 8.
    return major == 0 ? 9 : major + 6;
  }
  return 0;
}

void setBrowserWidths(const WebSession& session) {
  switch (session.bnv) {
    case 0:
      setSelectPadWidth(15);
      break;
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
      setSelectPadWidth(13);
      break;
    case 3:
      setSelectPadWidth(35);
      break;
    case 7:
    case 8:
    case 9:
      setSelectPadWidth(20);
      break;
    // Numeric texts pass through browserCode unchecked, so codes above 9 can arrive here; the
    // width last set stays.
    default:
      break;
  }
}

}  // namespace tallro::webagent
