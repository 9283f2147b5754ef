/*
 * Carries out what a submitted form asks for: setting calendar permissions, acknowledging In Box
 * items and notes, changing or removing a popup note, and the three steps of a password change.
 * Each action checks who is acting before it writes, and all but the In Box one, which returns a
 * number, answer with an ActionResult that the page shows or goes on from. Permissions and items
 * are edited beside an unedited copy, so that the store call or a comparison can tell what
 * changed. The password steps hand their progress on in tokens carried by the form, and each later
 * step checks the tokens made before it. Database calls depend on the current domain, so it is
 * switched with a CurrentDomainScope where another one may be current. A change the server did not
 * answer is reported apart from a failed one, because its outcome is unknown.
 */
#include "webagent/editor/form_actions.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "directory/domain_user_sets.h"
#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "protocol/site_key.h"
#include "runtime/clock.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_record.h"
#include "store/popup_note_files.h"
#include "store/popup_note_rights.h"
#include "store/user_sets.h"
#include "webagent/core/database_names.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/session_token.h"
#include "webagent/core/shown_user.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/core/web_options.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {
namespace {

// The two tokens of a password change: the old password was verified (bound
// to the stored value, so a change ends it), and the new one entered (bound
// to the stored value and the new text).
constexpr std::string_view kVerifiedPrefix = "o1.";
constexpr std::string_view kVerifiedPurpose = "password-verified:v1:";
// Each step has its own prefix and purpose; both must be the same when a token is made and when it
// is checked.
constexpr std::string_view kNewPrefix = "n1.";
constexpr std::string_view kNewPurpose = "password-new:v1:";

std::string catalogueText(int set, int number, const char* text) {
  return catgets(processCatalogue(), set, number, text);
}

// The length in front keeps the two parts apart. Stored "a:b" with typed "c" gives "3:a:b:c",
// stored "a" with typed "b:c" gives "1:a:b:c"; without the length both would be "a:b:c" and one
// token would fit both.
std::string newPasswordSecret(const std::string& stored, std::string_view typed) {
  std::string secret = std::to_string(stored.size());
  secret.append(":").append(stored).append(":").append(typed);
  return secret;
}

// The length is counted in bytes, both limits included, and is tested before the content.
bool acceptableNewPassword(std::string_view text) {
  return text.size() >= PASSWORD_LENGTH_MIN && text.size() <= PASSWORD_LENGTH_MAX &&
         isAcceptablePassword(text) != 0;
}

// What the password steps share. applyPasswordStep fills it before it picks a step, so key and
// home are not null inside the steps.
struct PasswordContext {
  const wire::SiteKey* key = nullptr;
  dbdom* home = nullptr;
  std::string user;
  std::string database;
  std::string stored;  // the stored value, read afresh; empty for none
};

// Any answer but TOKEN_VALID counts as no token. Callers cannot tell an expired token from a wrong
// one, which is why restartRefusal names both causes.
bool tokenValid(const PasswordContext& c, std::string_view token, std::string_view prefix,
                std::string_view purpose, std::string_view secret) {
  return verifyToken(*c.key, token, prefix, purpose, c.user, c.database, secret, clockNow(),
                     PASSWORD_STEP_LIFETIME, nullptr) == TOKEN_VALID;
}

// User, database and secret must be given here exactly as tokenValid will give them later, or the
// token will not verify.
std::string makeStepToken(const PasswordContext& c, std::string_view prefix,
                          std::string_view purpose, std::string_view secret) {
  return makeToken(*c.key, prefix, purpose, c.user, c.database, secret, clockNow());
}

std::unique_ptr<ActionResult> refused(const std::string& text) {
  return actionResult(RESULT_REFUSED, text);
}

std::unique_ptr<ActionResult> restartRefusal() {
  return refused(
      "Your old password was not verified, or that was too long ago.\n"
      "Please start the password change again.");
}

// Step 0: the typed password is checked once and answered with a token, so the following pages
// need not carry the password itself.
std::unique_ptr<ActionResult> verifyOld(const PasswordContext& c, PasswordActionData& data) {
  if (data.oldPassword.empty()) return refused(catalogueText(63, 19, "Internal error."));
  // Without a stored password (the first login) there is nothing to verify.
  if (!c.stored.empty() && CheckPasswordText(c.stored, data.oldPassword) == PASSWORD_MISMATCH) {
    logmsg("password change of \"%s\": the old password did not match", c.user.c_str());
    return actionResult(RESULT_NOTICE,
                        catalogueText(37, 13, "Invalid password: please try again."));
  }
  data.verifiedToken = makeStepToken(c, kVerifiedPrefix, kVerifiedPurpose, c.stored);
  return newActionResult();
}

// The catalogue's text takes the limits as they are: its conversions are
// checked against the default's.
std::string lengthText() {
  const std::string format =
      catalogueText(63, 2, "Password needs to be %d-%d characters. Try again.");
  // The format's %d expects an int, hence the casts of both limits.
  return formatText(format.c_str(), static_cast<int>(PASSWORD_LENGTH_MIN),
                    static_cast<int>(PASSWORD_LENGTH_MAX));
}

// A user without a stored password (only the first-login path lets one in)
// has no old password to verify.
bool oldPasswordVerified(const PasswordContext& c, const PasswordActionData& data) {
  // From step 1 on, the oldPassword field carries the token made by verifyOld, not a password.
  return c.stored.empty() ||
         tokenValid(c, data.oldPassword, kVerifiedPrefix, kVerifiedPurpose, c.stored);
}

// Step 1: takes the new password for the first time. Nothing is stored yet.
std::unique_ptr<ActionResult> enterNew(const PasswordContext& c, PasswordActionData& data) {
  if (!oldPasswordVerified(c, data)) return restartRefusal();
  // Handed on before the new password is judged, so after a notice about its length the user can
  // try another without giving the old password again.
  data.verifiedToken = data.oldPassword;
  if (!acceptableNewPassword(data.newPassword)) {
    return actionResult(RESULT_NOTICE, lengthText());
  }
  // The next page gets this token instead of the new password. Since the token is bound to the
  // typed text, step 2 can compare the repeated entry with it without seeing the first one.
  data.newPasswordToken =
      makeStepToken(c, kNewPrefix, kNewPurpose, newPasswordSecret(c.stored, data.newPassword));
  return newActionResult();
}

// Step 2: here newPassword holds the token of enterNew, and repeatedPassword is the only field
// with a typed password. That one is stored, once the token shows that both entries were the same.
std::unique_ptr<ActionResult> storeNew(WebSession& session, const PasswordContext& c,
                                       PasswordActionData& data, std::int32_t user) {
  if (data.newPassword.empty() || data.repeatedPassword.empty()) {
    return refused(catalogueText(63, 19, "Internal error."));
  }
  if (!oldPasswordVerified(c, data)) return restartRefusal();
  data.verifiedToken = data.oldPassword;
  if (!acceptableNewPassword(data.repeatedPassword)) {
    return actionResult(RESULT_NOTICE, lengthText());
  }
  // The secret is rebuilt from the repeated entry: if it differs from the first in even one
  // character, the secret differs and the token does not verify.
  if (!tokenValid(c, data.newPassword, kNewPrefix, kNewPurpose,
                  newPasswordSecret(c.stored, data.repeatedPassword))) {
    // Both tokens go back to the form, so only the repeated entry has to be typed again.
    data.newPasswordToken = data.newPassword;
    return actionResult(RESULT_NOTICE, catalogueText(37, 14,
                                                     "This password does not match the one\n"
                                                     "you just entered.  Please try again."));
  }
  // Stays in force to the end of the function, covering both the write and the reading back.
  const CurrentDomainScope atHome(c.home);
  const int put = PutPasswdEntry(c.home, user, "passwd", data.repeatedPassword, 0);
  // Without an answer the password may or may not have changed, so the text saying it is unchanged
  // must not be used. The token is dropped: if the change did go through, it is bound to a value
  // that is gone.
  if (put == kChangeUnanswered) {
    data.verifiedToken.clear();
    const std::string what = "password change of \"" + c.user + "\"";
    return unansweredChangeResult(UnansweredChange::kPassword, what.c_str());
  }
  // The change counts as done only when the stored value can be read back and is a hash. Finding
  // none is a failure here, unlike in applyPasswordStep. The value read is also needed for the new
  // session token.
  std::string stored;
  if (put != 0 || LookupStoredPassword(c.home, user, 1, &stored) <= 0 || !isPasswordHash(stored)) {
    logmsg("password change of \"%s\": the new password could not be stored", c.user.c_str());
    data.verifiedToken.clear();
    return refused("The new password could not be stored. It is unchanged.");
  }
  logmsg("password of \"%s\" changed", c.user.c_str());
  data.verifiedToken.clear();
  // The pages go on with a token of the new password; the old one's end here.
  session.epw = makeSessionToken(*c.key, session.loginName, c.database, stored, clockNow());
  return newActionResult();
}

}  // namespace

