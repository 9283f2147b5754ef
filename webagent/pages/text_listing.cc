/*
 * Writes one user's meetings, to-dos and reminders as plain text, for reading or as the input of
 * pcal, and runs pcal when a print is asked for. A command first goes through parseListingDate,
 * which fills a process-wide date, and then through listOrPrintCalendar, which starts from that
 * date. writeCalendarListing steps through the periods; the day, week and month writers fetch the
 * items of their span and hand them day by day to listDayPasses. That makes up to three calls of
 * listDayItems, which share flags telling whether a header is still due. Printing takes the same
 * path into a temporary file.
 */
#include "webagent/pages/text_listing.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/retrying_calls.h"
#include "runtime/temp_names.h"
#include "runtime/time_ranges.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/date_texts.h"
#include "store/item_fetch.h"
#include "store/name_tables.h"
#include "store/popup_note_files.h"
#include "store/popup_note_rights.h"
#include "store/todo_lists.h"
#include "store/todo_states.h"
#include "store/user_sets.h"
#include "webagent/pages/date_formatters.h"

namespace tallro::webagent {
namespace {

// Shared by the whole process and reachable through listingDate(). Until parseListingDate has run,
// all fields are 0, which stands for 1 January 1900.
ListingDate theListingDate;

// catgets hands back the English text when the catalogue lacks the message. Some results serve as
// printf formats, so a translation has to keep the same conversions in the same order.
const char* text(int set, int message, const char* english) {
  return catgets(processCatalogue(), set, message, english);
}

int fullYear(int y) { return y + 1900; }

// "%02d:%02dam" or "%02d:%02dpm" of a 12-hour clock (hour 0 shows as 12).
void print12(std::FILE* fp, const char* format, int hour, int minute) {
  // Hour 0 gives 12 with "am", 12 gives 12 with "pm", and 13:05 comes out as 01:05pm. The suffix
  // is glued to the format itself, so the format must take exactly two ints.
  const int shown = hour % 12 == 0 ? 12 : hour % 12;
  std::string f = std::string(format) + (hour >= 12 ? "pm" : "am");
  std::fprintf(fp, f.c_str(), shown, minute);
}

// A meeting can reach beyond the listed day on either side, and such a side keeps hour and minute
// 0 instead of its real clock time. One running from 22:00 the day before until 09:30 prints as
// "24:00 - 09:30" on the 24-hour clock and as "12:00am-09:30am" on the other. An end after the day
// prints as 00:00 or 12:00am.
void writeMeetingTimes(std::FILE* fp, const Event* item, const TimeRange& day) {
  int startHour = 0, startMinute = 0, endHour = 0, endMinute = 0;
  const bool startClamped = item->start.seconds < day.start.seconds;
  const bool endClamped = item->end.seconds > day.end.seconds;
  if (!startClamped) TimeToClock(item->start.seconds, &startHour, &startMinute, nullptr);
  if (!endClamped) TimeToClock(item->end.seconds, &endHour, &endMinute, nullptr);
  if (clock24Hour()) {
    std::fprintf(fp, "\t %02d:%02d -", startClamped ? 24 : startHour, startMinute);
    std::fprintf(fp, " %02d:%02d ", endHour, endMinute);
    return;
  }
  print12(fp, "\t%02d:%02d", startHour, startMinute);
  std::fputc('-', fp);
  print12(fp, "%02d:%02d", endHour, endMinute);
}

// The date prefix of a to-do or reminder line.
void writeTaskPrefix(std::FILE* fp, int m, int d, const std::string& weekday, bool pcalForm,
                     std::uint8_t* dayHeaderPending) {
  // In the pcal form the date opens every line, so the pending flag is neither read nor cleared.
  // In the readable form the header takes a line of its own, unlike the header of a meeting, which
  // shares the line of the first meeting.
  if (pcalForm) {
    std::fprintf(fp, "%02d/%02d\t", m + 1, d + 1);
  } else if (*dayHeaderPending) {
    std::fprintf(fp, "%02d/%02d (%s):\n", m + 1, d + 1, weekday.c_str());
    *dayHeaderPending = 0;
  }
}

// The popup notes of the item that `user` may read, each record's notes read
// in its own database.
void writeItemNotes(std::FILE* fp, const Event* item, int user) {
  dbdom* main = maindbdom();
  if (main == nullptr) return;
  for (const Event* record = item; record != nullptr; record = record->nextCopy.get()) {
    // A record without a database name belongs to the main one. If the name of the first record is
    // not found, main stands in for it, but an unknown name on a later copy ends the walk along
    // the chain.
    dbdom* d = record->database.empty() ? nullptr : finddbdom(record->database);
    if (d == nullptr && !record->database.empty() && record != item) break;
    if (d == nullptr) d = main;
    if (!d->notesReachable) continue;
    // getPopupNote gets no database argument, so the record's domain is made current around the
    // reads. The scope ends with the loop round, before the next record picks its own domain.
    CurrentDomainScope scope(d);
    for (const PopupEntry& entry : record->popups) {
      std::unique_ptr<Event> header = evnew();
      header->owner = -1;
      std::string title, body;
      std::int64_t length = 0;
      if (getPopupNote(entry.name, &title, header.get(), &body, &length, 0) != 0) continue;
      // The right to read is judged by the owner and readers of the note's copy for the main
      // database. A note without such a copy is skipped, as is one that cannot be read.
      const Event* copy = evfinddbcopy(header.get(), main);
      if (copy == nullptr ||
          !mayReadPopupNote(d == main ? &entry : nullptr, copy->owner, &copy->readers, user))
        continue;
      std::fprintf(fp, "\n");
      std::fprintf(fp, "    Popup title: %s\n", title.c_str());
      std::fprintf(fp, "    Popup body: %s\n", body.c_str());
      std::fprintf(fp, ":End of Body:\n");
    }
  }
}

// The three passes of one day, as the flags ask.
void listDayPasses(std::FILE* fp, const ItemList* items, int y, int m, int d, bool pcalForm,
                   int user, int flags) {
  std::uint8_t dayHeader = 1, section = 1;
  const bool notes = (flags & LIST_NOTES) != 0;
  if (flags & LIST_MEETINGS)
    listDayItems(fp, items, y, m, d, pcalForm, ITEM_EVENT, user, &dayHeader, &section, notes);
  section = 1;
  // Open and finished to-dos already include the finished ones, so the pass for finished to-dos
  // runs just when LIST_TODOS is absent. Running both would list a finished to-do twice.
  if (flags & LIST_TODOS)
    listDayItems(fp, items, y, m, d, pcalForm, ITEM_TODO, user, &dayHeader, &section, notes);
  else if (flags & LIST_DONE_TODOS)
    listDayItems(fp, items, y, m, d, pcalForm, LIST_PASS_DONE_TODOS, user, &dayHeader, &section,
                 notes);
  section = 1;
  if (flags & LIST_REMINDERS)
    listDayItems(fp, items, y, m, d, pcalForm, ITEM_REMINDER, user, &dayHeader, &section, notes);
}

// Asks for items of any type in one fetch, because the passes filter by type later. The caller
// keeps the result alive while the passes read its list.
FetchedItems fetchFor(int user, const TimeRange& span) {
  UserSet users;
  setbit(&users, user);
  return GetEventsWith(&users, span, ITEM_ANY);
}

void writeYear(std::FILE* fp, int y) { std::fprintf(fp, "year %d\n\n", fullYear(y)); }

}  // namespace

ListingDate& listingDate() { return theListingDate; }

bool startsWithDigit(const char* s) {
  // isdigit is undefined for negative values, which a plain char above 127 can be, hence the cast.
  // An empty string yields false, since its first character is the terminator.
  return s != nullptr && std::isdigit(static_cast<unsigned char>(*s));
}

bool isValidDate(int y, int m, int d) {
  int ny = y, nm = m, nd = d;
  // Works on copies, because NormalizeDate rewrites its arguments. With days counted from 0, 30
  // February 2023 is (123, 1, 29); it rolls over into March, differs from the input and is
  // refused.
  NormalizeDate(&ny, &nm, &nd);
  return ny == y && nm == m && nd == d;
}

void selectItemsOfDay(const ItemList* src, ItemList* dst, int y, int m, int d) {
  TimeRange day;
  DayRange(&day, y, m, d);
  for (Event* e = src->first(); e != nullptr; e = src->next(e)) {
    TimeRange span{e->start, e->end};
    // Appends duplicates because the list links sit inside the item. The fetched list has to stay
    // intact, as later passes and later days read it again.
    if (ItemOverlapsRange(e->type, &span, &day)) dst->append(evdup(e));
  }
}

int compareItemStart(const Event* a, const Event* b) {
  // Compares the two values instead of subtracting them, since the difference of two 32-bit times
  // can overflow and turn the sign round.
  const std::int32_t sa = ZoneAdjustedTime(&a->start);
  const std::int32_t sb = ZoneAdjustedTime(&b->start);
  return sa > sb ? 1 : sa < sb ? -1 : 0;
}

void sortItemsByStart(ItemList* list) {
  bool swapped = true;
  // A bubble sort on the linked list that repeats until a pass moves nothing. Starts 3, 1, 2
  // become 1, 3, 2 and then 1, 2, 3 within the first pass, as the moved item stays the current
  // one; the second pass finds nothing to do. Moving on a strict "later" alone keeps equal starts
  // in their order and lets the loop end.
  while (swapped) {
    swapped = false;
    for (Event* e = list->first(); e != nullptr;) {
      Event* next = list->next(e);
      if (next == nullptr) break;
      if (compareItemStart(e, next) > 0) {
        // Moves e after its neighbour; e is then compared with the next one.
        e->links.unlink();
        e->links.insertBefore(next->links.next);
        swapped = true;
      } else {
        e = next;
      }
    }
  }
}

void listDayItems(std::FILE* fp, const ItemList* items, int y, int m, int d, bool pcalForm,
                  int type, int user, std::uint8_t* dayHeaderPending, std::uint8_t* sectionPending,
                  bool withNotes) {
  const std::string weekday = ShortWeekdayName(DayOfWeekOfDate(y, m, d));
  ItemList day;
  selectItemsOfDay(items, &day, y, m, d);
  sortItemsByStart(&day);
  sortByPriority(&day);
  TimeRange range;
  DaysRange(&range, y, m, d, 1);

  for (Event* e = day.first(); e != nullptr; e = day.next(e)) {
    // The pass for finished to-dos has a number of its own that no stored to-do carries, so the
    // type comparison needs this exception. Whether the to-do is really finished is tested further
    // down.
    const bool todoPass = type == LIST_PASS_DONE_TODOS && e->type == ITEM_TODO;
    if (e->type != type && !todoPass) continue;
    const bool visible = mayViewEvent(e) != 0;
    // A meeting the acting user may not view still shows its times, with "(private)" in place of
    // the title. Hidden to-dos and reminders are left out altogether.
    if (!visible && type != ITEM_EVENT) continue;
    if (testbit(&e->uninterested, user)) continue;
    const char* title = visible ? e->title.c_str() : text(3, 1, "(private)");

    if (e->type == ITEM_EVENT) {
      // The first meeting of the day shares its line with the date, and later ones are indented by
      // a tab. pcal needs the date on every line, so that form repeats it.
      if (pcalForm || *dayHeaderPending) {
        std::fprintf(fp, "%02d/%02d (%s):", m + 1, d + 1, weekday.c_str());
        *dayHeaderPending = 0;
      } else {
        std::fprintf(fp, "\t");
      }
      writeMeetingTimes(fp, e, range);
      std::fprintf(fp, "\t%s\n", title);
    } else if (e->type == ITEM_TODO) {
      if (!todoShownInRange(e, user, range.start.seconds)) continue;
      const bool done = todoDoneByDay(range, e, user) != 0;
      // Comes before anything is printed, so a skipped to-do leaves the day header and the section
      // word pending for the next one that qualifies.
      if (type == LIST_PASS_DONE_TODOS && !done) continue;
      writeTaskPrefix(fp, m, d, weekday, pcalForm, dayHeaderPending);
      if (pcalForm || *sectionPending) {
        std::fprintf(fp, "ToDos:\t");
        *sectionPending = 0;
      } else {
        std::fprintf(fp, "\t");
      }
      std::fprintf(fp, "\t%s%s\n", title, done ? text(3, 2, " (done)") : "");
    } else {
      writeTaskPrefix(fp, m, d, weekday, pcalForm, dayHeaderPending);
      if (pcalForm || *sectionPending) {
        std::fprintf(fp, "Reminders:");
        *sectionPending = 0;
      } else {
        std::fprintf(fp, "\t");
      }
      std::fprintf(fp, "\t%s\n", title);
    }
    if (withNotes) writeItemNotes(fp, e, user);
  }
}

void listDay(std::FILE* fp, int user, int y, int m, int d, bool pcalForm, int flags) {
  std::fprintf(fp, "\n\t\t");
  std::fprintf(fp, text(3, 3, "#For %s"), formatFullMonthDate(y, m, d).c_str());
  std::fprintf(fp, "\n\n");
  if (pcalForm) writeYear(fp, y);
  TimeRange span;
  DayRange(&span, y, m, d);
  // The headings are already out at this point, so a day without a successful fetch still leaves
  // its title. listWeek fetches first and writes nothing at all on failure.
  FetchedItems fetched = fetchFor(user, span);
  if (!fetched.fetched()) {
    // A failed fetch is tried once more as the effective user. The parameter itself is replaced,
    // so the passes test interest, completion and note rights for the user whose items were
    // fetched.
    user = GetEffectiveUser();
    if (user < 0) return;
    fetched = fetchFor(user, span);
    if (!fetched.fetched()) return;
  }
  listDayPasses(fp, fetched.items.get(), y, m, d, pcalForm, user, flags);
}

void listWeek(std::FILE* fp, int user, int y, int m, int d, bool pcalForm, int flags) {
  // Steps back to the first day of the week. With d = 1 and a weekday number of 3, d becomes -2,
  // which NormalizeDate turns into a day of the month before, possibly of the year before.
  d -= DayOfWeekOfDate(y, m, d);
  NormalizeDate(&y, &m, &d);
  TimeRange span;
  WeekRange(&span, y, m, d, 1);
  FetchedItems fetched = fetchFor(user, span);
  if (!fetched.fetched()) return;
  std::fprintf(fp, "\n\t\t");
  std::fprintf(fp, text(3, 4, "#For the week of %s"), formatFullMonthDate(y, m, d).c_str());
  std::fprintf(fp, "\n\n");
  if (pcalForm) writeYear(fp, y);
  int previousYear = y;
  for (int i = 0; i < 7; ++i) {
    int dy = y, dm = m, dd = d + i;
    NormalizeDate(&dy, &dm, &dd);
    // pcal lines carry month and day but no year, so a week that crosses New Year needs a second
    // "year" line before its first January day. After 31 December 2023, dy goes from 123 to 124
    // and "year 2024" is written.
    if (pcalForm && dy != previousYear) writeYear(fp, dy);
    previousYear = dy;
    listDayPasses(fp, fetched.items.get(), dy, dm, dd, pcalForm, user, flags);
  }
}

void listMonth(std::FILE* fp, int user, int y, int m, bool pcalForm, int flags) {
  std::fprintf(fp, "\n\t\t");
  std::fprintf(fp, text(3, 5, "#For %s %d"), MonthName(m).c_str(), fullYear(y));
  std::fprintf(fp, "\n\n");
  if (pcalForm) writeYear(fp, y);
  TimeRange span;
  MonthRange(&span, y, m, 1);
  FetchedItems fetched = fetchFor(user, span);
  if (!fetched.fetched()) return;
  for (int day = 0; day <= 30; ++day) {
    int dy = y, dm = m, dd = day;
    NormalizeDate(&dy, &dm, &dd);
    // Day 30 stands for the 31st. In a 30-day month it normalizes to the first of the next month,
    // so the changed month number ends the loop without a table of month lengths.
    if (dm != m) break;
    listDayPasses(fp, fetched.items.get(), dy, dm, dd, pcalForm, user, flags);
  }
}

void writeCalendarListing(std::FILE* fp, int user, int y, int m, int d, bool pcalForm, int period,
                          int flags, int count) {
  for (int i = 0; i < count; ++i) {
    switch (period) {
      case LIST_DAY:
        // Zero flags mean the caller made no choice. A day then lists meetings, to-dos and
        // reminders (0x07), a week or a month its meetings alone.
        listDay(fp, user, y, m, d, pcalForm, flags == 0 ? 0x07 : flags);
        d += 1;
        break;
      case LIST_WEEK:
        listWeek(fp, user, y, m, d, pcalForm, flags == 0 ? LIST_MEETINGS : flags);
        d += 7;
        break;
      case LIST_MONTH:
        listMonth(fp, user, y, m, pcalForm, flags == 0 ? LIST_MEETINGS : flags);
        m += 1;
        break;
      default:
        return;
    }
    NormalizeDate(&y, &m, &d);
  }
}

int parseListingDate(int period, int argc, const char* const* argv) {
  ListingDate& date = theListingDate;
  const std::int32_t now = NowExact();
  TimeToDate(&now, &date.year, &date.month, &date.day);
  int next = 1;
  // Takes the next argument when it starts with a digit, otherwise consumes nothing and leaves the
  // field at today's value. Days and months are typed from 1 and stored from 0.
  auto numberAt = [&](int* out, bool oneBased) {
    if (next >= argc || !startsWithDigit(argv[next])) return false;
    *out = std::atoi(argv[next++]) - (oneBased ? 1 : 0);
    return true;
  };
  if (period == LIST_DAY || period == LIST_WEEK) numberAt(&date.day, true);
  if (numberAt(&date.month, true)) {
    int year = 0;
    // Accepts a full year or one already counted from 1900, so 2024 and 124 both end up as 124. A
    // year is looked for only after a month was given.
    if (numberAt(&year, false)) date.year = year >= 1900 && year <= 2036 ? year - 1900 : year;
  }
  const bool valid = period == LIST_MONTH ? isValidDate(date.year, date.month, 0)
                                          : isValidDate(date.year, date.month, date.day);
  // The shared date already holds the rejected values here, so a caller has to stop on -1 and not
  // list from it.
  if (!valid) {
    const int shownYear = date.year >= 0 && date.year <= 136 ? date.year + 1900 : date.year;
    logprintf(text(3, 6, "Invalid date: day: %d, month: %d, year: %d"), date.day + 1,
              date.month + 1, shownYear);
    logprintf("\n");
    return -1;
  }
  const char* offsetWord = text(20, 36, "-offset");
  int offset = 0;
  // Searches all arguments, not just those after the date, and the last offset wins. The bound i +
  // 1 < argc leaves out a final word that has no number after it.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], offsetWord) == 0) offset = std::atoi(argv[i + 1]);
  if (offset != 0) {
    if (period == LIST_DAY) date.day += offset;
    // Shifts after the validity check, so the typed date must be valid by itself. An offset of -1
    // moves a week back by 7 days, and NormalizeDate below repairs a day that fell out of its
    // month.
    if (period == LIST_WEEK) date.day += 7 * offset;
    if (period == LIST_MONTH) date.month += offset;
    NormalizeDate(&date.year, &date.month, &date.day);
  }
  return 0;
}

void listOrPrintCalendar(int user, int flags, int count) {
  if (count < 1) count = 1;
  const ListingDate& date = theListingDate;
  const int period = flags & 0xff00;
  if (flags & LIST_PRINT) {
    printCalendar(user, date.year, date.month, date.day, period, flags & 0xff, count);
    return;
  }
  writeCalendarListing(stdout, user, date.year, date.month, date.day, false, period, flags & 0xff,
                       count);
}

std::vector<std::string> pcalArguments(int y, int m, int d, int period, int flags,
                                       const std::string& stamp, const std::string& dateFile,
                                       const std::string& userName) {
  std::vector<std::string> args;
  const std::string day = std::to_string(d + 1), month = std::to_string(m + 1),
                    year = std::to_string(fullYear(y));
  const bool todos = (flags & (LIST_TODOS | LIST_DONE_TODOS)) != 0;
  const bool reminders = (flags & LIST_REMINDERS) != 0;
  switch (period) {
    case LIST_DAY:
    case LIST_WEEK:
      args = {period == LIST_DAY ? "-Xd" : "-Xw", day, month, year, "-XE"};
      break;
    case LIST_MONTH:
      // A month needs no day argument, and "-XE" depends on the meetings flag here, while day and
      // week always pass it. An unknown period returns an empty list.
      args = {"-Xm", month, year};
      if (flags & LIST_MEETINGS) args.push_back("-XE");
      break;
    default:
      return args;
  }
  if (todos) args.push_back("-XT");
  if (reminders) args.push_back("-XR");
  args.push_back(period == LIST_DAY ? "-p" : "-l");
  args.insert(args.end(), {"-C", stamp, "-f", dateFile, "-N", userName});
  const double scale = (flags & LIST_METRIC) ? 2.54 : 1.0;
  const char* sizes[] = {"-Xi", "-Xh", "-Xx", "-Xy"};
  const double inches[] = {7.50, 10.00, 0.50, 0.50};
  for (int i = 0; i < 4; ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "%.2f", inches[i] / scale);
    args.insert(args.end(), {sizes[i], value});
  }
  args.insert(args.end(), {"-Xs", "7", "-Xc", "1", "-Xr", "1"});
  if (clock24Hour()) args.push_back("-XZ");
  return args;
}

