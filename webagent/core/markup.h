// Markup: the text a page may carry as it is, kept apart from plain text by
// its type.
//
// A Markup is made only from a string literal of the program (checked when
// compiling), from htmlEscape of plain text, from formatMarkup (a literal
// format whose text arguments are escaped), by joining Markup, and by the few
// named functions below that vouch for what they wrap. Nothing that comes
// from a request, a user or a file becomes Markup any other way, so a page
// cannot forget to escape and nothing is escaped twice.
//
// Formats (replyPrintf, formatMarkup) are literals checked when compiling:
// each "%s" takes either Markup (written as it is) or plain text
// (std::string, std::string_view, const char*; escaped with htmlEscape, null
// written as empty); "%d", "%i" and "%u", with flags, a width and a size
// (ignored: every integer is written whole), take integers; "%%" is one
// percent sign.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tallro::webagent {

class Markup;

namespace markup_detail {

enum class ArgKind { kText, kMarkup, kNumber, kUnusable };

template <typename T>
constexpr ArgKind argKind() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Markup>) {
    return ArgKind::kMarkup;
  } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char>) {
    return ArgKind::kUnusable;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return ArgKind::kNumber;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> ||
                       std::is_same_v<std::decay_t<U>, const char*> ||
                       std::is_same_v<std::decay_t<U>, char*>) {
    return ArgKind::kText;
  } else {
    return ArgKind::kUnusable;
  }
}

// Not constexpr: reached while checking a format, it stops the build.
void formatDoesNotMatchArguments();
// Not constexpr: reached while making Markup of an array that is no literal.
void markupNeedsALiteral();

// One argument of a format, its type forgotten.
struct FormatArg {
  ArgKind kind;
  std::string_view text;  // kText, kMarkup
  long long number;       // kNumber
};

// Checks a format against the kinds of its arguments (see the header).
consteval void checkFormat(std::string_view format, const ArgKind* kinds, std::size_t count,
                           bool markupAllowed) {
  std::size_t arg = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i >= format.size()) formatDoesNotMatchArguments();
    if (format[i] == '%') continue;
    bool decorated = false;
    while (i < format.size() &&
           std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
      ++i;
      decorated = true;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      ++i;
      decorated = true;
    }
    bool sized = false;
    while (i < format.size() &&
           std::string_view("hlzjt").find(format[i]) != std::string_view::npos) {
      ++i;
      sized = true;
    }
    if (i >= format.size() || arg >= count) formatDoesNotMatchArguments();
    const ArgKind kind = kinds[arg++];
    if (format[i] == 's') {
      if (decorated || sized ||
          !(kind == ArgKind::kText || (markupAllowed && kind == ArgKind::kMarkup)))
        formatDoesNotMatchArguments();
    } else if (format[i] == 'd' || format[i] == 'i' || format[i] == 'u') {
      if (kind != ArgKind::kNumber) formatDoesNotMatchArguments();
    } else {
      formatDoesNotMatchArguments();
    }
  }
  if (arg != count) formatDoesNotMatchArguments();
}

// The format filled in: text arguments escaped when `escapeText`, Markup as
// it is, numbers as printf writes them. Appended to `out`.
void fillFormat(std::string& out, std::string_view format, const FormatArg* args, bool escapeText);

template <typename T>
FormatArg formatArg(const T& value);

}  // namespace markup_detail

