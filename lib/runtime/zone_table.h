// The table-driven model of daylight saving: transitions read from the site
// file "tztab" for the zone named by TZ. Complete, but no program loads it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tallro {

struct TzRule {
  std::int32_t shift;  // seconds added to the standard offset west: 0 standard, -3600 daylight
  std::int32_t start;  // when it takes effect: the rule's wall-clock date and time read as UTC
  std::int32_t year;   // since 1900
};
static_assert(sizeof(TzRule) == 12);

// One zone's transitions. tztab lines: a line of one token names a zone and
// selects it when the token equals the TZ text; each following line of seven
// tokens "minute hour day month(1-12) year weekday(0=Sunday) zone" is a rule,
// where day, year and weekday may be ranges "a-b"; any other line (an empty or
// "#" comment line too) ends the selected zone. A day range with one weekday
// means the first such weekday in the range; one day with a weekday range
// means that day; years after 2035 are skipped.
class ZoneTable {
 public:
  // Builds the table from the file text (null: no file) for `tz`, sorted so
  // that the transitions of `pivotYear` (since 1900) come first. Returns 1
  // when the table holds entries. Builds once; later calls only report.
  int Build(const std::string* text, const std::string& tz, int pivotYear);
  int loaded() const { return loaded_; }
  const std::vector<TzRule>& rules() const { return rules_; }

  // Shift of a zone token of a rule, against the standard and daylight names
  // parsed from TZ: with TZ "PST8PDT", "PDT7" gives -3600 and "PST8" gives 0.
  std::int32_t TokenShift(const std::string& token) const;
  // The shift of the entry in force at `t`: the first entry, in table order,
  // that starts at or before `t` while the next entry starts after it; 0 when
  // no pair brackets `t`.
  std::int32_t ShiftAt(std::int32_t t) const;
  // With entries: `t` broken down in the table's zone (DST flag set when the
  // shift is non-zero); without: the system's local time.
  struct tm Localtime(std::int32_t t) const;
  // The process clock, moved by an hour where the system's local time and the
  // table disagree about daylight saving; also stored through `out` if given.
  std::int32_t Now(std::int32_t* out) const;

 private:
  void parseTz(const std::string& tz);
  void addRule(const std::vector<std::string>& fields);

  bool built_ = false;
  int loaded_ = 0;
  std::vector<TzRule> rules_;
  bool hasNames_ = false;  // a daylight name was found in TZ
  std::string standardName_;
  std::string daylightName_;
  int standardHours_ = 0;
};

// The process's table, built on the first call from the text of tztab (null:
// no file), the TZ variable as it is then and the current local year. Every
// call forgets the cached local offset (ResetZoneOffset). Returns 1 when the
// table holds entries.
int tzLoadText(const std::string* text);
// 1 once the process's table has been built (a later tzLoadText keeps it).
int tzTableBuilt();
inline constexpr const char* TZTAB_PATH = "db/database/tztab";
// The process's table as ZoneTable::ShiftAt, Localtime and Now.
std::int32_t tzShiftAt(std::int32_t t);
struct tm tzLocaltime(const std::int32_t* t);
std::int32_t tzNow(std::int32_t* out);

// Test seam: the process's table as before the first load.
void resetZoneTableForTesting();

}  // namespace tallro