namespace {

// Runs the program with the arguments, no shell, and waits for it: its exit
// status, or -errno when it could not be started or waited for.
int runProgram(const std::string& program, const std::vector<std::string>& args) {
  // The vector is complete before fork, so the child has nothing left to do but exec. It borrows
  // the characters of program and args, which outlive the call, and execv needs the closing null
  // pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -errno;
  if (child == 0) {
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise be written twice. 127 is the shell's customary status for a command
    // that could not be run.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs, so EINTR just waits again.
    if (errno != EINTR) return -errno;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by signal 9 yields 137, which cannot be taken
  // for success.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int printCalendar(int user, int y, int m, int d, int period, int flags, int count) {
  if (count <= 0) return -1;
  const std::time_t started = static_cast<std::time_t>(clockNow());
  // Only this process can enter the directory: no other account can swap the
  // date file pcal reads, which must be readable to it.
  // The operator's TMPDIR, as for any Unix program; /tmp without one.
  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                            "/tallroprintXXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    logmsg("printCalendar: cannot make a private directory in %s: %s",
           dirTemplate.substr(0, dirTemplate.rfind('/')).c_str(), errnotext(errno).c_str());
    return -1;
  }
  const std::string dir = dirTemplate;
  std::string file = probeFileName(dir);
  int result = -1;
  const int fd = RMkstemp(&file);
  std::FILE* fp = fd >= 0 ? fdopen(fd, "w+") : nullptr;
  // A successful fdopen hands the descriptor to the stream, and Fclose closes it later. When
  // fdopen fails it still has to be closed by hand.
  if (fd >= 0 && fp == nullptr) close(fd);
  if (fp != nullptr) {
    // The steps run on copies, because pcalArguments further down needs the date of the first
    // period.
    int py = y, pm = m, pd = d;
    for (int i = 0; i < count; ++i) {
      if (period == LIST_WEEK) {
        // For a week the date file holds meetings, to-dos and reminders, whatever flags says. The
        // count is 1 because the stepping is done here.
        writeCalendarListing(fp, user, py, pm, pd, true, period, 0x07, 1);
        pd += 7;
      } else {
        writeCalendarListing(fp, user, py, pm, pd, true, period, flags, 1);
        if (period == LIST_MONTH)
          pm += 1;
        else
          pd += 1;
      }
      NormalizeDate(&py, &pm, &pd);
    }
    // Closing comes before pcal starts, as buffered text reaches the file no later than that. A
    // failed close means an incomplete date file, so nothing is printed.
    const bool written = Fclose(fp) == 0;
    const bool knownPeriod = period == LIST_DAY || period == LIST_WEEK || period == LIST_MONTH;
    if (written && knownPeriod) {
      const char* name = userdisplayname(user);
      std::vector<std::string> args = pcalArguments(
          y, m, d, period, flags, formatDateTimeStamp(started), file, name != nullptr ? name : "");
      RChmod(file, 0666);
      const int status = runProgram(dbpath(PCAL_PROGRAM), args);
      // -ECHILD means there was no child left to wait for, so its outcome is unknown. The message
      // is held back, but the result is still -1.
      if (status != 0 && status != -ECHILD)
        std::fprintf(stderr, "%s\n",
                     text(14, 37, "Unable to output the postscript file at this time."));
      result = status == 0 ? 0 : -1;
    }
  }
  // The file goes first, because rmdir removes only an empty directory. Both steps also run after
  // a failure above.
  if (fd >= 0) RUnlink(file);
  rmdir(dir.c_str());
  return result;
}

}  // namespace tallro::webagent
