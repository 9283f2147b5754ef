/*
 * Writes the lower part of the item editor as HTML fragments sent straight to the reply: the
 * button row and its legend, the message dialog, and the free-time section. The names on the
 * submit buttons are the keys the next request arrives with, so they, not the labels, decide what
 * happens. The dialog's body and its buttons are written by separate calls that must agree on the
 * form's message kind. The session supplies the mode, the help state and the page to go back to,
 * while the form supplies the message, the pending operation and the found slot.
 */
#include "webagent/pages/editor_buttons.h"

#include <string>
#include <string_view>
#include <vector>

#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/item_record.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/item_apply.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

// Compared with the form's messageKind both when the dialog's body is written and when its buttons
// are, so a new kind needs a look at both.
enum MessageKind : std::int16_t {
  MESSAGE_REFUSED = 1,
  MESSAGE_NOTICE = 2,
  MESSAGE_QUESTION = 3,
  MESSAGE_RECURRING_CHOICE = 4,
};

// The English text is the fallback catgets returns when the catalogue or the message is not
// available. The result is plain text, not markup.
const char* text(int set, int message, const char* english) {
  return catgets(processCatalogue(), set, message, english);
}

// The type of the item under edit; a meeting when there is none.
std::uint16_t itemType(const WebRequest* request) {
  const ViewEditState* state = request->session ? request->session->editState.get() : nullptr;
  return state != nullptr && state->item ? state->item->type
                                         : static_cast<std::uint16_t>(ITEM_EVENT);
}

// A submit button: its name and label are plain text.
void submitButton(std::string_view name, const char* label) {
  replyPrintf("<input type=\"submit\" name=\"%s\" value=\"%s\">\n", name, label);
}

// Zero seconds stands for "no slot found yet". The pointer leads into the request's form, so it
// must not outlive that form.
const TimeValue* foundSlot(const WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  return form != nullptr && form->foundSlot.seconds != 0 ? &form->foundSlot : nullptr;
}

// The page key the dialog's buttons go back to: the last editor tab, else
// the Title tab.
std::string_view lastTabKey(const WebSession& session) {
  // The range test relies on the tab kinds being consecutive. A session whose last page was the
  // message dialog itself falls outside it and gets the Title tab.
  return pageKeyOfKind(session.mrd >= PAGE_EDIT_TITLE && session.mrd <= PAGE_EDIT_PERMISSION
                           ? session.mrd
                           : PAGE_EDIT_TITLE);
}

}  // namespace

// The session is dereferenced at once, so the request must have one; a missing form or item is
// allowed.
void genEditorButtons(WebRequest* request) {
  const WebSession& session = *request->session;
  genComment("Start the table laying out the buttons");
  replyPrintf("<table cellpadding=0 cellspacing=0 width=\"100%%\">\n<tr>\n");
  replyPrintf("<td width=\"40%%\" align=right>\n");
  // The mode picks the key behind the same OK label. With any value other than 1 or 2 the cell
  // stays empty and the row has no OK.
  if (session.amd == 1) submitButton("Aev", text(50, 1, "OK"));
  if (session.amd == 2) submitButton("Mev", text(50, 1, "OK"));
  replyPrintf("</td>\n<td width=\"10%%\" align=left>\n");
  submitButton("Cev", text(50, 2, "Cancel"));
  replyPrintf("</td>\n");
  if (request->kind == PAGE_EDIT_TITLE) {
    replyPrintf("<td width=\"10%%\" align=right>\n");
    const std::uint16_t type = itemType(request);
    // Only the label depends on the type, the key is Dev for all three. An unknown type gets the
    // meeting wording, as in the legend.
    submitButton("Dev", type == ITEM_TODO       ? text(50, 4, "Delete Task")
                        : type == ITEM_REMINDER ? text(50, 5, "Delete Reminder")
                                                : text(50, 3, "Delete Meeting"));
    replyPrintf("</td>\n");
  }
  replyPrintf("<td width=\"40%%\" align=right>\n");
  if (session.help != 0) {
    // The hidden field repeats the current help state, so it survives whichever button sends the
    // form. Pressing the toggle sends both names, the hidden one first because it stands earlier
    // in the form.
    replyPrintf("<input type=\"hidden\" name=\"HLP\">");
    submitButton("NLP", text(50, 6, "Hide Help"));
  } else {
    replyPrintf("<input type=\"hidden\" name=\"NLP\">");
    submitButton("HLP", text(50, 7, "Show Help"));
  }
  replyPrintf("</td>\n</tr></table>\n");
  genComment("end the table laying out the buttons");
}

