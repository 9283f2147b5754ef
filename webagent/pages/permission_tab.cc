/*
 * Builds the page on which an item's readers and writers are chosen, and works out which users it
 * lists. The lists start from the rights stored on the item, take in the additions still held in
 * the form and then lose its removals; nothing here stores the result. genPermissionTab picks the
 * layout from the form's permissionKind: 0 and 1 get an explanation, 2 gets the choosers, the
 * directory and the member list. In that third layout accessToggle decides between writers (1) and
 * readers. Markup goes out in call order and tables span several calls, so the order of the
 * writers is part of the layout.
 */
#include "webagent/pages/permission_tab.h"

#include <memory>
#include <string>

#include "directory/domain_user_sets.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "webagent/core/copy_privacy.h"
#include "webagent/core/database_names.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/choosers.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/select_lists.h"

namespace tallro::webagent {
namespace {

// The label doubles as the filter value for no choice: genPermissionChoosers compares the form's
// filter with this text, so both must come from the same catalogue message.
std::string allName() { return catgets(processCatalogue(), 62, 37, "All"); }

// Escaped because the path is written inside quoted src attributes.
Markup icons() { return htmlEscape(iconPath()); }

// The form's database and group filters; "All" when absent.
std::string databaseFilter(const EventForm& form) {
  return form.permissionDatabaseFilter.value_or(allName());
}

// The explanation of Default (message 1) or Open (message 2) for the item's type.
Markup explanation(const Event* item, int message) {
  // Rows are meeting, task and reminder, in the order of the type index below; columns are Default
  // and Open. The message must be 1 or 2, as it indexes the column directly.
  static constexpr const char* kTexts[3][2] = {
      {"Only the originator may make changes to the meeting details, but all participants may "
       "read the meeting details.",
       "Only the originator may make changes to the meeting, but all Tallyra users may read the "
       "meeting details."},
      {"Only the originator may make changes to the task details, but all participants may read "
       "the task details.",
       "Only the originator may make changes to the task, but all Tallyra users may read the task "
       "details."},
      {"Only the originator may make changes to the reminder details, but all participants may "
       "read the reminder details.",
       "Only the originator may make changes to the reminder, but all Tallyra users may read the "
       "reminder details."},
  };
  // No item, or a type other than to-do and reminder, falls back to the meeting wording.
  const int type = item == nullptr               ? 0
                   : item->type == ITEM_TODO     ? 1
                   : item->type == ITEM_REMINDER ? 2
                                                 : 0;
  // An Open reminder has type 2 and message 2, so it asks for 44, 2 with kTexts[2][1] as the
  // English text.
  return catalogueText(42 + type, message, kTexts[type][message - 1]);
}

// A null set means the form holds no change of that kind; the list then stays as it is. The same
// goes for minus.
void unionWith(DomainUserSet* list, const std::unique_ptr<DomainUserSet>& other) {
  if (other != nullptr) DomainUserSetUnion(list, other.get());
}

void minus(DomainUserSet* list, const DomainUserSet* other) {
  if (other != nullptr) DomainUserSetMinus(list, other);
}

// The item's readers (writers) for each database of the list: everyone there
// when the owner copy names nobody, the rule the rights checks apply.
void addStoredMembers(DomainUserSet* list, const Event* item, UserSet Event::*member) {
  // Only the changers member selects the writers; another member pointer is taken as the readers.
  if (member == &Event::changers) {
    EventWritersToDomainSet(list, item);
  } else {
    EventReadersToDomainSet(list, item);
  }
  if (!namesNobody(item, member)) return;
  // Only databases already in the list are widened to everyone, so a database that should show
  // this way needs its node before this call. That is why addChosenDatabaseNode runs first in
  // currentWriters and currentReaders.
  for (DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    const UserSet everyone = everyoneIn(node->domain);
    orbits(&node->set, &everyone);
  }
}

}  // namespace

// Gives the list a node for the database chosen in the form, so that it takes part in the later
// steps even if the item has no copy there. The alias is tried before the name, but the node is
// always keyed by the name. If neither lookup finds a database, the list is unchanged.
void addChosenDatabaseNode(WebRequest* request, DomainUserSet* list) {
  const EventForm* form = request->eventForm.get();
  if (form == nullptr || list == nullptr) return;
  const std::string chosen = databaseFilter(*form);
  dbdom* d = findDatabaseByAlias(chosen);
  if (d == nullptr) d = findDatabaseByName(chosen);
  if (d != nullptr && !d->name.empty()) GetDomainUserSetNode(list, d->name.c_str());
}

void addAttendeesToDomainSet(DomainUserSet* list, const Event* item) {
  if (list == nullptr || item == nullptr) return;
  // An item without a database has its invitees put in the head node, and its further copies are
  // not visited.
  if (item->database.empty()) {
    orbits(&list->set, &item->invitees);
    return;
  }
  // The walk starts at the given copy and follows nextCopy, so copies ahead of it in the chain are
  // not seen. Invitees are OR-ed in, which keeps members the node already has.
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->database.empty()) continue;
    if (DomainUserSet* node = GetDomainUserSetNode(list, copy->database.c_str()))
      orbits(&node->set, &copy->invitees);
  }
}