namespace {

std::unique_ptr<ActionResult> permissionRefusal() {
  return refused(catalogueText(6, 1,
                               "You do not have permission to change\nthis user's schedule."));
}

// Each node's members go into (or out of) that set of the record's copy for
// the node's database, the copy made where missing.
void applyNodes(Event* record, const DomainUserSet* list, UserSet Event::*set, bool add,
                bool schedulers = false) {
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    // Skipped before the copy is looked up, so no copy is made for a database in which nothing
    // changes.
    if (countbits(&node->set) == 0) continue;
    // A node without a database name stands for the record itself.
    Event* copy = node->domain.empty() ? record : evgetcopyname(record, node->domain.c_str());
    if (copy == nullptr) continue;
    if (add) {
      orbits(&(copy->*set), &node->set);
      continue;
    }
    // Everyone may schedule while N is empty: removing one first names all
    // the others.
    if (schedulers && countbits(&(copy->*set)) == 0) {
      dbdom* database = node->domain.empty() ? maindbdom() : findDatabaseByName(node->domain);
      const CurrentDomainScope inDatabase(database);
      // Taken in the node's own database, whose users the set is about. With users 1, 2 and 3 and
      // an empty set, removing 2 first fills in 1, 2, 3 and leaves 1, 3; without this step the set
      // would stay empty and 2 could still schedule.
      const UserSet all = GetAllUsers();
      copybits(&(copy->*set), &all);
    }
    andnotbits(&(copy->*set), &node->set);
  }
}

