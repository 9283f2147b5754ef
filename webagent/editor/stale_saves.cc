/*
 * Tells whether an editor form's item still matches what is stored, and puts the differences into
 * words. storedItemPrint digests a stripped copy of an item, rememberOpenedVersion keeps a full
 * copy under that print, and openedVersion hands a duplicate of it back. findFormItem fetches the
 * stored item anew through the view cache, and differingValues compares two versions in the terms
 * the editor shows. The opened versions sit in one process-wide queue, oldest first, keyed by main
 * database, effective user and print, so the session's user and database must be settled before it
 * is used.
 */
#include "webagent/editor/stale_saves.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/date_texts.h"
#include "store/item_replies.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/repeat_rule.h"
#include "store/todo_lists.h"
#include "webagent/core/database_names.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {
namespace {

// Each byte becomes two hexadecimal digits, so a print has 32 characters; changing this makes
// validItemPrint refuse the prints of forms already open.
constexpr std::size_t kPrintBytes = 16;
// The versions the forms of each user opened, the latest ones: enough for the
// tabs a user has open, each item held once per version.
constexpr std::size_t kOpenedVersionsPerUser = 32;
// Bound over all users together: 128 users with a full 32 versions each reach it.
constexpr std::size_t kOpenedVersions = 4096;
// Days of an item looked through at most (a longer one is found by its start).
constexpr int kLookupDaysMax = 62;
// Days before and after where a form's item was saved that it is looked for:
// moved a few weeks on, it is still found.
constexpr std::int64_t kSavedDaysAround = 30;

// catgets returns `english` itself when the catalogue lacks the message, so callers always have a
// label.
const char* text(int set, int message, const char* english) {
  return catgets(processCatalogue(), set, message, english);
}

// What a save takes over from the stored version goes; the rest is the record.
void dropPersonalParts(Event* chain) {
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    for (UserSet* set :
         {&copy->accepted, &copy->declined, &copy->uninterested, &copy->seen, &copy->extraSet}) {
      freebits(set);
    }
    // The entries themselves stay and only their marks are emptied: a note added or removed still
    // changes the print, one merely seen does not.
    for (PopupEntry& entry : copy->popups) {
      freebits(&entry.seen);
      entry.shown = 0;
    }
    copy->alarms.clear();
    copy->completions.clear();
    copy->classes.clear();
    copy->modified = 0;
  }
}

// "June 10 2030" and "9:05am" of the local fields of itemStartFields.
std::string dateText(const int fields[6]) {
  // Year counts from 1900 and month and day from 0: {130, 5, 9} gives "June 10 2030". A month
  // outside the table gives "?" instead of reading past it.
  const LabelTable months = monthNames();
  const char* month = fields[1] >= 0 && static_cast<std::size_t>(fields[1]) < months.size()
                          ? months[static_cast<std::size_t>(fields[1])]
                          : "?";
  return formatText("%s %d %d", month, fields[2] + 1, fields[0] + 1900);
}

std::string clockText(const int fields[6]) {
  // Hours 0 and 12 both show as 12, told apart by the suffix: 0:05 is "12:05am", 12:05 is
  // "12:05pm", 13:05 is "1:05pm".
  const int hour = fields[3] % 12 == 0 ? 12 : fields[3] % 12;
  return formatText("%d:%02d%s", hour, fields[4],
                    fields[3] < 12 ? text(45, 16, "am") : text(45, 15, "pm"));
}

std::string priorityText(std::int16_t priority) {
  const LabelTable choices = PriorityChoices();
  // The labels used stand at every second place of the table: -1 takes entry 0, 0 takes entry 2,
  // any other value entry 4. A shorter table gives the bare number.
  const std::size_t at = priority == -1 ? 0 : priority == 0 ? 2 : 4;
  return at < choices.size() ? choices[at] : std::to_string(priority);
}

// The members of every copy (its invitees, readers or writers), by name; a
// copy of another database says which.
std::string memberNames(const Event* chain, UserSet Event::*members) {
  std::string names;
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    dbdom* d = copy->database.empty() ? nullptr : findDatabaseByName(copy->database);
    if (d == nullptr) d = maindbdom();
    // The set's bits are user numbers of this copy's database, so the names are looked up with
    // that database current; the scope ends with each copy.
    const CurrentDomainScope inDatabase(d);
    const UserSet& set = copy->*members;
    for (int user = 0; user < nbits(&set); ++user) {
      if (testbit(&set, user) == 0) continue;
      if (!names.empty()) names += ", ";
      const char* name = usernamebyid(user);
      names += name != nullptr ? name : std::to_string(user);
      if (d != maindbdom() && d != nullptr) names += "@" + d->name;
    }
  }
  return names;
}

