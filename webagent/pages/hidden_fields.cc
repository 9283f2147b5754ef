/*
 * Writes hidden form inputs straight into the reply; the three writers differ in how they treat a
 * missing name or value.
 */
#include "webagent/pages/hidden_fields.h"

#include <cstddef>

#include "webagent/core/reply_streams.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {

void genHidden(const char* name, const char* value) {
  if (name == nullptr) return;
  // Only null drops the value attribute; an empty string still writes value="".
  if (value)
    replyPrintf("<input type=hidden name= \"%s\" value=\"%s\">\n", name, value);
  else
    replyPrintf("<input type=hidden name=\"%s\">\n", name);
}

void genHiddenPairs(std::span<const char* const> names, std::span<const char* const> values) {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    // Skipping keeps the two lists in step: names {a, b} with values {null, "x"} write only b=x.
    if (values[i] == nullptr) continue;
    replyPrintf("<input type=hidden name=\"%s\" value= \"%s\">\n", textOrEmpty(names[i]),
                values[i]);
  }
}

void genHiddenRepeated(const char* name, std::span<const char* const> values) {
  const std::string_view field = textOrEmpty(name);
  for (const char* value : values)
    replyPrintf("<input type=hidden name=\"%s\" value=\"%s\">\n", field, textOrEmpty(value));
}

}  // namespace tallro::webagent
