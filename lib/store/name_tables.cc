/*
 * Maps user and alias names to row numbers and back, in two tables that belong to the current
 * database record and are made when first asked for. Lookups come in layers: the plain one only
 * searches, storeduserid may enter a name found in a stored item, wireuserid decides by the scopes
 * standing in the thread, and receiveduserid adds a case for when none stands. The scopes share
 * thread-local counters and a list of names that found no row, which has to be read before another
 * outermost scope opens.
 */
#include "store/name_tables.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "directory/groups.h"
#include "runtime/logging.h"
#include "runtime/string_index_table.h"
#include "runtime/thread_layer.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

constexpr const char* kNoRow = "(null)";
constexpr const char* kAliasSuffix = "%alias";

// A name that can stand for a user: not null, empty, "(null)" or "__ALL__".
bool isRealName(const char* name) {
  return name != nullptr && *name != '\0' && std::strcmp(name, kNoRow) != 0 &&
         std::strcmp(name, ALL_USERS_NAME) != 0;
}

StringIndexTable* userTable() {
  dbdom* d = curdbdom();
  if (d == nullptr) return nullptr;
  if (!d->userNames) d->userNames = initstrxtab(0);
  return d->userNames.get();
}

StringIndexTable* aliasTable() {
  dbdom* d = curdbdom();
  if (d == nullptr) return nullptr;
  if (!d->aliasNames) d->aliasNames = initstrxtab(0);
  return d->aliasNames.get();
}

}  // namespace

std::int32_t useridbyname(const char* name) {
  if (name == nullptr) return -1;
  return strxlookup(userTable(), name);
}

std::int32_t lookupuserid(const char* name) { return strxlookup(userTable(), name); }

std::int32_t useridbynameadd(const char* name) { return strxenter(userTable(), name); }

std::int32_t storeduserid(const char* name) {
  const std::int32_t id = useridbyname(name);
  if (id >= 0 || !isRealName(name)) return id;
  // Another database's name its copy of that list lacks (a user taken out
  // there, or one added since the copy) is entered past the listed ones too:
  // that domain names its users by name, so the item keeps him. Without a
  // copy there is no list to enter him past.
  dbdom* d = curdbdom();
  if (d == nullptr) return -1;
  // The main domain is exempt from this test, so its names can be entered even while its users
  // list is empty.
  if (d != maindbdom() && (d->allUsers == nullptr || d->allUsers->memberCount() == 0)) return -1;
  StringIndexTable* table = userTable();
  // A row no user set can hold would be dropped all the same.
  if (table == nullptr || table->count() >= USERSET_MAX_INDEX) return -1;
  return strxenter(table, name);
}

namespace {
thread_local int checkedNames = 0;    // scopes of either kind standing
// A DeliveredNamesScope raises this and, through its base class, checkedNames too.
thread_local int deliveredNames = 0;  // of them, DeliveredNamesScopes
thread_local int quietNames = 0;      // of them, quiet ones
thread_local std::vector<std::string> unknownNames;
}  // namespace

UnknownNamesScope::UnknownNamesScope(bool quiet) : quiet_(quiet) {
  // Only the outermost scope empties the list, so nested scopes add to it. The destructor leaves
  // it alone, which lets the names be read after the scope has ended.
  if (checkedNames++ == 0) unknownNames.clear();
  if (quiet_) ++quietNames;
}
UnknownNamesScope::~UnknownNamesScope() {
  --checkedNames;
  if (quiet_) --quietNames;
}

bool unknownNamesTold() { return quietNames == 0; }

DeliveredNamesScope::DeliveredNamesScope() { ++deliveredNames; }
DeliveredNamesScope::~DeliveredNamesScope() { --deliveredNames; }

bool readingDelivery() { return deliveredNames > 0; }

// With no scope standing, a missing name is just -1 and is not noted. Under a plain
// UnknownNamesScope it is noted; under a DeliveredNamesScope storeduserid first tries to enter it,
// and it is noted only if that fails too. A name read twice is noted twice.
std::int32_t wireuserid(const char* name) {
  std::int32_t id = useridbyname(name);
  if (id >= 0 || checkedNames == 0) return id;
  if (deliveredNames > 0) id = storeduserid(name);
  if (id < 0 && isRealName(name)) unknownNames.emplace_back(name);
  return id;
}

const std::vector<std::string>& unknownReadNames() { return unknownNames; }

