#include "store/item_text_records.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <span>
#include <system_error>

#include "directory/alarms.h"
#include "directory/user_lists.h"
#include "runtime/file_routines.h"
#include "runtime/logging.h"
#include "runtime/parse_number.h"
#include "runtime/retrying_calls.h"
#include "store/completions.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_setters.h"
#include "store/name_tables.h"
#include "store/repeat_rule.h"

namespace tallro {
namespace {

constexpr std::size_t kDiagnosticsSize = 40960;
constexpr std::int16_t kDefaultZone = 480;
constexpr int kSetFirstColumn = 8;
constexpr int kSetWrapColumn = 60;
constexpr int kDisplayWidth = 78;

// The raw text of the record being read, for the duplicate reports.
std::string& diagnostics() {
  thread_local std::string text;
  return text;
}

// The first name met in the served database's records that could not be
// given a row, since the last takeUnkeptUserName.
std::optional<std::string>& unkeptName() {
  thread_local std::optional<std::string> name;
  return name;
}

void keepDiagnostics(std::string_view line) {
  std::string& text = diagnostics();
  if (text.size() >= kDiagnosticsSize) return;
  text.append(line, 0, kDiagnosticsSize - text.size());
}

std::string hexWord(std::int32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "0x%" PRIx32, static_cast<std::uint32_t>(value));
  return digits;
}

std::string timeValueText(const TimeValue& value, const TimeValue* base) {
  std::string text = hexWord(value.seconds);
  bool zone = true;
  bool dst = true;
  if (base != nullptr) {
    // A daylight word other than 0 must be written, as the reader defaults to 0.
    zone = value.zone != base->zone || value.dst != 0;
    dst = value.dst != base->dst || value.dst != 0;
  }
  if (zone) {
    text += " @" + hexWord(value.zone);
    if (dst) text += " %" + hexWord(value.dst);
  }
  text += '\n';
  return text;
}

// The set's names, then `unlisted` (names no user here has, as read), on one
// line broken after a comma once past the wrap column.
std::string userSetLine(std::string_view prefix, const UserSet* set,
                        std::span<const std::string> unlisted = {}) {
  std::string line(prefix);
  int column = kSetFirstColumn;
  bool first = true;
  auto add = [&](std::string_view text) {
    if (!first) {
      line += ',';
      if (++column > kSetWrapColumn) {
        line += "\\\n\t";
        column = kSetFirstColumn;
      }
    }
    first = false;
    line += text;
    column += static_cast<int>(text.size());
  };
  if (countbits(set) > 0 && isallusers(set)) {
    add(ALL_USERS_NAME);
  } else {
    const int bits = nbits(set);
    for (int i = 0; i < bits; ++i) {
      if (!testbit(set, i)) continue;
      const char* name = usernamebyid(i);
      add(lineSafe(name ? name : "(null)"));
    }
  }
  for (const std::string& name : unlisted) add(lineSafe(name));
  line += '\n';
  return line;
}

// Formats one line "#<letter>\t<value>\n".
std::string valueLine(char letter, std::string_view value) {
  std::string line = {'#', letter, '\t'};
  line += value;
  line += '\n';
  return line;
}

std::string decimalLine(char letter, long long value) {
  return valueLine(letter, std::to_string(value));
}

// The A, E and V lines of one alarm. An entry whose user has no name here
// writes nothing: its lines would give its lead and text to the next entry.
// The V line names the user even where he is the domain's only user, as the
// reader takes no "__ALL__" there.
std::string alarmLines(const AlarmEntry& alarm) {
  if (alarm.user < 0 || userfullnamebyid(alarm.user) == nullptr) return {};
  std::string lines =
      valueLine('A', std::to_string(alarm.start) + "," + std::to_string(alarm.freq));
  std::string_view text = alarmTextSafe(alarm.string);
  if (!text.empty()) lines += valueLine('E', text);
  lines += valueLine('V', lineSafe(usernamebyid(alarm.user)));
  return lines;
}

// A decimal as the A line writes it, with an optional sign; false when none.
bool readAlarmNumber(const char** text, std::int32_t* value) {
  const char* p = *text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  const char* end = p + std::strlen(p);
  auto [stop, error] = std::from_chars(p, end, *value);
  if (error != std::errc() || stop == p) return false;
  *text = stop;
  return true;
}

// Collects the result of a sequence of prints: any failure makes it -1.
class Lines {
 public:
  Lines(std::FILE* stream, const TextPrinter& print) : stream_(stream), print_(print) {}
  bool put(std::string_view text) {
    if (print_(stream_, text) < 0) {
      failed_ = true;
      return false;
    }
    return true;
  }
  bool putSet(std::string_view prefix, const UserSet* set) {
    if (countbits(set) == 0) return true;
    return put(userSetLine(prefix, set));
  }
  int result() const { return failed_ ? -1 : 0; }

