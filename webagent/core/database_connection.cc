/*
 * Brings a database record to a usable state on demand, connection first and group table second.
 */
#include "webagent/core/database_connection.h"

#include "directory/groups.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"

namespace tallro::webagent {

int ensureDbConnected(dbdom* database, int force) {
  if (database == nullptr) return -1;
  if (!database->connected && (force != 0 || !database->connectionAttempted)) {
    RemConnect(database);
  }
  // Runs even after a failed connection, and again on later calls while the table is missing.
  if (!database->groups) LoadUserGroups(database);
  return database->connected ? 0 : -1;
}

}  // namespace tallro::webagent
