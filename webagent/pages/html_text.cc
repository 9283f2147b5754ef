/*
 * Turns plain text into escaped pieces of markup for the page writers, and supplies catalogue
 * names for controls that have no visible text.
 */
#include "webagent/pages/html_text.h"

#include <algorithm>

#include "runtime/message_catalogues.h"
#include "webagent/core/reply_streams.h"

namespace tallro::webagent {
namespace {
constexpr std::size_t kMaxCapitalized = 255;
}  // namespace

Markup attributeValue(std::string_view text) {
  Markup escaped = htmlEscape(text);
  // The test runs on the escaped text, so quotes added here cannot clash with one inside: "a b"
  // gets quotes, "ab" stays bare.
  if (escaped.empty() || escaped.view().find_first_of(" \t\n\f\r=`") != std::string_view::npos)
    return "\"" + escaped + "\"";
  return escaped;
}

Markup fieldLabel(std::string_view field, const Markup& text) {
  return formatMarkup("<label for=\"%s\" id=\"%s-label\">%s</label>", field, field, text);
}

Markup partNaming(std::string_view labelField, std::string_view self, std::string_view part) {
  return formatMarkup(" aria-labelledby=\"%s-label %s\" aria-label=\"%s\"", labelField, self, part);
}

const char* fieldPartName(FieldPart part) {
  static constexpr int kPartNameSet = 67;
  // Indexed by the FieldPart value, which is also the message number; the enum starts at 1, so
  // slot 0 is a filler.
  static constexpr const char* kEnglish[] = {"",     "Month",  "Day",      "Year",
                                             "Hour", "Minute", "AM or PM", "Filter"};
  const int message = static_cast<int>(part);
  return catgets(processCatalogue(), kPartNameSet, message, kEnglish[message]);
}

std::string capitalizeFirst(std::string_view text) {
  // text[length] is the first byte dropped: if a two-byte character fills bytes 254 and 255, the
  // cut moves back to 254.
  std::size_t length = std::min(text.size(), kMaxCapitalized);
  // Back off to the start of a UTF-8 sequence the cut would split.
  if (length < text.size())
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  std::string out(text.substr(0, length));
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace tallro::webagent
