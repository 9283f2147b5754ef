/*
 * Writes the security page of the dialog, as either the password steps or the permission view. The
 * permission view holds the database and group filters, a directory with arrows beside the current
 * holders of one right, the workday times and the overbooking choice. Unsaved additions and
 * removals live in the DialogForm, travel as hidden fields, and are laid over a copy of the user's
 * permission record for display. typeLists ties the chosen right to its fields and sets, so the
 * directory and the holder list work on the same one. The type chooser must be written before the
 * holder list, which uses the labels it loads.
 */
#include "webagent/pages/security_page.h"

#include <memory>
#include <optional>
#include <string>

#include "directory/domain_user_sets.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/user_info.h"
#include "directory/work_hours.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "webagent/core/database_names.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/choosers.h"
#include "webagent/pages/date_time_pickers.h"
#include "webagent/pages/dialog_bodies.h"
#include "webagent/pages/dialog_page_frame.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/password_page.h"
#include "webagent/pages/select_lists.h"

namespace tallro::webagent {
namespace {

constexpr int kSecuritySet = 54;
constexpr int kGroupRows = 10;
constexpr int kDirectoryRows = 16;
constexpr int kPermissionRows = 11;
constexpr const char* kQuarterHours[] = {"00", "15", "30", "45"};

// Escapes the catalogue text, so a translation with & or < in it cannot break the page.
Markup text(int message, const char* english) {
  return htmlEscape(catgets(processCatalogue(), kSecuritySet, message, english));
}

// Left unescaped, unlike text(), because it stands for an absent filter and is compared with the
// filter values of the form.
std::string allText() { return catgets(processCatalogue(), 62, 37, "All"); }

Markup icons() { return htmlEscape(iconPath()); }

// The pending sets and the list names of one permission type.
struct TypeLists {
  const char* directoryField;  // the users to add, chosen in the directory
  const char* currentField;    // the users to remove, chosen in the current list
  // Both pointers are borrowed from the form and may be null, so a TypeLists must not outlive the
  // form it was made from.
  DomainUserSet* added;
  DomainUserSet* removed;
  // A pointer to member, because the same right has to be read from each per-database copy of the
  // record in turn.
  UserSet Event::*set;  // the record's set of that right
};

// A permission record is an Event whose sets are put to other uses: declined holds the schedulers
// and accepted the agents. A type outside the three gives no lists, and callers have to allow for
// that.
std::optional<TypeLists> typeLists(DialogForm& form) {
  switch (form.permissionTypeShown) {
    case PERMISSION_READERS:
      return TypeLists{"srA", "srS", form.readersAdded.get(), form.readersRemoved.get(),
                       &Event::readers};
    case PERMISSION_SCHEDULERS:
      return TypeLists{"ssA", "ssS", form.schedulersAdded.get(), form.schedulersRemoved.get(),
                       &Event::declined};
    case PERMISSION_AGENTS:
      return TypeLists{"saA", "saS", form.agentsAdded.get(), form.agentsRemoved.get(),
                       &Event::accepted};
    default:
      return std::nullopt;
  }
}

// The name is written without quotes, so it has to be a single word with no spaces.
void writeImageButton(const char* image, const char* name) {
  replyPrintf("<input type=image src=\"%s/%s\" %s name=%s vspace=10 border=0>", icons(), image,
              imageAlt(image), name);
}

// The effective user's permission record as the page shows it: his stored
// one, or the rule in force until he stores one, as OK would store it (he
// alone reads his calendar and acts for himself, everyone schedules him).
std::unique_ptr<Event> shownPermissionRecord(std::int32_t user) {
  const Event* stored = GetUserDat(user);
  if (stored == nullptr) {
    // The new record leaves declined empty, which genPermissionList reads as everyone may
    // schedule.
    std::unique_ptr<Event> record = evnew();
    setbit(&record->readers, user);
    setbit(&record->accepted, user);
    return record;
  }
  // A duplicate is taken so that the users added below affect only what is shown, not the stored
  // record.
  std::unique_ptr<Event> record = evdup(stored);
  if (IsResourceUser(user) != 0) {
    // The administrators look after a resource's calendar.
    for (UserSet Event::*set : {&Event::readers, &Event::accepted}) {
      orbits(&(record.get()->*set), GetAdministrators());
      setbit(&(record.get()->*set), user);
    }
    // An empty set means that everyone may schedule. Adding the user to it would turn that into a
    // list of one and shut out the rest, so he is added only where others are already named.
    if (countbits(&record->declined) != 0) setbit(&record->declined, user);
  }
  return record;
}

}  // namespace

// Checks form and session once for the whole page; the blocks called from here use them without
// testing again.
int genSecurityPage(WebRequest* request) {
  if (request == nullptr || !request->dialogForm || !request->session) return 0;
  // Opened on the domain that is already current, so that the page leaves the same domain in force
  // when it returns, on the password path too.
  const CurrentDomainScope restore(curdbdom());
  replyPrintf("<tr><td><table cellpadding=10><tr><td>");
  genIconWithTitle("secure2.gif", "<b><h3>" + text(4, "Security") + "</h3></b>");
  replyPrintf("</td></tr></table>");
  genSecurityTabs(request);
  replyPrintf("</td></tr>\n<tr><td>\n");
  // Written before the two views part, so pending permission changes also survive a visit to the
  // password tab.
  genHiddenSecurityState(request);
  if (request->kind == PAGE_PASSWORD) {
    genHidden("PW", nullptr);
    genHiddenPasswordState(request);
    // The steps read the stored password afresh.
    FreeUserInfoCache(curdbdom());
    replyPrintf("<table border=0 cellspacing=10 cellpadding=0><tr><td>");
    genPasswordSteps(request);
    replyPrintf("</td></tr></table>");
    return 0;
  }
  genHidden("sc", nullptr);
  // The percent sign is doubled because replyPrintf takes a format; replyWrite takes its text as
  // it is, and there a single one is right.
  replyPrintf("<table cellspacing=0 cellpadding=10 border=1 width=\"100%%\"><tr><td valign=top>");
  genSecurityDbGroup(request);
  replyPrintf("</td><td valign=top>");
  genPermissionEditor(request);
  replyPrintf("</td></tr></table></td></tr>\n<tr><td valign=top>");
  replyPrintf("<table cellspacing=0 cellpadding=10 border=1 width=\"100%%\"><tr><td valign=top>");
  genWorkdayTimes(request);
  replyPrintf("</td><td valign=top>");
  genOverbooking(request);
  replyPrintf("</td></tr></table></td></tr>\n");
  return 0;
}

// The tab number and the image name must agree: 1 goes with tabpass.gif, 0 with tabperm.gif. Any
// page kind other than the password one counts as the permission tab.
void genSecurityTabs(WebRequest* request) {
  const int tab = request->kind == PAGE_PASSWORD ? 1 : 0;
  // A button a tab, as the editor's.
  genTabBarButtons(tab == 1 ? Markup("tabpass.gif") : Markup("tabperm.gif"), SECURITY_TAB_COUNT,
                   tab, securityTabAlt);
}

// Each pending set has a key of its own, all lower case. The select lists use the same letters
// with a capital at the end: sra carries readers already added, srA the users picked in the
// directory. The case of a key therefore matters.
void genHiddenSecurityState(WebRequest* request) {
  const DialogForm& form = *request->dialogForm;
  genComment("BEGIN genHiddenSecurityState");
  genHiddenUserSet(form.readersAdded.get(), "sra");
  genHiddenUserSet(form.schedulersAdded.get(), "ssa");
  genHiddenUserSet(form.agentsAdded.get(), "saa");
  genHiddenUserSet(form.readersRemoved.get(), "srs");
  genHiddenUserSet(form.schedulersRemoved.get(), "sss");
  genHiddenUserSet(form.agentsRemoved.get(), "sas");
  genComment("END genHiddenSecurityState");
}

void genHiddenUserSet(const DomainUserSet* list, const char* key) {
  if (list == nullptr) return;
  // Plain names are enough only when the list has a single node and the main database is current.
  // In other cases the names are to carry their database.
  const bool qualified = list->next != nullptr || curdbdom() != maindbdom();
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    // Decided node by node: a database that cannot be found by name is not put into the user's
    // form name.
    const bool named = qualified && findDatabaseByName(node->domain) != nullptr;
    // Writes one field for each user under the same key, from the highest number down. An empty
    // node writes nothing.
    for (int user = nbits(&node->set) - 1; user >= 0; --user) {
      if (testbit(&node->set, user) == 0) continue;
      genHidden(key, userFormName(user, node->domain.c_str(), named).c_str());
    }
  }
}

