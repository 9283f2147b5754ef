// The item editor's page: one form with the tab bar, the hidden state that
// carries the item under edit between requests, and the tab's body.
//
// The tab on show writes its own fields; the hidden state writes those of
// every other tab, so whichever tab posts, the query holds the whole form.
#pragma once

#include <cstdint>

namespace tallro::webagent {

struct WebRequest;

// The whole form of page kinds 14-19; the tab body's result (0; 0 for
// another kind).
int genEditorPage(WebRequest* request);
// The form tag and the hidden state.
void genEditorFormStart(WebRequest* request);
// The hidden fields of the session and the form: -1 and nothing written for
// a null request, else 0. The current database is the same afterwards.
int genEditorHiddenState(WebRequest* request);
// The hidden groups of each tab's fields; each returns 0.
int genHiddenTitleFields(WebRequest* request);
int genHiddenParticipantFields(WebRequest* request);
int genHiddenNoteFields(WebRequest* request);
int genHiddenRecurrenceFields(WebRequest* request);
int genHiddenPermissionFields(WebRequest* request);
// The tab image of the item's type with the page kind's tab in front.
void genEditorTabBar(WebRequest* request);
// Buttons, legend, help box and the closing tags; returns 0.
int genEditorFormEnd(WebRequest* request);

// The column span of the tab body's cell: 3, 2, or 1 (no span).
int editorColumnSpan(const WebRequest* request);

}  // namespace tallro::webagent
