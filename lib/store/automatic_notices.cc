/*
 * Files reminders that tell users of a deleted event, a deadline or an item to reschedule. The
 * function for each kind settles the owner, the date and the user sets and hands them to
 * createNotice, which drops unlisted users, gets the title from noticeText and stores the reminder
 * under the database lock.
 */
#include "store/automatic_notices.h"

#include <memory>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "store/change_marks.h"
#include "store/copy_chains.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/name_tables.h"
#include "store/todo_states.h"

namespace tallro {

namespace {

constexpr int kNoticeSet = 9;

struct NoticeParts {
  const char* opening;  // with its double quote
  const char* closing;  // after the second double quote
};

NoticeParts partsOf(int kind) {
  switch (kind) {
    case NOTICE_DELETED:
      return {catgets(processCatalogue(), kNoticeSet, 2, "The event \""),
              catgets(processCatalogue(), kNoticeSet, 3, " has been deleted")};
    case NOTICE_DEADLINE:
      return {catgets(processCatalogue(), kNoticeSet, 4, "The deadline for \""),
              catgets(processCatalogue(), kNoticeSet, 5, " is today")};
    // Any other kind, known or not, gets the reschedule text, which does not come from the
    // catalogue.
    default:
      return {"Reschedule the calendar item \"", "!"};
  }
}

// The members of the set that are users of d (isListedUserRow): a notice is
// a new item, which nobody is given.
UserSet listedOnly(const dbdom* d, const UserSet* set) {
  UserSet kept;
  // A null set comes out empty, so createNotice accepts null readers or changers.
  if (set != nullptr)
    set->forEachMember([&](int m) {
      if (isListedUserRow(d, m)) setbit(&kept, m);
    });
  return kept;
}

}  // namespace

std::string noticeText(int kind, const std::string& title) {
  const NoticeParts parts = partsOf(kind);
  const std::string opening = parts.opening;
  const std::string closing = parts.closing;
  // The 1 is the second quote. With the default deadline text this is 18 + 1 + 9 = 28, so a title
  // of 72 fits whole; a longer one is cut to 72 and the mark brings the text to 104.
  const std::size_t fixed = opening.size() + 1 + closing.size();
  if (fixed + title.size() <= NOTICE_TEXT_MAX) return opening + title + "\"" + closing;
  // The comparison keeps the unsigned subtraction from wrapping when the fixed parts fill the
  // limit alone.
  const std::size_t kept = fixed < NOTICE_TEXT_MAX ? NOTICE_TEXT_MAX - fixed : 0;
  return opening + title.substr(0, kept) + NOTICE_CUT_MARK + "\"" + closing;
}

int createNotice(dbdom* d, std::int32_t owner, const UserSet* w, const UserSet* r, const UserSet* c,
                 std::int32_t time, const std::string& title, int kind) {
  // Stored without invitees, the reminder would be dropped as invalid when
  // its week is read again.
  if (w == nullptr || countbits(w) == 0) return 0;
  if (d == nullptr || owner < 0 || time == TIME_UNSET) {
    logprintf("createNotice: no owner or date for the notice on '%s'\n", title.c_str());
    return -1;
  }
  const UserSet invitees = listedOnly(d, w);
  // Filtering can empty a set that had members; with nobody left to tell, this is no error.
  if (countbits(&invitees) == 0) return 0;
  std::unique_ptr<Event> notice = evnewreminder();
  notice->title = noticeText(kind, title);
  int year = 0, month = 0, day = 0;
  TimeToDate(&time, &year, &month, &day);
  TimeRange slot;
  Range11To12(&slot, year, month, day);
  notice->start = slot.start;
  notice->end = slot.end;
  notice->owner = owner;
  copybits(&notice->invitees, &invitees);
  notice->readers = listedOnly(d, r);
  notice->changers = listedOnly(d, c);

  lockdb(d);
  const int result = addItem(d, notice.get());
  unlockdb(d);
  if (result != 0) {
    logprintf("createNotice: cannot file the notice '%s'\n", notice->title.c_str());
    return -1;
  }
  return 0;
}

int rescheduleNotice(dbdom* d, std::int32_t user, std::int32_t time, const std::string& title) {
  // Checked here because setbit runs before createNotice tests the owner.
  if (user < 0) return -1;
  UserSet users;
  setbit(&users, user);
  return createNotice(d, user, &users, &users, &users, time, title, NOTICE_RESCHEDULE);
}

int deletedEventNotice(dbdom* d, const Event* item) {
  if (d == nullptr || item == nullptr) return -1;
  // Copies, since andbits narrows them in place. Invitees 3 and 5 with notifyDelete 5 and 9 leave
  // user 5; when no invitee is left nothing is filed, whatever readers remain.
  UserSet w = item->invitees;
  UserSet r = item->readers;
  UserSet c = item->changers;
  andbits(&w, &d->notifyDelete);
  andbits(&r, &d->notifyDelete);
  andbits(&c, &d->notifyDelete);
  return createNotice(d, GetEffectiveUser(), &w, &r, &c, item->start.seconds, item->title,
                      NOTICE_DELETED);
}

int deadlineNotice(dbdom* d, const Event* todo, std::int32_t now) {
  if (d == nullptr || todo == nullptr || todo->deadline == TIME_UNSET) return -1;
  // Owner and invitees are taken from d's own copy when there is one; the deadline and title come
  // from the to-do passed in.
  const Event* copy = evfinddbcopy(const_cast<Event*>(todo), d);
  if (copy == nullptr) copy = todo;
  const std::int32_t owner = copy->owner;
  if (owner < 0) return -1;
  // The owner is always told, wherever his index lies.
  UserSet users;
  setbit(&users, owner);
  if (deadlineIsNear(now, todo)) {
    for (int i = 0; i < nbits(&copy->invitees); ++i) {
      if (testbit(&copy->invitees, i) && !isTodoComplete(copy, i, nullptr, todo)) setbit(&users, i);
    }
  }
  UserSet changers;
  setbit(&changers, owner);
  // The deadline is bare seconds and borrows the zone of the start. One set for 23:00 at 480
  // minutes west is 02:00 the next day at 300 minutes west; the adjustment keeps it at 23:00, so
  // the notice stays on the intended date.
  const TimeValue deadline{todo->deadline, todo->start.zone, todo->start.dst};
  return createNotice(d, owner, &users, &users, &changers, ZoneAdjustedTime(&deadline), todo->title,
                      NOTICE_DEADLINE);
}

}  // namespace tallro