// A clock the Security page can send: not given (negative), or hour 1-12 and
// minute 0-59. Anything else would move the working hours to another day.
bool clockUsable(const FormClock& clock) {
  if (clock.hour < 0 || clock.minute < 0) return true;
  // Hour 0 passes too and means the same as 12, since setWorkTime takes the hour modulo 12.
  return clock.hour <= 12 && clock.minute <= 59;
}

// A working-hours clock of the form (12-hour clock, hour 12 = 0) on the date
// of `stored` (today when unset, with `stored` set to the default hour).
void setWorkTime(TimeValue* into, TimeValue* stored, const FormClock& clock, int defaultHour) {
  int year = 0;
  int month = 0;
  int day = 0;
  // The default is written into `stored` as well, so that permissionRecordsSame compares against
  // it. With no start stored and 8:00 am sent, both sides become 8:00 today and the hours count as
  // unchanged.
  if (IsUnsetTimeValue(stored) != 0) {
    TodayDate(&year, &month, &day);
    MakeTimeValue(stored, year, month, day, defaultHour, 0, 0);
  } else {
    // The seconds are already adjusted for the zone, so they are split with gmtime_r; localtime_r
    // would apply a zone a second time.
    const time_t t = static_cast<time_t>(ZoneAdjustedTime(stored));
    struct tm local {};
    gmtime_r(&t, &local);
    year = local.tm_year;
    month = local.tm_mon;
    // MakeTimeValue is given the day counted from 0 while tm_mday counts from 1; month and year
    // stay as struct tm has them.
    day = local.tm_mday - 1;
  }
  // A clock not given keeps the stored time, so leaving the field out is no change.
  if (clock.hour < 0 || clock.minute < 0) {
    CopyTimeValue(into, stored);
    return;
  }
  // 12 am becomes 0, 12 pm becomes 12 and 5 pm becomes 17. A pm value of 0 or below counts as
  // morning.
  const int hour = clock.hour % 12 + (clock.pm > 0 ? 12 : 0);
  MakeTimeValue(into, year, month, day, hour, clock.minute, 0);
}

}  // namespace

