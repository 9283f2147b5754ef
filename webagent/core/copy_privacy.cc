#include "webagent/core/copy_privacy.h"

#include "directory/item_rights.h"
#include "store/item_record.h"

namespace tallro::webagent {
namespace {

using PrivacyTest = int (*)(const UserSet*, const UserSet*, std::int32_t);

bool everyCopy(const Event* item, PrivacyTest test) {
  if (item == nullptr) return false;
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (test(&copy->readers, &copy->changers, copy->owner) == 0) return false;
  }
  return true;
}

}  // namespace

bool allCopiesPrivate(const Event* item) { return everyCopy(item, isPrivatePrivacy); }
bool allCopiesPublic(const Event* item) { return everyCopy(item, isPublicPrivacy); }

}  // namespace tallro::webagent