 private:
  std::FILE* stream_;
  const TextPrinter& print_;
  bool failed_ = false;
};

char titleLetter(std::uint16_t type) {
  switch (type) {
    case ITEM_EVENT:
      return 'T';
    case ITEM_TODO:
      return 'D';
    case ITEM_REMINDER:
      return 'M';
    default:
      return '?';
  }
}

// The state one record's lines build up besides the record itself.
struct ReadState {
  int lastPopup = -1;
  std::int32_t completionUser = -1;
  bool alarmPending = false;  // an A line came: its lead and interval serve every later V line
  std::int32_t alarmStart = 0;
  std::int32_t alarmFreq = 0;
  std::string alarmText;  // from an E line, for the next V line only
  bool taken = false;
  bool unknownDatabase = false;  // a J line named a database this site does not know
  bool weekRecord = false;       // read from a week file: its names are entered
};

// The row of a user name on one of the record's lines. The names a week
// file's items hold are entered in their database's table when missing (a
// user the list marks '-' or no longer has), so that the items keep them;
// a name still without a row there (no room left) is noted: the record read
// holds less than the stored one. A part of a database this site does not
// know is read as it stands.
std::int32_t storedUser(const char* name, const ReadState& state) {
  if (!state.weekRecord || state.unknownDatabase) return useridbyname(name);
  const std::int32_t id = storeduserid(name);
  if (id >= 0) return id;
  dbdom* d = curdbdom();
  if (d == nullptr || d != maindbdom() || unkeptName()) return id;
  // What the writer puts for an id that had no name, and the word for all
  // users: no user to lose.
  if (std::strcmp(name, "(null)") != 0 && std::strcmp(name, ALL_USERS_NAME) != 0) {
    unkeptName() = name;
  }
  return id;
}

// Adds the names of a user-set value (split at commas and line feeds, blanks
// and tabs before a name skipped) to *set; the number of names met. The value
// is cut in place for each lookup and put back; the members found go into
// the set together.
int addNames(UserSet* set, char* value, const ReadState& state) {
  int names = 0;
  int found[64];
  std::size_t held = 0;
  char* p = value;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t') ++p;
    char* end = p;
    while (*end != '\0' && *end != ',' && *end != '\n') ++end;
    const char stop = *end;
    if (end != p) {
      *end = '\0';
      if (std::strcmp(p, ALL_USERS_NAME) == 0 || held == std::size(found)) {
        // "__ALL__" replaces what came before it.
        setbits(set, found, held);
        held = 0;
      }
      if (std::strcmp(p, ALL_USERS_NAME) == 0) {
        addnametoset(set, p);
      } else if (const std::int32_t id = storedUser(p, state); id >= 0) {
        found[held++] = id;
      }
      *end = stop;
      ++names;
    }
    p = stop == '\0' ? end : end + 1;
  }
  setbits(set, found, held);
  return names;
}

bool startsBlank(char c) { return c == '\n' || c == ' ' || c == '\t'; }

bool endsWithBreak(const char* text, std::size_t size) {
  return size >= 2 && text[size - 1] == '\n' && text[size - 2] == '\\';
}

// The lines of a stream. next() hands out one line with its line feed (a CR
// before the line feed dropped), false at the end of the stream or on a read
// error; a line without a line feed is the last text of the stream. The line
// may be changed by the caller until the next call.
class StreamLines {
 public:
  explicit StreamLines(std::FILE* stream) : stream_(stream) {}
  bool next(char** text, std::size_t* size) {
    if (RFgetline(stream_, line_) != 1) return false;
    *text = line_.data();
    *size = line_.size();
    return true;
  }
  // Takes the tab that goes on a broken line; true when there was one.
  bool skipTab() {
    const int c = std::getc(stream_);
    if (c == '\t') return true;
    if (c != EOF) std::ungetc(c, stream_);
    return false;
  }

