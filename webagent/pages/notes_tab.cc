/*
 * Builds the notes tab as HTML from the item under edit and the form's selectedNote. genNotesTab
 * drives it: the select list comes first and settles which position is meant, then
 * loadSelectedNote opens that note, writes its hidden field and hands back title, body and notice,
 * which are placed in the page afterwards. Positions from 0 up are entries of the list; -1 is the
 * heading, -2 no choice yet and -3 a note just created.
 */
#include "webagent/pages/notes_tab.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "directory/session_identity.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/item_record.h"
#include "store/popup_note_files.h"
#include "store/popup_note_rights.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/page_frame.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/pages/form_inputs.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {
namespace {

// What the tab says of a note opened whose seen mark was not stored.
Markup seenMarkNotice(SeenMark mark) {
  static constexpr const char* kNotStored =
      "That you have seen this note could not be stored: it is still marked as unseen.";
  static constexpr const char* kNotKnown =
      "The calendar server did not answer, so whether this note is marked as seen by you is not "
      "known.";
  // catgets returns the English text passed as its last argument when the catalogue has no such
  // message. A kept mark falls out of the switch to the empty Markup, which genNotesTab takes as
  // nothing to say.
  switch (mark) {
    case SeenMark::kNotStored:
      return catalogueMessage(catgets(processCatalogue(), 71, 1, kNotStored), kNotStored);
    case SeenMark::kNotKnown:
      return catalogueMessage(catgets(processCatalogue(), 71, 2, kNotKnown), kNotKnown);
    case SeenMark::kKept:
      break;
  }
  return Markup();
}

}  // namespace

int countItemPopupNotes(const Event* item) {
  // Each copy in the chain counts its own notes, so copies with 2 and 1 give 3; a null item gives
  // 0.
  int count = 0;
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get())
    count += copy->popupCount();
  return count;
}

Markup genAttachedNotesSelect(WebRequest* request) {
  EventForm* form = request->eventForm.get();
  Event* item = itemUnderEdit(request);
  const std::int32_t user = GetEffectiveUser();
  int selected = form != nullptr ? form->selectedNote : -2;
  std::unique_ptr<PopupShowList> list =
      item != nullptr ? getPopupShowList(item, user) : newPopupShowList();
  // A note just created is taken to be the last entry: with three entries -3 becomes 2, and with
  // none it becomes -1, the heading. Storing the result in the form lets loadSelectedNote open the
  // same note.
  if (selected == -3) {
    selected = static_cast<int>(list->entries.size()) - 1;
    if (form != nullptr) form->selectedNote = selected;
    if (item != nullptr) list = getPopupShowList(item, user);
  }
  // Named by the text of its first option, its only visible one.
  Markup text = formatMarkup("<select size=1 name=sp id=sp aria-label=\"%s\">\n",
                             catalogueText(48, 1, "Attached Notes"));
  text += selected == -1 ? Markup("<option selected value=-1>") : Markup("<option value=-1>");
  text += catalogueText(48, 1, "Attached Notes");
  text += "\n";
  int position = 0;
  for (const PopupShowEntry& entry : list->entries) {
    const std::string shown = entry.unseen != 0 ? "*" + entry.title + "*" : entry.title;
    // With no choice made the first entry is marked, but the form keeps -2; loadSelectedNote turns
    // -2 into 0 on its own, so the two must agree.
    const bool isSelected = position == selected || (selected == -2 && position == 0);
    text += isSelected ? Markup("<option selected value=") : Markup("<option value=");
    text += formatMarkup("%d>%s</option>\n", position, shown);
    ++position;
  }
  text += "</select>\n";
  return text;
}

