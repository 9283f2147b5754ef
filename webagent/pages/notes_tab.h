// The pieces of the item editor's Notes tab: the list of the notes the
// effective user may read, the selected note's title and body, and the note
// buttons (add, modify and delete are form actions; the new-note button
// shows the tab again with empty fields).
#pragma once

#include <string>

#include "webagent/core/markup.h"

namespace tallro {
struct Event;
}

namespace tallro::webagent {

struct WebRequest;

// The whole "sp" select list: "Attached Notes", then each note the effective
// user may read, an unseen one starred. After a note was created (sp -3) the
// newest is selected and the form's sp becomes its position.
Markup genAttachedNotesSelect(WebRequest* request);
// Opens the selected note (which marks it seen, see openItemPopupNote) and
// reads its body and title; empty texts when no note is selected. Writes the
// hidden "pfn" field of the note opened. *notice (when given) receives what
// the tab says of a seen mark that was not stored; empty when it was.
void loadSelectedNote(WebRequest* request, std::string* body, std::string* title,
                      Markup* notice = nullptr);
// The popup-note entries over all per-database copies of the item.
int countItemPopupNotes(const Event* item);
// The body field and the note buttons below it.
void genNoteBody(const char* body);
void genNoteButtons();

}  // namespace tallro::webagent
