// The In Box page: what still waits for the shown user around the shown
// date (two weeks before it through the same day a month after it):
// meetings, tasks and reminders he has not answered, and popup notes he has
// not seen, each row with a "seen" box. The dialog frame writes the form
// around it (dialog_page_frame.h); the ticked boxes come back as `ibt`
// (an item id) and "ibt:<note file>" (the note's item id).
#pragma once

#include <cstdint>
#include <string>

#include "webagent/core/view_cache.h"
#include "webagent/core/web_session.h"
#include "webagent/pages/dialog_bodies.h"

namespace tallro {
struct Event;
}

namespace tallro::webagent {

// Section kinds: the item kinds of item_rows.h and the notes.
inline constexpr int IN_BOX_NOTES = 16;

// The In Box window of the shown date, both ends listed: the first and the
// last day (year since 1900, month 0-11, day counted from 0).
struct InBoxWindow {
  int year = 0, month = 0, day = 0;
  int endYear = 0, endMonth = 0, endDay = 0;
};
InBoxWindow inBoxWindow(int year, int month, int day);

// One section: the rows of the window of that shown date, read from the
// cache that writeInBoxPage filled.
void writeInboxSection(WebRequest* request, int year, int month, int day, int kind);
// The title bar of a section and the opening of its table.
void writeInboxSectionBar(int kind);
// The note rows of the items of one day; with allowNone and none written,
// the None row. The number of note rows.
int writeNoteRowsOfDay(WebSession* session, int year, int month, int day, std::uint8_t allowNone);
// The unseen note rows of one entry; without an entry (or for a user who
// receives none of its notes) the None row when noneRow is set and no row
// came before. The number of note rows.
int writeNoteRows(WebSession* session, int year, int month, int day, ViewEntry* entry,
                  std::uint8_t noneRow, int rowsSoFar);
// True when the user receives no popup note of the item.
bool notNoteRecipient(Event* item, std::int32_t user);
// A note's display title "<title> - <originator>" split at its first " - ";
// each part at most 99 bytes.
void splitNoteTitle(const std::string& display, std::string* title, std::string* originator);
// True when something in the window waits for the shown user's answer.
bool inboxAwaitsReply(WebSession* session);

}  // namespace tallro::webagent