int genSecurityDbGroup(WebRequest* request) {
  const DialogForm& form = *request->dialogForm;
  const std::string all = allText();
  std::string database = form.securityDatabaseFilter.value_or(all);
  // The database list shows the main database's label in place of "All" when there is a main
  // database. Only this local copy changes; the group list below still receives the form's own
  // filter.
  if (database == all && maindbdom() != nullptr) {
    const dbdom* main = maindbdom();
    database = databaseLabel(main);
  }
  replyWrite({"<table border=0 cellspacing=0 cellpadding=0>\n<tr><td><b>",
              fieldLabel("sdf", text(7, "Database:")), "</b></td></tr>\n<tr><td>"});
  genDatabaseFilter(curdbdom(), database.c_str(), "sdf");
  replyPrintf("</td></tr>\n<tr><td align=center>");
  writeImageButton("shodatcp.gif", "sc");
  replyWrite({"</td></tr>\n<tr><td><b>", fieldLabel("sgf", text(8, "Group:")),
              "</b></td></tr>\n<tr><td>"});
  genGroupSelect(form.securityDatabaseFilter.value_or(all).c_str(),
                 form.securityGroupFilter.value_or(all).c_str(), "sgf", kGroupRows);
  replyPrintf("</td></tr>\n<tr><td align=center>");
  writeImageButton("shogrupcp.gif", "sc");
  replyPrintf("</td></tr>\n</table>\n");
  return 0;
}