void genEditorLegend(WebRequest* request) {
  // The numbers are message numbers in catalogue set 51, each paired with its English fallback.
  struct Legend {
    int ok;
    const char* okText;
    int cancel;
    const char* cancelText;
    int remove;
    const char* removeName;
    int removeExplained;
    const char* removeText;
  };
  // The row order is fixed by the index computed below: meeting, task, reminder. A task takes row
  // 1 and so messages 7 to 10.
  static constexpr Legend kLegends[] = {
      {2, " will apply changes from all tabs to this meeting.", 4,
       " will return you to the calendar view without making changes to this meeting.", 5,
       "Delete Meeting", 6, " will remove this meeting from the database."},
      {7, " will apply changes from all tabs to this task.", 8,
       " will return you to the calendar view without making changes to this task.", 9,
       "Delete Task", 10, " will remove this task from the database."},
      {11, " will apply changes from all tabs to this reminder.", 12,
       " will return you to the calendar view without making changes to this reminder.", 13,
       "Delete Reminder", 14, " will remove this reminder from the database."},
  };
  const std::uint16_t type = itemType(request);
  const Legend& l = kLegends[type == ITEM_TODO ? 1 : type == ITEM_REMINDER ? 2 : 0];
  const auto line = [](const char* name, const char* explanation, bool lineBreak) {
    replyPrintf("<b>%s</b>%s%s", name, explanation, lineBreak ? Markup("<br>") : Markup());
  };
  line(text(51, 1, "OK"), text(51, l.ok, l.okText), true);
  line(text(51, 3, "Cancel"), text(51, l.cancel, l.cancelText), true);
  // Delete is explained only on the tab where the button row offers it.
  if (request->kind == PAGE_EDIT_TITLE) {
    line(text(51, l.remove, l.removeName), text(51, l.removeExplained, l.removeText), true);
  }
  line(text(51, 15, "Show Help"), text(51, 16, " will display detailed help about this tab."),
       false);
}

int genEditorMessageDialog(WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  // The message is the HTML an action result was written as.
  replyPrintf("<center>%s</center><br>",
              form != nullptr && form->message ? *form->message : Markup());
  // The answer travels as mod: 0, 1 or 2. The first choice is preselected so that a value is sent
  // even if the user touches nothing.
  if (form != nullptr && form->messageKind == MESSAGE_RECURRING_CHOICE) {
    // Each choice's words are its label: a screen reader says them with it.
    replyPrintf("<label><input type=radio name=mod value=%i checked>%s</label><br>\n", 0,
                text(45, 2, "Just this once"));
    replyPrintf("<label><input type=radio name=mod value=%i>%s</label><br>\n", 1,
                text(45, 3, "All recurring"));
    replyPrintf("<label><input type=radio name=mod value=%i>%s</label><br>\n", 2,
                text(45, 4, "Future recurring"));
  }
  return 0;
}

