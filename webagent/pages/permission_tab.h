// The item editor's Permission tab: who may read and who may change the
// item. Default and Open are explained in words; Custom shows a user
// directory, the add and remove arrows and the current readers or writers,
// as the read/write toggle chooses.
#pragma once

#include <memory>

namespace tallro {
struct DomainUserSet;
struct Event;
}  // namespace tallro

namespace tallro::webagent {

struct WebRequest;

// The pieces of the tab; each returns 0.
int genPermissionKind(WebRequest* request);
int genPermissionChoosers(WebRequest* request);
int genCustomPermissionToggle(WebRequest* request);
int genPermissionDirectory(WebRequest* request);
int genPermissionMemberList(WebRequest* request);
void genReadWriteToggle(WebRequest* request);

// The writers as this edit leaves them: the item's changers, plus those
// added, minus those removed.
std::unique_ptr<DomainUserSet> currentWriters(WebRequest* request);
// The readers as this edit leaves them: the item's readers and invitees,
// plus the readers and participants added, minus the readers removed and
// minus every current writer.
std::unique_ptr<DomainUserSet> currentReaders(WebRequest* request);
// Adds the current readers, or with the toggle on writers the current
// writers, to the list.
void permissionMembers(WebRequest* request, DomainUserSet* list);
// Gives the list a node for the database the form's "adf" names, so that the
// chosen database is always shown.
void addChosenDatabaseNode(WebRequest* request, DomainUserSet* list);
// Adds the invitees of the item (of each of its per-database copies) to the list.
void addAttendeesToDomainSet(DomainUserSet* list, const Event* item);

}  // namespace tallro::webagent