// Compares what applyPermissions can change. Copies are paired by their place in the chain, not by
// database, so both chains must have the same order to count as equal.
bool permissionRecordsSame(const Event* a, const Event* b) {
  const Event* x = a;
  const Event* y = b;
  // Walks both chains to the end of the shorter one. If either has a record left the counts
  // differ, so a copy that applyNodes added for a new database is a change by itself.
  for (; x != nullptr && y != nullptr; x = x->nextCopy.get(), y = y->nextCopy.get()) {}
  if (x != nullptr || y != nullptr) return false;
  if (a == nullptr) return true;
  // Working hours and the overbooking bit are changed on the first record only, so they are
  // compared only there.
  if (TimeValuesDiffer(&a->start, &b->start) != 0 || TimeValuesDiffer(&a->end, &b->end) != 0 ||
      diffbits(&a->invitees, &b->invitees) != 0) {
    return false;
  }
  for (x = a, y = b; x != nullptr; x = x->nextCopy.get(), y = y->nextCopy.get()) {
    if (diffbits(&x->readers, &y->readers) != 0 || diffbits(&x->changers, &y->changers) != 0 ||
        diffbits(&x->accepted, &y->accepted) != 0 || diffbits(&x->declined, &y->declined) != 0) {
      return false;
    }
  }
  return true;
}

// Runs in a fixed order: the checks, the loading of the working record and of a baseline, the
// edits, the comparison, the save. Up to savePermissionRecord nothing is stored.
std::unique_ptr<ActionResult> applyPermissions(FormAction& /*action*/, WebSession& session,
                                               ViewEditState* state, PermissionActionData& data,
                                               std::int32_t user) {
  dbdom* login = logindbdom();
  // The permissions must be those of the user being shown, and the main database must be the
  // login's own.
  if (user < 0 || shownUser() != user || maindbdom() != login) {
    return refused(catalogueText(6, 1,
                                 "You may not set calendar permissions\nwhile browsing another "
                                 "user's schedule."));
  }
  // One's own record, or one's principal's as agent; never another's.
  {
    // GetLoginUser and IsAgentFor are asked in the login database, whichever one was current
    // before.
    const CurrentDomainScope atLogin(login);
    if (user != GetLoginUser() && IsAgentFor(user) == 0) {
      logmsg("permissions of user %d refused to \"%s\": not his agent", user,
             session.loginName.c_str());
      return permissionRefusal();
    }
  }
  if (state == nullptr) return refused(catalogueText(63, 19, "Internal error."));
  // Both clocks are tested before the record is loaded, so unusable hours leave the session's copy
  // untouched as well.
  if (!clockUsable(data.workStart) || !clockUsable(data.workEnd)) {
    logmsg("permissions of user %d: working hours out of range refused", user);
    return refused("The working hours given cannot be used. Nothing was changed.");
  }
  // loadPermissionRecord gets nothing but the state, so the user has to be set in it first.
  state->currentUser = user;
  loadPermissionRecord(state);
  Event* record = state->permissionRecord.get();
  std::unique_ptr<Event> stored;
  {
    const CurrentDomainScope atLogin(login);
    stored = GetUserDatCopy(user);
  }
  // With no stored record, a duplicate of the working one becomes the baseline. It must be taken
  // before the edits below, or the comparison would find no difference and nothing would be saved.
  if (!stored) stored = evdup(record);
  // In this record `declined` holds those who may schedule and `accepted` the agents. Each removal
  // follows its addition, so a user on both lists of a pair ends up outside the set.
  applyNodes(record, data.readersAdded.get(), &Event::readers, true);
  applyNodes(record, data.readersRemoved.get(), &Event::readers, false);
  applyNodes(record, data.schedulersAdded.get(), &Event::declined, true);
  applyNodes(record, data.schedulersRemoved.get(), &Event::declined, false, true);
  applyNodes(record, data.agentsAdded.get(), &Event::accepted, true);
  applyNodes(record, data.agentsRemoved.get(), &Event::accepted, false);
  // The user's own bit among the invitees carries the overbooking choice: 1 clears it, 2 sets it,
  // and another value leaves it as it is.
  if (data.overbooking == 1) clearbit(&record->invitees, user);
  if (data.overbooking == 2) setbit(&record->invitees, user);
  // Where no hours are stored, the day starts at 8 and ends at 17.
  setWorkTime(&record->start, &stored->start, data.workStart, 8);
  setWorkTime(&record->end, &stored->end, data.workEnd, 17);
  // An unchanged form succeeds without a write.
  if (permissionRecordsSame(record, stored.get())) return newActionResult();
  const std::uint32_t saved = savePermissionRecord(state, user);
  if ((saved & EDIT_NO_PERMISSION) != 0) return permissionRefusal();
  // Tested before the store failure, whose text promises that the permissions are unchanged;
  // without an answer that cannot be said.
  if ((saved & EDIT_UNANSWERED) != 0) {
    const std::string what = "permissions of user " + std::to_string(user);
    return unansweredChangeResult(UnansweredChange::kPermissions, what.c_str());
  }
  if ((saved & EDIT_STORE_FAILED) != 0) {
    logmsg("permissions of user %d could not be stored", user);
    return refused("The calendar permissions could not be stored. They are unchanged.");
  }
  return newActionResult();
}

