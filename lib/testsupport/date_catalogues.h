// Test helper: the day and month names (catalogue set 26) and date formats
// (set 33) of the five translated languages, as catalogue texts to write
// below a CatalogueRoot. En_US has no catalogue and takes the built-in texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tallro::testing {

// Holds one language's date texts and turns them into the source text of a message catalogue. The
// table's rows are built with joinNames, which flattens the four groups of names into one list,
// and dateCatalogueText then numbers that list and the formats by position. Position is therefore
// the only link between a text and its message number, and a name added, dropped or moved shifts
// the numbers after it.
struct DateTranslation {
  const char* language;
  // Messages 1-7 are the weekdays, 8-14 the short weekdays, 15-26 the months and 27-38 the short
  // months.
  std::vector<std::string> names;  // 38 texts in catalogue order
  // Each message keeps its order of conversions in every language, since printf-style arguments
  // are matched by position: name, number, number for 1; name, number for 2; number, name, number
  // for 3; number, name for 4. Only the text between them differs.
  const char* formats[4];          // set 33, messages 1-4
};

inline std::string dateCatalogueText(const DateTranslation& t) {
  std::string text = "$set 26\n";
  // Message numbers start at 1, so index 14 of the German row gives the line "15 Januar". Names
  // are written without quoting or escaping, so a line break inside one would split its entry.
  for (std::size_t i = 0; i < t.names.size(); ++i)
    text += std::to_string(i + 1) + " " + t.names[i] + "\n";
  text += "$set 33\n";
  // Numbering starts again at 1 because the new set has its own messages. The formats are copied
  // as plain text, their conversions left unexpanded.
  for (int i = 0; i < 4; ++i) text += std::to_string(i + 1) + " " + t.formats[i] + "\n";
  return text;
}

inline std::vector<std::string> joinNames(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  // Equal texts are kept, as each needs its own number: the German "Mai" is both message 19 and
  // message 31.
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Weekdays, short weekdays, months and short months, then the formats.
inline const DateTranslation kDateTranslations[] = {
    {"De",
     joinNames(
         {{"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"},
          {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"},
          {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September",
           "Oktober", "November", "Dezember"},
          {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"}}),
     {"%s %d, %d", "%s %d", "%d. %s %d", "%d. %s"}},
    {"Es",
     joinNames(
         {{"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"},
          {"dom", "lun", "mar", "mié", "jue", "vie", "sáb"},
          {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
           "octubre", "noviembre", "diciembre"},
          {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"}}),
     {"%s %d de %d", "%s %d", "%d de %s de %d", "%d %s"}},
    {"Fr",
     joinNames(
         {{"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"},
          {"dim", "lun", "mar", "mer", "jeu", "ven", "sam"},
          {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
           "octobre", "novembre", "décembre"},
          {"jan", "fév", "mar", "avr", "mai", "jun", "jul", "aoû", "sep", "oct", "nov", "déc"}}),
     {"%s %d, %d", "%s %d", "%d %s %d", "%d %s"}},
    {"No",
     joinNames(
         {{"søndag", "mandag", "tirsdag", "onsdag", "torsdag", "fredag", "lørdag"},
          {"søn", "man", "tir", "ons", "tor", "fre", "lør"},
          {"januar", "februar", "mars", "april", "mai", "juni", "juli", "august", "september",
           "oktober", "november", "desember"},
          {"jan", "feb", "mar", "apr", "mai", "jun", "jul", "aug", "sep", "okt", "nov", "des"}}),
     {"%s %d, %d", "%s %d", "%d. %s %d", "%d. %s"}},
    {"It",
     joinNames(
         {{"domenica", "lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato"},
          {"dom", "lun", "mar", "mer", "gio", "ven", "sab"},
          {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto",
           "settembre", "ottobre", "novembre", "dicembre"},
          {"gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"}}),
     {"%s %d, %d", "%s %d", "%d %s %d", "%d %s"}},
};

}  // namespace tallro::testing