// A format literal checked against the argument types Args (Markup allowed
// for "%s" when MarkupAllowed).
template <bool MarkupAllowed, typename... Args>
class CheckedFormat {
 public:
  template <std::size_t N>
  consteval CheckedFormat(const char (&format)[N]) : text_(format, N - 1) {
    constexpr markup_detail::ArgKind kinds[] = {markup_detail::argKind<Args>()...,
                                                markup_detail::ArgKind::kUnusable};
    markup_detail::checkFormat(text_, kinds, sizeof...(Args), MarkupAllowed);
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A format whose "%s" take Markup or text.
template <typename... Args>
using MarkupFormat = CheckedFormat<true, std::type_identity_t<Args>...>;
// A format whose "%s" take text only (the whole result is escaped).
template <typename... Args>
using TextFormat = CheckedFormat<false, std::type_identity_t<Args>...>;

class Markup {
 public:
  constexpr Markup() = default;
  // A literal of the program's own text. The characters are read here, so an
  // array filled while running, being no constant, does not compile.
  template <std::size_t N>
  consteval Markup(const char (&literal)[N]) : literal_(literal, N - 1) {
    if (literal[N - 1] != '\0') markup_detail::markupNeedsALiteral();
  }

  // The bytes, for a writer. Markup never turns into text by itself, so it
  // cannot be passed where text is escaped (and be escaped twice).
  std::string_view view() const {
    return owned_.empty() ? literal_ : std::string_view(owned_.data(), owned_.size());
  }
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }

  Markup& operator+=(const Markup& more);
  friend Markup operator+(Markup first, const Markup& second) { return first += second; }
  friend bool operator==(const Markup& markup, std::string_view text) {
    return markup.view() == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const Markup& markup) {
    return out << markup.view();
  }

 private:
  struct Vouched {};
  Markup(Vouched, std::string_view text) : owned_(text.begin(), text.end()) {}

  friend Markup htmlEscape(std::string_view text);
  friend Markup numberedText(std::string_view text);
  friend Markup messageMarkup(std::string_view text);
  friend Markup fillMessage(std::string_view catalogueText, std::initializer_list<Markup> args);
  friend Markup installedMarkup(std::string_view text);
  friend Markup joinMarkup(const std::vector<Markup>& pieces, const Markup& separator);
  friend Markup cutMarkup(const Markup& markup, std::size_t max);
  template <typename... Args>
  friend Markup formatMarkup(MarkupFormat<Args...> format, const Args&... args);

  std::string_view literal_;  // a literal of the program, while owned_ is empty
  std::vector<char> owned_;   // made while running
};

// The text with each of < > & " ' # and the digits written as "&#" + its
// code in decimal + ";" (so no digit of the text can extend a reference);
// every other byte unchanged.
Markup htmlEscape(std::string_view text);
// Plain text that the program made with numbers in it (a date): escaped as
// htmlEscape escapes it, the digits excepted. Every reference written ends
// with ";", so no digit can extend one.
Markup numberedText(std::string_view text);
// A message shown in a dialog's text: its < > & " escaped as named
// references and every line feed and every carriage return turned into one
// "<br>".
Markup messageMarkup(std::string_view text);
// A catalogue text, with "%s" in it or none, for the inside of an element
// (never an attribute): the catalogue's own text with < > & escaped (quotes
// and line ends kept), each "%s" replaced by the next of `args` (by nothing
// once they run out).
Markup fillMessage(std::string_view catalogueText, std::initializer_list<Markup> args);
// Markup that the installation itself provides (a help file of its resource
// tree): written as it is. Never for text of a request or a user.
Markup installedMarkup(std::string_view text);
// The pieces with `separator` between them.
Markup joinMarkup(const std::vector<Markup>& pieces, const Markup& separator);
// At most `max` bytes of the markup, backing off so that the cut splits
// neither a character reference, a tag nor a UTF-8 character.
Markup cutMarkup(const Markup& markup, std::size_t max);

// The format filled in, text arguments escaped.
template <typename... Args>
Markup formatMarkup(MarkupFormat<Args...> format, const Args&... args) {
  const markup_detail::FormatArg filled[] = {markup_detail::formatArg(args)...,
                                             markup_detail::FormatArg{}};
  std::string out;
  markup_detail::fillFormat(out, format.text(), filled, true);
  return Markup(Markup::Vouched{}, out);
}

namespace markup_detail {

template <typename T>
FormatArg formatArg(const T& value) {
  constexpr ArgKind kind = argKind<T>();
  if constexpr (kind == ArgKind::kMarkup) {
    return FormatArg{kind, value.view(), 0};
  } else if constexpr (kind == ArgKind::kNumber) {
    return FormatArg{kind, {}, static_cast<long long>(value)};
  } else if constexpr (std::is_pointer_v<T>) {
    // A null pointer is written as empty.
    return FormatArg{kind, value != nullptr ? std::string_view(value) : std::string_view(), 0};
  } else {
    return FormatArg{kind, std::string_view(value), 0};
  }
}

}  // namespace markup_detail

}  // namespace tallro::webagent
