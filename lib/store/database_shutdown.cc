#include "store/database_shutdown.h"

#include "directory/display_classes.h"
#include "runtime/socket_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"

namespace tallro {

void dbshutdown() {
  dbdom* home = homedbdom();
  const dbdom* head = dbdomlist();
  // The home record keeps its connection until the others are gone; it can be
  // told apart only while it is the first record (freealldbdoms keeps that one).
  if (home != nullptr && home->standalone != 1 && head != nullptr && head->next == home) {
    freealldbdoms(0);
    if (home->socket != -1) RClose(home->socket);
    home->socket = -1;
    freedbdom(home);
  }
  freealldbdoms(1);
  cleardomaintab();
  freeDisplayClasses();
}

}  // namespace tallro
