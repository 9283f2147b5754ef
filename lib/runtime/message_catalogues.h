// Message catalogues: every user-visible or logged text is fetched by set and
// message number, with its English text built into the call as the default.
// These are the system's own reader, not the C library's routines of the same
// names; always call them as tallro::catgets and so on.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tallro {

// CATALOGUE_LANGUAGES, in slot order.
inline constexpr const char* CATALOGUE_LANGUAGES[] = {"En_US", "De", "Es", "Fr", "No", "It"};

// The catalogue's name serves as its descriptor; 0 means "no catalogue".
using CatalogueDescriptor = const char*;

// Loads <root>/resources/<language>/<name>.msg for each language slot in order,
// stopping at the first slot already loaded; a slot whose file is missing is
// tried again by a later call. Returns `name`, which must stay live for the
// life of the process, and makes it the process's catalogue (processCatalogue).
CatalogueDescriptor catopen(const char* name);

// The text of message `message` of set `set` in the current language, or
// `defaultText` when the descriptor is 0, NOTALYCATGETS is "TRUE", the language
// has no catalogue, the message is not there, or the text's printf conversions
// take other arguments than the default's. Numbers below 1 act as 1. The text
// stays valid for the life of the process.
const char* catgets(CatalogueDescriptor descriptor, int set, int message, const char* defaultText);
int catclose(CatalogueDescriptor descriptor);

// The descriptor that the library's own reporters use; 0 until catopen runs.
CatalogueDescriptor processCatalogue();

// The current language; none at start, which means "En_US". A name other than
// one of CATALOGUE_LANGUAGES (exactly) uses the En_US slot.
void setCatLanguage(const char* language);
const char* getCatLanguage();

// Splits language_territory.codeset at the last "." and then the last "_".
// Null outputs are skipped; parts missing from the name leave theirs untouched.
void splitLocale(std::string_view locale, std::string* language, std::string* territory,
                 std::string* codeset);

// Expands a catalogue path template in place: %L becomes the locale, %l its
// language; %N becomes dbpath("<name>.msg") and ends the expansion. A template
// without %L or %l gets "/<locale>/" and dbpath("<name>.msg") appended. Nothing
// is done for an empty locale.
void expandCatalogPath(std::string* pathTemplate, std::string_view locale, std::string_view name);

// 1 when `translated` takes the same printf arguments as `original`: the same
// conversions with the same length modifiers in the same order (flags, widths
// and precisions may differ). A text with %n or a broken conversion never does.
int SameConversions(const char* original, const char* translated);

// The text with each "%s" filled in turn by `args` (a catalogue's text is no
// format: nothing else in it is read, and a "%s" past the last argument stays
// empty).
std::string filledText(std::string_view text, std::initializer_list<std::string_view> args);

// Test seam: forget every loaded catalogue, the language and the descriptor.
void resetCatalogues();

}  // namespace tallro