// Computes the writers as they would stand with the form's changes. Removals come last and so win
// over both stored and added users: with 3 and 5 stored, 7 added, and 5 and 7 removed, only 3
// remains. The caller owns the new list.
std::unique_ptr<DomainUserSet> currentWriters(WebRequest* request) {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  addChosenDatabaseNode(request, list.get());
  if (const Event* item = itemUnderEdit(request))
    addStoredMembers(list.get(), item, &Event::changers);
  if (const EventForm* form = request->eventForm.get()) {
    unionWith(list.get(), form->writersAdded);
    minus(list.get(), form->writersRemoved.get());
  }
  return list;
}

// Readers are the stored ones plus the invitees and the participants just added in the form, less
// the removed readers and then the current writers. With reader 2 stored, 4 invited and 4 also a
// writer, only 2 is listed. Where the writers are everyone in a database, no reader of that
// database is left.
std::unique_ptr<DomainUserSet> currentReaders(WebRequest* request) {
  const std::unique_ptr<DomainUserSet> writers = currentWriters(request);
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  addChosenDatabaseNode(request, list.get());
  if (const Event* item = itemUnderEdit(request)) {
    addStoredMembers(list.get(), item, &Event::readers);
    addAttendeesToDomainSet(list.get(), item);
  }
  if (const EventForm* form = request->eventForm.get()) {
    unionWith(list.get(), form->readersAdded);
    unionWith(list.get(), form->addedParticipants);
    minus(list.get(), form->readersRemoved.get());
  }
  // Who may change the item may read it: listed once, among the writers.
  minus(list.get(), writers.get());
  return list;
}

// Merges into the caller's list rather than replacing it. Without a form, or with a toggle other
// than 1, the readers are taken.
void permissionMembers(WebRequest* request, DomainUserSet* list) {
  const EventForm* form = request->eventForm.get();
  const bool writers = form != nullptr && form->accessToggle == 1;
  const std::unique_ptr<DomainUserSet> members =
      writers ? currentWriters(request) : currentReaders(request);
  DomainUserSetUnion(list, members.get());
}

int genPermissionKind(WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  replyWrite(
      {"<table border=0 cellspacing=0 cellpadding=0 width=\"1%\"><tr><td valign=top "
       "align=left><b>",
       fieldLabel("apf", catalogueText(45, 10, "Permissions:")),
       "</b></td></tr><tr><td align=left>"});
  // Without a form entry 0 is selected, the same kind genPermissionTab then lays out.
  genSelect("apf", form != nullptr ? form->permissionKind : 0, PermissionChoiceNames(), {}, 0);
  replyPrintf(
      "</td></tr><tr><td align=center>"
      "<input type=image src=\"%s/setperm.gif\" %s name=es vspace=10 border=0><br>\n"
      "</td></tr></table>",
      icons(), imageAlt("setperm.gif"));
  return 0;
}

