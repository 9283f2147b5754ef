// Test helper: reading the links of a written page back as a browser does,
// with the character references of the markup decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallro::testing {

// The markup's text with its decimal references ("&#38;") and the named
// references amp, lt, gt and quot decoded; anything else (&nbsp;) unchanged.
inline std::string unescapeHtml(std::string_view html) {
  static constexpr struct {
    std::string_view name;
    std::string_view text;
  } kNamed[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html.compare(i, 2, "&#") == 0) {
      std::size_t end = i + 2;
      int code = 0;
      while (end < html.size() && html[end] >= '0' && html[end] <= '9')
        code = code * 10 + (html[end++] - '0');
      if (end > i + 2 && end < html.size() && html[end] == ';' && code < 256) {
        out += static_cast<char>(code);
        i = end + 1;
        continue;
      }
    }
    bool named = false;
    for (const auto& n : kNamed) {
      if (html.compare(i, n.name.size(), n.name) == 0) {
        out += n.text;
        i += n.name.size();
        named = true;
        break;
      }
    }
    if (!named) out += html[i++];
  }
  return out;
}

// The decoded href of every anchor of the markup, in page order.
inline std::vector<std::string> hrefsOf(std::string_view markup) {
  static constexpr std::string_view kOpen = "<a href=\"";
  std::vector<std::string> hrefs;
  for (std::size_t at = markup.find(kOpen); at != std::string_view::npos;
       at = markup.find(kOpen, at + 1)) {
    const std::size_t start = at + kOpen.size();
    const std::size_t end = markup.find('"', start);
    if (end == std::string_view::npos) break;
    hrefs.push_back(unescapeHtml(markup.substr(start, end - start)));
  }
  return hrefs;
}

// The first of them; empty when the markup has no anchor.
inline std::string hrefOf(std::string_view markup) {
  std::vector<std::string> hrefs = hrefsOf(markup);
  return hrefs.empty() ? std::string() : hrefs.front();
}

// The query of an href: what follows its first "?".
inline std::string queryOf(std::string_view href) {
  const std::size_t at = href.find('?');
  return at == std::string_view::npos ? std::string() : std::string(href.substr(at + 1));
}

}  // namespace tallro::testing
