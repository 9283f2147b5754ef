/*
 * Loads message texts from one file per language and serves them by set and position. catopen
 * fills the language slots, loadCatalogue turning each file into sets of strings; catgets then
 * picks the slot of the current language and falls back to the caller's default text when a lookup
 * step finds nothing. Before a text is served, SameConversions compares its printf conversions
 * with the default's. The slots, the current language and the process's descriptor are shared
 * state; splitLocale, expandCatalogPath and filledText touch none of it.
 */
#include "runtime/message_catalogues.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/install_paths.h"

namespace tallro {
namespace {

constexpr int kLanguageCount = sizeof CATALOGUE_LANGUAGES / sizeof CATALOGUE_LANGUAGES[0];

struct LanguageSlot {
  bool loaded = false;
  // Set N holds its messages in file order; sets the file skipped are absent
  // and serve the defaults, as empty sets would.
  std::map<int, std::vector<std::string>> sets;
};

// Indexed like CATALOGUE_LANGUAGES. catgets returns pointers into these strings, so a slot must
// not be refilled once loaded; catopen stops at a loaded one.
LanguageSlot slots[kLanguageCount];
std::optional<std::string> currentLanguage;
CatalogueDescriptor processDescriptor = nullptr;

// The match is exact, so "De" gives slot 1 while "de", like an unset language, gives slot 0.
int slotOf(const std::optional<std::string>& language) {
  if (!language) return 0;
  for (int i = 0; i < kLanguageCount; ++i)
    if (*language == CATALOGUE_LANGUAGES[i]) return i;
  return 0;
}

// A line without its line feed; `hadNewline` tells whether it had one.
bool readLine(std::FILE* stream, std::string* line, bool* hadNewline) {
  if (RFgetline(stream, *line) <= 0) return false;
  *hadNewline = line->back() == '\n';
  if (*hadNewline) line->pop_back();
  return true;
}

// What one line of a continued message adds: up to the first "\n" escape,
// which becomes a line feed, else the whole line with its line feed.
std::string continuedPiece(const std::string& text) {
  // For the characters `Hello\n\` this gives "Hello" and a line feed: what follows the escape, the
  // closing backslash included, is dropped.
  size_t escape = text.find("\\n");
  if (escape != std::string::npos) return text.substr(0, escape) + "\n";
  return text + "\n";
}

bool continues(const std::string& text, bool hadNewline) {
  return hadNewline && !text.empty() && text.back() == '\\';
}

void loadCatalogue(std::FILE* stream, LanguageSlot* slot) {
  std::vector<std::string>* set = nullptr;
  std::string line;
  bool hadNewline = false;
  while (readLine(stream, &line, &hadNewline)) {
    if (line.compare(0, 4, "$set") == 0) {
      long number = std::strtol(line.c_str() + 4, nullptr, 10);
      // Map nodes do not move, so `set` stays good as other sets are added, and a number seen
      // again appends to its earlier messages. A number out of range clears `set`, which drops the
      // messages up to the next valid $set line.
      set = number >= 1 && number <= INT32_MAX ? &slot->sets[static_cast<int>(number)] : nullptr;
      continue;
    }
    size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0 || set == nullptr) continue;
    // "00 x" is skipped because its first character other than 0 is at 2, past the digits, while
    // "010 x" has it at 1 and is kept.
    if (line.find_first_not_of('0') >= digits) continue;  // message number 0
    // A number followed directly by the end of the line gives no message.
    if (digits == line.size()) continue;
    // Just one separator is dropped, so "12  Hi" gives " Hi". The number itself is not kept: a
    // message's place in the set is its order of arrival.
    std::string text = line.substr(digits + 1);
    if (!continues(text, hadNewline)) {
      set->push_back(std::move(text));
      continue;
    }
    std::string message = continuedPiece(text);
    // Continuation lines are taken raw, even one that starts with digits or "$set". The last one
    // is added without a line feed, and input that ends early still leaves the message gathered so
    // far.
    while (readLine(stream, &line, &hadNewline)) {
      if (!continues(line, hadNewline)) {
        message += line;
        break;
      }
      message += continuedPiece(line);
    }
    set->push_back(std::move(message));
  }
}

std::string cataloguePath(int slot, const char* name) {
  return dbpath(DbPaths::get().resources) + "/" + CATALOGUE_LANGUAGES[slot] + "/" + name + ".msg";
}

// One argument-taking conversion of a printf format.
struct Conversion {
  int position = 0;  // n of "%n$", 0 when not positional
  int stars = 0;     // '*' widths and precisions, each taking an int
  char length[3] = {};
  char kind = 0;  // 'd' integer, 'f' floating, 's' string, 'p' pointer
};

// Plain widths and flags are not recorded, so "%5d" equals "%-3d", and "%u" equals "%d" as both
// have kind 'd'. "%ld" differs from "%d" by its length.
bool sameConversion(const Conversion& a, const Conversion& b) {
  return a.position == b.position && a.stars == b.stars && a.kind == b.kind &&
         std::strcmp(a.length, b.length) == 0;
}

// Finds the next conversion that takes arguments: 1 found, 0 at the end, -1
// when the text holds a broken or unwanted conversion (%n).
int nextConversion(const char** cursor, Conversion* out) {
  const char* p = *cursor;
  while (true) {
    p = std::strchr(p, '%');
    if (p == nullptr) return 0;
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    *out = Conversion{};
    // Digits here may be a position or a width, so they are given back unless '$' follows: "%2$s"
    // has position 2, "%08d" starts again at the 0. The 10000 limit keeps `position` from
    // overflowing.
    const char* digits = p;
    int position = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && position < 10000)
      position = position * 10 + (*p++ - '0');
    if (*p == '$' && p != digits) {
      if (position < 1) return -1;
      out->position = position;
      ++p;
    } else {
      p = digits;
    }
    while (*p && std::strchr("-+ #0'I", *p)) ++p;
    if (*p == '*') {
      ++out->stars;
      ++p;
    } else {
      while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++out->stars;
        ++p;
      } else {
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
      }
    }
    if (*p == '$') return -1;  // positional widths are not taken
    int n = 0;
    while (*p && std::strchr("hlLqjzZt", *p) && n < 2) out->length[n++] = *p++;
    char c = *p;
    if (c == 0) return -1;
    ++p;
    // A blank is a flag, so "100% sure" is read as a "%s" conversion; a literal percent sign has
    // to be "%%".
    if (std::strchr("diouxXc", c)) {
      out->kind = 'd';
    } else if (std::strchr("eEfFgGaA", c)) {
      out->kind = 'f';
    } else if (c == 's') {
      out->kind = 's';
    } else if (c == 'p') {
      out->kind = 'p';
    } else if (c == 'm' && out->stars == 0 && out->position == 0) {
      continue;  // errno text, takes no argument
    } else {
      return -1;
    }
    *cursor = p;
    return 1;
  }
}

}  // namespace

