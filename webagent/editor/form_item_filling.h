// The editor form turned into an item: a copy of the item under edit filled
// from the request's form, and the parts of the form the pages and the
// actions read (its times, participants, invitees, repeat rule and notes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "directory/domain_user_sets.h"
#include "runtime/time_value.h"
#include "store/item_record.h"
#include "store/repeat_rule.h"
#include "store/user_sets.h"
#include "webagent/core/form_date_time.h"

namespace tallro::webagent {

struct EventForm;
struct OfferedTimes;
struct WebRequest;

// Fills a copy of the item under edit from the request's editor form.
void fillItemFromForm(Event* item, const WebRequest& request);
RepeatRule formRepeatRule(const EventForm& form);
// Bit i of *mask for every member i below 32 of the set, shifted left by `shift`.
void setToMask(const UserSet* set, std::int32_t* mask, int shift);
// Each created note the item has no entry for gets one for the effective
// user; every listed entry's recipients become readers, invitees and owner.
void setCreatedNoteRecipients(Event* item, std::string_view names);
// For a modify: the original copy keeps no note entries when the form lists
// notes created in this edit.
void dropOriginalNotes(Event* copy, const WebRequest& request);

// The end date of a meeting's form (unset when the form has none): the one
// the user set, or, where he left the one the form offered, one that follows
// the start date.
FormDate meetingEndDate(const EventForm& form);
// Whether the form offered times and the user left its end date as offered.
bool endDateAsOffered(const EventForm& form);
// The offered times as the form carries them, "2026-12-16T23:00,2026-12-17T00:00";
// "" when not whole.
std::string offeredTimesText(const OfferedTimes& offered);

// The meeting's start and end as the form has them (12-hour fields), else
// the item under edit's.
void formStartEnd(TimeRange* range, const WebRequest& request);
// The item under edit's invitees minus the removed plus the added participants.
void formParticipants(DomainUserSet* set, const WebRequest& request);
// The invitees of a copy of the item under edit filled from the form.
std::unique_ptr<DomainUserSet> formInvitees(const WebRequest& request);
// The list, a carriage return and the name (just the name for an empty list).
std::string appendNoteName(std::string_view list, const std::string* name);

}  // namespace tallro::webagent