int genPermissionEditor(WebRequest* request) {
  replyPrintf(
      "<table width=\"100%%\" border=0 cellspacing=0 cellpadding=0><tr><td valign=top "
      "align=right>");
  genUserDirectory(request);
  replyPrintf("</td><td width=\"20%%\" align=center>");
  replyPrintf("<input type=image src=\"%s/adarrowb.gif\" %s name=add border=0>\n<br>", icons(),
              imageAlt("adarrowb.gif"));
  replyPrintf("<input type=image src=\"%s/removeb.gif\" %s name=sub border=0>\n", icons(),
              imageAlt("removeb.gif"));
  replyPrintf("</td><td valign=top align=left><table border=0 cellspacing=0 cellpadding=0>\n");
  replyPrintf("<tr><td>");
  // Must run before genPermissionList, because it loads typeLabels, from which that list takes its
  // name.
  genPermissionType(request);
  replyPrintf("</td></tr>\n<tr><td align=center>");
  writeImageButton("show.gif", "sc");
  replyPrintf("</td></tr>\n<tr><td>");
  genPermissionList(request);
  replyPrintf("</td></tr>\n</table></td></tr></table>\n");
  return 0;
}

int genUserDirectory(WebRequest* request) {
  DialogForm& form = *request->dialogForm;
  const std::optional<TypeLists> lists = typeLists(form);
  replyWrite({"<b>",
              lists ? fieldLabel(lists->directoryField, text(21, "User Directory:"))
                    : text(21, "User Directory:"),
              "</b>"});
  // Without a valid permission type there is no field to name the list after, so only the heading
  // and the button are written.
  if (lists) {
    const std::string all = allText();
    // The group filter is passed by address, and an empty optional may not be dereferenced, so
    // "All" is stored in the form first. The form keeps that value afterwards.
    if (!form.securityGroupFilter) form.securityGroupFilter = all;
    genGroupUserSelect(form.securityDatabaseFilter.value_or(all).c_str(),
                       &*form.securityGroupFilter, lists->directoryField, nullptr, 1,
                       kDirectoryRows, nullptr);
  }
  replyPrintf("<center>");
  writeImageButton("seleccp.gif", "ssl");
  replyPrintf("</center>\n");
  return 0;
}

namespace {
// Shared by the whole process and empty until loadPermissionTypeLabels has run.
std::array<std::string, 3> typeLabels;
}  // namespace

void loadPermissionTypeLabels() {
  typeLabels = {catgets(processCatalogue(), kSecuritySet, 22, "Browsers"),
                catgets(processCatalogue(), kSecuritySet, 23, "Schedulers"),
                catgets(processCatalogue(), kSecuritySet, 24, "Proxies")};
}

// Returns the shared array itself, not a copy, so a later load changes what a kept reference
// shows.
const std::array<std::string, 3>& permissionTypeLabels() { return typeLabels; }

int genPermissionType(WebRequest* request) {
  static constexpr const char* kValues[] = {"1", "2", "3"};
  loadPermissionTypeLabels();
  // These pointers reach into typeLabels and hold only until the labels are loaded again.
  const char* labels[] = {typeLabels[0].c_str(), typeLabels[1].c_str(), typeLabels[2].c_str()};
  replyWrite({"<b>", fieldLabel("spt", text(25, "Permission Type:")), "</b><br>\n"});
  // The form counts types from 1 and the list from 0: type 2 selects position 1, "Schedulers",
  // whose posted value is again "2".
  genSelect("spt", request->dialogForm->permissionTypeShown - 1, labels, kValues, 1);
  return 0;
}