void addLine(std::string* lines, const char* label, const std::string& value) {
  lines->append(label).append(" ").append(value).append("\n");
}

std::string dayText(std::int32_t seconds) {
  int year = 0, month = 0, day = 0;
  TimeToDate(&seconds, &year, &month, &day);
  const int fields[6] = {year, month, day, 0, 0, 0};
  return dateText(fields);
}

// "Weekly, June 10 2030 - June 24 2030"; the kind alone for one item.
std::string repeatText(const Event* item) {
  const LabelTable kinds = RecurrenceNames();
  // A repeat type beyond the name table is written out by formatRepeat instead.
  const auto kind = static_cast<std::size_t>(item->repeat.type);
  std::string text = kind < kinds.size() ? kinds[kind] : formatRepeat(&item->repeat);
  if (itemRepeats(item) != 0 && item->seriesStart != TIME_UNSET && item->seriesEnd != TIME_UNSET) {
    text += ", " + dayText(item->seriesStart) + " - " + dayText(item->seriesEnd);
  }
  return text;
}

// The effective user's own answer, as the Title tab names it.
std::string responseText(const Event* item) {
  // The answer is read from the main database's copy, where the effective user's number applies;
  // an item without such a copy is read itself. The cast only satisfies the parameter type, as
  // nothing is changed through `own`.
  const Event* own = evfinddbcopy(const_cast<Event*>(item), maindbdom());
  if (own == nullptr) own = item;
  const int status = getResponseStatus(own, GetEffectiveUser());
  // Statuses 1, 2, 3 and 5 become places 0 to 3 and every other status place 4; labels are two
  // entries apart, so status 5 reads choices[6].
  const std::size_t at = status == 1 ? 0 : status == 2 ? 1 : status == 3 ? 2 : status == 5 ? 3 : 4;
  const LabelTable choices = ResponseChoices();
  return at * 2 < choices.size() ? choices[at * 2] : std::to_string(status);
}

// Walks both chains in step, so the same copies in another order, or one copy more on either side,
// count as different.
bool sameMembers(const Event* a, const Event* b, UserSet Event::*members) {
  for (; a != nullptr && b != nullptr; a = a->nextCopy.get(), b = b->nextCopy.get()) {
    if (a->database != b->database || diffbits(&(a->*members), &(b->*members)) != 0) {
      return false;
    }
  }
  return a == nullptr && b == nullptr;
}

std::string mainDatabaseName() {
  const dbdom* main = maindbdom();
  return main != nullptr ? main->name : std::string();
}

// A version of an item as an editor form opened it, known by the form's print.
struct OpenedVersion {
  std::string database;
  std::int32_t user = -1;
  std::string print;
  std::unique_ptr<Event> item;
};

std::deque<OpenedVersion>& openedVersions() {
  static std::deque<OpenedVersion> versions;
  return versions;
}

// Fills the view cache with the user's days of the range and takes the item of
// the id from it. -1 when the fetch failed.
int lookIn(const TimeRange& range, std::int32_t id, const Event* near,
           std::unique_ptr<Event>* found) {
  if (range.start.seconds == TIME_UNSET) return 0;
  int first[3] = {};
  int last[3] = {};
  TimeToDate(&range.start.seconds, &first[0], &first[1], &first[2]);
  // The end is exclusive: one second is taken off so that a meeting from 23:00 to midnight asks
  // for one day, not two. A missing or earlier end falls back to the start.
  const std::int32_t end =
      range.end.seconds != TIME_UNSET && range.end.seconds > range.start.seconds
          ? range.end.seconds - 1
          : range.start.seconds;
  TimeToDate(&end, &last[0], &last[1], &last[2]);
  // Both days are counted: March 9 to March 11 is a difference of 2, plus 1, so 3 days.
  const std::int32_t days =
      (DateToTime(last[0], last[1], last[2]) - DateToTime(first[0], first[1], first[2])) / 86400 +
      1;
  // The wider search of findFormItem fits this limit: 30 days either side of an item within one
  // day make 61. A longer range is cut at its far end.
  if (fillViewCache(GetEffectiveUser(), first[0], first[1], first[2], VIEW_RANGE_DAYS,
                    std::clamp(days, 1, kLookupDaysMax),
                    VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS, 0) != 0) {
    return -1;
  }
  const Event* item = findViewEvent(id);
  if (item == nullptr) return 0;
  // The id alone does not prove it is the same item; with another owner or type the caller gets 1
  // and *found stays empty.
  if (item->owner != near->owner || item->type != near->type) return 1;
  *found = evdup(item);
  return 0;
}

}  // namespace