namespace {

// The cached item of that id, the cache filled first for the shown day and
// then for the In Box when it does not hold it.
Event* findInBoxItem(std::int32_t itemId, const WebSession& session) {
  // Looked up before any refill, so an item already in the cache costs no reading.
  if (Event* item = findViewEvent(itemId)) return item;
  int year = session.shownYear;
  int month = session.shownMonth;
  int day = session.shownDay;
  // One missing part of the shown date is enough to use today for all three.
  if (year < 0 || month < 0 || day < 0) TodayDate(&year, &month, &day);
  constexpr int kAllKinds = VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS;
  if (fillViewCache(shownUser(), year, month, day, VIEW_RANGE_DAYS, 1, kAllKinds, 0) == 0) {
    if (Event* item = findViewEvent(itemId)) return item;
  }
  // This fill is for the effective user, while the first was for the shown one, and the two can
  // differ. It is also tried when the first fill failed.
  if (fillViewCache(GetEffectiveUser(), year, month, day, VIEW_RANGE_IN_BOX, 1, kAllKinds, 0) ==
      0) {
    return findViewEvent(itemId);
  }
  return nullptr;
}

}  // namespace

// With a note name the user's bit is set in that note's seen set, without one the invitation is
// accepted. Returns 0 when done or when there was nothing to do, -1 when refused or not found,
// otherwise what modifyItem answers.
int acknowledgeInBoxItem(std::int32_t itemId, const std::string* noteName,
                         const WebSession& session) {
  const std::int32_t user = GetEffectiveUser();
  if (isReadOnlyMode()) return -1;
  Event* item = user >= 0 ? findInBoxItem(itemId, session) : nullptr;
  if (item == nullptr) return -1;
  // The cached item stays as it is, because modifyItem takes the changed item and the earlier one
  // side by side.
  std::unique_ptr<Event> changed = evdup(item);
  if (noteName != nullptr) {
    auto entry = std::find_if(changed->popups.begin(), changed->popups.end(),
                              [&](const PopupEntry& e) { return e.name == *noteName; });
    if (entry == changed->popups.end()) return -1;
    // Being invited to the item is enough even when the note does not list the user as a
    // recipient.
    if (testbit(&entry->recipients, user) == 0 && testbit(&changed->invitees, user) == 0) {
      logmsg("In Box: user %d is no recipient of a note of item %d", user, itemId);
      return -1;
    }
    // A note already seen is a success without a write, so sending the request twice does no harm.
    if (testbit(&entry->seen, user) != 0) return 0;
    setbit(&entry->seen, user);
  } else {
    if (testbit(&changed->invitees, user) == 0) {
      logmsg("In Box: user %d is not invited to item %d", user, itemId);
      return -1;
    }
    // When evnoreply answers 0 nothing is written, so this path does not turn an earlier reply
    // into an acceptance.
    if (evnoreply(changed.get(), user) == 0) return 0;
    setbit(&changed->accepted, user);
  }
  return modifyItem(maindbdom(), changed.get(), item, user);
}

