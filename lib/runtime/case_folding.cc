#include "runtime/case_folding.h"

#include <locale.h>

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>

namespace tallro {
namespace {

// A C.UTF-8 character-type locale, made once and kept for the process's
// life; 0 when the C library has none.
locale_t utf8Locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t made = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return made;
    }
    return static_cast<locale_t>(0);
  }();
  return locale;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sets the calling thread's locale for the scope, and puts its own back.
class ThreadLocaleScope {
 public:
  explicit ThreadLocaleScope(locale_t locale) : previous_(uselocale(locale)) {}
  ~ThreadLocaleScope() { uselocale(previous_); }
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t utf8 = utf8Locale();
  if (utf8 == static_cast<locale_t>(0)) {
    for (const char c : text) out.push_back(asciiLower(c));
    return out;
  }
  const ThreadLocaleScope scope(utf8);
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      out.push_back(asciiLower(text[at++]));
      continue;
    }
    std::mbstate_t in{};
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, text.data() + at, text.size() - at, &in);
    if (used == 0 || used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      out.push_back(text[at++]);
      continue;
    }
    char folded[MB_LEN_MAX];
    std::mbstate_t back{};
    // Lower case of the upper case, so that the forms one upper-case letter
    // has (final and other sigma, long s, micro sign) fold alike.
    const wint_t lower = towlower_l(towupper_l(static_cast<wint_t>(wide), utf8), utf8);
    const std::size_t written = std::wcrtomb(folded, static_cast<wchar_t>(lower), &back);
    if (written == static_cast<std::size_t>(-1)) {
      out.append(text.substr(at, used));
    } else {
      out.append(folded, written);
    }
    at += used;
  }
  return out;
}

}  // namespace tallro
