#include "webagent/editor/stale_saves.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "webagent/core/database_names.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/core/web_request.h"
#include "webagent/core/web_session.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/event_form.h"

namespace tallro::webagent {
namespace {

constexpr std::size_t kPrintBytes = 16;
// Where saved form items are remembered: enough for the Back buttons of a
// busy site's last minutes, a few bytes each.
constexpr std::size_t kSavedFormItems = 4096;
// Days of an item looked through at most (a longer one is found by its start).
constexpr int kLookupDaysMax = 62;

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
  const LabelTable months = monthNames();
  const char* month = fields[1] >= 0 && static_cast<std::size_t>(fields[1]) < months.size()
                          ? months[static_cast<std::size_t>(fields[1])]
                          : "?";
  return formatText("%s %d %d", month, fields[2] + 1, fields[0] + 1900);
}

std::string clockText(const int fields[6]) {
  const int hour = fields[3] % 12 == 0 ? 12 : fields[3] % 12;
  return formatText("%d:%02d%s", hour, fields[4],
                    fields[3] < 12 ? text(45, 16, "am") : text(45, 15, "pm"));
}

std::string priorityText(std::int16_t priority) {
  const LabelTable choices = PriorityChoices();
  const std::size_t at = priority == -1 ? 0 : priority == 0 ? 2 : 4;
  return at < choices.size() ? choices[at] : std::to_string(priority);
}

// The invitees of every copy, by name; a copy of another database says which.
std::string participantNames(const Event* chain) {
  std::string names;
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    dbdom* d = copy->database.empty() ? nullptr : findDatabaseByName(copy->database);
    if (d == nullptr) d = maindbdom();
    const CurrentDomainScope inDatabase(d);
    for (int user = 0; user < nbits(&copy->invitees); ++user) {
      if (testbit(&copy->invitees, user) == 0) continue;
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

// Each user's own: another's saved form never answers for his.
struct SavedFormItem {
  std::string database;
  std::int32_t user = -1;
  std::int32_t id = 0;
  TimeRange range;
};

std::deque<SavedFormItem>& savedFormItems() {
  static std::deque<SavedFormItem> items;
  return items;
}

std::string mainDatabaseName() {
  const dbdom* main = maindbdom();
  return main != nullptr ? main->name : std::string();
}

const SavedFormItem* savedFormItem(std::int32_t id) {
  const std::string database = mainDatabaseName();
  const std::int32_t user = GetEffectiveUser();
  for (const SavedFormItem& item : savedFormItems()) {
    if (item.id == id && item.user == user && item.database == database) return &item;
  }
  return nullptr;
}

// Fills the view cache with the user's days of the range and takes the item of
// the id from it. -1 when the fetch failed.
int lookIn(const TimeRange& range, std::int32_t id, const Event* near,
           std::unique_ptr<Event>* found) {
  if (range.start.seconds == TIME_UNSET) return 0;
  int first[3] = {};
  int last[3] = {};
  TimeToDate(&range.start.seconds, &first[0], &first[1], &first[2]);
  const std::int32_t end =
      range.end.seconds != TIME_UNSET && range.end.seconds > range.start.seconds
          ? range.end.seconds - 1
          : range.start.seconds;
  TimeToDate(&end, &last[0], &last[1], &last[2]);
  const std::int32_t days =
      (DateToTime(last[0], last[1], last[2]) - DateToTime(first[0], first[1], first[2])) / 86400 +
      1;
  if (fillViewCache(GetEffectiveUser(), first[0], first[1], first[2], VIEW_RANGE_DAYS,
                    std::clamp(days, 1, kLookupDaysMax),
                    VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS, 0) != 0) {
    return -1;
  }
  const Event* item = findViewEvent(id);
  if (item == nullptr) return 0;
  if (item->owner != near->owner || item->type != near->type) return 1;
  *found = evdup(item);
  return 0;
}

}  // namespace

std::string storedItemPrint(const Event* chain) {
  if (chain == nullptr) return {};
  std::unique_ptr<Event> copy = evdup(chain);
  dropPersonalParts(copy.get());
  std::string record;
  {
    const CurrentDomainScope atMain(maindbdom());
    for (const Event* r = copy.get(); r != nullptr; r = r->nextCopy.get()) {
      writeEvText(nullptr, r, nullptr, stringPrinter(&record));
    }
  }
  static const bool ready = sodium_init() >= 0;
  if (!ready) return {};
  std::array<unsigned char, kPrintBytes> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(record.data()), record.size(), nullptr,
                     0);
  std::string hex(kPrintBytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

bool validItemPrint(std::string_view text) {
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
  if (!std::equal(mine, mine + 3, theirs)) {
    addLine(&lines, text(46, 1, "Start Date:"), dateText(mine));
  }
  if (!std::equal(mine + 3, mine + 5, theirs + 3) && yours->type == ITEM_EVENT) {
    addLine(&lines, text(46, 2, "Start Time:"), clockText(mine));
  }
  if (yours->type == ITEM_EVENT) {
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
  const std::string names = participantNames(yours);
  if (names != participantNames(stored)) addLine(&lines, text(47, 3, "Participants:"), names);
  return lines;
}

void showStoredItem(WebRequest& request, const Event* stored) {
  WebSession& session = *request.session;
  ViewEditState* state = session.editState.get();
  if (state == nullptr || stored == nullptr) return;
  std::unique_ptr<EventForm> previous = std::move(request.eventForm);
  request.eventForm = newEventForm();
  EventForm& form = *request.eventForm;
  if (previous) {
    form.kindWord = previous->kindWord;
    form.itemMode = previous->itemMode;
    form.kindNumber = previous->kindNumber;
    // A note created in this edit is written already: the next save lists it.
    form.createdNotes = previous->createdNotes;
    form.userFilter = previous->userFilter;
    form.databaseFilter = previous->databaseFilter;
    form.groupFilter = previous->groupFilter;
    form.pendingOperation = previous->pendingOperation;
  }
  const std::int32_t mode = stored->type == ITEM_TODO       ? EDIT_TODO
                            : stored->type == ITEM_REMINDER ? EDIT_REMINDER
                                                            : EDIT_EVENT;
  setItemUnderEdit(state, stored, mode, nullptr);
  state->title = stored->title;
  form.openedPrint = storedItemPrint(stored);
  editorFormDefaults(request);
  session.ix = stored->id;
  session.amd = 2;
  int year = 0, month = 0, day = 0;
  TimeToDate(&stored->start.seconds, &year, &month, &day);
  session.editYear = year;
  session.editMonth = month;
  session.editDay = day;
  session.Es = formatText("%dx%dx%d", day, month, year);
}

int findFormItem(std::int32_t id, const Event* near, std::unique_ptr<Event>* found) {
  found->reset();
  if (near == nullptr) return 0;
  TimeRange here;
  here.start = near->start;
  here.end = near->end;
  if (const int looked = lookIn(here, id, near, found); looked != 0 || *found) return looked;
  if (const SavedFormItem* saved = savedFormItem(id)) return lookIn(saved->range, id, near, found);
  return 0;
}

void rememberSavedFormItem(const Event* item) {
  if (item == nullptr) return;
  std::deque<SavedFormItem>& items = savedFormItems();
  SavedFormItem saved;
  saved.database = mainDatabaseName();
  saved.user = GetEffectiveUser();
  saved.id = item->id;
  saved.range.start = item->start;
  saved.range.end = item->end;
  std::erase_if(items, [&](const SavedFormItem& old) {
    return old.id == saved.id && old.user == saved.user && old.database == saved.database;
  });
  items.push_back(std::move(saved));
  while (items.size() > kSavedFormItems) items.pop_front();
}

bool formItemSaved(std::int32_t id) { return savedFormItem(id) != nullptr; }

void forgetSavedFormItems() { savedFormItems().clear(); }

}  // namespace tallro::webagent
