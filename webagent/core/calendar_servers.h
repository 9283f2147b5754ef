// The calendar servers the web agent may reach: the installation's own server
// and the servers of the linked databases that the site's domains file lists.
// A query names servers (hn, rdb, tdb); a name outside these is refused before
// any record or connection is made for it, so a query cannot point the agent,
// with the site key it proves, at a server of its choosing.
#pragma once

#include <string>
#include <string_view>

namespace tallro {
struct dbdom;
}

namespace tallro::webagent {

// The agent's socket offset (-socketOffset): its own server listens at
// 3751 + offset. 0 until set.
void setAgentSocketOffset(int offset);
int agentSocketOffset();

// The host text of the installation's own server: "localhost", or
// "localhost:N" for a socket offset N.
std::string installationServerHost();
// Gives the home database the installation's server as its host when it has
// none: the main server comes from the installation, never from a query.
void useInstallationServer(dbdom* home);

// True for a name of the installation's own server: its host text, or a
// name of this machine at the agent's offset (isOwnServerName: the name
// itself is not looked up).
bool isInstallationServer(std::string_view host);
// True for a name of the installation's own server and for a host of a row
// of the site's domains file as written there (a trailing ":0" is ignored on
// both sides). Without a domains file only the own server is known.
bool isSiteServer(std::string_view host);
// The database of a server name: the record with that host, else the home
// database for a name of the installation's own server; null otherwise.
dbdom* findSiteDatabase(std::string_view host);

// The text shown when the calendar server did not answer a request that the
// page needs (catalogue set 60, message 15).
std::string serverFailureText();

}  // namespace tallro::webagent