// Needs a form, which it dereferences unchecked; genPermissionTab calls it only for kind 2, a
// value that can come only from a form.
int genPermissionChoosers(WebRequest* request) {
  const EventForm& form = *request->eventForm;
  std::string database = databaseFilter(form);
  // The choosers show one actual database, so "All" is replaced by the main database's label, or
  // by an empty name when there is no main database. The form's filter itself is not changed.
  if (database == allName()) {
    const dbdom* main = maindbdom();
    database = main == nullptr ? "" : databaseLabel(main);
  }
  const std::string group = form.permissionGroupFilter.value_or(allName());
  replyWrite({"<table cellpadding=0 cellspacing=0 border=0><tr><td><b>",
              fieldLabel("adf", catalogueText(47, 4, "Database:")), "</b><br></td></tr><tr><td>"});
  genDatabaseFilter(nullptr, database.c_str(), "adf");
  replyPrintf(
      "</td></tr><tr><td align=center>"
      "<input type=image src=\"%s/shodatap.gif\" %s border=0 name=es vspace=10>\n<br>"
      "</td></tr><tr><td><b>%s&nbsp;&nbsp;</b><br></td></tr><tr><td>",
      icons(), imageAlt("shodatap.gif"), fieldLabel("agf", catalogueText(47, 5, "Group:")));
  genGroupSelect(database.c_str(), group.c_str(), "agf", 8);
  replyPrintf(
      "</td></tr><tr><td align=center>"
      "<input type=image src=\"%s/shogrupp.gif\" %s vspace=10 border=0 name=es>\n"
      "</td></tr></table>",
      icons(), imageAlt("shogrupp.gif"));
  return 0;
}

// Lists the users to pick from under "awa" for writers or "ara" for readers; genPermissionTab must
// label the field with the same choice. Like the choosers, it needs a form.
int genPermissionDirectory(WebRequest* request) {
  EventForm& form = *request->eventForm;
  const std::string database = databaseFilter(form);
  std::string group = form.permissionGroupFilter.value_or(allName());
  genGroupUserSelect(database.c_str(), &group, form.accessToggle == 1 ? "awa" : "ara", nullptr, 1,
                     14, nullptr);
  // The group is passed by pointer, so the call may change it. The result is kept only if the form
  // already had a filter; an absent one stays absent and goes on meaning "All".
  if (form.permissionGroupFilter) form.permissionGroupFilter = group;
  replyPrintf(
      "<center><input type=image src=\"%s/selectp.gif\" %s name=ssl vspace=10 border=0>\n"
      "</center>",
      icons(), imageAlt("selectp.gif"));
  return 0;
}

// The values sent back are the numbers that accessToggle is tested against, so the labels must
// keep readers first and writers second.
void genReadWriteToggle(WebRequest* request) {
  static constexpr const char* kValues[] = {"0", "1"};
  const EventForm* form = request->eventForm.get();
  genSelect("atg", form != nullptr ? form->accessToggle : 0, AccessKindNames(), kValues, 1);
}

int genCustomPermissionToggle(WebRequest* request) {
  replyWrite({"<table border=0 cellspacing=0 cellpadding=0 width=\"0%\"><tr><td><b>",
              fieldLabel("atg", catalogueText(45, 11, "Custom Permissions:")),
              "</b>\n</td></tr><tr><td>"});
  genReadWriteToggle(request);
  replyPrintf(
      "</td></tr><tr><td align=center>"
      "<input type=image src=\"%s/view.gif\" %s border=0 vspace=10 name=es><br>\n"
      "</td></tr></table>",
      icons(), imageAlt("view.gif"));
  return 0;
}

