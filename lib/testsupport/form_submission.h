// Test helper: what a browser sends when a written form is submitted without
// clicking anything in it: the hidden, text and password inputs, the checked
// radio buttons and check boxes, the chosen options of each select list (the
// first option of a single-choice list where none is marked) and the text
// areas, in page order. Image inputs are left out (only the one clicked would
// be sent); the caller adds the button it "clicks".
#pragma once

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/page_links.h"

namespace tallro::testing {

using FormFields = std::vector<std::pair<std::string, std::string>>;

namespace form_detail {

struct Tag {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::optional<std::string>>> attributes;
  std::optional<std::string> attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return v ? v : std::optional<std::string>("");
    return std::nullopt;
  }
  bool has(std::string_view key) const {
    for (const auto& a : attributes)
      if (a.first == key) return true;
    return false;
  }
};

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The tag whose "<" is at `at`; *end receives the position after its ">".
// Attribute values may be quoted or bare, with blanks around the "=".
inline Tag parseTag(std::string_view html, std::size_t at, std::size_t* end) {
  Tag tag;
  std::size_t i = at + 1;
  auto blank = [&](std::size_t p) {
    return p < html.size() && std::isspace(static_cast<unsigned char>(html[p]));
  };
  while (i < html.size() && !blank(i) && html[i] != '>') tag.name += html[i++];
  tag.name = lower(tag.name);
  while (i < html.size() && html[i] != '>') {
    while (blank(i)) ++i;
    if (i >= html.size() || html[i] == '>') break;
    std::string key;
    while (i < html.size() && !blank(i) && html[i] != '=' && html[i] != '>') key += html[i++];
    std::size_t look = i;
    while (blank(look)) ++look;
    std::optional<std::string> value;
    if (look < html.size() && html[look] == '=') {
      i = look + 1;
      while (blank(i)) ++i;
      std::string v;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        while (i < html.size() && html[i] != quote) v += html[i++];
        ++i;
      } else {
        while (i < html.size() && !blank(i) && html[i] != '>') v += html[i++];
      }
      value = unescapeHtml(v);
    }
    if (!key.empty()) tag.attributes.emplace_back(lower(key), value);
  }
  *end = i < html.size() ? i + 1 : i;
  return tag;
}

inline std::string trimmed(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "&nbsp;" reaches the server as U+00A0.
inline std::string optionText(std::string_view raw) {
  std::string text = unescapeHtml(raw);
  for (std::size_t at; (at = text.find("&nbsp;")) != std::string::npos;)
    text.replace(at, 6, "\xC2\xA0");
  return trimmed(text);
}

}  // namespace form_detail

// The fields of the first form of the page.
inline FormFields formFields(std::string_view html) {
  using namespace form_detail;
  FormFields fields;
  struct Option {
    std::string value;
    bool selected;
  };
  std::optional<std::string> selectName;
  bool multiple = false;
  std::vector<Option> options;
  auto closeSelect = [&] {
    if (!selectName) return;
    bool any = false;
    for (const Option& o : options)
      if (o.selected) {
        fields.emplace_back(*selectName, o.value);
        any = true;
        if (!multiple) break;
      }
    if (!any && !multiple && !options.empty()) fields.emplace_back(*selectName, options[0].value);
    selectName.reset();
    options.clear();
  };
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at)) {
    std::size_t end = at;
    const Tag tag = parseTag(html, at, &end);
    if (tag.name == "input") {
      const std::string type = lower(tag.attribute("type").value_or("text"));
      const std::optional<std::string> name = tag.attribute("name");
      if (name && !name->empty() && type != "image" && type != "submit" && type != "button") {
        const bool checkable = type == "radio" || type == "checkbox";
        if (!checkable || tag.has("checked"))
          fields.emplace_back(*name, tag.attribute("value").value_or(checkable ? "on" : ""));
      }
    } else if (tag.name == "select") {
      closeSelect();
      selectName = tag.attribute("name");
      multiple = tag.has("multiple");
    } else if (tag.name == "option" && selectName) {
      const std::size_t next = html.find('<', end);
      const std::string label = optionText(html.substr(end, next - end));
      options.push_back({tag.attribute("value").value_or(label), tag.has("selected")});
    } else if (tag.name == "/select") {
      closeSelect();
    } else if (tag.name == "textarea") {
      const std::size_t close = html.find("</textarea>", end);
      if (const std::optional<std::string> name = tag.attribute("name"))
        fields.emplace_back(*name, unescapeHtml(html.substr(end, close - end)));
    } else if (tag.name == "/form") {
      break;
    }
    at = end;
  }
  closeSelect();
  return fields;
}

// The fields as a query: each name and value percent-encoded ("+" for a blank).
inline std::string formQuery(const FormFields& fields) {
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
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

// The value of the first field of that name; none when absent.
inline std::optional<std::string> fieldValue(const FormFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

// The fields with those values set, as a user types them: in each field of
// the name, or added at the end where the form has none.
inline FormFields withValues(FormFields fields,
                             const std::vector<std::pair<std::string, std::string>>& typed) {
  for (const auto& [name, value] : typed) {
    bool found = false;
    for (auto& field : fields) {
      if (field.first == name) {
        field.second = value;
        found = true;
      }
    }
    if (!found) fields.emplace_back(name, value);
  }
  return fields;
}

// Every value of fields of that name, in page order.
inline std::vector<std::string> fieldValues(const FormFields& fields, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields)
    if (n == name) values.push_back(v);
  return values;
}

}  // namespace tallro::testing
