// Test helper: reading the form fields of a written page back as a browser
// sees them (the texts with their character references decoded).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "testsupport/page_links.h"

namespace tallro::testing {

// The option texts of the select list named `name` (the first one), and the
// positions of the selected ones.
struct SelectShown {
  std::vector<std::string> options;
  std::vector<int> selected;
};

inline SelectShown selectOf(const std::string& page, const std::string& name) {
  SelectShown list;
  const std::size_t open = page.find("<select size=");
  std::size_t at = open;
  const std::string field = "name=\"" + name + "\"";
  while (at != std::string::npos) {
    const std::size_t end = page.find('>', at);
    if (page.substr(at, end - at).find(field) != std::string::npos) break;
    at = page.find("<select size=", end);
  }
  if (at == std::string::npos) return list;
  const std::size_t close = page.find("</select>", at);
  for (at = page.find("<option", at); at != std::string::npos && at < close;
       at = page.find("<option", at + 1)) {
    const std::size_t start = page.find('>', at) + 1;
    if (page.compare(at, 16, "<option selected") == 0)
      list.selected.push_back(static_cast<int>(list.options.size()));
    list.options.push_back(unescapeHtml(page.substr(start, page.find('\n', start) - start)));
  }
  return list;
}

// The text of the one selected option of the list; "(none)" when none is.
inline std::string selectedOf(const std::string& page, const std::string& name) {
  const SelectShown list = selectOf(page, name);
  return list.selected.size() == 1 ? list.options[static_cast<std::size_t>(list.selected[0])]
                                   : "(none)";
}

// The values of the hidden fields of that name, in page order (the writers
// put a blank after "name=" or "value=" in some of them).
inline std::vector<std::string> hiddenValues(const std::string& page, const std::string& name) {
  std::vector<std::string> values;
  const std::string open = "<input type=hidden name=";
  for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const std::size_t end = page.find('>', at);
    std::string field = page.substr(at + open.size(), end - at - open.size());
    for (std::size_t blank = field.find("= \""); blank != std::string::npos;
         blank = field.find("= \"")) {
      field.erase(blank + 1, 1);
    }
    if (field.starts_with(" \"")) field.erase(0, 1);
    const std::string named = "\"" + name + "\" value=\"";
    if (!field.starts_with(named) || !field.ends_with("\"")) continue;
    values.push_back(unescapeHtml(field.substr(named.size(), field.size() - named.size() - 1)));
  }
  return values;
}

}  // namespace tallro::testing