CatalogueDescriptor catopen(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < kLanguageCount; ++i) {
    // Once slot 0 is loaded, a later call reads no file and only changes the descriptor.
    if (slots[i].loaded) break;
    std::FILE* stream = openForReading(cataloguePath(i, name));
    if (stream == nullptr) continue;
    loadCatalogue(stream, &slots[i]);
    Fclose(stream);
    slots[i].loaded = true;
  }
  processDescriptor = name;
  return name;
}

const char* catgets(CatalogueDescriptor descriptor, int set, int message, const char* defaultText) {
  if (descriptor == nullptr) return defaultText;
  const char* off = std::getenv("NOTALYCATGETS");
  if (off != nullptr && std::strcmp(off, "TRUE") == 0) return defaultText;
  const LanguageSlot& slot = slots[slotOf(currentLanguage)];
  if (!slot.loaded) return defaultText;
  auto found = slot.sets.find(set < 1 ? 1 : set);
  if (found == slot.sets.end()) return defaultText;
  size_t index = static_cast<size_t>(message < 1 ? 1 : message) - 1;
  if (index >= found->second.size()) return defaultText;
  const char* text = found->second[index].c_str();
  // Callers use the text as a printf format with the default's arguments.
  if (defaultText != nullptr && !SameConversions(defaultText, text)) return defaultText;
  return text;
}

