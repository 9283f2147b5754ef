// The Security dialog: its Security tab (who may browse the effective user's
// calendar, schedule into it and act for him, his working hours and whether
// he may be overbooked) and the head it shares with the Password tab
// (password_page.h). Nothing is kept between requests: the changes made so
// far travel in six hidden user lists until OK ("Msp") stores them.
#pragma once

#include <array>
#include <string>

namespace tallro {
struct DomainUserSet;
}

namespace tallro::webagent {

struct WebRequest;

// Permission types of the Security page (the form's spt).
enum PermissionType : int {
  PERMISSION_READERS = 1,
  PERMISSION_SCHEDULERS = 2,
  PERMISSION_AGENTS = 3
};

// The tab image of the page's kind, named jmp (query decoding picks the tab
// from where it was clicked).
void genSecurityTabs(WebRequest* request);
// The six pending lists (sra, ssa, saa, srs, sss, sas) as hidden fields.
void genHiddenSecurityState(WebRequest* request);
// One hidden field `key` per member of each node, highest index first, by
// display name; database-qualified when the list has several nodes or the
// current database is not the main one. The current database stays.
void genHiddenUserSet(const DomainUserSet* list, const char* key);

// The parts of the Security tab; each returns 0, genPermissionList -1 (and
// writes nothing) for a type outside 1-3.
int genSecurityDbGroup(WebRequest* request);
int genPermissionEditor(WebRequest* request);
int genUserDirectory(WebRequest* request);
int genPermissionType(WebRequest* request);
int genPermissionList(WebRequest* request);
int genWorkdayTimes(WebRequest* request);
int genOverbooking(WebRequest* request);

// (Re)loads the labels of the three permission types in the current language.
void loadPermissionTypeLabels();
const std::array<std::string, 3>& permissionTypeLabels();

// "</td><td valign=top colspan=2>". Returns 0.
int genSecuritySpanCell();

}  // namespace tallro::webagent