namespace {

// Callers must look at `failure` first: when it is set, the note is not to be written or removed.
struct NoteRead {
  dbdom* domain = nullptr;  // the database that holds the note
  std::string name;         // the name as that database accepts it
  std::unique_ptr<Event> header;
  std::unique_ptr<ActionResult> failure;
};

// Looks through the copies for all databases, since a note may be listed on any of them. The name
// must match exactly.
bool itemHasNote(const Event* item, const std::string& name) {
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    for (const PopupEntry& entry : copy->popups) {
      if (entry.name == name) return true;
    }
  }
  return false;
}

// Reads the note for a change by `user`: the note's database is made current
// through `scope`. A failure leaves its result.
NoteRead readNoteForChange(Event* item, const std::string& noteFile, std::int32_t user,
                           std::optional<CurrentDomainScope>& scope, const char* deniedText) {
  NoteRead read;
  // When popupNoteDomain finds no database for the note, the current one is used.
  read.domain = popupNoteDomain(item, noteFile.c_str());
  if (read.domain == nullptr) read.domain = curdbdom();
  // The scope object belongs to the caller, so the note's database is still current for the write
  // that follows the read.
  scope.emplace(read.domain);
  // The name comes from the form, so it is used only if the item lists it and the database accepts
  // it. Otherwise the test below ends with the same notice as a note that cannot be read, and
  // getPopupNote is not called.
  const std::optional<std::string> accepted =
      itemHasNote(item, noteFile) ? acceptClientNoteName(read.domain, noteFile) : std::nullopt;
  read.header = evnew();
  std::string title;
  std::string text;
  std::int64_t length = 0;
  if (!accepted || getPopupNote(*accepted, &title, read.header.get(), &text, &length, 0) != 0) {
    read.failure = actionResult(
        RESULT_NOTICE, catalogueText(63, 3, "Unable to get popup note from the server."));
    return read;
  }
  read.name = *accepted;
  // The rights are taken from the header read with the note, not from the item, and from its copy
  // for the main database. Owner or changer is enough; a header without such a copy refuses.
  const Event* mainCopy = frontCopyForDb(maindbdom(), read.header.get());
  if (mainCopy == nullptr || user < 0 ||
      (mainCopy->owner != user && testbit(&mainCopy->changers, user) == 0)) {
    logmsg("popup note of item %d refused to user %d: not its owner or changer", item->id, user);
    read.failure = actionResult(RESULT_NOTICE, catalogueText(63, 4, deniedText));
  }
  return read;
}

}  // namespace

// Rewrites the title and text of the note under its existing name; the calendar item is not
// touched.
std::unique_ptr<ActionResult> changePopupNote(FormAction& /*action*/, Event* item,
                                              const std::string& noteFile,
                                              const std::string& title, const std::string& text,
                                              std::int32_t user) {
  std::optional<CurrentDomainScope> scope;
  NoteRead read = readNoteForChange(item, noteFile, user, scope,
                                    "You do not have permission to change this popup note.");
  if (read.failure) return std::move(read.failure);
  // Called for its effect on the header, with the result dropped: the rights check last asked for
  // the main database's copy, while the note is written to its own database.
  frontCopyForDb(read.domain, read.header.get());
  const std::string shownTitle = noteTitleOrDefault(title);
  // Browsers send the line ends of a text area as carriage return and line feed; the note is
  // written with the line feeds alone.
  const std::string body = stripCarriageReturns(text);
  if (const int put =
          putPopupNote(read.name, shownTitle.c_str(), read.header.get(), body.c_str(), 0);
      put != 0) {
    if (put == kChangeUnanswered) {
      return unansweredChangeResult(UnansweredChange::kNoteSaved, "popup note change");
    }
    return refused(catalogueText(63, 5, "Could not write popup note to server."));
  }
  return newActionResult();
}