int genPermissionMemberList(WebRequest* request) {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  addChosenDatabaseNode(request, list.get());
  permissionMembers(request, list.get());
  const EventForm* form = request->eventForm.get();
  const bool writers = form != nullptr && form->accessToggle == 1;
  // Named after the toggle's label and the kind of access it lists.
  const LabelTable kinds = AccessKindNames();
  // The index is checked against the table's size, so a label table that is too short gives an
  // empty label instead of a read past its end.
  const std::size_t kind = writers ? 1 : 0;
  genDomainUserSetSelect(list.get(), nullptr, 1, writers ? "aws" : "ars", 9,
                         partNaming("atg", writers ? "aws" : "ars",
                                    textOrEmpty(kind < kinds.size() ? kinds[kind] : nullptr)));
  return 0;
}

int genPermissionTab(WebRequest* request) {
  const EventForm* form = request->eventForm.get();
  Event* item = itemUnderEdit(request);
  genHidden("es", nullptr);
  // A title in the form wins over the item's even when it is empty, so a title the user has
  // cleared shows as cleared.
  const std::string title = form != nullptr && form->title ? *form->title
                            : item != nullptr              ? item->title
                                                           : "";
  replyWrite(
      {"<b>", catalogueText(46, 8, "Title:"), "&nbsp;&nbsp;</b>\n", htmlEscape(title), "\n<br>\n"});
  genOriginatorLine(item, !request->session->bun.empty());
  // Both layouts begin by closing a table cell and row that are already open at this point.
  // Without a form the Default layout is used.
  switch (form != nullptr ? form->permissionKind : 0) {
    case 0:
    case 1: {
      // Default writes its cells a line each; Open on one line.
      const bool open = form != nullptr && form->permissionKind == 1;
      const Markup lineEnd = open ? Markup() : Markup("\n");
      replyWrite(
          {"</td></tr>", lineEnd, "<tr><td width=\"25%\" valign=top align=center>", lineEnd});
      genPermissionKind(request);
      genBreaks(5);
      replyWrite({"</td><td width=\"75%\" valign=top align=left>", lineEnd, "<b>",
                  open ? catalogueText(45, 27, "OPEN:") : catalogueText(45, 26, "DEFAULT:"),
                  "&nbsp;&nbsp;</b>", explanation(item, open ? 2 : 1)});
      break;
    }
    case 2:
      replyWrite("</td></tr><tr><td valign=top align=center>");
      genPermissionKind(request);
      replyWrite("</td><td valign=top>");
      genPermissionChoosers(request);
      // The table opened here stays open across the directory, the two arrow buttons and the
      // member list, and is closed after genPermissionMemberList.
      replyWrite(
          {"</td><td valign=top><table cellpadding=0 cellspacing=0 width=\"100%\" border=0>"
           "<tr><td width=\"29%\" valign=top><b>",
           fieldLabel(form != nullptr && form->accessToggle == 1 ? "awa" : "ara",
                      catalogueText(45, 1, "User Directory:")),
           "&nbsp;&nbsp;</b><br>"});
      genPermissionDirectory(request);
      // This text passes through printf formatting, so a percent sign is doubled here, while the
      // replyWrite pieces above use a single one.
      replyPrintf(
          "</td><td width=\"12%%\" align=left>"
          "<input type=image src=\"%s/adarrowp.gif\" %s name=acd border=0>\n"
          "<input type=image src=\"%s/removep.gif\" %s name=acs border=0>\n"
          "</td><td width=\"59%%\" valign=top align=left>",
          icons(), imageAlt("adarrowp.gif"), icons(), imageAlt("removep.gif"));
      genCustomPermissionToggle(request);
      genPermissionMemberList(request);
      replyWrite("</td></table>");
      break;
    // For another kind only the hidden field, the title and the originator line have been written.
    default:
      break;
  }
  return 0;
}

}  // namespace tallro::webagent
