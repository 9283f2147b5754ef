/*
 * Clears what is held per user id, so records read under old ids are not used for new ones.
 */
#include "directory/user_data_caches.h"

#include "directory/notification_sets.h"
#include "directory/permission_file.h"
#include "directory/user_info.h"
#include "store/database_domains.h"
#include "store/user_sets.h"

namespace tallro {

void ResetUserDataCaches(dbdom* d) {
  ResetNotifyStamps();
  ResetDatPermStamp();
  ResetUserInfoStamp();
  // The resets above need no domain.
  if (d == nullptr) return;
  freebits(&d->notifyDelete);
  freebits(&d->notifyMail);
  FreeUserInfoCache(d);
}

}  // namespace tallro
