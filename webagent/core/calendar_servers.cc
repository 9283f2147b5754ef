/*
 * Decides which server names count as belonging to this site and maps such a name to its database
 * record. The own server's host text is built from the socket offset, which the name tests and the
 * home database's host both depend on. Names are compared with a trailing ":0" cut off, so
 * "localhost:0" and "localhost" are the same server.
 */
#include "webagent/core/calendar_servers.h"

#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/remote_calls.h"

namespace tallro::webagent {
namespace {

int socketOffset = 0;

constexpr std::string_view kNoOffset = ":0";

std::string_view withoutZeroOffset(std::string_view host) {
  if (host.ends_with(kNoOffset)) host.remove_suffix(kNoOffset.size());
  return host;
}

// Expects a host already passed through withoutZeroOffset; only the rows are trimmed here.
bool listedInDomainsFile(std::string_view host) {
  const auto rows = readDomainsFileRows();
  if (!rows) return false;
  for (const DomainRow& row : *rows) {
    if (withoutZeroOffset(row.host) == host) return true;
  }
  return false;
}

}  // namespace

void setAgentSocketOffset(int offset) { socketOffset = offset; }

int agentSocketOffset() { return socketOffset; }

std::string installationServerHost() {
  std::string host = "localhost";
  if (socketOffset != 0) host += ":" + std::to_string(socketOffset);
  return host;
}

void useInstallationServer(dbdom* home) {
  // The text is stored, not recomputed, so the socket offset must be set before this runs. A host
  // already present is kept.
  if (home != nullptr && home->host.empty()) setdbdomhost(home, installationServerHost());
}

bool isInstallationServer(std::string_view host) {
  host = withoutZeroOffset(host);
  if (host.empty()) return false;
  // The query's name itself is never looked up: a name of the query's choosing
  // must not hold the agent in a resolver's wait.
  return host == installationServerHost() ||
         isOwnServerName(std::string(host).c_str(), socketOffset) != 0;
}

bool isSiteServer(std::string_view host) {
  // The own server is tested first, which spares reading the domains file for it.
  return isInstallationServer(host) || listedInDomainsFile(withoutZeroOffset(host));
}

dbdom* findSiteDatabase(std::string_view host) {
  // An existing record wins; the home database answers only for other spellings of the own
  // server's name. A host that is merely listed in the domains file, with no record yet, gives
  // null.
  if (dbdom* d = finddbdomhost(host)) return d;
  return isInstallationServer(host) ? homedbdom() : nullptr;
}

std::string serverFailureText() {
  // The English text is what catgets returns when the catalogue lacks the message.
  return catgets(processCatalogue(), 60, 15,
                 "The calendar server could not answer this request. Please try again.");
}

}  // namespace tallro::webagent
