// The item editor's form: decoded from the deferred pairs of a query into an
// EventForm with the item under edit (in the session's ViewEditState), and
// turned back into an item.
//
// A value that cannot be what the editor's fields send (a month that is no
// month name, a day, hour or minute out of range, a year outside 1970-2035
// and not the item's own, a title longer than its field and not the item's
// own, a choice outside its list, a number that is no number) is not taken: the
// request turns into the editor's message dialog naming the field, and its
// item and note actions are dropped, so nothing half-read is ever stored. The
// item's own values are always taken: the editor shows them as they are, and
// an item saved unchanged must keep them.
//
// A save goes in steps (decodeEditorForm): its item found, or found gone since
// the form opened it; each pair read into its field by the step of its tab
// (form_fields.h); the opened item's print, or a new item's token, kept; the
// users of the list moves moved; the form's buttons applied; then the save's
// checks (form_save_checks.h). form_item_filling.h turns the form into an item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/time_value.h"
#include "webagent/core/action_records.h"
#include "webagent/core/form_date_time.h"
// The form turned into an item: what reads the form reads that too.
#include "webagent/editor/form_item_filling.h"

namespace tallro {
struct dbdom;
struct DomainUserSet;
class UserSet;
}  // namespace tallro

namespace tallro::webagent {

struct EventForm;
struct QueryDecoding;
struct WebRequest;
struct WebSession;

// Longest title (the title field's maxlength) and note title, in characters.
inline constexpr std::size_t FORM_TITLE_MAX = 100;
inline constexpr std::size_t FORM_NOTE_TITLE_MAX = 29;
// Message kind of a notice on the editor's message dialog.
inline constexpr std::int16_t EDITOR_MESSAGE_NOTICE = 2;

// 0, or ERROR_NO_ITEM (no item of the session's index) with the error page written.
int decodeEditorForm(WebRequest& request, FormActions& actions, const QueryDecoding& decoding);
// Makes the request's editor form and loads the item under edit: 0 or
// ERROR_NO_ITEM with the error page written.
int newEditorForm(WebRequest& request);
// The item under edit for the session's item index: a cached item of that id
// (the cache filled for a week from the edit date when it lacks it), or a new
// meeting, task or reminder for the indices 0, 1, 2. Null when none is found
// or the effective user may not read the item found.
Event* prepareItemUnderEdit(WebSession& session, std::string* kindWord, std::int32_t* mode,
                            std::int32_t* kindNumber);
// Unset filters become "All"; a permission kind outside 0-2 follows the item.
void editorFormDefaults(WebRequest& request);

// The editor turns to `stored` as it is now: the item under edit, a form that
// shows it (keeping only the notes created in this edit and the filters) with
// its print, and the session's item index, edit mode and date.
void showStoredItem(WebRequest& request, const Event* stored);

// The field keys of the Recurring and Permission tabs.
void setRecurrenceField(std::int32_t code, std::string_view value, WebRequest& request);
void setPermissionField(WebRequest& request, std::int32_t code, std::string_view value,
                        dbdom* domain);
// The reader and writer moves (ara, awa, ars, aws) in the direction given
// (1 add, 2 remove, 0 none).
void applyPermissionMove(WebRequest& request, std::int32_t code, std::string_view value,
                         std::int32_t direction, dbdom* domain);

// The group of the filters becomes pending participants (previous page 15) or
// pending readers (and writers) (previous page 18).
void showGroupMembers(WebRequest& request);
void applyGroupToPermissions(WebRequest& request, const DomainUserSet* members);

// The free-time button (fft): searches the participants' next free time for
// the meeting's length, from the form's date (today: the next half hour) or
// after the slot found before; a slot is taken into the form
// (moveMeetingToFoundTime), else the editor's message dialog says why none
// was found (no common workday, none within the search's horizon, or a
// database whose calendar server could not be asked).
void findNextFreeTime(WebRequest& request);
// Moves the meeting to the found slot keeping its length; the clocks are
// written on the 12-hour form. A slot that would put the meeting outside the
// form's years (or past 32-bit seconds) is refused as the field "cft".
void moveMeetingToFoundTime(WebRequest& request);
// "seconds,zone,dst" into the form's found slot; a time outside the form's
// years, or a zone or daylight word out of range, is refused as "cft" and
// leaves no slot.
void parseFoundSlot(EventForm& form, std::string_view value);
void normalizeEditorDates(EventForm& form);
void clearRecurrenceSets(EventForm& form);

// Keeps the users of the set whose calendars the effective user may schedule
// into in `domain` (none: the set is left alone).
void keepSchedulableUsers(dbdom* domain, UserSet* set);

}  // namespace tallro::webagent
