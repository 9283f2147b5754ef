// The Participants tab of the item editor.
#include "webagent/pages/participants_tab.h"

#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "runtime/time_value.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/todo_states.h"
#include "webagent/core/database_names.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/user_lookup.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/availability_grid.h"
#include "webagent/pages/choosers.h"
#include "webagent/pages/editor_buttons.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/pages/html_text.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/select_lists.h"

namespace tallro::webagent {
namespace {

Markup boldLabel(int set, int message, const char* english) {
  return "<b>" + catalogueText(set, message, english) + "&nbsp;&nbsp;</b>";
}

int typeOf(const WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  return item != nullptr ? item->type : 0;
}

bool isMeeting(const WebRequest* request) { return typeOf(request) == ITEM_EVENT; }

Markup icons() { return htmlEscape(iconPath()); }

// Filters are held as text, so "no filter" is this catalogue word and not a fixed English string;
// genDatabaseChooser compares against it.
std::string allText() { return catgets(processCatalogue(), 62, 37, "All"); }

// A filter text of the form; "All" when it has none.
std::string filterOf(const std::optional<std::string>& filter) {
  return filter ? *filter : allText();
}

// The filter labels of the item's type.
LabelTable participantFilterNames(int type) {
  if (type == ITEM_TODO) return CompletionFilterNames();
  if (type == ITEM_REMINDER) return SeenFilterNames();
  return ResponseFilterNames();
}

// The position of the form's participant filter among the labels of the
// item's type; 0 ("All") for none or another text.
int participantFilterIndex(const WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  if (form == nullptr || !form->userFilter) return 0;
  return findNameIndex(participantFilterNames(typeOf(request)), form->userFilter->c_str());
}

// The copies of the item, each with its node of the list (made when missing).
template <typename Rule>
void forEachCopy(const WebRequest* request, DomainUserSet* list, Rule rule) {
  // The rule gets the node's set itself and narrows it in place. User numbers are compared only
  // within one database, hence the pairing of copy and node by database name. A node whose
  // database has no copy is never passed to the rule and keeps its users.
  for (Event* copy = itemUnderEdit(request); copy != nullptr; copy = copy->nextCopy.get()) {
    DomainUserSet* node = GetDomainUserSetNode(list, copy->database.c_str());
    if (node != nullptr) rule(copy, &node->set);
  }
}

// Users added in this edit cannot have answered yet.
void removeAdded(const WebRequest* request, DomainUserSet* list) {
  // Needed besides the answer sets of the copies: a user added from a database that has no copy of
  // the item yet is not reached by forEachCopy and would stay in a list of people who answered.
  if (request->eventForm && request->eventForm->addedParticipants)
    DomainUserSetMinus(list, request->eventForm->addedParticipants.get());
}

UserSet unionOf(std::initializer_list<const UserSet*> sets) {
  UserSet all;
  for (const UserSet* s : sets) orbits(&all, s);
  return all;
}

// The item's copy for the current database, without making one.
Event* currentCopy(const WebRequest* request) {
  // The result depends on the current database, so a caller must have entered the user's database
  // first; it is null when the item has no copy there.
  return evexistingdbcopy(itemUnderEdit(request), curdbdom());
}

}  // namespace

int genParticipantsTab(WebRequest* request) {
  Event* item = itemUnderEdit(request);
  genComment("start the participants dialog");
  // Goes out before the check below, so the form has an ep field even when the tab stays empty.
  replyPrintf("<input type=hidden name=\"ep\" value=\"\">\n");
  if (item == nullptr || !request->eventForm) return 0;
  const EventForm& form = *request->eventForm;
  // The title held in the form wins over the stored one, so an unsaved change is shown.
  replyPrintf("%s%s<br>\n", boldLabel(46, 8, "Title:"), form.title ? *form.title : item->title);
  genOriginatorLine(item, !request->session->bun.empty());
  genParticipantsRow(request, request->session->editState.get());
  genAvailabilityRow(request);
  genComment("end the participants dialog");
  return 0;
}

void genParticipantsRow(WebRequest* request, ViewEditState* state) {
  replyPrintf("<tr><td valign=top>");
  genChooserCell(request);
  replyPrintf("</td><td valign=top>");
  // This item only decides between the meeting layout and the other one; the lists inside find the
  // item through the request.
  genDirectoryAndParticipants(request, state != nullptr ? state->item.get() : nullptr);
  if (isMeeting(request)) {
    replyPrintf("</td><td width=\"33%%\" valign=top>");
    genFindFreeTime(request);
  }
  replyPrintf("</td></tr>");
}

void genChooserCell(WebRequest* request) { genDatabaseGroupChoosers(request); }

// Both buttons carry the name ep and submit the same form, so pressing either sends the database
// and the group choice together.
void genDatabaseGroupChoosers(WebRequest* request) {
  const Markup root = icons();
  replyPrintf("%s<br>", fieldLabel("dbf", boldLabel(47, 4, "Database:")));
  genDatabaseChooser(request->session.get(), request->eventForm.get());
  replyPrintf("<center><input type=image src=\"%s/shodata.gif\" %s vspace=10 border=0 name=ep><br>",
              root, imageAlt("shodata.gif"));
  replyPrintf("</center>%s<br>", fieldLabel("gpf", boldLabel(47, 5, "Group:")));
  genGroupChooser(request->eventForm.get());
  replyPrintf(
      "<br><center><input type=image src=\"%s/shogroup.gif\" %s vspace=10 border=0 "
      "name=ep>\n",
      root, imageAlt("shogroup.gif"));
  replyPrintf("</center>");
}

void genDatabaseChooser(WebSession*, EventForm* form) {
  std::string selected = form != nullptr ? filterOf(form->databaseFilter) : allText();
  // Without a database filter the main database is preselected instead of "All"; only the
  // chooser's own text changes, not the form's filter. With no main database it stays at "All".
  if (selected == allText()) {
    if (const dbdom* main = maindbdom()) selected = databaseLabel(main);
  }
  genDatabaseFilter(nullptr, selected.c_str(), "dbf");
}

void genGroupChooser(EventForm* form) {
  if (form == nullptr) return;
  const std::string database = filterOf(form->databaseFilter);
  const std::string group = filterOf(form->groupFilter);
  genGroupSelect(database.c_str(), group.c_str(), "gpf", 11);
}

// One outer table holds three cells: the directory with its select button, the add and remove
// arrows, and the participants. Only a meeting gets the availability filter with its button and
// the toggle below the participants.
void genDirectoryAndParticipants(WebRequest* request, Event* item) {
  const Markup root = icons();
  const bool meeting = item != nullptr && item->type == ITEM_EVENT;
  replyPrintf("<table cellpadding=0 cellspacing=0 border=0 width=\"100%%\"><tr>\n");
  replyPrintf("<td width=\"40%%\" align=center valign=top>");
  replyPrintf("<table cellpadding=0 cellspacing=0 border=0 width=\"1%%\">");
  replyPrintf("<tr><td valign=top>");
  replyPrintf("<b>%s&nbsp;&nbsp;</b><br>\n",
              fieldLabel("au", catalogueText(47, 1, "User") + "&nbsp;" +
                                   catalogueText(47, 2, "Directory:")));
  if (meeting) {
    genAvailabilityFilter(request);
    replyPrintf("<center>");
    if (browserShowsAvailability(request->session->bnv))
      replyPrintf("<input type=image src=\"%s/shoavail.gif\" %s vspace=10 border=0 name=ep>\n",
                  root, imageAlt("shoavail.gif"));
    replyPrintf("</center>");
  }
  replyPrintf("</td></tr><tr><td>");
  genDirectoryList(request);
  replyPrintf("</td></tr>");
  replyPrintf("<tr><td align=center width=\"20%%\">");
  replyPrintf("<input type=image src=\"%s/select.gif\" %s name=ssl vspace=10 border=0>\n", root,
              imageAlt("select.gif"));
  replyPrintf("</td></tr></table></td>");
  replyPrintf("<td width=\"20%%\" align=center>");
  replyPrintf("<input type=image src=\"%s/adarrow.gif\" %s border=0 name=add>\n\n", root,
              imageAlt("adarrow.gif"));
  replyPrintf("<input type=image src=\"%s/removea.gif\" %s border=0 name=sub>\n", root,
              imageAlt("removea.gif"));
  replyPrintf("</td>");
  replyPrintf("<td width=\"40%%\" align=right valign=top>");
  replyPrintf("<table cellpadding=0 cellspacing=0 border=0><tr><td valign=top>");
  replyPrintf("%s\n", fieldLabel("su", boldLabel(47, 3, "Participants:")));
  replyPrintf("</td></tr><tr><td>");
  genParticipantFilterCell(request);
  replyPrintf("</td></tr><tr><td align=center>");
  replyPrintf("<input type=image src=\"%s/%s.gif\" %s border=0 vspace=10 name=ep>\n", root,
              meeting ? "shoresp" : "shostat", imageAlt(meeting ? "shoresp.gif" : "shostat.gif"));
  replyPrintf("</td></tr><tr><td>");
  genParticipantList(request);
  replyPrintf("</td></tr>");
  if (meeting) {
    replyPrintf("<tr><td align=center>");
    genAvailabilityToggle(request);
    replyPrintf("</td></tr>");
  }
  replyPrintf("</table></td></tr></table>");
}

void genAvailabilityFilter(WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  const int index =
      form != nullptr && form->availabilityFilter
          ? findNameIndex(AvailabilityFilterNames(), form->availabilityFilter->c_str())
          : 0;
  genSelect("avf", index, AvailabilityFilterNames(), {}, 1,
            partNaming("au", "avf", fieldPartName(FieldPart::kFilter)));
}

void genDirectoryList(WebRequest* request) {
  EventForm* form = request->eventForm.get();
  if (form == nullptr) return;
  const std::string database = filterOf(form->databaseFilter);
  std::string group = filterOf(form->groupFilter);
  if (isMeeting(request)) {
    // Each user marked available or not in the meeting's span as the form has it.
    TimeRange span;
    formTimeRange(request, &span);
    const std::string mode = filterOf(form->availabilityFilter);
    genAvailabilityUserSelect(itemUnderEdit(request), span, database.c_str(), &group, mode.c_str(),
                              "au", 1, 12, nullptr);
  } else {
    genGroupUserSelect(database.c_str(), &group, "au", keepSchedulableUsers, 1, 17, nullptr);
  }
  // The page names the group actually listed.
  form->groupFilter = group;
}

void genParticipantFilterCell(WebRequest* request) { genParticipantFilter(request); }

void genParticipantFilter(WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  // With no filter text the select is left out, which fits the list: participantFilterIndex gives
  // 0 for the same case and nothing is filtered.
  if (form == nullptr || !form->userFilter) return;
  genSelect("iuf", participantFilterIndex(request), participantFilterNames(typeOf(request)), {}, 1,
            partNaming("su", "iuf", fieldPartName(FieldPart::kFilter)));
}

void participantsForList(WebRequest* request, DomainUserSet* list) {
  if (request == nullptr || list == nullptr || itemUnderEdit(request) == nullptr) return;
  // The full set must be in the list first, because the filters only take users away; run on an
  // empty list they would leave it empty.
  formParticipants(list, *request);
  switch (typeOf(request)) {
    case ITEM_EVENT:
      filterMeetingParticipants(request, list);
      break;
    case ITEM_TODO:
      filterTaskParticipants(request, list);
      break;
    case ITEM_REMINDER:
      filterReminderParticipants(request, list);
      break;
    default:
      break;
  }
}

// Applies the chosen response filter in two steps: users added in this edit go first, unless the
// filter is for missing responses, where they belong; then the answer sets of each copy narrow its
// node. A user in both accepted and declined counts as maybe, and participantStatusMark reads the
// bits alike.
void filterMeetingParticipants(WebRequest* request, DomainUserSet* list) {
  // Positions in ResponseFilterNames.
  enum { kResponded = 1, kNoResponse, kAccepted, kDeclined, kMaybe, kUninterested };
  const int filter = participantFilterIndex(request);
  if (filter == 0) return;
  if (filter != kNoResponse) removeAdded(request, list);
  forEachCopy(request, list, [filter](Event* copy, UserSet* users) {
    switch (filter) {
      // Accepted alone: with accepted {2, 5} and declined {5}, user 2 stays and user 5 is left to
      // the maybe filter.
      case kAccepted:
        andbits(users, &copy->accepted);
        andnotbits(users, &copy->declined);
        break;
      case kDeclined:
        andbits(users, &copy->declined);
        andnotbits(users, &copy->accepted);
        break;
      // Two intersections keep those in both sets, user 5 in the example above.
      case kMaybe:
        andbits(users, &copy->declined);
        andbits(users, &copy->accepted);
        break;
      case kUninterested:
        andbits(users, &copy->uninterested);
        break;
      case kResponded: {
        // The union is built first because narrowing by one set after the other would keep only
        // users found in all three.
        const UserSet answered = unionOf({&copy->declined, &copy->accepted, &copy->uninterested});
        andbits(users, &answered);
        break;
      }
      case kNoResponse:
        andnotbits(users, &copy->declined);
        andnotbits(users, &copy->accepted);
        andnotbits(users, &copy->uninterested);
        break;
      default:
        break;
    }
  });
}

void filterTaskParticipants(WebRequest* request, DomainUserSet* list) {
  // Positions in CompletionFilterNames.
  enum { kUnseen = 1, kSeen, kIncomplete, kCompleted };
  const int filter = participantFilterIndex(request);
  if (filter == 0) return;
  // Added users have neither finished nor seen the task, so they are removed for these two filters
  // and kept for incomplete and unseen.
  if (filter == kCompleted || filter == kSeen) removeAdded(request, list);
  forEachCopy(request, list, [filter](Event* copy, UserSet* users) {
    const UserSet completed = todoCompletedUsers(copy);
    switch (filter) {
      case kCompleted:
        andbits(users, &completed);
        break;
      case kIncomplete:
        andnotbits(users, &completed);
        break;
      case kSeen:
        andbits(users, &copy->accepted);
        break;
      case kUnseen:
        andnotbits(users, &copy->accepted);
        break;
      default:
        break;
    }
  });
}

void filterReminderParticipants(WebRequest* request, DomainUserSet* list) {
  // Positions in SeenFilterNames.
  enum { kSeen = 1, kUnseen };
  const int filter = participantFilterIndex(request);
  if (filter == 0) return;
  if (filter == kSeen) removeAdded(request, list);
  forEachCopy(request, list, [filter](Event* copy, UserSet* users) {
    if (filter == kSeen)
      andbits(users, &copy->accepted);
    else
      andnotbits(users, &copy->accepted);
  });
}

// Builds labels and option values side by side, index for index, then hands them to genMultiSelect
// as pointers. The list is made in the login database, filled and filtered by participantsForList,
// and walked node by node.
void genParticipantList(WebRequest* request) {
  std::unique_ptr<DomainUserSet> list;
  {
    // The first node belongs to the login database.
    CurrentDomainScope login(logindbdom());
    list = NewDomainUserSet();
  }
  participantsForList(request, list.get());
  // Reaching this count ends both loops early, without scanning the remaining bits and nodes.
  const int count = DomainUserSetCount(list.get());
  // Plain names are enough when there is one node and the current database is the main one;
  // otherwise options can carry a value made from database and name.
  const bool withValues = list->next != nullptr || curdbdom() != maindbdom();

  std::vector<std::string> labels, values;
  bool anyValue = false;
  for (const DomainUserSet* node = list.get();
       node != nullptr && static_cast<int>(labels.size()) < count; node = node->next.get()) {
    dbdom* database = node->domain.empty() ? nullptr : findDatabaseByName(node->domain);
    // Must be entered before the two calls that follow: they get only a user number to go by, and
    // participantStatusMark picks the item's copy by the current database.
    CurrentDomainScope scope(database);
    for (int user = 0; user < nbits(&node->set) && static_cast<int>(labels.size()) < count;
         ++user) {
      if (!testbit(&node->set, user)) continue;
      const std::string name = shownUserName(user);
      const char mark = participantStatusMark(request, user);
      labels.push_back(mark != 0 ? std::string(1, mark) + "--" + name : name);
      std::string value = userOptionValue(withValues && database != nullptr, node->domain, name);
      // Without a mark of its own, a name that looks marked ("X--...") would
      // lose its first three characters when read back as a label.
      if (value.empty() && mark == 0 && name.size() >= 3 && name.compare(1, 2, "--") == 0)
        value = qualifiedUserName("", name);  // the current database
      anyValue = anyValue || !value.empty();
      values.push_back(std::move(value));
    }
  }
  // These pointers refer into labels and, further down, values, so neither vector may change
  // before genMultiSelect has run.
  const std::vector<const char*> labelTexts = textPointers(labels);
  std::vector<const char*> valueTexts;
  // Without a single value the vector stays empty; otherwise it is as long as the labels, with
  // null for an option that has none.
  if (anyValue)
    for (const std::string& v : values) valueTexts.push_back(v.empty() ? nullptr : v.c_str());
  genMultiSelect(12, "su", {}, labelTexts, valueTexts, 1);
}

// Gives the letter shown before a participant's name, or 0 for none. The user number must belong
// to the current database, whose copy supplies the bits.
char participantStatusMark(WebRequest* request, int user) {
  Event* copy = currentCopy(request);
  if (copy == nullptr) return 0;
  const bool y = testbit(&copy->accepted, user) != 0;
  const bool n = testbit(&copy->declined, user) != 0;
  const bool x = testbit(&copy->uninterested, user) != 0;
  switch (copy->type) {
    case ITEM_EVENT:
      // Uninterested counts only by itself: combined with accepted or declined it gives no mark.
      // The test for both bits must precede the single ones, or a maybe would show as Y.
      if (x) return y || n ? 0 : 'U';
      if (y && n) return 'M';
      if (y) return 'Y';
      if (n) return 'N';
      return 0;
    case ITEM_TODO:
      return taskDoneForShownDay(user, request) ? 'Y' : 0;
    case ITEM_REMINDER: {
      UserSet seen;
      reminderSeenUsers(&seen, copy);
      return testbit(&seen, user) ? 'S' : 0;
    }
    default:
      return 0;
  }
}

bool taskDoneForShownDay(int user, WebRequest* request) {
  const Event* copy = currentCopy(request);
  if (copy == nullptr || !request->session) return false;
  // The day is the one the session shows, so the same task can be marked on one day's page and
  // unmarked on another.
  const WebSession& s = *request->session;
  TimeRange day;
  DayRange(&day, s.shownYear, s.shownMonth, s.shownDay);
  return todoDoneByDay(day, copy, user) != 0;
}

void reminderSeenUsers(UserSet* out, Event* copy) {
  if (out == nullptr || copy == nullptr) return;
  // orbits adds to out and does not clear it, so the caller starts with an empty set. One of the
  // four bits is enough to count as seen, since an answer implies that the reminder was read.
  orbits(out, &copy->seen);
  orbits(out, &copy->accepted);
  orbits(out, &copy->declined);
  orbits(out, &copy->uninterested);
}

void formTimeRange(WebRequest* request, TimeRange* out) {
  // Unset first, so that without a session the caller gets an unset range and not leftover values.
  UnsetTimeRange(out);
  if (request != nullptr && request->session) formStartEnd(out, *request);
}

bool browserShowsAvailability(int browserCode) {
  // Codes 1, 2, 4, 5 and 7 do without the availability buttons; other codes, such as 3, 6 or an
  // unknown one, get them.
  switch (browserCode) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 7:
      return false;
    default:
      return true;
  }
}

void genAvailabilityToggle(WebRequest* request) {
  if (!browserShowsAvailability(request->session->bnv)) return;
  const Markup root = icons();
  // Exactly one of the two buttons is written, and its field name, hfg or dfg, tells the next
  // request which way to switch.
  if (request->eventForm && request->eventForm->availabilityShown)
    replyPrintf("<input type=image vspace=10 src=\"%s/hideavail.gif\" %s border=0 name=\"hfg\">",
                root, imageAlt("hideavail.gif"));
  else
    replyPrintf("<input type=image vspace=10 src=\"%s/shoavail2.gif\" %s border=0 name=\"dfg\">",
                root, imageAlt("shoavail2.gif"));
}

void genAvailabilityRow(WebRequest* request) {
  if (!request->eventForm || !request->eventForm->availabilityShown) return;
  // Three columns is the full width of a meeting's row from genParticipantsRow; other types have
  // two cells there.
  replyPrintf("<tr><td colspan=3 align=center>");
  writeAvailabilityGrid(request);
  replyPrintf("</td></tr>");
}

}  // namespace tallro::webagent