 private:
  std::FILE* stream_;
  std::string line_;
};

// The same lines from a whole text in memory, which they are cut from in place.
class TextLines {
 public:
  TextLines(char* begin, char* end) : at_(begin), end_(end) {}
  bool next(char** text, std::size_t* size) {
    if (at_ == end_) return false;
    char* start = at_;
    const auto* feed =
        static_cast<char*>(std::memchr(at_, '\n', static_cast<std::size_t>(end_ - at_)));
    std::size_t n = feed != nullptr ? static_cast<std::size_t>(feed - at_) + 1
                                    : static_cast<std::size_t>(end_ - at_);
    at_ += n;
    if (n >= 2 && start[n - 1] == '\n' && start[n - 2] == '\r') {
      start[n - 2] = '\n';
      --n;
    }
    *text = start;
    *size = n;
    return true;
  }
  bool skipTab() {
    if (at_ == end_ || *at_ != '\t') return false;
    ++at_;
    return true;
  }
  char* position() const { return at_; }

 private:
  char* at_;
  char* end_;
};

// T, D, M: the title, and whether the item is a to-do or a reminder.
// U, I, H, d, f, s, e, L: the item's other single-valued texts.
bool applyText(Event* item, char letter, char* value) {
  const bool empty = *value == '\0';
  switch (letter) {
    case 'T':
    case 'D':
    case 'M':
      if (letter == 'D') evsettodo(item, value);
      if (letter == 'M') evsetreminder(item, value);
      if (empty) return false;
      evsettitle(item, value);
      return true;
    case 'U':
      if (empty) return false;
      evsetpriority(item, value);
      return true;
    case 'I':
      if (empty) return false;
      evsetid(item, value);
      return true;
    case 'H':
      if (empty) return false;
      evsetmodified(item, value);
      return true;
    case 'd':
      if (empty) return false;
      evsetdeadline(item, value);
      return true;
    case 'f':
      if (empty) return false;
      evsetcreated(item, value);
      return true;
    case 's':
      if (empty) return false;
      evsetseriesstart(item, value);
      return true;
    case 'e':
      if (empty) return false;
      evsetseriesend(item, value);
      return true;
    case 'L':
      if (empty) return false;
      evsetstate(item, value);
      return true;
    default:
      return false;
  }
}

// B, F: start and end; G: the repeat rule.
bool applyTimes(Event* item, char letter, char* value) {
  if (letter == 'G') {
    parseRepeat(&item->repeat, value);
    return true;
  }
  TimeValue time;
  readTimeValue(value, &time);
  if (letter == 'B') {
    evsetstart(item, &time);
  } else {
    evsetend(item, &time);
  }
  return true;
}

// J, j: the database the item belongs to (j: changed in another one).
bool applyDatabase(Event* item, char letter, char* value, ReadState* state,
                   std::optional<CurrentDomainScope>* recordDomain) {
  if (*value == '\0') return false;
  evsetdbname(item, value);
  item->changedElsewhere = letter == 'j' ? 1 : 0;
  if (dbdom* d = finddbdom(value)) {
    recordDomain->emplace(d);
  } else {
    state->unknownDatabase = true;
  }
  return true;
}

// W, Y, N, X, R, C: the item's user sets; O: its owner; K: a class and its users.
bool applyUsers(Event* item, char letter, char* value, const ReadState& state) {
  switch (letter) {
    case 'W':
      return addNames(&item->invitees, value, state) > 0;
    case 'Y':
      return addNames(&item->accepted, value, state) > 0;
    case 'N':
      return addNames(&item->declined, value, state) > 0;
    case 'X':
      return addNames(&item->uninterested, value, state) > 0;
    case 'R':
      return addNames(&item->readers, value, state) > 0;
    case 'C':
      return addNames(&item->changers, value, state) > 0;
    case 'O':
      evsetownername(item, value);
      if (item->owner == -1 && *value != '\0') item->owner = storedUser(value, state);
      return true;
    case 'K': {
      char* colon = std::strchr(value, ':');
      if (colon == nullptr || colon == value) return false;
      *colon = '\0';
      UserSet users;
      if (addNames(&users, colon + 1, state) == 0) return false;
      ClassEntry* entry = AddEventClass(item, value);
      copybits(&entry->users, &users);
      return true;
    }
    default:
      return false;
  }
}