// The item is changed first and the note's file removed last. A stop between the two leaves a file
// nobody is listed for, rather than an item that points to a missing note.
std::unique_ptr<ActionResult> deletePopupNoteAction(FormAction& /*action*/, Event* item,
                                                    const std::string& noteFile,
                                                    std::int32_t user) {
  std::optional<CurrentDomainScope> scope;
  NoteRead read = readNoteForChange(item, noteFile, user, scope,
                                    "You do not have permission to delete this popup note.");
  if (read.failure) return std::move(read.failure);
  if (curdbdom() != maindbdom()) return newActionResult();
  // Taken before the loop because the item is edited in place, the reverse of
  // acknowledgeInBoxItem, which edits the duplicate.
  std::unique_ptr<Event> before = evdup(item);
  for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    for (PopupEntry& entry : copy->popups) {
      if (entry.name != noteFile) continue;
      // The entry is emptied, not erased, on each copy that names the note.
      freebits(&entry.seen);
      freebits(&entry.recipients);
    }
  }
  if (const int changed = modifyItem(curdbdom(), item, before.get(), user); changed != 0) {
    // The item may still name the note: its file stays.
    if (changed == kChangeUnanswered) {
      return unansweredChangeResult(UnansweredChange::kNoteRemoved, "popup note removal");
    }
    return refused(catalogueText(63, 13, "Could not change underlying calendar item."));
  }
  deletePopupNote(read.name);
  return newActionResult();
}

namespace {

// "<prefix><decimal time>.<64 hexadecimal digits>": what the steps make.
bool isStepToken(const std::optional<std::string>& text, std::string_view prefix) {
  // Judges the shape only; whether the token is genuine is for tokenValid. After the prefix, a
  // time of 10 digits puts the dot at 10, and a rest of 75 characters leaves 75 - 10 - 1 = 64
  // digits. Capital hexadecimal letters do not pass.
  constexpr std::size_t kMacDigits = 64;
  if (!text || !text->starts_with(prefix)) return false;
  const std::string_view rest = std::string_view(*text).substr(prefix.size());
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && dot > 0 &&
         rest.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos &&
         rest.size() - dot - 1 == kMacDigits &&
         rest.substr(dot + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// The first two fields hold either a typed password or a step's token. Typed text is cleared so
// that it is not carried on with the form, while tokens stay because the next step needs them. The
// repeated password is never a token and is always cleared.
void forgetTypedPasswords(DialogForm& form) {
  if (!isStepToken(form.oldPassword, kVerifiedPrefix)) form.oldPassword.reset();
  if (!isStepToken(form.newPassword, kNewPrefix)) form.newPassword.reset();
  form.repeatedPassword.reset();
}

// Checks that users act for themselves in their home database, reads the stored password afresh
// and runs the step the form names.
std::unique_ptr<ActionResult> applyPasswordStep(WebSession& session, FormAction& /*action*/,
                                                PasswordActionData& data, std::int32_t user) {
  PasswordContext c;
  c.key = wire::clientSiteKey();
  c.home = homedbdom();
  if (user < 0 || user != session.loginIndex || user != GetLoginUser() || c.home == nullptr ||
      maindbdom() != c.home || logindbdom() != c.home) {
    logmsg("password change refused: \"%s\" is not acting as himself at home",
           session.loginName.c_str());
    return refused(
        "You may change only your own password, and only while\n"
        "you are not acting for or browsing another user.");
  }
  if (c.key == nullptr) return refused(catalogueText(63, 19, "Internal error."));
  c.user = session.loginName;
  c.database = c.home->name;
  {
    const CurrentDomainScope atHome(c.home);
    // Only a negative answer is an error. With no password found, c.stored stays empty, which the
    // steps treat as a first login.
    if (LookupStoredPassword(c.home, user, 1, &c.stored) < 0) {
      return refused(catalogueText(63, 19, "Internal error."));
    }
  }
  // The step number comes with the form and proves nothing by itself: step 2 sent on its own still
  // needs the token of step 1 and, where a password is stored, that of step 0.
  switch (data.step) {
    case 0:
      return verifyOld(c, data);
    case 1:
      return enterNew(c, data);
    case 2:
      return storeNew(session, c, data, user);
    default:
      return refused(catalogueText(63, 19, "Internal error."));
  }
}

}  // namespace tallro::webagent
