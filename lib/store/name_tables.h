// The two name tables of a database: user names and aliases to the row numbers
// that every UserSet and owner field holds. A user id is the user's row in the
// user name table; the user's alias has the same row in the alias table.
//
// Each function works on the current record (curdbdom) and creates the table
// on first use. Texts returned point into the table and stay valid until the
// record's tables are rebuilt or freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallro {

struct dbdom;
class UserSet;

// Index of the name; -1 for a name not in the table, a null name, or no current record.
std::int32_t useridbyname(const char* name);
std::int32_t lookupuserid(const char* name);
// Index of the name, adding a row with empty columns when it is missing.
std::int32_t useridbynameadd(const char* name);
// Index of a user name that a stored item holds. A name the table lacks (a
// user the users list marks '-' or no longer has; in another database's copy
// of its list, also one added there since the copy) is entered past the
// listed users, so that the item keeps him when read and written back; the
// row makes him no user (he is in no user-kind set). -1 for a null or empty
// name, "(null)" (what the writer puts for a row without a name), "__ALL__",
// a name unknown to another database whose users are not known here, or a
// table with no room left for a set member. A group's name gives the group's row: the
// group stays one (a week naming it holds a client's slip of old).
std::int32_t storeduserid(const char* name);
// While one stands (in this thread), a name read from the wire that the
// table lacks is kept in unknownReadNames and gets no row: a client's item
// naming a user the server has no row for (one taken out before any week
// naming him was read, or one no users file ever held) is refused as a
// whole rather than stored without him. Nothing is entered, so no client
// fills the table with names.
// A scope made `quiet` reads for a look ahead: what it reads is read again,
// and only that reading's refusals are told (unknownNamesTold).
class UnknownNamesScope {
 public:
  explicit UnknownNamesScope(bool quiet = false);
  ~UnknownNamesScope();
  UnknownNamesScope(const UnknownNamesScope&) = delete;
  UnknownNamesScope& operator=(const UnknownNamesScope&) = delete;

 private:
  bool quiet_;
};
// As UnknownNamesScope, for another domain's delivery: a name of the served
// database that its table lacks is entered as a stored item's is
// (storeduserid), so that the delivery names a user taken out by who he is,
// and is refused for him, logged with his name, rather than stored without
// him or for another. Only another database's name it lacks stays unknown.
class DeliveredNamesScope : public UnknownNamesScope {
 public:
  DeliveredNamesScope();
  ~DeliveredNamesScope();
};
// Whether a DeliveredNamesScope stands in this thread.
bool readingDelivery();
// Whether an item refused for a name without a row is to be logged: no quiet
// scope stands.
bool unknownNamesTold();
// The row of a name read from the wire: useridbyname, or under a
// DeliveredNamesScope, storeduserid for a name the table lacks.
std::int32_t wireuserid(const char* name);
// The names read under the outermost scope standing (or the last one) that
// found no row. An item naming one is not stored: it would lose him.
const std::vector<std::string>& unknownReadNames();
// Index of a user name read in the names form: wireuserid, and besides, in a
// process that serves no database (the web agent, a router), a name the
// record's table lacks (a user the users list marks '-' or no longer has,
// whom a stored item holds) is entered past the listed users, so that an item
// read there keeps him when it is written back: such a row is sent by its
// name (see item_serialisation.h). -1 as storeduserid for a null, empty,
// "(null)" or "__ALL__" name; under either scope, in a server, or in a record
// without a users list, -1 for a name the table lacks.
std::int32_t receiveduserid(const char* name);
// Whether anything may be written for row `row` of the record's user name
// table: a user or room its users list names. Every other row is nobody: one
// past them (a name only stored items hold), a group's ("All" too), one the
// table lacks. No item, invitation, password, right or other record is made
// for nobody; what is stored for a user taken out stays as it is.
bool isListedUserRow(const dbdom* d, std::int32_t row);
// As isListedUserRow; for nobody's row, logs `what` (e.g. "PutPasswdEntry: a
// password") for that row as refused. True when the write may go on.
bool writableUserRow(const dbdom* d, std::int32_t row, const char* what);
// Index of the name; a new name gets the given columns (null = ""), an
// existing row keeps its own.
std::int32_t adduserentry(const char* name, const char* login, const char* mail,
                          const char* fullname);
// Name of row i, "(null)" for no such row; nullptr without a current record.
const char* usernamebyid(std::int32_t i);
// Columns of row i; nullptr for no such row.
const char* userloginbyid(std::int32_t i);
const char* usermailbyid(std::int32_t i);
const char* userfullnamebyid(std::int32_t i);
// The full name when non-empty, else the user name ("(null)" for no such row).
const char* userdisplayname(std::int32_t i);

std::int32_t aliasidbyname(const char* alias);
std::int32_t aliasidbynameadd(const char* alias);
std::int32_t addaliasentry(const char* alias, const char* login, const char* mail,
                           const char* username);
const char* aliasnamebyid(std::int32_t i);
const char* aliasloginbyid(std::int32_t i);
const char* aliasmailbyid(std::int32_t i);
// The user-name column of alias row i; nullptr for no such row.
const char* aliasuserbyid(std::int32_t i);

// The user an alias stands for, found through the alias row's user-name column
// (a "<name>%alias" row stands for <name>), never by the row number: rows of
// the two tables part ways once two users share a full name. -1 when unknown.
std::int32_t useridbyalias(const char* alias);

// Frees both tables of `d`.
void freenametabs(dbdom* d);

// "__ALL__" makes `set` a copy of all users of the current record; another
// name adds its index when it is in the user name table and is ignored otherwise.
void addnametoset(UserSet* set, const char* name);
// As addnametoset, entering a missing name in the table first.
void addnewnametoset(UserSet* set, const char* name);

}  // namespace tallro
