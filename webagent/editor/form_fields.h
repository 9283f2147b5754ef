// The editor form's fields read from a query's pairs, each value checked
// against what its field can send (see editor_form_decoding.h). The first
// pass takes each key in the step of its tab or part of the form; the second
// moves the users the participant and permission lists name, once the first
// has read the direction and the database of the move.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "directory/domain_user_sets.h"
#include "webagent/editor/event_form.h"

namespace tallro {
struct dbdom;
}  // namespace tallro

namespace tallro::webagent {

struct WebRequest;

// The response and priority lists: their values run from 0 to the bound.
inline constexpr std::int32_t kResponseMax = 4;
inline constexpr std::int32_t kPriorityMax = 2;

// What one editor decoding carries from pair to pair.
struct EditorDecoding {
  WebRequest& request;
  EventForm& form;
  Event* item;                              // the item under edit
  std::unique_ptr<DomainUserSet> invitees;  // the item's invitees before any change
  std::int32_t participantDirection = 0;
  std::int32_t permissionDirection = 0;
  dbdom* userDomain = nullptr;  // where the user keys that follow are looked up
  bool showGroup = false;       // ssl
  bool findFree = false;        // fft
  bool moveMeeting = false;     // smt
  bool noUserKept = false;      // a participant shown as no user now was to be removed
  std::string storedPrint{};    // the print of the item as stored now (empty for none)
};

// Notes the first key whose value was not taken (the message dialog names it).
void refuse(EventForm& form, std::string_view key);

// One pair of the form into its field (or into the decoding's state).
void firstPass(EditorDecoding& d, std::int32_t code, std::string_view key, std::string_view value);
// One user of a participant or permission move, in the direction read before.
void secondPass(EditorDecoding& d, std::int32_t code, std::string_view value);

}  // namespace tallro::webagent
