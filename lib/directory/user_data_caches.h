// The data a database keeps per user id beside its user list: the two
// notification sets, the permission records' file time and the userinfo
// records. They are read again once the user ids have changed.
#pragma once

namespace tallro {

struct dbdom;

// Forgets the remembered times of notify.del, notify.mail, dat.perm and
// userinfo, and empties the domain's two notification sets and its userinfo
// records, so that each is read again under the new user ids. The server calls
// it when it installs a new user list for its own database.
void ResetUserDataCaches(dbdom* d);

}  // namespace tallro