// P: a popup note; S, r: who has seen it and who gets it, for the last P line.
bool applyPopup(Event* item, char letter, char* value, ReadState* state) {
  if (letter == 'P') {
    char* p = value;
    char* end = p;
    while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
    if (end == p) return false;
    PopupEntry entry;
    entry.name.assign(p, end);
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') entry.stamp = parseNumber(end);
    item->popups.push_back(std::move(entry));
    state->lastPopup = static_cast<int>(item->popups.size()) - 1;
    return true;
  }
  if (state->lastPopup < 0) return false;
  PopupEntry& entry = item->popups[state->lastPopup];
  return addNames(letter == 'S' ? &entry.seen : &entry.recipients, value, *state) > 0;
}

// A: lead and interval; E: the text for the next V line; V: a user's alarm.
bool applyAlarm(Event* item, char letter, char* value, ReadState* state) {
  const bool empty = *value == '\0';
  switch (letter) {
    case 'A': {
      const char* p = value;
      std::int32_t start = 0;
      std::int32_t freq = 0;
      if (!readAlarmNumber(&p, &start)) return false;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == ',') {
        ++p;
        readAlarmNumber(&p, &freq);
      }
      state->alarmPending = true;
      state->alarmStart = start;
      state->alarmFreq = freq;
      return true;
    }
    case 'E':
      if (empty) return false;
      state->alarmText = value;
      return true;
    case 'V': {
      if (empty || !state->alarmPending) return false;
      const std::string text = std::move(state->alarmText);
      state->alarmText.clear();
      char* name = value;
      while (*name == ' ' || *name == '\t') ++name;
      name[std::strcspn(name, ",")] = '\0';
      const std::int32_t user = storedUser(name, *state);
      if (user < 0) return false;
      SetUserAlarm(item, user, state->alarmStart, state->alarmFreq, text);
      return true;
    }
    default:
      return false;
  }
}

// Z: who completed the to-do; Q: when, for the last Z line's user.
bool applyCompletion(Event* item, char letter, char* value, ReadState* state) {
  if (letter == 'Z') {
    if (*value == '\0') return false;
    state->completionUser = storedUser(value, *state);
    return true;
  }
  TimeValue time;
  readTimeValue(value, &time);
  AddTodoCompletion(item, time, state->completionUser);
  return true;
}

// Applies one line's value (without its line feed) to the record, through the
// function for its letter's group; true when the line counts as taken.
bool applyLine(Event* item, char letter, char* value, ReadState* state,
               std::optional<CurrentDomainScope>* recordDomain) {
  switch (letter) {
    case 'T':
    case 'D':
    case 'M':
    case 'U':
    case 'I':
    case 'H':
    case 'd':
    case 'f':
    case 's':
    case 'e':
    case 'L':
      return applyText(item, letter, value);
    case 'B':
    case 'F':
    case 'G':
      return applyTimes(item, letter, value);
    case 'J':
    case 'j':
      return applyDatabase(item, letter, value, state, recordDomain);
    case 'W':
    case 'Y':
    case 'N':
    case 'X':
    case 'R':
    case 'C':
    case 'O':
    case 'K':
      return applyUsers(item, letter, value, *state);
    case 'P':
    case 'S':
    case 'r':
      return applyPopup(item, letter, value, state);
    case 'A':
    case 'E':
    case 'V':
      return applyAlarm(item, letter, value, state);
    case 'Z':
    case 'Q':
      return applyCompletion(item, letter, value, state);
    default:
      return false;
  }
}

// The current database's users.
const UserSet* domainUsers() {
  const dbdom* d = curdbdom();
  return d != nullptr ? d->allUsers.get() : nullptr;
}

bool isUser(std::int32_t user) { return isListedUserRow(curdbdom(), user); }

// Every member is a user: a set of all users and more is not "__ALL__".
bool allUsersKnown(const UserSet& set) { return containsbits(domainUsers(), &set) != 0; }

// A row a week file gives back as itself: a user of the current database, or
// a name its stored items hold (a user marked '-' or one the list no longer
// has, or in another database's copy one added there since), which the week
// reader enters again. A group's row is no one's.
bool isWeekUser(std::int32_t user) {
  if (isUser(user)) return true;
  const dbdom* d = curdbdom();
  if (user < 0 || d == nullptr) return false;
  if (d->groupNames != nullptr && testbit(d->groupNames.get(), user) != 0) return false;
  const char* name = usernamebyid(user);
  return name != nullptr && storeduserid(name) == user;
}

