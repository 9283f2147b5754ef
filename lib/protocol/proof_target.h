// Which server a client's connect proof is made for: the name of its database
// in the site's domains file, as the server itself finds its own row there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/domains_file.h"

namespace tallro {
struct dbdom;
}

namespace tallro::wire {

// The name of the server at `host` ("host[:N]") among the rows of a domains
// file (hosts as written): the row of that very host text (":0" aside), else,
// when `host` is this installation's own server (`own`: a client of its own
// database, which may reach it by any address) or a name of this machine,
// the row that names this machine's server at the same offset, as the server
// finds its own. A site with fewer than two rows is a single database:
// UNLISTED_SERVER_NAME. None when no row is the host's.
std::optional<std::string> serverNameAmong(const std::vector<DomainRow>& rows,
                                           std::string_view host, bool own = false);

// The name the client proves to the server of `d`: from the site's domains
// file (read again only when it changed), else the record's own name, else
// UNLISTED_SERVER_NAME. A record of the local database (a root of its own,
// such as the web agent's home or the router's own) reaches this
// installation's server.
std::string provedServerName(const dbdom* d);

// The server's own name: its row of the installed domains table (the one
// readdomains rewrote to "localhost"), UNLISTED_SERVER_NAME without a table.
std::string ownServerName();
// Every name the server at port offset `offset` answers to: ownServerName(),
// and the name a client of this installation finds in the domains file as it
// stands now, when that differs. The server keeps its table while the file is
// missing, empty or invalid (and until its next check after a change), but a
// client reads the file on connect: its own server must not refuse it then.
std::vector<std::string> ownServerNames(int offset);

// Test seam: the name every proof of this process is made for, whatever
// server it goes to (none: found as above).
void setClientProofServerName(std::optional<std::string> name);

}  // namespace tallro::wire
