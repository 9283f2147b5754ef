// Automatic notices: reminders the system files into users' calendars on
// their behalf, 11:00-12:00 of a date, whose title is the notice text: an
// opening, the item's title in double quotes and a closing. A text longer
// than 100 characters has its title cut to fit, followed by " ...", so a
// notice text is at most 104 characters.
#pragma once

#include <cstdint>
#include <string>

#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;

enum NOTICE_KIND : int {
  NOTICE_RESCHEDULE = 1,  // "Reschedule the calendar item "..."!"
  NOTICE_DELETED = 2,     // "The event "..." has been deleted"
  NOTICE_DEADLINE = 3,    // "The deadline for "..." is today"
};

// Longest notice text before the title is cut, and what marks the cut.
inline constexpr std::size_t NOTICE_TEXT_MAX = 100;
inline constexpr const char* NOTICE_CUT_MARK = " ...";

// The notice text of the kind for the title (the catalogue's texts for kinds
// 2 and 3). When the fixed parts alone leave no room, the title is empty.
std::string noticeText(int kind, const std::string& title);

// Files a notice reminder of the kind into database d, under its database
// lock: owned by `owner`, for the users of w, readable by r and changeable by
// c, on the local date of `time`, each set without the rows that are nobody
// (isListedUserRow: a user taken out, a group). 0 when filed, and also when w
// holds no user (a reminder for nobody is not stored); -1 for an owner below
// 0, an unset time or a failed store (logged).
int createNotice(dbdom* d, std::int32_t owner, const UserSet* w, const UserSet* r, const UserSet* c,
                 std::int32_t time, const std::string& title, int kind);

// Kind 1 for one user on the date of `time`.
int rescheduleNotice(dbdom* d, std::int32_t user, std::int32_t time, const std::string& title);
// Kind 2 after `item` was deleted, on its start date, owned by the acting
// user, for its invitees, readers and changers who want deletion notices
// (d's notify.del set).
int deletedEventNotice(dbdom* d, const Event* item);
// Kind 3 on the to-do's deadline date, owned by its owner, for the owner and,
// when the deadline is near `now`, the invitees who have not completed it;
// only the owner may change it.
int deadlineNotice(dbdom* d, const Event* todo, std::int32_t now);

}  // namespace tallro