std::string storedItemPrint(const Event* chain) {
  if (chain == nullptr) return {};
  // Stripping works on a duplicate, since the caller's item must keep its answers, alarms and seen
  // marks.
  std::unique_ptr<Event> copy = evdup(chain);
  dropPersonalParts(copy.get());
  std::string record;
  {
    // The main database is made current so that the record text, and with it the print, does not
    // vary with the database the caller had current.
    const CurrentDomainScope atMain(maindbdom());
    for (const Event* r = copy.get(); r != nullptr; r = r->nextCopy.get()) {
      writeEvText(nullptr, r, nullptr, stringPrinter(&record));
    }
  }
  // sodium_init returns 1 when it had already run, so only a negative value is a failure. The
  // print is then empty, which validItemPrint refuses, so no version is remembered under it.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return {};
  std::array<unsigned char, kPrintBytes> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(record.data()), record.size(), nullptr,
                     0);
  // sodium_bin2hex also writes a closing NUL, so the buffer needs 33 characters; pop_back then
  // drops the NUL from the string.
  std::string hex(kPrintBytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

bool validItemPrint(std::string_view text) {
  // Upper-case digits are refused too: prints are compared as plain text, and sodium_bin2hex
  // writes lower case.
  return text.size() == kPrintBytes * 2 &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string differingValues(const Event* yours, const Event* stored) {
  if (yours == nullptr || stored == nullptr) return {};
  std::string lines;
  if (yours->title != stored->title) addLine(&lines, text(46, 8, "Title:"), yours->title);
  int mine[6] = {};
  int theirs[6] = {};
  itemStartFields(yours, mine);
  itemStartFields(stored, theirs);
  // Fields 0 to 2 are the date, 3 and 4 the hour and minute. The seconds are left out of the
  // comparison, so 9:05:00 against 9:05:30 gives no line.
  if (!std::equal(mine, mine + 3, theirs)) {
    addLine(&lines, text(46, 1, "Start Date:"), dateText(mine));
  }
  if (!std::equal(mine + 3, mine + 5, theirs + 3) && yours->type == ITEM_EVENT) {
    addLine(&lines, text(46, 2, "Start Time:"), clockText(mine));
  }
  if (yours->type == ITEM_EVENT) {
    // The same two arrays now take the end fields, so the comparisons of the start must be done
    // before this.
    itemEndFields(yours, mine);
    itemEndFields(stored, theirs);
    if (!std::equal(mine, mine + 3, theirs)) {
      addLine(&lines, text(46, 3, "End Date:"), dateText(mine));
    }
    if (!std::equal(mine + 3, mine + 5, theirs + 3)) {
      addLine(&lines, text(46, 4, "End Time:"), clockText(mine));
    }
  }
  if (yours->type == ITEM_TODO && yours->deadline != stored->deadline &&
      yours->deadline != TIME_UNSET) {
    int year = 0, month = 0, day = 0;
    TimeToDate(&yours->deadline, &year, &month, &day);
    const int fields[6] = {year, month, day, 0, 0, 0};
    addLine(&lines, text(45, 5, "Deadline:"), dateText(fields));
  }
  if (yours->type == ITEM_TODO && yours->priority != stored->priority) {
    addLine(&lines, text(43, 3, "Priority:"), priorityText(yours->priority));
  }
  // Participants are compared as the text shown, while readers and writers below are compared copy
  // by copy as sets.
  const std::string names = memberNames(yours, &Event::invitees);
  if (names != memberNames(stored, &Event::invitees)) {
    addLine(&lines, text(47, 3, "Participants:"), names);
  }
  // The bounds of the series count only when `yours` repeats; on a single item differing bounds
  // give no line.
  if (sameRepeat(&yours->repeat, &stored->repeat) == 0 ||
      (itemRepeats(yours) != 0 &&
       (yours->seriesStart != stored->seriesStart || yours->seriesEnd != stored->seriesEnd))) {
    addLine(&lines, text(65, 8, "Recurring:"), repeatText(yours));
  }
  if (!sameMembers(yours, stored, &Event::readers)) {
    addLine(&lines, text(65, 9, "Readers:"), memberNames(yours, &Event::readers));
  }
  if (!sameMembers(yours, stored, &Event::changers)) {
    addLine(&lines, text(65, 10, "Writers:"), memberNames(yours, &Event::changers));
  }
  // The shown words are compared, not the statuses: two statuses that share a label, such as 0 and
  // 4, do not differ here.
  if (const std::string answer = responseText(yours); answer != responseText(stored)) {
    addLine(&lines, text(50, 8, "Response:"), answer);
  }
  return lines;
}

std::string itemStartText(const Event* item) {
  if (item == nullptr) return {};
  int fields[6] = {};
  itemStartFields(item, fields);
  // Written as the notices write a date, in the session's language.
  std::string text = DateText(fields[0], fields[1], fields[2]);
  if (item->type == ITEM_EVENT) text += " " + clockText(fields);
  return text;
}

int findFormItem(std::int32_t id, const Event* near, const TimeRange& saved,
                 std::unique_ptr<Event>* found) {
  // Emptied first, because a return of 0 with *found null is how the caller learns that there is
  // no such item.
  found->reset();
  if (near == nullptr) return 0;
  TimeRange here;
  here.start = near->start;
  here.end = near->end;
  // Only a clean miss goes on to the wider search; a failed fetch, a foreign item under the id or
  // a hit ends it here.
  if (const int looked = lookIn(here, id, near, found); looked != 0 || *found) return looked;
  if (saved.start.seconds == TIME_UNSET) return 0;
  // Added in 64 bits and clamped, as 30 days off a time near either end of the 32-bit range would
  // wrap: 86400 - 2592000 becomes 0.
  const auto shifted = [](std::int32_t seconds, std::int64_t by) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds + by, 0, INT32_MAX));
  };
  TimeRange around = saved;
  around.start.seconds = shifted(saved.start.seconds, -kSavedDaysAround * 86400);
  around.end.seconds =
      shifted(std::max(saved.end.seconds, saved.start.seconds), kSavedDaysAround * 86400);
  return lookIn(around, id, near, found);
}