bool allWeekUsers(const UserSet& set) {
  if (allUsersKnown(set)) return true;
  bool known = true;
  set.forEachMember([&](int m) { known = known && isWeekUser(m); });
  return known;
}

// Which of a record's user sets (W, Y, N, X, R, C) has a member that `known`
// does not take; null when none.
const char* setWithout(const Event* record, bool (*known)(const UserSet&)) {
  const std::pair<const UserSet*, const char*> sets[] = {
      {&record->invitees, "invitees"},       {&record->accepted, "accepted users"},
      {&record->declined, "declined users"}, {&record->uninterested, "uninterested users"},
      {&record->readers, "readers"},         {&record->changers, "changers"}};
  for (const auto& [set, what] : sets)
    if (!known(*set)) return what;
  return nullptr;
}

}  // namespace

bool keptOnLine(std::string_view text, std::string_view stops) {
  return lineSafe(text).size() == text.size() && text.find('\0') == std::string_view::npos &&
         text.find_first_of(stops) == std::string_view::npos;
}

bool keptOwner(std::int32_t owner) { return owner == OWNER_ALL || isUser(owner); }

const char* unkeptUserSet(const Event* record) { return setWithout(record, allUsersKnown); }

int filePrinter(std::FILE* stream, std::string_view text) {
  if (stream == nullptr) return -1;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
  // After a failed write glibc drops its buffer and takes later text again:
  // the stream lost text all the same.
  if (std::ferror(stream)) return -1;
  return static_cast<int>(text.size());
}

int logPrinter(std::FILE*, std::string_view text) {
  return logprintf("%.*s", static_cast<int>(text.size()), text.data());
}

TextPrinter countingPrinter(std::int64_t* count) {
  return [count](std::FILE*, std::string_view text) {
    *count += static_cast<std::int64_t>(text.size());
    return static_cast<int>(text.size());
  };
}

TextPrinter stringPrinter(std::string* out) {
  return [out](std::FILE*, std::string_view text) {
    out->append(text);
    return static_cast<int>(text.size());
  };
}

const char* ownerName(std::int32_t owner) {
  if (owner == OWNER_ALL) return ALL_USERS_NAME;
  const char* name = usernamebyid(owner);
  return name ? name : "(null)";
}

int writeTimeValue(std::FILE* stream, const TimeValue* value, const TimeValue* base,
                   const TextPrinter& print) {
  return print(stream, timeValueText(*value, base)) < 0 ? -1 : 0;
}

int readTimeValue(const char* text, TimeValue* value) {
  while (*text == ' ' || *text == '\t') ++text;
  value->seconds = parseNumber(text);
  value->zone = kDefaultZone;
  value->dst = 0;
  const char* at = std::strchr(text, '@');
  if (at == nullptr) return 1;
  value->zone = static_cast<std::int16_t>(parseNumber(at + 1));
  const char* percent = std::strchr(at + 1, '%');
  if (percent == nullptr) return 2;
  value->dst = static_cast<std::int16_t>(parseNumber(percent + 1));
  return 3;
}

int writeUserSet(std::FILE* stream, std::string_view prefix, const UserSet* set,
                 const TextPrinter& print) {
  if (countbits(set) == 0) return 0;
  return print(stream, userSetLine(prefix, set)) < 0 ? -1 : 0;
}

int writeUserSetWith(std::FILE* stream, std::string_view prefix, const UserSet* set,
                     std::span<const std::string> unlisted, const TextPrinter& print) {
  if (countbits(set) == 0 && unlisted.empty()) return 0;
  return print(stream, userSetLine(prefix, set, unlisted)) < 0 ? -1 : 0;
}

