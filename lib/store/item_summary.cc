#include "store/item_summary.h"

#include <string_view>

#include "directory/mail_templates.h"
#include "runtime/calendar_dates.h"
#include "runtime/message_catalogues.h"
#include "runtime/system_time.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/date_texts.h"
#include "store/name_tables.h"
#include "store/todo_states.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// A value as one line of the summary: a line feed in a title could otherwise
// start a line that reads as one of the summary's own.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (isControl(c)) c = ' ';
  return line;
}

// Where a walk over the item's copies stops: after the item itself when the
// main database is a standalone copy (the rest of the chain belongs to the
// database it copies), else at the end of the chain.
const Event* walkEnd(const Event* item) {
  const dbdom* main = maindbdom();
  return main != nullptr && main->standalone != 0 ? item->nextCopy.get() : nullptr;
}

const char* databaseLabel(const dbdom* d) {
  return d->alias.empty() ? d->name.c_str() : d->alias.c_str();
}

// The owner's display name in the current database ("" without one).
std::string ownerName(std::int32_t owner) {
  if (owner == OWNER_ALL) return ALL_USERS_NAME;
  return shownUserName(owner);
}

std::string dateOf(std::int32_t seconds) {
  int year = 0, month = 0, day = 0;
  TimeToDate(&seconds, &year, &month, &day);
  return DateText(year, month, day);
}

// The invitee lists, one per copy of the chain whose database is known here.
void appendInvitees(std::string* text, const Event* item) {
  const char* role = itemRoleWord(item);
  const Event* end = walkEnd(item);
  for (const Event* copy = item; copy != end; copy = copy->nextCopy.get()) {
    if (countbits(&copy->invitees) == 0) continue;
    dbdom* d = copy->database.empty() ? maindbdom() : finddbdom(copy->database);
    if (d == nullptr) continue;
    if (copy == item) {
      *text += "\n" + std::string(role) + ":\n";
    } else {
      *text += "\n" + std::string(role) + " for " + oneLine(databaseLabel(d)) + ":\n";
    }
    CurrentDomainScope scope(d);
    const std::size_t at = appendUserNames(text, &copy->invitees, 1);
    // Names come from line-based user lists; only the wrapping breaks lines.
    for (std::size_t i = at; i < text->size(); ++i)
      if ((*text)[i] != '\n' && isControl((*text)[i])) (*text)[i] = ' ';
    *text += "\n";
  }
}

}  // namespace

const char* itemTypeWord(const Event* item) {
  if (item == nullptr) return "";
  switch (item->type) {
    case ITEM_EVENT:
      return "Event";
    case ITEM_TODO:
      return "To-do";
    case ITEM_REMINDER:
      return "Reminder";
    default:
      return "";
  }
}

const char* itemRoleWord(const Event* item) {
  if (item == nullptr) return "";
  switch (item->type) {
    case ITEM_EVENT:
      return "Invited";
    case ITEM_TODO:
      return "Delegated";
    case ITEM_REMINDER:
      return "Notified";
    default:
      return "";
  }
}

namespace {

// In the web agent a member of an item that its users list lacks is no user
// now (a user taken out), whether it was read by number or by name
// (receiveduserid, which gives the row his name).
bool unlistedInAgent(std::int32_t user) {
  const dbdom* main = maindbdom();
  const dbdom* d = curdbdom();
  if (main == nullptr || !iswebagentdb(main) || d == nullptr || user < 0 ||
      d->allUsers == nullptr || d->allUsers->memberCount() == 0)
    return false;
  return testbit(d->allUsers.get(), user) == 0;
}

}  // namespace

std::string shownUserName(std::int32_t user) {
  const char* name =
      userloginbyid(user) != nullptr && !unlistedInAgent(user) ? userdisplayname(user) : nullptr;
  if (name != nullptr) return name;
  return catgets(processCatalogue(), 70, 1, "(not a user now)");
}

std::string originatorText(const Event* item) {
  if (item == nullptr) return std::string();
  const Event* end = walkEnd(item);
  for (const Event* copy = item; copy != end; copy = copy->nextCopy.get()) {
    if (copy->owner >= 0) {
      dbdom* main = maindbdom();
      dbdom* d = copy->database.empty() ? nullptr : finddbdom(copy->database);
      if (d == nullptr || d == main) {
        CurrentDomainScope scope(main);
        return ownerName(copy->owner);
      }
      CurrentDomainScope scope(d);
      return ownerName(copy->owner) + "@" + databaseLabel(d);
    }
  }
  return std::string();
}

void itemDisplayDate(const Event* item, int* year, int* month, int* day, std::int32_t user) {
  if (item == nullptr) return;
  std::int32_t when = 0;
  switch (item->type) {
    case ITEM_TODO:
      when = userCompletionTime(item, user);
      if (when == TIME_UNSET) when = item->end.seconds;
      break;
    case ITEM_EVENT:
    case ITEM_REMINDER:
      when = item->start.seconds;
      break;
    default:
      return;
  }
  TimeToDate(&when, year, month, day);
}

int isMultiDay(const Event* item) {
  if (item == nullptr) return 0;
  const std::int64_t length =
      static_cast<std::int64_t>(item->end.seconds) - static_cast<std::int64_t>(item->start.seconds);
  return length > 86400 ? 1 : 0;
}

std::string itemSummaryText(const Event* item) {
  if (item == nullptr) return std::string();
  std::string text = std::string(itemTypeWord(item)) + " title: " + oneLine(item->title) + "\n";
  if (item->created != 0 && item->created != TIME_UNSET) {
    // The system's own form ends with a line feed, so a blank line follows.
    text += "Created: " + CtimeText(&item->created) + "\n";
  }
  switch (item->type) {
    case ITEM_EVENT:
      text += "Start time: " + TimeRangeText(item, nullptr, 1, 0).value_or("") + " " +
              dateOf(item->start.seconds) + "\n";
      text += "End time: " + TimeRangeText(item, nullptr, 0, 1).value_or("") + " " +
              dateOf(item->end.seconds) + "\n";
      break;
    case ITEM_TODO:
      text += "Start date: " + dateOf(item->start.seconds) + "\n";
      break;
    default:
      text += "Date: " + dateOf(item->start.seconds) + "\n";
      break;
  }
  text += "Originator: " + oneLine(originatorText(item)) + "\n";
  appendInvitees(&text, item);
  return text;
}

}  // namespace tallro
