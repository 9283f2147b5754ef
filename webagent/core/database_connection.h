// Making sure a database the agent works with is connected to its server and
// has its group table, before a page lists its groups or users.
#pragma once

namespace tallro {
struct dbdom;
}

namespace tallro::webagent {

// Connects the database (RemConnect) unless it is connected, or a connection
// was tried before and `force` is 0; then loads its group table when it has
// none. 0 when the database is connected afterwards, -1 when not (also for
// a null database).
int ensureDbConnected(dbdom* database, int force);

}  // namespace tallro::webagent