int writeEvText(std::FILE* stream, const Event* item, const TimeValue* base,
                const TextPrinter& print) {
  // The domain a J line selects lasts for the rest of the record.
  std::optional<CurrentDomainScope> recordDomain;
  Lines out(stream, print);
  if (out.put(valueLine(titleLetter(item->type), lineSafe(item->title))) &&
      out.put("#B\t" + timeValueText(item->start, base))) {
    out.put("#F\t" + timeValueText(item->end, nullptr));
  }
  if (!item->database.empty()) {
    out.put(valueLine(item->changedElsewhere ? 'j' : 'J', lineSafe(item->database)));
    if (dbdom* d = finddbdom(item->database)) recordDomain.emplace(d);
  }
  out.putSet("#W\t", &item->invitees);
  out.putSet("#Y\t", &item->accepted);
  out.putSet("#N\t", &item->declined);
  out.putSet("#X\t", &item->uninterested);
  if (item->owner == OWNER_ALL || item->owner >= 0) {
    out.put(valueLine('O', lineSafe(ownerName(item->owner))));
  }
  out.putSet("#R\t", &item->readers);
  out.putSet("#C\t", &item->changers);
  if (item->priority != 0) out.put(decimalLine('U', item->priority));
  for (const PopupEntry& popup : item->popups) {
    // A cleared entry reads back as none: its seen and recipient lines would
    // go to the entry before it.
    if (popup.name.empty()) continue;
    out.put(valueLine('P', std::string(lineSafe(popup.name)) + " " + hexWord(popup.stamp)));
    out.putSet("#S\t", &popup.seen);
    out.putSet("#r\t", &popup.recipients);
  }
  const std::string rule = formatRepeat(&item->repeat);
  if (!rule.empty()) out.put(valueLine('G', rule));
  for (const AlarmEntry& alarm : item->alarms) {
    std::string lines = alarmLines(alarm);
    if (!lines.empty()) out.put(lines);
  }
  for (const TodoCompletion& completion : item->completions) {
    if (completion.user < 0) continue;
    const char* name = usernamebyid(completion.user);
    out.put(valueLine('Z', lineSafe(name ? name : "(null)")));
    out.put("#Q\t" + timeValueText(completion.time, nullptr));
  }
  for (const ClassEntry& entry : item->classes) {
    if (countbits(&entry.users) == 0) continue;
    out.put(userSetLine("#K\t" + std::string(lineSafe(entry.name)) + ":", &entry.users));
  }
  if (item->id >= 0) out.put(decimalLine('I', item->id));
  const struct {
    char letter;
    std::int32_t value;
  } stamps[] = {{'H', item->modified},
                {'d', item->deadline},
                {'f', item->created},
                {'s', item->seriesStart},
                {'e', item->seriesEnd}};
  for (const auto& stamp : stamps) {
    if (stamp.value != TIME_UNSET) out.put(decimalLine(stamp.letter, stamp.value));
  }
  if (item->xdbState != 0) out.put(decimalLine('L', item->xdbState));
  out.put("\n");
  return out.result();
}

namespace {

// readEvText over any source of lines.
template <typename Lines>
std::unique_ptr<Event> readRecord(Lines& lines, int* count, bool weekRecord) {
  if (count != nullptr) *count = 1;
  std::unique_ptr<Event> item = evnew();
  diagnostics().clear();
  // The domain a J line selects lasts for the rest of the record.
  std::optional<CurrentDomainScope> recordDomain;
  ReadState state;
  state.weekRecord = weekRecord;
  std::string joined;  // a line broken over several
  char* line = nullptr;
  std::size_t size = 0;
  while (lines.next(&line, &size)) {
    keepDiagnostics({line, size});
    if (line[0] != '#') {
      if (state.taken) break;
      continue;
    }
    if (size < 2 || startsBlank(line[1])) continue;
    if (endsWithBreak(line, size)) {
      joined.assign(line, size);
      while (endsWithBreak(joined.data(), joined.size())) {
        if (lines.skipTab()) keepDiagnostics("\t");
        joined.resize(joined.size() - 2);
        char* more = nullptr;
        std::size_t moreSize = 0;
        if (!lines.next(&more, &moreSize)) {
          joined += '\\';  // nothing follows the break: no line feed
          break;
        }
        keepDiagnostics({more, moreSize});
        joined.append(more, moreSize);
      }
      line = joined.data();
      size = joined.size();
    }
    if (line[size - 1] != '\n') return nullptr;  // cut short: drop the record
    line[size - 1] = '\0';
    const char letter = line[1];
    char* value = line + 2;
    if (*value == ' ' || *value == '\t') {
      ++value;
    } else if (letter == 'P') {
      // An old form carries digits between the letter and the name.
      char* p = value;
      while (*p >= '0' && *p <= '9') ++p;
      if (p != value) value = (*p == ' ' || *p == '\t') ? p + 1 : p;
    }
    if (letter == 'n') {
      if (count != nullptr) *count = parseDecimal(value);
      return nullptr;
    }
    const bool known = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 's');
    if (known && applyLine(item.get(), letter, value, &state, &recordDomain)) state.taken = true;
  }
  if (!state.taken) return nullptr;
  return item;
}

}  // namespace