int genPermissionList(WebRequest* request) {
  DialogForm& form = *request->dialogForm;
  const std::optional<TypeLists> lists = typeLists(form);
  // Returns -1 before anything is written when the type is not one of the three.
  if (!lists) return -1;
  const CurrentDomainScope restore(curdbdom());
  const std::unique_ptr<Event> record = shownPermissionRecord(request->session->effectiveUser);
  std::unique_ptr<DomainUserSet> holders = NewDomainUserSet();
  // The record may be a chain with one copy per database. Each copy's members go into the node of
  // the same database, so equal user numbers from different databases stay apart.
  for (const Event* copy = record.get(); copy != nullptr; copy = copy->nextCopy.get()) {
    DomainUserSet* node = GetDomainUserSetNode(holders.get(), copy->database.c_str());
    const UserSet& members = copy->*(lists->set);
    if (form.permissionTypeShown == PERMISSION_SCHEDULERS && countbits(&members) == 0) {
      // Nobody named: everyone may schedule.
      dbdom* database = findDatabaseByName(copy->database);
      // The domain is switched so that GetAllUsers is asked within the copy's database, and the
      // scope ends with this branch. A database that cannot be found leaves the current domain in
      // place.
      const CurrentDomainScope inDatabase(database != nullptr ? database : curdbdom());
      const UserSet everyone = GetAllUsers();
      orbits(&node->set, &everyone);
    } else {
      orbits(&node->set, &members);
    }
  }
  // Additions come before removals, so a user in both sets is not shown. Members {3, 5} with 7
  // added and 5 removed give {3, 7}.
  if (lists->added != nullptr) DomainUserSetUnion(holders.get(), lists->added);
  if (lists->removed != nullptr) DomainUserSetMinus(holders.get(), lists->removed);
  // Named after the type's label and the type it lists.
  const int type = form.permissionTypeShown - 1;
  genDomainUserSetSelect(holders.get(), nullptr, 1, lists->currentField, kPermissionRows,
                         partNaming("spt", lists->currentField,
                                    type >= 0 && type < 3 ? typeLabels[type] : std::string()));
  return 0;
}

int genWorkdayTimes(WebRequest* request) {
  const DialogForm& form = *request->dialogForm;
  const WebSession& session = *request->session;
  // A session without a domain of its own falls back on the current one.
  dbdom* database = session.domain != nullptr ? session.domain : curdbdom();
  const TimeRange stored = GetTodayWorkHours(database, session.effectiveUser);
  // The form's start hour decides for both pickers: they show what the
  // user chose, or both the stored hours.
  const bool fromForm = form.workStart.hour >= 0;
  replyWrite({"<table>\n<tr><td><b>", fieldLabel("ssh", text(29, "Workday Start Time:")),
              "</b></td></tr>\n<tr><td>"});
  if (fromForm)
    genTimePickerWithMinutes(form.workStart.hour, form.workStart.minute, form.workStart.pm, "ssh",
                             "ssm", "ssP", kQuarterHours);
  else
    genTimePickerFromTime(stored.start, "ssh", "ssm", "ssP", kQuarterHours);
  replyWrite({"</td></tr>\n<tr><td><b>", fieldLabel("seh", text(30, "Workday End Time:")),
              "</b></td><td></td></tr>\n<tr><td>"});
  if (fromForm)
    genTimePickerWithMinutes(form.workEnd.hour, form.workEnd.minute, form.workEnd.pm, "seh", "sem",
                             "seP", kQuarterHours);
  else
    genTimePickerFromTime(stored.end, "seh", "sem", "seP", kQuarterHours);
  replyPrintf("</td></tr>\n</table>\n");
  return 0;
}

// 1 allows and 2 disallows overbooking. With any other value neither button is checked, so the
// page shows no choice.
int genOverbooking(WebRequest* request) {
  const int choice = request->dialogForm->overbooking;
  replyWrite({"<table>\n<tr><td><b>", text(26, "Overbooking:"), "</b></td></tr>\n"});
  replyPrintf("<tr><td><label><input type=radio name=sob value=1%s> ",
              choice == 1 ? " checked" : "");
  replyWrite({text(27, "Allow overbooking"), "</label></td></tr>\n"});
  replyPrintf("<tr><td><label><input type=radio name=sob value=2%s> ",
              choice == 2 ? " checked" : "");
  replyWrite({text(28, "Disallow overbooking"), "</label></td></tr>\n</table>\n"});
  return 0;
}

// Ends the cell that is open and starts one two columns wide, so it has to be called inside a
// table cell, and the caller closes the new one.
int genSecuritySpanCell() {
  replyPrintf("</td><td valign=top colspan=2>");
  return 0;
}

}  // namespace tallro::webagent
