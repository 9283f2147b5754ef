// The bodies of the item editor's five tabs and the heading pieces they
// share, called by the editor frame (editor_frame.h).
#pragma once

namespace tallro {
struct Event;
}

namespace tallro::webagent {

struct WebRequest;

// Each body writes its tab into the current reply stream; returns 0.
int genTitleTab(WebRequest* request);
int genParticipantsTab(WebRequest* request);
int genNotesTab(WebRequest* request);
int genRecurringTab(WebRequest* request);
int genPermissionTab(WebRequest* request);

// What the heading shows beside the title: nothing (Title tab), the note
// picture (Notes tab) or the recurrence picture (Recurring tab).
enum class EditorHeadingMode { kPlain, kNotes, kRecurring };

// The heading block of a tab: the title as an input field, or as text when
// `plainTitle`; `extraLine` (HTML, may be null) is added as a last row.
void genEditorHeading(WebRequest* request, bool plainTitle, const char* extraLine,
                      EditorHeadingMode mode = EditorHeadingMode::kPlain);
// The "Originator:" line; `browsing` when the session has a browsed user.
void genOriginatorLine(Event* item, bool browsing);

}  // namespace tallro::webagent
