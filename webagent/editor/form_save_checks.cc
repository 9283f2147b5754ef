#include "webagent/editor/form_save_checks.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "store/item_record.h"
#include "webagent/core/markup.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/form_dates.h"
#include "webagent/editor/form_fields.h"
#include "webagent/editor/stale_saves.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {
namespace {

// Months either side of a form's day where a save looks for its item moved.
constexpr int kFarMonths = 12;

void dropItemActions(FormActions& actions) {
  std::erase_if(actions, [](const std::unique_ptr<FormAction>& action) {
    return action->code >= AK_Aev && action->code <= AK_Mpu;
  });
}

// A modify of an item changed since the form opened it stores nothing: the
// editor shows the item as it is now, and the notice the user's own values.
// A form that would leave the item as it is now (the same save sent again)
// goes on to its action, which has nothing to store.
void showChangedSinceOpened(WebRequest& request, FormActions& actions, bool printGiven) {
  const ViewEditState& state = *request.session->editState;
  const std::unique_ptr<Event> now = evdup(state.stored.get());
  const std::unique_ptr<Event> yours = evdup(state.item.get());
  fillItemFromForm(yours.get(), request);
  if (!itemsDiffer(yours.get(), now.get(), GetEffectiveUser())) return;
  logmsg("editor: item %d changed since user %d opened it; the modify was not applied", now->id,
         GetEffectiveUser());
  std::string message = catgets(processCatalogue(), 65, 1,
                                "This item was changed after you opened it, so your changes "
                                "were not saved.\nIt is shown as it is now.");
  // What this form changed is its values over the version it opened; where
  // that version is not known, every value of the form that differs.
  const std::unique_ptr<Event> opened =
      printGiven ? openedVersion(request.eventForm->openedPrint, now->id) : nullptr;
  std::string values;
  const char* heading = nullptr;
  if (opened) {
    const std::unique_ptr<Event> changed = evdup(opened.get());
    fillItemFromForm(changed.get(), request);
    values = differingValues(changed.get(), opened.get());
    heading = catgets(processCatalogue(), 65, 2, "Your values were:");
  } else {
    values = differingValues(yours.get(), now.get());
    heading = catgets(processCatalogue(), 65, 7,
                      "The item as this form opened it is not known any more; the values of "
                      "your form that differ from it as it is now were:");
  }
  if (!values.empty()) {
    message += "\n";
    message += heading;
    message += "\n" + values;
  }
  showStoredItem(request, now.get());
  request.eventForm->message = messageMarkup(message);
  request.eventForm->messageKind = EDITOR_MESSAGE_NOTICE;
  request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// A delete from a form opened before the item changed deletes nothing: the
// editor shows the item as it is now, for the user to decide again.
void showChangedBeforeDelete(WebRequest& request, FormActions& actions) {
  const std::unique_ptr<Event> now = evdup(request.session->editState->stored.get());
  logmsg("editor: item %d changed since user %d opened it; it was not deleted", now->id,
         GetEffectiveUser());
  showStoredItem(request, now.get());
  request.eventForm->message =
      messageMarkup(catgets(processCatalogue(), 65, 6,
                            "This item was changed after you opened it, so it was not "
                            "deleted.\nIt is shown as it is now."));
  request.eventForm->messageKind = EDITOR_MESSAGE_NOTICE;
  request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// The print the form carries; "" none.
std::string formPrint(const QueryDecoding& decoding) {
  for (const DeferredPair& pair : decoding.deferred) {
    if (pair.field == FK_ifp) return std::string(pair.pair->value);
  }
  return {};
}

// Whether the item of the session's index is where a save can take it: in the
// days its form shows, or else anywhere near them (another browser may have
// moved it far). New items are always found.
bool formItemFound(WebSession& session) {
  if (session.ix <= 2) return true;
  if (session.editYear < 0 && !session.Es.empty()) {
    parseDateText(session.Es, &session.editYear, &session.editMonth, &session.editDay);
  }
  if (session.editYear < 0 || session.editMonth < 0 || session.editDay < 0) return true;
  if (findViewEvent(session.ix) != nullptr) return true;
  const int kinds = VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS;
  if (fillViewCache(session.effectiveUser, session.editYear, session.editMonth, session.editDay,
                    VIEW_RANGE_DAYS, kCacheDays, kinds, 0) != 0) {
    return true;
  }
  if (findViewEvent(session.ix) != nullptr) return true;
  if (fillViewCache(session.effectiveUser, session.editYear, session.editMonth - kFarMonths, 1,
                    VIEW_RANGE_MONTHS, 2 * kFarMonths + 1, kinds, 0) != 0) {
    // Nothing is known: the error page says the item was not found.
    return true;
  }
  return findViewEvent(session.ix) != nullptr;
}

// A save whose item is gone stores nothing: the notice says so, with the
// values the form changed over the version it opened (`opened`; every value
// it holds when that version is not known; none for a delete).
void showGoneSinceOpened(WebRequest& request, FormActions& actions, const Event* opened,
                         bool unknown) {
  std::string message = catgets(processCatalogue(), 65, 11,
                                "This item is no longer in your calendar: it was deleted (or "
                                "moved far) after you opened it,\nso nothing was saved.");
  if (opened != nullptr) {
    const ViewEditState& state = *request.session->editState;
    const Event* base = unknown ? state.item.get() : opened;
    const std::unique_ptr<Event> changed = evdup(base);
    fillItemFromForm(changed.get(), request);
    if (const std::string values = differingValues(changed.get(), base); !values.empty()) {
      message += "\n";
      message += unknown ? catgets(processCatalogue(), 65, 12, "The values of your form were:")
                         : catgets(processCatalogue(), 65, 2, "Your values were:");
      message += "\n" + values;
    }
  }
  request.eventForm->openedPrint.clear();
  request.eventForm->message = messageMarkup(message);
  // Its OK leads back to the calendar: there is no item to edit.
  request.eventForm->messageKind = RESULT_REFUSED;
  request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// The editor's notice instead of the item's actions: nothing is stored.
void showNotice(EditorDecoding& d, FormActions& actions, Markup message) {
  d.form.message = std::move(message);
  d.form.messageKind = EDITOR_MESSAGE_NOTICE;
  d.request.kind = PAGE_EDIT_MESSAGE;
  dropItemActions(actions);
}

// The refused field turns the request into the editor's notice.
void showRefusal(EditorDecoding& d, FormActions& actions) {
  // The field's name is the request's own text: never markup.
  showNotice(d, actions,
             fillMessage(catgets(processCatalogue(), 61, 30,
                                 "The value given for the field %s cannot be used; nothing was "
                                 "changed."),
                         {htmlEscape(d.form.refusedField)}));
}

// False for a wall-clock time of the form that the session's zone skips on
// that day (the hour the clocks go forward, or the whole day where a zone
// crosses the date line): it would be stored as another time, the end
// perhaps as the start.
bool clockExists(const FormDate& date, const FormClock& clock) {
  if (!dateComplete(date) || !clockComplete(clock)) return true;
  int year = date.year, month = date.month, day = date.day;
  NormalizeDate(&year, &month, &day);
  TimeValue value;
  MakeTimeValue(&value, year, month, day, hour24(clock), clock.minute, 0);
  if (value.seconds == TIME_UNSET) return true;
  struct tm broken = {};
  localFields(value.seconds, &broken);
  return broken.tm_year == year && broken.tm_mon == month && broken.tm_mday == day + 1 &&
         broken.tm_hour == hour24(clock) && broken.tm_min == clock.minute;
}

// A meeting saved at a time its day does not have gets the editor's notice.
void refuseSkippedTimes(EditorDecoding& d, FormActions& actions) {
  const bool saves = std::any_of(actions.begin(), actions.end(), [](const auto& action) {
    return action->code == AK_Aev || action->code == AK_Mev;
  });
  if (!saves || d.item == nullptr || d.item->type != ITEM_EVENT) return;
  if (clockExists(d.form.start, d.form.startClock) &&
      clockExists(meetingEndDate(d.form), d.form.endClock))
    return;
  showNotice(d, actions,
             messageMarkup(catgets(processCatalogue(), 66, 1,
                                   "The start/end time does not exist on that day: the clocks "
                                   "skip it.")));
}

}  // namespace

bool hasAction(const FormActions& actions, std::int32_t code) {
  return std::any_of(
      actions.begin(), actions.end(),
      [code](const std::unique_ptr<FormAction>& action) { return action && action->code == code; });
}

// A save's item gone since its form opened it (its opened version, or empty); null when found.
std::unique_ptr<Event> findGoneItem(WebRequest& request, const QueryDecoding& decoding, bool modify,
                                    bool remove, bool* unknown) {
  // The form's values go to a new item's editor, only to be listed.
  std::unique_ptr<Event> gone;
  bool& goneUnknown = *unknown;
  if ((modify || remove) && !formItemFound(*request.session)) {
    const std::string print = formPrint(decoding);
    gone = validItemPrint(print) ? openedVersion(print, request.session->ix) : nullptr;
    goneUnknown = !gone;
    if (!gone) gone = evnew();
    logmsg("editor: item %d of user %d's form is gone since; nothing was saved",
           request.session->ix, GetEffectiveUser());
    request.session->ix = gone->type == ITEM_TODO ? 1 : gone->type == ITEM_REMINDER ? 2 : 0;
  }
  return gone;
}

// The save's checks: a gone item, a refused value, a stale modify or delete, a skipped time.
void checkSave(EditorDecoding& d, FormActions& actions, const std::unique_ptr<Event>& gone,
               bool goneUnknown, bool modify, bool remove, bool printGiven) {
  WebRequest& request = d.request;
  const EventForm& form = d.form;
  const ViewEditState& state = *request.session->editState;
  if (gone) {
    showGoneSinceOpened(request, actions, remove ? nullptr : gone.get(), goneUnknown);
  } else if (!form.refusedField.empty()) {
    showRefusal(d, actions);
  } else if (modify && state.stored && (!printGiven || form.openedPrint != d.storedPrint)) {
    showChangedSinceOpened(request, actions, printGiven);
  } else if (hasAction(actions, AK_Dev) && state.stored && printGiven &&
             form.openedPrint != d.storedPrint) {
    showChangedBeforeDelete(request, actions);
  } else {
    refuseSkippedTimes(d, actions);
  }
}

}  // namespace tallro::webagent
