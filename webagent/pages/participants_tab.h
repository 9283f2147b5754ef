// The Participants tab's pieces (its body, genParticipantsTab, is in
// editor_tabs.h): the database and group choosers, the user directory, the
// participant list with each user's status letter and its filter, and the
// availability buttons and grid of a meeting.
#pragma once

#include <cstdint>

namespace tallro {
struct DomainUserSet;
struct Event;
struct TimeRange;
class UserSet;
}  // namespace tallro

namespace tallro::webagent {

struct EventForm;
struct ViewEditState;
struct WebRequest;
struct WebSession;

void genParticipantsRow(WebRequest* request, ViewEditState* state);
void genChooserCell(WebRequest* request);
void genDatabaseGroupChoosers(WebRequest* request);
// "dbf": the form's database; for "All" the main database (alias, else name).
void genDatabaseChooser(WebSession* session, EventForm* form);
// "gpf": the groups of the form's database.
void genGroupChooser(EventForm* form);
void genDirectoryAndParticipants(WebRequest* request, Event* item);
// "au": the users of the chosen group the effective user may schedule.
void genDirectoryList(WebRequest* request);
void genAvailabilityFilter(WebRequest* request);
void genParticipantFilterCell(WebRequest* request);
// "iuf", over the filter labels of the item's type; nothing without one.
void genParticipantFilter(WebRequest* request);
// "su": the participants, each label led by its status letter and "--".
void genParticipantList(WebRequest* request);

// The invitees of every copy, less the removed and plus the added
// participants of the form, through the filter of the item's type.
void participantsForList(WebRequest* request, DomainUserSet* list);
void filterMeetingParticipants(WebRequest* request, DomainUserSet* list);
void filterTaskParticipants(WebRequest* request, DomainUserSet* list);
void filterReminderParticipants(WebRequest* request, DomainUserSet* list);

// The status letter of a participant on the item's copy for the current
// database: Y, N, M, U (meetings), Y (to-dos done by the shown day), S
// (reminders seen); 0 for none.
char participantStatusMark(WebRequest* request, int user);
bool taskDoneForShownDay(int user, WebRequest* request);
// S, Y, N and X of the copy OR-ed into *out.
void reminderSeenUsers(UserSet* out, Event* copy);

// The item's span from the form's start and end fields; the item's own when
// the form has no start day.
void formTimeRange(WebRequest* request, TimeRange* out);
// False for the browsers that cannot show the grid (codes 1, 2, 4, 5, 7).
bool browserShowsAvailability(int browserCode);
void genAvailabilityToggle(WebRequest* request);
void genAvailabilityRow(WebRequest* request);

}  // namespace tallro::webagent
