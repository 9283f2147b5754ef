// The Browse, Proxy and Go To pages: whose calendar to look at, for whom to
// act, and which date to show. Their bodies go into the dialog frame
// (dialog_page_frame.h), whose OK button carries the choice (bun, pun, or
// mon/day/yer) back to the calendar view.
#pragma once

#include "webagent/pages/dialog_bodies.h"

namespace tallro {
struct dbdom;
class UserSet;
}  // namespace tallro

namespace tallro::webagent {

struct WebRequest;

// The Browse (browse set) or Proxy body: the database and group choosers
// beside the list of users to choose from.
int genBrowseProxyPage(WebRequest* request, bool browse);
// Its two columns.
int genDbGroupChooser(WebRequest* request, bool browse);
int genBrowseProxyUserList(WebRequest* request, bool browse);
// The suffix of the return button's "CNL" name: "0:0", which clears both the
// browsed and the proxy user.
void browseProxyCancelSuffix(WebRequest* request, bool browse, char* out);
// A text field in place of the user list (no page uses it).
int genBrowseProxyUserField(WebRequest* request, bool browse);

// The narrowing of the user lists, once per database of the chosen group
// with that database's members; nothing without a database.
// Browse: the users whose calendars the login user may read, and in the
// home database also himself and the resources.
void browseUserFilter(dbdom* db, UserSet* set);
// Proxy: only the users whose permission records name the login user as
// agent, and in the home database himself.
void proxyUserFilter(dbdom* db, UserSet* set);

}  // namespace tallro::webagent
