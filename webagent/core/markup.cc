/*
 * Turns plain text, catalogue messages and literal formats into Markup, which a page carries as it
 * is. Most functions here build their bytes in a local string, escape what is plain text, and then
 * wrap the result through the private Vouched constructor, which escapes nothing. Escaping must
 * therefore be finished before the wrap, because later joins and cuts take the bytes as they
 * stand. fillFormat is the run-time half of formatMarkup, whose format the compiler has already
 * checked.
 */
#include "webagent/core/markup.h"

#include <algorithm>
#include <cstdio>

#include "net/html_text.h"

namespace tallro::webagent {

namespace {

// The text escaped for the inside of an element with named references:
// < > &, and for a message also " and line ends, which become "<br>".
void appendNamedEscaped(std::string& html, std::string_view text, bool message) {
  for (const char c : text) {
    if (c == '<') {
      html.append("&lt;");
    } else if (c == '>') {
      html.append("&gt;");
    } else if (c == '&') {
      html.append("&amp;");
    } else if (message && c == '"') {
      html.append("&quot;");
    } else if (message && (c == '\n' || c == '\r')) {
      html.append("<br>");
    } else {
      html.push_back(c);
    }
  }
}

}  // namespace

namespace markup_detail {

void formatDoesNotMatchArguments() {}
void markupNeedsALiteral() {}

// The scans below have no bounds checks of their own: they rely on checkFormat having proved that
// each conversion is complete and has its argument.
void fillFormat(std::string& out, std::string_view format, const FormatArg* args, bool escapeText) {
  std::size_t arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    // The format was checked when compiling: a conversion follows.
    std::size_t end = percent + 1;
    if (format[end] == '%') {
      out += '%';
      i = end + 1;
      continue;
    }
    while (format[end] != 's' && format[end] != 'd' && format[end] != 'i' && format[end] != 'u')
      ++end;
    const FormatArg& value = args[arg++];
    if (format[end] == 's') {
      if (value.kind == ArgKind::kText && escapeText)
        appendEscapedHtml(&out, value.text);
      else
        out.append(value.text);
    } else {
      // The conversion with its flags and width as written, for a long long.
      char conversion[32];
      // For "%05ld" the flags start as "%05l", lose the size letter and become "%05", and the
      // conversion built is "%05lld", which matches the long long that holds the number.
      std::string_view flags = format.substr(percent, end - percent);
      while (!flags.empty() &&
             std::string_view("hlzjt").find(flags.back()) != std::string_view::npos)
        flags.remove_suffix(1);
      // The 4 makes room for "lld" or "llu" and the terminating null; flags too long for the
      // buffer are dropped and the number is written plain.
      if (flags.size() + 4 > sizeof conversion) flags = "%";
      const bool isUnsigned = format[end] == 'u';
      std::snprintf(conversion, sizeof conversion, "%.*s%s", static_cast<int>(flags.size()),
                    flags.data(), isUnsigned ? "llu" : "lld");
      char number[64];
      const int n = isUnsigned ? std::snprintf(number, sizeof number, conversion,
                                               static_cast<unsigned long long>(value.number))
                               : std::snprintf(number, sizeof number, conversion, value.number);
      // snprintf returns the length it wanted to write: a width of 80 gives 80 while the buffer
      // holds 63 characters, so the smaller count is appended.
      if (n > 0) out.append(number, std::min(static_cast<std::size_t>(n), sizeof number - 1));
    }
    i = end + 1;
  }
}

}  // namespace markup_detail

Markup& Markup::operator+=(const Markup& more) {
  if (more.empty()) return *this;
  // view() shows the literal only while owned_ is empty, so the literal is copied over before the
  // first append; without this it would vanish from the result.
  if (owned_.empty()) owned_.assign(literal_.begin(), literal_.end());
  const std::string_view added = more.view();
  owned_.insert(owned_.end(), added.begin(), added.end());
  return *this;
}

Markup htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  appendEscapedHtml(&out, text);
  return Markup(Markup::Vouched{}, out);
}

Markup numberedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  appendEscapedHtml(&out, text, HtmlDigits::kKept);
  return Markup(Markup::Vouched{}, out);
}

Markup messageMarkup(std::string_view text) {
  std::string html;
  html.reserve(text.size());
  appendNamedEscaped(html, text, true);
  return Markup(Markup::Vouched{}, html);
}

Markup fillMessage(std::string_view catalogueText, std::initializer_list<Markup> args) {
  std::string html;
  const Markup* next = args.begin();
  std::size_t at = 0;
  // With the single argument 3, "%s of %s" gives "3 of ". The search runs over the catalogue text
  // alone, so a "%s" inside an argument is left as it is.
  for (std::size_t slot; (slot = catalogueText.find("%s", at)) != std::string_view::npos;
       at = slot + 2) {
    appendNamedEscaped(html, catalogueText.substr(at, slot - at), false);
    if (next != args.end()) html.append((next++)->view());
  }
  appendNamedEscaped(html, catalogueText.substr(at), false);
  return Markup(Markup::Vouched{}, html);
}

Markup installedMarkup(std::string_view text) { return Markup(Markup::Vouched{}, text); }

Markup joinMarkup(const std::vector<Markup>& pieces, const Markup& separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(separator.view());
    out.append(pieces[i].view());
  }
  return Markup(Markup::Vouched{}, out);
}

Markup cutMarkup(const Markup& markup, std::size_t max) {
  const std::string_view text = markup.view();
  if (text.size() <= max) return markup;
  return Markup(Markup::Vouched{}, text.substr(0, htmlCutLength(text, max)));
}

}  // namespace tallro::webagent