std::unique_ptr<Event> readEvText(std::FILE* stream, int* count) {
  StreamLines lines(stream);
  return readRecord(lines, count, false);
}

std::optional<std::string> takeUnkeptUserName() {
  std::optional<std::string> name = std::move(unkeptName());
  unkeptName().reset();
  return name;
}

std::optional<std::string> lastEvTextRecord() {
  if (diagnostics().empty()) return std::nullopt;
  return diagnostics();
}

int writeAlarmText(std::FILE* stream, const AlarmEntry& alarm, const TextPrinter& print) {
  std::string lines = alarmLines(alarm);
  if (lines.empty()) return 0;
  return print(stream, lines) < 0 ? -1 : 0;
}

int writeWeekHeader(std::FILE* stream, const TimeRange* week, const TextPrinter& print) {
  Lines out(stream, print);
  out.put("#B\t" + timeValueText(week->start, nullptr)) &&
      out.put("#F\t" + timeValueText(week->end, nullptr)) && out.put("\n");
  return out.result();
}

namespace {

template <typename Lines>
int readHeader(Lines& lines, TimeRange* week) {
  bool sawStart = false;
  bool sawEnd = false;
  char* text = nullptr;
  std::size_t size = 0;
  while (lines.next(&text, &size)) {
    if (text[size - 1] != '\n') break;
    if (text[0] != '#') {
      if (sawStart || sawEnd) break;
      continue;
    }
    if (size < 2 || startsBlank(text[1])) continue;
    const char letter = text[1];
    if (letter != 'B' && letter != 'F') return -1;
    bool& seen = letter == 'B' ? sawStart : sawEnd;
    TimeValue& expected = letter == 'B' ? week->start : week->end;
    if (seen) return -1;
    const std::string line(text, size);
    const char* value = line.c_str() + 2;
    if (*value == ' ' || *value == '\t') ++value;
    TimeValue time;
    if (readTimeValue(value, &time) != 3 || time.seconds != expected.seconds) return -1;
    expected.zone = time.zone;
    expected.dst = time.dst;
    seen = true;
  }
  return sawStart && sawEnd ? 0 : -1;
}

}  // namespace

int readWeekHeader(std::FILE* stream, TimeRange* week) {
  StreamLines lines(stream);
  return readHeader(lines, week);
}

int WeekText::readHeader(TimeRange* week) {
  TextLines lines(at_, end_);
  const int result = tallro::readHeader(lines, week);
  at_ = lines.position();
  return result;
}

std::unique_ptr<Event> WeekText::readRecord(int* count) {
  TextLines lines(at_, end_);
  std::unique_ptr<Event> record = tallro::readRecord(lines, count, true);
  at_ = lines.position();
  return record;
}

int writeCountLine(std::FILE* stream, int count, const TextPrinter& print) {
  Lines out(stream, print);
  out.put(decimalLine('n', count)) && out.put("\n");
  return out.result();
}

std::int64_t writeDatRecord(const Event* chain) {
  std::int64_t length = 0;
  if (chain == nullptr || chain->owner < 0) return 0;
  const TextPrinter print = countingPrinter(&length);
  Lines out(nullptr, print);
  std::optional<CurrentDomainScope> recordDomain;
  for (const Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    out.put("\n");
    if (record->owner >= 0) out.put(valueLine('O', lineSafe(ownerName(record->owner))));
    if (!record->database.empty()) {
      if (dbdom* d = finddbdom(record->database)) {
        out.put(valueLine('J', lineSafe(record->database)));
        recordDomain.emplace(d);
      }
    }
    if (record->start.seconds != TIME_UNSET && record->end.seconds != TIME_UNSET) {
      out.put("#B\t" + timeValueText(record->start, nullptr));
      out.put("#F\t" + timeValueText(record->end, nullptr));
    }
    out.putSet("#W\t", &record->invitees);
    out.putSet("#R\t", &record->readers);
    out.putSet("#C\t", &record->changers);
    out.putSet("#Y\t", &record->accepted);
    out.putSet("#N\t", &record->declined);
    out.putSet("#X\t", &record->uninterested);
  }
  return length;
}

