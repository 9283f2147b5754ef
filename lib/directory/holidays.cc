#include "directory/holidays.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "runtime/calendar_dates.h"
#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/option_files.h"
#include "runtime/retrying_calls.h"
#include "runtime/time_ranges.h"
#include "store/current_domain.h"
#include "store/database_files.h"
#include "store/date_texts.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

constexpr std::int32_t kWorkStart = 28800;  // 08:00
constexpr std::int32_t kWorkEnd = 61200;    // 17:00
constexpr int kMaxDateTokens = 6;
constexpr int kLastYear = 135;  // 2035, the last year the calendar holds
// More days than 1904-2035 holds: bounds the working-day search even where the
// test clock wraps dates within their year.
constexpr int kMaxDaySteps = 48000;

HolidayTables tables;
std::optional<std::string> holidayLanguage;
// Set while a program names the user served: the personal holidays then come
// from that user's home (none: no personal holidays), never from HOME.
bool personalOfServedUser = false;
std::optional<std::string> servedUserHome;
int weekendDays[2] = {-1, -1};  // -1 until loaded
// Holiday files whose failed read was logged and that have not been read since.
std::set<std::string> unreadHolidayFiles;

bool datesUnset(const TimeRange& dates) {
  return dates.start.seconds == TIME_UNSET || dates.end.seconds == TIME_UNSET;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A missing file (or directory on its way) reads as no holidays; anything
// else that kept the text from being read is a failure.
bool fileMissing(const std::string& path) {
  struct stat st;
  return RStat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The token that starts after skipping any of `delimiters` and ends before the
// next one, as strtok takes it; `rest` moves past the delimiter that ended it.
std::string_view nextToken(std::string_view* rest, const char* delimiters) {
  size_t start = rest->find_first_not_of(delimiters);
  if (start == std::string_view::npos) {
    *rest = {};
    return {};
  }
  rest->remove_prefix(start);
  size_t end = rest->find_first_of(delimiters);
  std::string_view token = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  return token;
}

// Splits one line into name, kind and dates; the reason when it is no holiday.
const char* splitHolidayLine(std::string_view line, std::string_view* name, std::string_view* kind,
                             std::string_view* dates) {
  std::string_view rest = line;
  *name = nextToken(&rest, "*");
  if (name->empty() || name->data() + name->size() == line.data() + line.size())
    return "no \"*\" after the name";
  *kind = nextToken(&rest, ":");
  if (kind->empty() || kind->data() + kind->size() == line.data() + line.size())
    return "no \":\" after the kind";
  size_t first = rest.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "no dates";
  *dates = rest.substr(first);
  return nullptr;
}

int clampToInt(long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < -1) return -1;
  return static_cast<int>(value);
}

}  // namespace

HolidayTables& holidayTables() { return tables; }

void setPersonalHolidaysHome(std::optional<std::string> home) {
  personalOfServedUser = true;
  servedUserHome = std::move(home);
}

std::optional<std::string> personalHolidaysPath() {
  if (personalOfServedUser) {
    if (!servedUserHome || servedUserHome->empty()) return std::nullopt;
    return *servedUserHome + "/.tallyra/holidays";
  }
  std::optional<std::string> dir = homedbdir();
  if (!dir) return std::nullopt;
  return *dir + "holidays";
}

void setHolidayLanguage(const char* language) {
  if (language == nullptr)
    holidayLanguage.reset();
  else
    holidayLanguage = language;
}

std::string sharedHolidaysPath() {
  const std::string& base = DbPaths::get().holidays;
  if (!holidayLanguage || *holidayLanguage == "En_US") return base;
  for (const char* known : CATALOGUE_LANGUAGES)
    if (*holidayLanguage == known) return base + "." + known;
  return base;
}

std::optional<std::string> readHolidayFile(const std::string& path, int local) {
  if (!local) return getDbFileTextOrEmpty(path, 0);
  // A plain file is read at its own path: its separators are not a database's.
  // It lies in a user's home: a link, a FIFO, a device or a huge file put
  // there must neither stall nor swamp a program that serves everyone.
  struct stat st;
  std::FILE* stream = openRegularForReading(path, &st);
  if (stream == nullptr) {
    if (fileMissing(path)) return std::string();
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (st.st_size <= HOLIDAY_FILE_MAX_BYTES) {
    text = readStreamText(stream);
    if (text && text->size() > HOLIDAY_FILE_MAX_BYTES) text.reset();  // grew meanwhile
  }
  Fclose(stream);
  return text;
}

int writeHolidayFile(const std::string& path, const HolidayList& list, int local) {
  const std::string text = formatHolidays(list);
  if (local) return replaceFileText(path, text);
  return putDbFileText(path, text, 0);
}

HolidayList parseHolidays(std::string_view text, std::string_view source) {
  HolidayList list;
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    std::string_view name, kind, dates;
    const char* fault = splitHolidayLine(line.substr(first), &name, &kind, &dates);
    Holiday holiday;
    if (fault == nullptr) {
      holiday = newHolidayFromText(name, kind, dates);
      if (datesUnset(holiday.dates)) fault = "dates not understood";
    }
    if (fault != nullptr) {
      logmsg("%.*s: line %d skipped: %s", static_cast<int>(source.size()), source.data(), number,
             fault);
      continue;
    }
    list.push_back(std::move(holiday));
  }
  return list;
}