// The slots stay loaded, so texts already handed out remain valid.
int catclose(CatalogueDescriptor) { return 0; }

CatalogueDescriptor processCatalogue() { return processDescriptor; }

// Any name is stored; slotOf resolves it at each catgets call that gets as far as the slots. A
// pointer from getCatLanguage is good only until the language is set again.
void setCatLanguage(const char* language) {
  if (language == nullptr)
    currentLanguage.reset();
  else
    currentLanguage = language;
}

const char* getCatLanguage() { return currentLanguage ? currentLanguage->c_str() : nullptr; }

// Walks both texts in step and needs both to end together. Order counts even for positional
// conversions: "%2$s %1$s" does not match "%1$s %2$s".
int SameConversions(const char* original, const char* translated) {
  if (original == nullptr || translated == nullptr) return original == translated;
  Conversion a, b;
  while (true) {
    int ra = nextConversion(&original, &a);
    int rb = nextConversion(&translated, &b);
    if (ra < 0 || rb < 0 || ra != rb) return 0;
    if (ra == 0) return 1;
    if (!sameConversion(a, b)) return 0;
  }
}

void splitLocale(std::string_view locale, std::string* language, std::string* territory,
                 std::string* codeset) {
  // The codeset goes first because it may hold an underscore: "de_DE.ISO_8859-1" must split into
  // "de", "DE" and "ISO_8859-1".
  size_t dot = locale.rfind('.');
  if (dot != std::string_view::npos) {
    if (codeset) codeset->assign(locale.substr(dot + 1));
    locale = locale.substr(0, dot);
  }
  size_t underscore = locale.rfind('_');
  if (underscore != std::string_view::npos) {
    if (territory) territory->assign(locale.substr(underscore + 1));
    locale = locale.substr(0, underscore);
  }
  if (language) language->assign(locale);
}

void expandCatalogPath(std::string* pathTemplate, std::string_view locale, std::string_view name) {
  if (locale.empty()) return;
  std::string catalogue = dbpath(std::string(name) + ".msg");
  std::string language;
  splitLocale(locale, &language, nullptr, nullptr);
  // `in` is the caller's template itself, so the result is built in `out` and assigned last. With
  // locale "de_DE" and name "app", "/cat/%l/%N" becomes "/cat/de/" followed by dbpath("app.msg").
  const std::string& in = *pathTemplate;
  std::string out;
  bool sawLocale = false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%' || i + 1 == in.size()) {
      out.push_back(in[i]);
      continue;
    }
    char next = in[++i];
    if (next == 'L') {
      out.append(locale);
      sawLocale = true;
    } else if (next == 'l') {
      out.append(language);
      sawLocale = true;
    } else if (next == 'N') {
      *pathTemplate = out + catalogue;
      return;
    } else {
      out.push_back('%');
      out.push_back(next);
    }
  }
  if (!sawLocale) out += "/" + std::string(locale) + "/" + catalogue;
  *pathTemplate = std::move(out);
}

std::string filledText(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  const std::string_view* next = args.begin();
  std::size_t at = 0;
  for (std::size_t slot; (slot = text.find("%s", at)) != std::string_view::npos; at = slot + 2) {
    out.append(text.substr(at, slot - at));
    // The search goes on in `text` alone, so a "%s" inside an argument is not filled; arguments
    // left over are ignored.
    if (next != args.end()) out.append(*next++);
  }
  out.append(text.substr(at));
  return out;
}

void resetCatalogues() {
  for (LanguageSlot& slot : slots) slot = LanguageSlot{};
  currentLanguage.reset();
  processDescriptor = nullptr;
}

}  // namespace tallro
