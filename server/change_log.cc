/*
 * Turns stored item changes into log lines. logListChange and logItemPairChange check the log
 * level, derive one kind from which sides are present, and hand the items to logItemChange, which
 * formats the line. Names are looked up by user id in the current database, so both make `db`
 * current first, and ownerName switches again for a copy that names its own database.
 */
#include "server/change_log.h"

#include <ctime>
#include <string>

#include "runtime/logging.h"
#include "server/server_options.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"

namespace tallro::server {
namespace {

bool changeLogOn() { return serverLogLevel() > 2; }

std::string nameOf(std::int32_t user) {
  const char* name = usernamebyid(user);
  return name != nullptr ? name : "";
}

// The name of the chain's first owner, in the database of its copy.
std::string ownerName(const Event* item) {
  // Copies without an owner (below 0) are passed over. The first copy with one decides, even when
  // its database is unknown and the result is empty.
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->owner < 0) continue;
    dbdom* d = copy->database.empty() ? curdbdom() : finddbdom(copy->database);
    if (d == nullptr) return std::string();
    CurrentDomainScope scope(d);
    return nameOf(copy->owner);
  }
  return std::string();
}

const char* kindOf(bool first, bool second) {
  if (first && second) return "mod";
  if (first) return "add";
  if (second) return "del";
  return nullptr;
}

}  // namespace

// Has no log level check of its own, unlike the two functions below.
void logItemChange(const Event* item, const char* kind, std::int32_t user) {
  if (item == nullptr || kind == nullptr) return;
  const auto start = static_cast<std::time_t>(item->start.seconds);
  const std::string when = logstamp(&start);
  const std::string owner = ownerName(item);
  if (user < 0) {
    logmsg("LOG: %s '%s: %s' (%s - #%d)", kind, item->title.c_str(), when.c_str(), owner.c_str(),
           item->id);
  } else {
    logmsg("LOG: %s '%s: %s' for %s (%s - #%d)", kind, item->title.c_str(), when.c_str(),
           nameOf(user).c_str(), owner.c_str(), item->id);
  }
}

void logListChange(dbdom* db, const ItemList* first, const ItemList* second, std::int32_t user) {
  if (!changeLogOn()) return;
  const bool hasFirst = first != nullptr && !first->empty();
  const bool hasSecond = second != nullptr && !second->empty();
  const char* kind = kindOf(hasFirst, hasSecond);
  if (kind == nullptr) return;
  CurrentDomainScope scope(db);
  // With both lists filled only the first is walked: two items in `first` and three in `second`
  // give two "mod" lines.
  const ItemList* logged = hasFirst ? first : second;
  for (const Event* item = logged->first(); item != nullptr; item = logged->next(item))
    logItemChange(item, kind, user);
}

void logItemPairChange(dbdom* db, const Event* first, const Event* second, std::int32_t user) {
  if (!changeLogOn()) return;
  const char* kind = kindOf(first != nullptr, second != nullptr);
  if (kind == nullptr) return;
  CurrentDomainScope scope(db);
  logItemChange(first != nullptr ? first : second, kind, user);
}

}  // namespace tallro::server