std::int32_t receiveduserid(const char* name) {
  const std::int32_t id = wireuserid(name);
  // Under a scope wireuserid has already noted the name; entering it here would give a row to a
  // name whose item is to be refused.
  if (id >= 0 || checkedNames > 0 || !isRealName(name)) return id;
  // A server makes rows only for what its own week files hold (storeduserid);
  // a record without a users list has no listed users to enter him past.
  const dbdom* d = curdbdom();
  if (mainisserverdb() || d == nullptr || d->allUsers == nullptr || d->allUsers->memberCount() == 0)
    return -1;
  StringIndexTable* table = userTable();
  if (table == nullptr || table->count() >= USERSET_MAX_INDEX) return -1;
  return strxenter(table, name);
}

bool isListedUserRow(const dbdom* d, std::int32_t row) {
  return d != nullptr && row >= 0 && d->allUsers != nullptr && testbit(d->allUsers.get(), row) != 0;
}

bool writableUserRow(const dbdom* d, std::int32_t row, const char* what) {
  if (isListedUserRow(d, row)) return true;
  const char* name = d != nullptr && d->userNames ? strxname(d->userNames.get(), row) : nullptr;
  logwarning("%s for %s (row %d), whom the users file does not name, refused", what,
             name != nullptr ? name : "no name", static_cast<int>(row));
  return false;
}

std::int32_t adduserentry(const char* name, const char* login, const char* mail,
                          const char* fullname) {
  return strxentercols(userTable(), name, login, mail, fullname);
}

const char* usernamebyid(std::int32_t i) {
  StringIndexTable* table = userTable();
  if (table == nullptr) return nullptr;
  const char* name = strxname(table, i);
  // The two failures differ: nullptr means no current record, "(null)" no such row. isRealName
  // rejects that text, so it does not become a user when read back.
  return name ? name : kNoRow;
}

const char* userloginbyid(std::int32_t i) { return strxcol1(userTable(), i); }
const char* usermailbyid(std::int32_t i) { return strxcol2(userTable(), i); }
const char* userfullnamebyid(std::int32_t i) { return strxcol3(userTable(), i); }

const char* userdisplayname(std::int32_t i) {
  const char* full = userfullnamebyid(i);
  if (full != nullptr && *full != '\0') return full;
  return usernamebyid(i);
}

std::int32_t aliasidbyname(const char* alias) { return strxlookup(aliasTable(), alias); }
std::int32_t aliasidbynameadd(const char* alias) { return strxenter(aliasTable(), alias); }

std::int32_t addaliasentry(const char* alias, const char* login, const char* mail,
                           const char* username) {
  // The user name goes into the third column, the one aliasuserbyid reads and useridbyalias
  // follows.
  return strxentercols(aliasTable(), alias, login, mail, username);
}

const char* aliasnamebyid(std::int32_t i) { return strxname(aliasTable(), i); }
const char* aliasloginbyid(std::int32_t i) { return strxcol1(aliasTable(), i); }
const char* aliasmailbyid(std::int32_t i) { return strxcol2(aliasTable(), i); }
const char* aliasuserbyid(std::int32_t i) { return strxcol3(aliasTable(), i); }

std::int32_t useridbyalias(const char* alias) {
  std::int32_t row = aliasidbyname(alias);
  if (row < 0) return -1;
  const char* user = aliasuserbyid(row);
  // A filled column decides alone: if its name has no row the answer is -1, and the suffix is not
  // tried.
  if (user != nullptr && *user != '\0') return useridbyname(user);
  std::string_view key = alias;
  if (!key.ends_with(kAliasSuffix)) return -1;
  // With the column empty, "jo%alias" is cut to "jo" and looked up as a user name; the string copy
  // supplies the terminating null that the view lacks.
  key.remove_suffix(std::strlen(kAliasSuffix));
  return useridbyname(std::string(key).c_str());
}

void freenametabs(dbdom* d) {
  freestrxtab(std::move(d->userNames));
  freestrxtab(std::move(d->aliasNames));
}

void addnametoset(UserSet* set, const char* name) {
  if (name == nullptr) return;
  if (std::strcmp(name, ALL_USERS_NAME) == 0) {
    if (dbdom* d = curdbdom()) copybits(set, d->allUsers.get());
    return;
  }
  // A missing name is left out of the set, yet wireuserid notes it when a scope stands, so the
  // caller can still refuse the item.
  std::int32_t id = wireuserid(name);
  if (id >= 0) setbit(set, id);
}

void addnewnametoset(UserSet* set, const char* name) {
  if (name == nullptr) return;
  // Must come before addnametoset, whose lookup then finds the new row. "__ALL__" is kept out of
  // the table, as it stands for a whole set.
  if (std::strcmp(name, ALL_USERS_NAME) != 0) useridbynameadd(name);
  addnametoset(set, name);
}

}  // namespace tallro
