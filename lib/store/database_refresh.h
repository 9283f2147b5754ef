// Keeping a database's user state fresh: its users, the domains table and
// the other databases' user lists (for the main database), its groups and
// permissions, and, for the main database when it is local, the daily
// propagation of its to-dos.
#pragma once

#include <cstdint>

namespace tallro {

struct dbdom;

// Refreshes the database (refreshDb) when it was never refreshed, its last
// refresh is more than maxAge seconds old, or it has no user state. 1 when it
// refreshed, 0 when the data was fresh.
int refreshDbIfStale(dbdom* d, std::int32_t maxAge);

// Reads the database's users again (through the main database's server when
// they come that way), and for the main database (not a standalone copy) the
// domains file, setting up the domain records when it changed, and the other
// databases' user lists; then its groups and the permissions of the login
// user (-2 without one). The main database, when local, is propagated (a
// standalone copy in merge state 2 meanwhile). The last refresh becomes now.
// Returns what the users read returned.
int refreshDb(dbdom* d);

// Asks the main database's server, when it has one that knows remote user
// lists, for news of the user list of every other named database; a list so
// received for a database that has none installed yet is installed (outside
// the calendar server).
void refreshRemoteUserLists();

}  // namespace tallro
