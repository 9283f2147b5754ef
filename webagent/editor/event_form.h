// The fields of the item editor's pages (the five tabs and the editor's
// message dialog). Each field carries the query key that fills it; numbers are
// -1 when not given unless said otherwise, texts none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "directory/domain_user_sets.h"
#include "runtime/time_value.h"
#include "store/user_sets.h"
#include "webagent/core/form_date_time.h"
#include "webagent/core/markup.h"

namespace tallro::webagent {

// The recurrence fields when not given.
inline constexpr std::int32_t RECURRENCE_UNSET = 255;

// What the editor is asked to do (set from the action keys).
enum PendingOperation : std::int32_t {
  PENDING_NONE = 0,
  PENDING_ADD = 1,
  PENDING_MODIFY = 2,
  PENDING_DELETE = 3,
  PENDING_CLOSE = 4,
};

// A meeting's start and end as its form offered them, to tell the dates the
// user set from those he left: minutes from midnight, -1 not given.
struct OfferedTimes {
  FormDate startDate;
  std::int32_t startMinute = -1;
  FormDate endDate;
  std::int32_t endMinute = -1;
};

struct EventForm {
  std::optional<std::string> title;                    // etl
  FormDate start;                                      // stm, std, sty
  FormDate end;                                        // etm, etd, ety
  FormClock startClock;                                // shr, smn, sap
  FormClock endClock;                                  // ehr, emn, eap
  OfferedTimes offered;                                // ofd
  FormDate deadline;                                   // dmn, ddy, dyr
  std::int16_t deadlineOn = -1;                        // dof
  std::int16_t response = -1;                          // rsp
  std::int16_t priority = -1;                          // pri
  std::int16_t status = -1;                            // isc, hsc
  std::unique_ptr<DomainUserSet> addedParticipants;    // au, hau
  std::unique_ptr<DomainUserSet> removedParticipants;  // su, hsu
  std::optional<std::string> userFilter;               // iuf; "All" after decoding
  std::optional<std::string> databaseFilter;           // dbf
  std::optional<std::string> groupFilter;              // gpf
  std::optional<std::string> availabilityFilter;       // avf
  TimeValue foundSlot{0, 0, 0};        // cft, set by the free-time search; seconds 0 = none
  std::uint8_t availabilityShown = 0;  // dfg 1, hfg 0
  std::int32_t selectedNote = -2;  // sp: -2 none chosen yet, -1 new note, -3 one was just created
  std::optional<std::string> noteTitle;                 // atl
  std::optional<std::string> noteBody;                  // abd
  std::optional<std::string> noteFile;                  // pfn
  std::optional<std::string> createdNotes;              // nfn: names separated by a carriage return
  FormDate seriesStart;                                 // rsm, rsd, rsy
  FormDate seriesEnd;                                   // rem, red, rey
  std::int16_t recurrenceKind = RECURRENCE_UNSET;       // riv
  UserSet recurrenceDays;                               // rdy, one bit per value
  std::int32_t nthMode = RECURRENCE_UNSET;              // rfm
  UserSet weeksOfMonth;                                 // rnf, one bit per value
  std::int32_t nonWorkdayRule = RECURRENCE_UNSET;       // rrw
  std::int32_t nthModeShown = RECURRENCE_UNSET;         // rpf
  std::optional<std::string> permissionDatabaseFilter;  // adf; "All" after decoding
  std::optional<std::string> permissionGroupFilter;     // agf
  std::int16_t permissionKind = -1;                     // apf: 0 Default, 1 Open, 2 Custom
  std::int16_t accessToggle = 0;                        // atg: 0 readers, 1 writers
  std::unique_ptr<DomainUserSet> readersAdded;          // aPr, ara
  std::unique_ptr<DomainUserSet> readersRemoved;        // apr, ars
  std::unique_ptr<DomainUserSet> writersAdded;          // aPw, awa
  std::unique_ptr<DomainUserSet> writersRemoved;        // apw, aws
  std::optional<Markup> message;                        // text of the editor's message dialog
  std::int16_t messageKind = 0;                         // kind of that dialog
  std::int32_t pendingOperation = PENDING_NONE;
  std::int32_t question = 0;               // qst
  std::int32_t recurringChoice = -1;       // mod
  std::string kindWord = "uninitialised";  // "Meeting", "Task" or "Reminder"
  std::int32_t itemMode = -1;              // 3 meeting, 5 task, 4 reminder
  std::int32_t kindNumber = -1;            // 24 meeting, 25 task, 26 reminder
  std::string refusedField;  // key of the first field whose value was not taken; "" none
  std::string openedPrint;   // ifp: storedItemPrint of the item as the form opened it; "" none
  std::string formToken;     // nid: a new item's form, as the agent minted it; "" none
  std::string linkToken;     // nln: the calendar page's link the form was opened from; "" none
};

// A form with every field unset and empty participant and permission lists
// (named after the current database).
std::unique_ptr<EventForm> newEventForm();
void freeEventForm(std::unique_ptr<EventForm> form);

}  // namespace tallro::webagent