int compareHolidayStart(const Holiday& a, const Holiday& b) {
  if (a.dates.start.seconds < b.dates.start.seconds) return -1;
  return a.dates.start.seconds > b.dates.start.seconds ? 1 : 0;
}

void sortHolidays(HolidayList& list) {
  std::stable_sort(list.begin(), list.end(), [](const Holiday& a, const Holiday& b) {
    return compareHolidayStart(a, b) < 0;
  });
}

Holiday newHoliday() { return Holiday{}; }

Holiday newHolidayFromText(std::string_view name, std::string_view kind, std::string_view dates) {
  Holiday holiday;
  holiday.name = std::string(name);
  holiday.workday = kind == "workday" ? 1 : 0;
  tokenizeHolidayDates(&holiday.dates, dates);
  return holiday;
}

const Holiday* findHolidayInList(const HolidayList& list, int year, int month, int day) {
  TimeRange range;
  DayRange(&range, year, month, day);
  for (const Holiday& holiday : list) {
    if (datesUnset(holiday.dates)) continue;
    if (holiday.dates.start.seconds < range.end.seconds &&
        range.start.seconds < holiday.dates.end.seconds)
      return &holiday;
  }
  return nullptr;
}

std::optional<std::string> findHoliday(int year, int month, int day, std::int32_t* workday) {
  const Holiday* found = nullptr;
  if (!tables.personal.empty()) found = findHolidayInList(tables.personal, year, month, day);
  if (found == nullptr && !tables.shared.empty())
    found = findHolidayInList(tables.shared, year, month, day);
  if (found == nullptr) return std::nullopt;
  if (workday != nullptr) *workday = found->workday;
  return found->name.value_or(std::string());
}

Holiday dupHoliday(const Holiday& holiday) { return holiday; }

HolidayList dupHolidayList(const HolidayList& list) { return list; }

Holiday& appendHoliday(HolidayList& list, const Holiday& holiday) {
  list.push_back(holiday);
  return list.back();
}

int removeHoliday(HolidayList& list, int index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return -1;
  list.erase(list.begin() + index);
  return 0;
}

int compareHoliday(const Holiday& a, const Holiday& b) {
  if (a.name != b.name || a.workday != b.workday || TimeRangesDiffer(&a.dates, &b.dates)) return -1;
  return 0;
}

int compareHolidayLists(const HolidayList& a, const HolidayList& b) {
  if (a.size() != b.size()) return -1;
  for (size_t i = 0; i < a.size(); ++i)
    if (compareHoliday(a[i], b[i]) != 0) return -1;
  return 0;
}

void formatHoliday(std::string* out, const Holiday& holiday) {
  if (!holiday.name || datesUnset(holiday.dates)) return;
  // A name is read up to the first "*" of its line, and a line ends at a line
  // feed (or, for the stream reader, a NUL).
  std::string name = *holiday.name;
  for (char& c : name)
    if (c == '*' || c == '\n' || c == '\r' || c == '\0') c = ' ';
  if (name.find_first_not_of(" \t") == std::string::npos) return;
  int y1, m1, d1, y2, m2, d2;
  TimeToDate(&holiday.dates.start.seconds, &y1, &m1, &d1);
  TimeToDate(&holiday.dates.end.seconds, &y2, &m2, &d2);
  *out += name;
  *out += formatText("*%s:\t%d/%d/%d - %d/%d/%d\n", holiday.workday == 1 ? "workday" : "nonworkday",
                     m1 + 1, d1 + 1, y1 + 1900, m2 + 1, d2 + 1, y2 + 1900);
}

std::string formatHolidays(const HolidayList& list) {
  std::string text;
  for (const Holiday& holiday : list) formatHoliday(&text, holiday);
  return text;
}

void tokenizeHolidayDates(TimeRange* range, std::string_view dates) {
  std::vector<std::string> tokens;
  size_t first = dates.find_first_not_of(" -,");
  std::string_view rest =
      first == std::string_view::npos ? std::string_view() : dates.substr(first);
  // The first token ends only at a blank or "/", the others at any of " ,-/".
  std::string_view token = nextToken(&rest, " /");
  while (!token.empty()) {
    tokens.emplace_back(token);
    if (tokens.size() == kMaxDateTokens) break;
    token = nextToken(&rest, " ,-/");
  }
  if (!tokens.empty()) parseHolidayDates(range, tokens);
}