void rememberOpenedVersion(const std::string& print, const Event* stored) {
  if (stored == nullptr || !validItemPrint(print)) return;
  std::deque<OpenedVersion>& versions = openedVersions();
  OpenedVersion version;
  version.database = mainDatabaseName();
  version.user = GetEffectiveUser();
  version.print = print;
  version.item = evdup(stored);
  std::size_t mine = 0;
  // A version opened again is taken out and put back at the end, so it is held once and counts as
  // the newest.
  std::erase_if(versions, [&](const OpenedVersion& old) {
    return old.user == version.user && old.database == version.database && old.print == print;
  });
  for (const OpenedVersion& old : versions) {
    if (old.user == version.user && old.database == version.database) ++mine;
  }
  // The user's oldest goes first, so that no user's forms push out another's.
  for (auto at = versions.begin(); mine >= kOpenedVersionsPerUser && at != versions.end();) {
    // Erasing from the front while 32 are held leaves 31, so the push below brings the user back
    // to 32.
    if (at->user == version.user && at->database == version.database) {
      at = versions.erase(at);
      --mine;
    } else {
      ++at;
    }
  }
  // Only past the overall bound does the oldest entry go whoever owns it.
  versions.push_back(std::move(version));
  while (versions.size() > kOpenedVersions) versions.pop_front();
}

std::unique_ptr<Event> openedVersion(const std::string& print, std::int32_t id) {
  const std::string database = mainDatabaseName();
  const std::int32_t user = GetEffectiveUser();
  for (const OpenedVersion& version : openedVersions()) {
    // The print comes back from a page, so it must also belong to this user, database and item id.
    // The caller gets a duplicate and may change it freely.
    if (version.user == user && version.database == database && version.print == print &&
        version.item->id == id) {
      return evdup(version.item.get());
    }
  }
  return nullptr;
}

void forgetOpenedVersions() { openedVersions().clear(); }

}  // namespace tallro::webagent
