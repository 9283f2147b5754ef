#include "directory/attendee_status.h"

#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "directory/busy_users.h"
#include "directory/domain_user_sets.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/message_catalogues.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/todo_states.h"

namespace tallro {
namespace {

// What a status label selects in a database's copy c of the item.
enum class Pick {
  kAll,           // every user of the database
  kInvited,       // W
  kAccepted,      // W and Y, not N
  kDeclined,      // W and N, not Y
  kUndecided,     // W, Y and N
  kResponded,     // W and one of Y, N, X
  kOblivious,     // W, none of Y, N, X
  kUninterested,  // W and X
  kAvailable,     // every user but the busy ones
  kUnavailable,   // the busy users
  kComplete,      // the users who completed the to-do
  kIncomplete,    // W, not completed
  kSeen,          // W and Y
  kUnseen,        // W, not Y
  kMatched,       // the selection as it is
  kNobody,        // a label that is none of the list's
};

struct StatusLabel {
  int set;
  int number;
  const char* text;  // the built-in text
  Pick pick;
};

constexpr StatusLabel kEventLabels[] = {
    {7, 1, "All", Pick::kAll},
    {7, 2, "Invited", Pick::kInvited},
    {7, 3, "Accepted", Pick::kAccepted},
    {7, 4, "Declined", Pick::kDeclined},
    {7, 5, "Undecided", Pick::kUndecided},
    {7, 46, "Responded", Pick::kResponded},
    {7, 6, "Oblivious", Pick::kOblivious},
    {7, 7, "Uninterested", Pick::kUninterested},
    {8, 20, "Available", Pick::kAvailable},
    {8, 27, "Unavailable", Pick::kUnavailable},
    {8, 26, "Matched", Pick::kMatched},
};

constexpr StatusLabel kTodoLabels[] = {
    {7, 1, "All", Pick::kAll},
    {8, 21, "Delegated", Pick::kInvited},
    {8, 22, "Complete", Pick::kComplete},
    {8, 23, "Incomplete", Pick::kIncomplete},
    {8, 24, "Seen", Pick::kSeen},
    {8, 9, "Oblivious", Pick::kUnseen},
    {8, 26, "Matched", Pick::kMatched},
};

constexpr StatusLabel kReminderLabels[] = {
    {7, 1, "All", Pick::kAll},          {8, 25, "Sent", Pick::kInvited},
    {8, 24, "Seen", Pick::kSeen},       {8, 9, "Oblivious", Pick::kUnseen},
    {8, 26, "Matched", Pick::kMatched},
};

// The first label of the list whose catalogue text is `label`.
Pick pickOf(std::span<const StatusLabel> labels, const char* label) {
  if (label == nullptr) return Pick::kNobody;
  for (const StatusLabel& l : labels) {
    if (std::strcmp(label, catgets(processCatalogue(), l.set, l.number, l.text)) == 0)
      return l.pick;
  }
  return Pick::kNobody;
}

UserSet intersection(const UserSet& a, const UserSet& b) {
  UserSet result = a;
  andbits(&result, &b);
  return result;
}

UserSet difference(const UserSet& a, const UserSet& b) {
  UserSet result = a;
  andnotbits(&result, &b);
  return result;
}

UserSet unionOf(const UserSet& a, const UserSet& b) {
  UserSet result = a;
  orbits(&result, &b);
  return result;
}

// The users the pick selects in copy c, with the current domain's users and
// those busy at the item's time.
UserSet selectedUsers(Pick pick, const Event& c, const UserSet& busy) {
  const UserSet& w = c.invitees;
  const UserSet& y = c.accepted;
  const UserSet& n = c.declined;
  const UserSet& x = c.uninterested;
  switch (pick) {
    case Pick::kAll:
      return GetAllUsers();
    case Pick::kInvited:
      return w;
    case Pick::kAccepted:
      return difference(intersection(w, y), n);
    case Pick::kDeclined:
      return difference(intersection(w, n), y);
    case Pick::kUndecided:
      return intersection(intersection(w, y), n);
    case Pick::kResponded:
      return intersection(w, unionOf(unionOf(y, n), x));
    case Pick::kOblivious:
      return difference(difference(difference(w, y), n), x);
    case Pick::kUninterested:
      return intersection(w, x);
    case Pick::kAvailable:
      return difference(GetAllUsers(), busy);
    case Pick::kUnavailable:
      return intersection(GetAllUsers(), busy);
    case Pick::kComplete:
      return todoCompletedUsers(&c);
    case Pick::kIncomplete:
      return difference(w, todoCompletedUsers(&c));
    case Pick::kSeen:
      return intersection(w, y);
    case Pick::kUnseen:
      return difference(w, y);
    case Pick::kMatched:
    case Pick::kNobody:
      break;
  }
  return UserSet{};
}

// The database of a node of the database list: the one it names, else the main one.
dbdom* nodeDomain(const DomainUserSet* node) {
  if (!node->domain.empty()) {
    if (dbdom* d = finddbdom(node->domain)) return d;
  }
  return maindbdom();
}

int filterByStatus(int kind, std::span<const StatusLabel> labels, Event* item, Event* except,
                   std::int32_t user, DomainUserSet* selection, const char* label,
                   const DomainUserSet* databases, const StatusSetCallback& rowCallback,
                   const StatusSetCallback& listCallback) {
  if (selection == nullptr) return -1;
  const Pick pick = pickOf(labels, label);
  const Event none;  // the sets of a database without a copy: empty
  for (const DomainUserSet* node = databases; node != nullptr; node = node->next.get()) {
    dbdom* d = nodeDomain(node);
    CurrentDomainScope scope(d);
    // Looked up only: the editor's item gets no copy from a filter.
    const Event* copy = evexistingdbcopy(item, d);
    UserSet busy;
    if (kind == STATUS_EVENT) {
      std::optional<UserSet> fetched = busyUsersAt(d, item, except);
      if (!fetched) return -1;
      busy = std::move(*fetched);
    }
    DomainUserSet* target =
        node->domain.empty() ? selection : GetDomainUserSetNode(selection, node->domain.c_str());
    if (target != nullptr && pick != Pick::kMatched)
      target->set = selectedUsers(pick, copy != nullptr ? *copy : none, busy);
    if (rowCallback) rowCallback(d, busy);
    statusRows(d, user, kind, listCallback);
  }
  return 0;
}

}  // namespace

int filterByEventStatus(Event* item, Event* except, std::int32_t user, DomainUserSet* selection,
                        const char* label, const DomainUserSet* databases,
                        const StatusSetCallback& rowCallback,
                        const StatusSetCallback& listCallback) {
  return filterByStatus(STATUS_EVENT, kEventLabels, item, except, user, selection, label, databases,
                        rowCallback, listCallback);
}

int filterByTodoStatus(Event* item, Event* except, std::int32_t user, DomainUserSet* selection,
                       const char* label, const DomainUserSet* databases,
                       const StatusSetCallback& rowCallback,
                       const StatusSetCallback& listCallback) {
  return filterByStatus(STATUS_TODO, kTodoLabels, item, except, user, selection, label, databases,
                        rowCallback, listCallback);
}

int filterByReminderStatus(Event* item, Event* except, std::int32_t user, DomainUserSet* selection,
                           const char* label, const DomainUserSet* databases,
                           const StatusSetCallback& rowCallback,
                           const StatusSetCallback& listCallback) {
  return filterByStatus(STATUS_REMINDER, kReminderLabels, item, except, user, selection, label,
                        databases, rowCallback, listCallback);
}

void statusRows(dbdom* d, std::int32_t user, int kind, const StatusSetCallback& callback) {
  if (!callback) return;
  UserSet unschedulable;
  const bool administratorAtHome =
      kind == STATUS_REMINDER && d == homedbdom() && IsAdministrator(GetLoginUser());
  if (!administratorAtHome) {
    if (const UserSet* all = GetDomainAllUsers(d)) unschedulable = *all;
    const UserSet schedulable = GetSchedulableCalendars(d, user);
    andnotbits(&unschedulable, &schedulable);
  }
  CurrentDomainScope scope(d);
  callback(d, unschedulable);
}

DomainUserSet* userSetOfDomain(const dbdom* d, DomainUserSet* selection) {
  const char* name = d != nullptr && !d->name.empty() ? d->name.c_str() : nullptr;
  return FindDomainUserSetNode(selection, name);
}

}  // namespace tallro
