// Ways of making Markup, one chosen by a macro: the literal compiles, and
// each other one must not (see webagent/core/CMakeLists.txt).
#include <cstdio>
#include <string>

#include "webagent/core/markup.h"

using tallro::webagent::htmlEscape;
using tallro::webagent::Markup;

Markup made(const char* value) {
#if defined(MARKUP_LITERAL)
  static_cast<void>(value);
  return Markup("<b>bold</b>");
#elif defined(MARKUP_STATIC_ARRAY)
  // Its address is fixed when compiling, but its characters are written
  // while running.
  static char buf[64];
  std::snprintf(buf, sizeof buf, "%s", value);
  return Markup(buf);
#elif defined(MARKUP_LOCAL_ARRAY)
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s", value);
  return Markup(buf);
#elif defined(MARKUP_ESCAPED_TWICE)
  return htmlEscape(htmlEscape(value));
#elif defined(MARKUP_AS_TEXT)
  const std::string text = htmlEscape(value);
  return htmlEscape(text);
#endif
}