void genMessageDialogButtons(WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  const WebSession& session = *request->session;
  // Without a form the kind is 0, which ends in the default case. The question and choice cases
  // therefore always have a form to read.
  const std::int16_t kind = form != nullptr ? form->messageKind : 0;
  const std::int32_t pending = form != nullptr ? form->pendingOperation : PENDING_NONE;
  const char* ok = text(50, 1, "OK");
  switch (kind) {
    case MESSAGE_REFUSED:
      // A refusal leads out of the editor tabs' own fallback: to the In Box if mrb names it,
      // otherwise to the page kind in mrc.
      submitButton(pageKeyOfKind(session.mrb == PAGE_IN_BOX ? PAGE_IN_BOX : session.mrc), ok);
      return;
    case MESSAGE_NOTICE:
      submitButton(lastTabKey(session), ok);
      return;
    case MESSAGE_QUESTION: {
      // Indexed by pending - 1, so the order must follow the operations from add to close. The
      // keys are those of the ordinary buttons with ":C" appended.
      static constexpr const char* kConfirmed[] = {"Aev:C", "Mev:C", "Dev:C", "Cev:C"};
      if (pending < PENDING_ADD || pending > PENDING_CLOSE) break;
      // Adding the values as a new item says so: its button is not an OK
      // that could be taken for "nothing more to do".
      if (pending == PENDING_ADD && form->question == QUESTION_SAVED_FROM_LINK) {
        const std::uint16_t type = itemType(request);
        submitButton(kConfirmed[0], type == ITEM_TODO       ? text(65, 18, "Add as a New Task")
                                    : type == ITEM_REMINDER ? text(65, 19, "Add as a New Reminder")
                                                            : text(65, 17, "Add as a New Meeting"));
      } else {
        submitButton(kConfirmed[pending - 1], ok);
      }
      submitButton(lastTabKey(session), text(50, 2, "Cancel"));
      return;
    }
    case MESSAGE_RECURRING_CHOICE: {
      // These are the plain keys without ":C", sent together with the mod choice from the dialog's
      // body. Closing has no entry, hence the narrower range check.
      static constexpr const char* kActions[] = {"Aev", "Mev", "Dev"};
      if (pending < PENDING_ADD || pending > PENDING_DELETE) break;
      submitButton(kActions[pending - 1], ok);
      submitButton(lastTabKey(session), text(50, 2, "Cancel"));
      return;
    }
    default:
      // A dialog of no known kind still leads back to the tab.
      submitButton(lastTabKey(session), ok);
      return;
  }
  // Reached only by the two breaks above, when the pending operation has no entry in its table;
  // the other paths have returned.
  replyPrintf("preconditions violated");
  // Even then the user can leave the dialog.
  submitButton(lastTabKey(session), text(50, 2, "Cancel"));
}

void genFindFreeTime(WebRequest* request) {
  replyPrintf(
      "<table border=0 cellpadding=0 cellspacing=0><tr><td align=left><b>%s<br></b>",
      htmlEscape(
          foundSlot(request) == nullptr
              ? text(45, 12, "Find and set first available time for selected participants:")
              : text(45, 13, "Find and set next available time for selected participants:")));
  replyPrintf("</td></tr><tr><td align=left>");
  genFindFreeButton(request);
  replyPrintf("</td></tr><tr><td align=left>");
  genFoundSlot(request);
  replyPrintf("</td></tr><tr><td align=left>\n<br><b>");
  // The catalogue text must hold exactly one %s: it is filled here.
  replyPrintf("%s</b>\n</td></tr></table>",
              fillMessage(text(45, 14, "Currently looking for a %s free interval."),
                          {formatDuration(request)}));
}

void genFindFreeButton(WebRequest* request) {
  // Uses the same test as the section's heading, so the picture and the words switch from "first"
  // to "next" together.
  const char* image = foundSlot(request) == nullptr ? "findfree.gif" : "findnext.gif";
  // An image input submits the form like a button, but browsers send the click position as fft.x
  // and fft.y.
  replyPrintf("<input type=image name=fft vspace=10 src=\"%s/%s\" %s border=0><br>\n", iconPath(),
              image, imageAlt(image));
}

