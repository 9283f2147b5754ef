// The bodies of the item editor's five tabs and the heading pieces they
// share, called by the editor frame (editor_frame.h).
#pragma once

#include <string>

#include "webagent/core/markup.h"

namespace tallro {
struct Event;
}

namespace tallro::webagent {

struct WebRequest;

// The item under edit in the request's session; null without one.
Event* itemUnderEdit(const WebRequest* request);
// A catalogue text, escaped for the page.
Markup catalogueText(int set, int message, const char* english);

// Each body writes its tab into the current reply stream; returns 0.
int genTitleTab(WebRequest* request);
int genParticipantsTab(WebRequest* request);
int genNotesTab(WebRequest* request);
int genRecurringTab(WebRequest* request);
int genPermissionTab(WebRequest* request);

// How genEditorHeading draws the heading: plain (Title tab), with the note
// icon (Notes tab) or the recurrence icon (Recurring tab). A caller sets it
// just before genEditorHeading, which puts it back to plain; the originator
// line is indented in any other mode than plain.
enum class HeadingMode { kPlain, kNotes, kRecurring };
void setEditorHeadingMode(HeadingMode mode);
HeadingMode editorHeadingMode();

// The heading block of a tab: the title as an input field, or as text when
// `plainTitle`; `extraLine` (when not empty) is added as a last row.
void genEditorHeading(WebRequest* request, bool plainTitle, const Markup& extraLine);
// The "Originator:" line; `browsing` when the session has a browsed user.
void genOriginatorLine(Event* item, bool browsing);

}  // namespace tallro::webagent