std::FILE* openEvFile(const std::string& path, const char* mode, int* fd) {
  if (std::strcmp(mode, "r") == 0) return openForReading(path);
  if (std::strcmp(mode, "w") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* stream = openRegularForWriting(path, fd);
  if (stream != nullptr || errno != ENOENT) return stream;
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return nullptr;
  RMkdir(path.substr(0, slash), 0700);
  return openRegularForWriting(path, fd);
}

int closeEvFile(std::FILE* stream) {
  Fclose(stream);
  return 0;
}

std::string userSetText(std::string_view prefix, const UserSet* set, int wrap) {
  if (countbits(set) == 0) return {};
  std::string text(prefix);
  std::size_t lineStart = text.rfind('\n');
  std::size_t column = lineStart == std::string::npos ? text.size() : text.size() - lineStart - 1;
  bool first = true;
  const int bits = nbits(set);
  for (int i = 0; i < bits; ++i) {
    if (!testbit(set, i)) continue;
    const char* full = userfullnamebyid(i);
    if (full == nullptr) continue;  // no such row
    std::string_view name = *full != '\0' ? full : usernamebyid(i);
    if (!first) {
      text += ", ";
      column += 2;
    }
    first = false;
    if (wrap && column + name.size() > kDisplayWidth) {
      text += '\n';
      column = 0;
    }
    text += name;
    column += name.size();
  }
  return text;
}

std::string userSetNames(std::string_view prefix, const UserSet* set) {
  if (countbits(set) == 0) return {};
  std::string text(prefix);
  bool first = true;
  const int bits = nbits(set);
  for (int i = 0; i < bits; ++i) {
    if (!testbit(set, i) || userfullnamebyid(i) == nullptr) continue;
    if (!first) text += ", ";
    first = false;
    text += usernamebyid(i);
  }
  return text;
}

std::string_view lineSafe(std::string_view text) {
  std::size_t end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) text = text.substr(0, end);
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  return text;
}

const char* unkeptField(const Event* record) {
  // The names of a record are those of the database its J line makes current.
  CurrentDomainScope mainScope(maindbdom());
  std::optional<CurrentDomainScope> recordDomain;
  if (!record->database.empty()) {
    if (dbdom* d = finddbdom(record->database)) recordDomain.emplace(d);
  }
  if (!keptOnLine(record->title)) return "title";
  if (!keptOnLine(record->database)) return "database name";
  if (record->owner != -1 && record->owner != OWNER_ALL && !isWeekUser(record->owner))
    return "owner";
  if (const char* set = setWithout(record, allWeekUsers)) return set;
  for (const PopupEntry& popup : record->popups) {
    if (popup.name.empty()) continue;
    if (!keptOnLine(popup.name, " \t")) return "note name";
    if (!allWeekUsers(popup.seen) || !allWeekUsers(popup.recipients)) return "note users";
  }
  for (const AlarmEntry& alarm : record->alarms) {
    if (!isWeekUser(alarm.user)) return "alarm user";
    if (!keptOnLine(alarm.string)) return "alarm text";
  }
  for (const TodoCompletion& completion : record->completions)
    if (completion.user >= 0 && !isWeekUser(completion.user)) return "completion user";
  for (const ClassEntry& entry : record->classes) {
    if (countbits(&entry.users) == 0) continue;
    if (entry.name.empty() || !keptOnLine(entry.name, ":")) return "class name";
    if (!allWeekUsers(entry.users)) return "class users";
  }
  return nullptr;
}

bool sameStoredChains(const Event* a, const Event* b) {
  std::string left;
  std::string right;
  for (; a != nullptr && b != nullptr; a = a->nextCopy.get(), b = b->nextCopy.get()) {
    left.clear();
    right.clear();
    writeEvText(nullptr, a, nullptr, stringPrinter(&left));
    writeEvText(nullptr, b, nullptr, stringPrinter(&right));
    if (left != right) return false;
  }
  return a == nullptr && b == nullptr;
}

std::string_view alarmTextSafe(std::string_view text) {
  return lineSafe(text.substr(0, text.find('\0')));
}

}  // namespace tallro
