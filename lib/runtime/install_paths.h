// The installation root (the directory holding db, resources and the programs),
// the paths the library opens below it, the personal directory, and the table of
// relative paths of the shared files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallro {

// Searched in this order when TALLROPATH is unset.
inline constexpr const char* INSTALL_DIRECTORIES[] = {"/usr/local/lib/tallyra/", "/usr/tallyra/",
                                                      "/tallyra/"};

// Finds the root: TALLROPATH when it is set (fatal when it names nothing), else
// the first install directory that exists (fatal when none does). Returns the
// working directory at the time of the call; callers then change into the root.
std::string setdbroot();
// Takes `root` without a search (the web agent's test mode uses "./").
void usedbroot(std::string_view root);
// The root as found; none before setdbroot.
std::optional<std::string> getdbroot();
// The root ending in exactly one "/" added when missing; empty before setdbroot.
std::string dbrootprefix();

// How dbpath treats a path; the domain layer tells it which case holds now.
enum class DbPathMode {
  kAsGiven,     // no main context, or it is the served database or a web agent record
  kStandalone,  // the current context is a local standalone copy
  kServed,      // the current context is the served database
  kClient,      // any other context: relative paths go below the root
};
// Installs the function dbpath asks; empty restores the start state, in which
// there is no main context and every path is used as given.
void setDbPathModeSource(std::function<DbPathMode()> source);

// The path to open for a database-relative path in the present context.
std::string dbpath(std::string_view path);
std::string dbpathIn(DbPathMode mode, std::string_view path);

// HOME followed by "/.tallyra/"; none when HOME is unset. Nothing is created.
std::optional<std::string> homedbdir();

// Puts the root in front of `*path` when the root is known.
void prefixdbroot(std::string* path);

// The system's text for an errno value; empty for a value without one.
std::string errnotext(int err);

// TALLROSERVER; none when unset.
std::optional<std::string> getserverenv();

// DB_PATHS: relative paths of the shared files, resolved with dbpath. A program
// may put other texts in place before use.
struct DbPaths {
  std::string resources = "resources";
  std::string users = "db/users";
  std::string remoteUsers = "db/remoteUsers";
  std::string domains = "db/domains";
  std::string datPerm = "db/database/dat.perm";
  std::string alarmDef = "db/database/alarm.def";
  std::string notifyDel = "db/database/notify.del";
  std::string notifyMail = "db/database/notify.mail";
  std::string refClassDef = "db/database/refclassdef";
  std::string refClassDefWrite = "db/database/refclassdef";
  std::string holidays = "db/database/holidays";
  std::string userInfo = "db/database/userinfo";
  std::string attributes = "db/database/attributes";
  std::string serverOpts = "db/database/server/server.opts";
  std::string serverLog = "db/database/server/server.log";
  std::string routerOpts = "db/database/server/router.opts";
  std::string routerLog = "db/database/server/router.log";
  std::string webtalydLog = "db/database/server/webtalyd.log";
  std::string siteKey = "db/database/server/site.key";  // the key peers prove (mode 0600)
  std::string localDatabase = "db/database";
  std::string groupDirTop = "/db";  // with groupDirDot, the group directory "./db"
  std::string groupDirDot = ".";
  std::string helpInput = "helpinput";
  std::string mailTemplateDir = "db/database";
  std::string mailTemplateName = "mailmsg";

  static DbPaths& get();
};

// Test seams: the install directories setdbroot searches (empty list = the
// built-in ones), and a return to the state before setdbroot.
void setInstallDirectoriesForTesting(std::vector<std::string> directories);
void resetdbroot();

}  // namespace tallro