void genFoundSlot(WebRequest* request) {
  // Both stay empty when no slot was found; the Date and Time labels are still written.
  Markup date;
  Markup clock;
  if (const TimeValue* slot = foundSlot(request)) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    TimeToDate(&slot->seconds, &year, &month, &day);
    TimeToClock(slot->seconds, &hour, &minute, nullptr);
    // TimeToDate's month and day count from 0 and its year from 1900: 0, 14, 124 is shown as
    // 1/15/2024.
    date = formatMarkup("%d/%d/%d", month + 1, day + 1, year + 1900);
    // Must be chosen before the hour is reduced to the 12-hour clock. Hour 13 gives pm and then 1,
    // hour 0 gives am and 12, and hour 12 stays 12 with pm.
    const char* half = hour < 12 ? text(45, 16, "am") : text(45, 15, "pm");
    if (hour > 12) hour -= 12;
    if (hour == 0) hour = 12;
    // The zero is added by hand for minutes under 10, so 13:05 reads 1:05 and not 1:5.
    clock = minute < 10 ? formatMarkup("%d:0%d%s", hour, minute, half)
                        : formatMarkup("%d:%d%s", hour, minute, half);
  }
  // Both texts are made of numbers and escaped words.
  replyPrintf("<b>%s&nbsp;&nbsp;<br></b>%s<br>", text(45, 17, "Date:"), date);
  replyPrintf("<b>%s&nbsp;&nbsp;<br></b>%s<br>", text(45, 18, "Time:"), clock);
}

void genSetMeetingButton(WebRequest* request) {
  if (foundSlot(request) == nullptr) return;
  replyPrintf("<input type=image vspace=10 src=\"%s/setmeet.gif\" %s name=\"smt\" border=0><br>\n",
              iconPath(), imageAlt("setmeet.gif"));
}

// Takes out the largest unit first and passes the remainder on: 93784 gives 1 day, leaving 7384,
// then 2 hours, leaving 184, then 3 minutes and 4 seconds. All four pointers must be valid, as
// each is written.
void splitDuration(int seconds, int* days, int* hours, int* minutes, int* secs) {
  *days = 0;
  *hours = 0;
  *minutes = 0;
  if (seconds > 86399) {
    *days = seconds / 86400;
    seconds %= 86400;
  }
  if (seconds > 3599) {
    *hours = seconds / 3600;
    seconds %= 3600;
  }
  if (seconds > 59) {
    *minutes = seconds / 60;
    seconds %= 60;
  }
  *secs = seconds;
}

Markup formatDuration(WebRequest* request) {
  TimeRange span;
  formStartEnd(&span, *request);
  std::int64_t length = 0;
  // If either end is unset the length stays 0. The subtraction is done in 64 bits so that it
  // cannot overflow before the result is narrowed.
  if (span.start.seconds != TIME_UNSET && span.end.seconds != TIME_UNSET)
    length = static_cast<std::int64_t>(span.end.seconds) - span.start.seconds;
  int parts[4] = {};
  splitDuration(static_cast<int>(length), &parts[0], &parts[1], &parts[2], &parts[3]);
  // In the order of parts, largest unit first. Each translation must keep exactly one %i, which
  // takes the count.
  const char* forms[4] = {text(45, 22, "%i day"), text(45, 23, "%i hour"),
                          text(45, 24, "%i minute"), text(45, 25, "%i second")};
  // Parts that are zero are left out: 5400 seconds splits into 0, 1, 30, 0 and yields two pieces.
  // A length of 0 yields none.
  std::vector<Markup> pieces;
  for (int i = 0; i < 4; ++i) {
    // The catalogue's words escaped, the number as it is.
    if (parts[i] != 0) pieces.push_back(messageMarkup(formatText(forms[i], parts[i])));
  }
  return joinMarkup(pieces, ", ");
}

}  // namespace tallro::webagent