void parseHolidayDates(TimeRange* range, const std::vector<std::string>& tokens) {
  // Start month, day, year, then end month, day, year; -1 while unset.
  int slot[6] = {-1, -1, -1, -1, -1, -1};
  for (const std::string& token : tokens) {
    if (token.empty()) break;
    if (isAsciiLetter(token[0])) {
      for (int month = 0; month < 12; ++month) {
        if (std::strncmp(token.c_str(), ShortMonthName(month).c_str(), 3) == 0) {
          slot[slot[0] < 0 ? 0 : 3] = month;
          break;
        }
      }
      continue;
    }
    int* target = std::find_if(std::begin(slot), std::end(slot), [](int v) { return v < 0; });
    if (target == std::end(slot)) continue;
    const int n = clampToInt(StrToLong(token.c_str()));
    const bool isYear = (target - slot) % 3 == 2;
    const int value = isYear ? (n > 1900 ? n - 1900 : n) : n - 1;
    if (value >= 0) *target = value;
  }
  UnsetTimeRange(range);
  if (slot[0] < 0 || slot[1] < 0 || slot[2] < 0) return;
  for (int i = 3; i < 6; ++i)
    if (slot[i] < 0) slot[i] = slot[i - 3];
  // Larger numbers would carry past the 32-bit seconds and wrap around.
  for (int i : {0, 3})
    if (slot[i] > 11 || slot[i + 1] > 30 || slot[i + 2] > kLastYear) return;
  TimeRange dates;
  MakeTimeValue(&dates.start, slot[2], slot[0], slot[1], 0, 0, 0);
  MakeTimeValue(&dates.end, slot[5], slot[3], slot[4], 23, 59, 59);
  if (dates.start.seconds < 0 || dates.end.seconds < 0 || dates.end.seconds < dates.start.seconds)
    return;
  *range = dates;
}

int isWorkday(int year, int month, int day) {
  const int weekday = DayOfWeekOfDate(year, month, day);
  if (weekday == firstWeekendDay() || weekday == secondWeekendDay()) return 0;
  std::int32_t workday = 0;
  if (!findHoliday(year, month, day, &workday)) return 1;
  return workday == 1 ? 1 : 0;
}

int nextWorkday(int* year, int* month, int* day) {
  for (int step = 0; step < kMaxDaySteps; ++step) {
    int y = *year, m = *month, d = *day + 1;
    NormalizeDate(&y, &m, &d);
    if (CompareDates(y, m, d, *year, *month, *day) == 0) break;  // the last date held
    *year = y;
    *month = m;
    *day = d;
    if (isWorkday(y, m, d)) break;
  }
  return 1;
}

int loadWeekendDays(int which) {
  const std::string text = getWeekendDays();
  if (!text.empty()) {
    std::vector<std::string> tokens = SplitTokens(text.c_str(), ",");
    if (tokens.size() == 2) {
      for (int i = 0; i < 2; ++i) {
        if (tokens[i].empty()) continue;
        const long value = StrToLong(tokens[i].c_str());
        if (value >= 0) weekendDays[i] = clampToInt(value);
      }
    }
  }
  if (weekendDays[0] < 0) weekendDays[0] = 0;  // Sunday
  if (weekendDays[1] < 0) weekendDays[1] = 6;  // Saturday
  return which == 0 ? weekendDays[0] : weekendDays[1];
}

int firstWeekendDay() { return weekendDays[0] < 0 ? loadWeekendDays(0) : weekendDays[0]; }
int secondWeekendDay() { return weekendDays[1] < 0 ? loadWeekendDays(1) : weekendDays[1]; }

std::int32_t secondsOfDay(const TimeValue& value) {
  int hour = 0, minute = 0, second = 0;
  TimeToClock(value.seconds, &hour, &minute, &second);
  return hour * 3600 + minute * 60 + second;
}

std::int32_t workStartSeconds(const TimeRange* range) {
  return range == nullptr ? kWorkStart : secondsOfDay(range->start);
}

std::int32_t workEndSeconds(const TimeRange* range) {
  return range == nullptr ? kWorkEnd : secondsOfDay(range->end);
}

int loadHolidayTables(const char* language) {
  setHolidayLanguage(language);
  return reloadHolidays();
}

namespace {

// Reads, parses and sorts one file into *list; 0, or -1 (logged) when it could
// not be read, leaving the list empty.
int loadHolidayList(const std::string& path, int local, HolidayList* list) {
  list->clear();
  std::optional<std::string> text = readHolidayFile(path, local);
  if (!text) {
    // The web agent reloads for every request: one line until it reads again.
    if (unreadHolidayFiles.insert(path).second)
      logmsg("cannot read the holidays file %s", path.c_str());
    return -1;
  }
  unreadHolidayFiles.erase(path);
  *list = parseHolidays(*text, path);
  sortHolidays(*list);
  return 0;
}

}  // namespace

int reloadPersonalHolidays() {
  tables.personal.clear();
  std::optional<std::string> personal = personalHolidaysPath();
  return personal ? loadHolidayList(*personal, 1, &tables.personal) : 0;
}

int reloadHolidays() {
  tables.personal.clear();
  const int shared = loadHolidayList(sharedHolidaysPath(), 0, &tables.shared);
  const int personal = reloadPersonalHolidays();
  return shared == 0 && personal == 0 ? 0 : -1;
}

void resetHolidays() {
  tables = HolidayTables{};
  unreadHolidayFiles.clear();
  holidayLanguage.reset();
  weekendDays[0] = weekendDays[1] = -1;
  personalOfServedUser = false;
  servedUserHome.reset();
}

}  // namespace tallro