void loadSelectedNote(WebRequest* request, std::string* body, std::string* title, Markup* notice) {
  // Clearing first means that the early returns below leave empty fields and not a caller's old
  // text.
  body->clear();
  title->clear();
  if (notice != nullptr) *notice = Markup();
  EventForm* form = request->eventForm.get();
  Event* item = itemUnderEdit(request);
  int selected = form != nullptr ? form->selectedNote : -2;
  if (selected == -1 || item == nullptr) return;
  if (selected == -2) {
    if (countItemPopupNotes(item) == 0) return;
    selected = 0;
  }
  // A negative position would create a note: showing a tab never does.
  if (selected < 0) return;
  ViewEditState* state = request->session->editState.get();
  // The note is read before its seen mark is stored: a server that stops
  // before it answers the mark has shown the note all the same.
  const std::optional<std::string> shown = shownItemPopupNote(state, selected);
  // Returning here leaves the seen mark untouched, because openItemPopupNote has not been called
  // yet.
  if (!shown) return;
  std::string readTitle;
  std::string readBody;
  bool read = false;
  {
    // The inner block ends the domain scope right after the read, so that opening the note below
    // does not run under it.
    CurrentDomainScope scope(popupNoteDomain(item, shown->c_str()));
    std::unique_ptr<Event> header = evnew();
    std::int64_t length = 0;
    read = getPopupNote(*shown, &readTitle, header.get(), &readBody, &length, 0) == 0;
  }
  std::unique_ptr<Event> stored;
  SeenMark mark = SeenMark::kKept;
  const std::optional<std::string> name = openItemPopupNote(state, selected, &stored, &mark);
  if (!name) return;
  if (notice != nullptr) *notice = seenMarkNotice(mark);
  {
    // The edit state may have replaced the item when it stored the seen mark.
    const Event* chain = stored != nullptr ? stored.get() : itemUnderEdit(request);
    CurrentDomainScope scope(popupNoteDomain(chain, name->c_str()));
    genHidden("pfn", name->c_str());
  }
  // The position is resolved to a name twice, before and after the item may change. Unless both
  // names agree the texts are dropped, so the fields cannot show one note while the hidden field
  // names another.
  if (read && *name == *shown) {
    *title = std::move(readTitle);
    *body = std::move(readBody);
  }
}

void genNoteButtons() {
  const Markup icons = htmlEscape(iconPath());
  struct Button {
    Markup cell;
    const char* image;
    const char* name;
  };
  // The four cell widths, 27 + 23 + 23 + 27, fill the row. A browser submits an image button as
  // name.x and name.y, so the name tells which button was pressed.
  static const Button kButtons[] = {
      {"<td width=\"27%\" align=left>", "creatnew.gif", "cnp"},
      {"<td width=\"23%\" align=left>", "Baddnote.gif", "Apu"},
      {"<td width=\"23%\" align=right>", "Bmodnote.gif", "Mpu"},
      {"<td width=\"27%\" align=right>", "BDnote.gif", "Dpu"},
  };
  replyWrite("<table width=\"100%\" cellpadding=0 cellspacing=0 border=0>\n<tr>");
  for (const Button& b : kButtons)
    replyPrintf("%s\n<input type=image vspace=1 src=\"%s/%s\" %s name=%s border=0>\n</td>\n",
                b.cell, icons, b.image, imageAlt(b.image), b.name);
  replyWrite("</tr></table>");
}

void genNoteBody(const char* body) {
  replyWrite("<table border=0 cellpadding=0 cellspacing=0 width=\"0%\"><tr><td align=left>");
  genTextArea(70, 9, "abd", body != nullptr ? body : "");
  replyWrite("</td></tr><tr align=center><td>");
  genNoteButtons();
  replyWrite("</td></tr></table>");
}

int genNotesTab(WebRequest* request) {
  genHidden("ea", nullptr);
  setEditorHeadingMode(HeadingMode::kNotes);
  genEditorHeading(request, true, Markup());
  replyWrite({"<table cellpadding=0 cellspacing=0 border=0 width=\"100%\"><tr>\n",
              "<td width=\"8%\" align=center><b>",
              fieldLabel("atl", catalogueText(46, 8, "Title:")), "</b>\n</td>"});
  // Built before the note is opened for two reasons: it replaces a selectedNote of -3, which
  // loadSelectedNote would reject as negative, and it takes the unseen state before the mark is
  // stored, so a note opened for the first time still has its stars here.
  const Markup list = genAttachedNotesSelect(request);
  std::string body;
  std::string title;
  Markup notice;
  loadSelectedNote(request, &body, &title, &notice);
  replyWrite(
      {"<td width=\"35%\" align=left><input type=text name=atl id=atl size=29 maxlength=29 "
       "value=\"",
       htmlEscape(title), "\">\n</td>"});
  replyWrite({"<td width=\"41%\" align=right>", list, "</td>"});
  replyPrintf(
      "<td width=\"16%%\" align=left>\n"
      "<input type=image src=\"%s/viewatt.gif\" %s vspace=0 name=ea border=0>\n"
      "</td></tr>\n</table>\n",
      iconPath(), imageAlt("viewatt.gif"));
  if (!notice.empty()) replyWrite({"<p role=status>", notice, "</p>\n"});
  replyWrite({"<table>\n<tr>\n<td valign=top>\n<b>\n",
              fieldLabel("abd", catalogueText(42, 3, "Body:")),
              "\n</b>\n</td>\n<td colspan=2 align=right>\n"});
  genNoteBody(body.c_str());
  replyWrite("</td>\n</tr>\n</table>\n");
  return 0;
}

}  // namespace tallro::webagent
