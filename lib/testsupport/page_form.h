// Test helper: the fields a browser sends back when a written page's form is
// submitted as it stands: the chosen options of each select list (an
// option's value, else its text), the checked radio buttons and check boxes,
// the hidden and text inputs and the text areas, with the page's character
// references decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/page_links.h"

namespace tallro::testing {

using FormFields = std::vector<std::pair<std::string, std::string>>;

namespace page_form_detail {

// The value of attribute `name` inside a tag: quoted or bare; `found` tells
// whether the tag has it at all.
inline std::string attribute(std::string_view tag, std::string_view name, bool* found) {
  *found = false;
  for (std::size_t at = 0; (at = tag.find(name, at)) != std::string_view::npos; ++at) {
    const bool startsWord = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t');
    std::size_t i = at + name.size();
    if (!startsWord) continue;
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || tag[i] != '=') {
      // A flag such as "checked" ends where its name does.
      const std::size_t after = at + name.size();
      if (after >= tag.size() || tag[after] == ' ' || tag[after] == '>') {
        *found = true;
        return "";
      }
      continue;
    }
    ++i;
    while (i < tag.size() && tag[i] == ' ') ++i;
    *found = true;
    if (i < tag.size() && tag[i] == '"') {
      const std::size_t end = tag.find('"', i + 1);
      return unescapeHtml(tag.substr(i + 1, end - i - 1));
    }
    std::size_t end = i;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '>') ++end;
    return unescapeHtml(tag.substr(i, end - i));
  }
  return "";
}

inline bool hasFlag(std::string_view tag, std::string_view name) {
  bool found = false;
  attribute(tag, name, &found);
  return found;
}

inline std::string attr(std::string_view tag, std::string_view name) {
  bool found = false;
  return attribute(tag, name, &found);
}

}  // namespace page_form_detail

// The fields in page order.
inline FormFields submittedFields(std::string_view page) {
  using page_form_detail::attr;
  using page_form_detail::hasFlag;
  FormFields fields;
  for (std::size_t at = 0; (at = page.find('<', at)) != std::string_view::npos;) {
    const std::size_t close = page.find('>', at);
    if (close == std::string_view::npos) break;
    const std::string_view tag = page.substr(at, close - at + 1);
    if (tag.rfind("<select", 0) == 0) {
      const std::string name = attr(tag, "name");
      const bool multiple = hasFlag(tag, "multiple");
      const std::size_t end = page.find("</select>", close);
      const std::string_view body = page.substr(close + 1, end - close - 1);
      FormFields chosen;
      std::string first;
      bool haveFirst = false;
      for (std::size_t o = 0; (o = body.find("<option", o)) != std::string_view::npos;) {
        const std::size_t oclose = body.find('>', o);
        const std::string_view otag = body.substr(o, oclose - o + 1);
        std::size_t textEnd = body.find_first_of("\n<", oclose + 1);
        if (textEnd == std::string_view::npos) textEnd = body.size();
        bool hasValue = false;
        std::string value = page_form_detail::attribute(otag, "value", &hasValue);
        if (!hasValue) value = unescapeHtml(body.substr(oclose + 1, textEnd - oclose - 1));
        if (!haveFirst) {
          first = value;
          haveFirst = true;
        }
        if (hasFlag(otag, "selected")) chosen.emplace_back(name, value);
        o = oclose;
      }
      // A list of one choice without a selected option sends its first.
      if (chosen.empty() && !multiple && haveFirst) chosen.emplace_back(name, first);
      if (!multiple && chosen.size() > 1) chosen.erase(chosen.begin(), chosen.end() - 1);
      fields.insert(fields.end(), chosen.begin(), chosen.end());
      at = end == std::string_view::npos ? page.size() : end;
      continue;
    }
    if (tag.rfind("<textarea", 0) == 0) {
      const std::size_t end = page.find("</textarea>", close);
      fields.emplace_back(attr(tag, "name"), unescapeHtml(page.substr(close + 1, end - close - 1)));
      at = end == std::string_view::npos ? page.size() : end;
      continue;
    }
    if (tag.rfind("<input", 0) == 0) {
      const std::string type = attr(tag, "type");
      const std::string name = attr(tag, "name");
      if ((type == "radio" || type == "checkbox") && !hasFlag(tag, "checked")) {
      } else if (type == "radio" || type == "checkbox" || type == "hidden" || type == "text") {
        bool hasValue = false;
        std::string value = page_form_detail::attribute(tag, "value", &hasValue);
        // A hidden or text input without a value sends an empty one.
        if (!name.empty() && (hasValue || type == "text" || type == "hidden"))
          fields.emplace_back(name, value);
      }
    }
    at = close + 1;
  }
  return fields;
}

// The fields as a query: "name=value" pairs joined by "&", each part
// percent-encoded where a query needs it.
inline std::string fieldsQuery(const FormFields& fields) {
  const auto encode = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string query;
  for (const auto& [name, value] : fields) {
    if (!query.empty()) query += '&';
    query += encode(name) + "=" + encode(value);
  }
  return query;
}

}  // namespace tallro::testing
