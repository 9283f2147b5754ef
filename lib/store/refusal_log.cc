#include "store/refusal_log.h"

#include <utility>

#include "runtime/clock.h"
#include "runtime/logging.h"

namespace tallro {
namespace {

// A router's turns come at least once a day: an item not offered for that
// long is no longer refused.
constexpr std::int64_t kGoneAfter = 86400;  // seconds

}  // namespace

RefusalLog::Key RefusalLog::keyOf(const std::string& receiver, const std::string& sender,
                                  const ItemIdentity& item) {
  return {receiver, sender, item.id, item.type, item.created};
}

bool RefusalLog::news(const std::string& receiver, const std::string& sender,
                      const ItemIdentity& item, std::int32_t modified) {
  const std::int64_t now = clockNow();
  const std::lock_guard<std::mutex> hold(lock_);
  Key key = keyOf(receiver, sender, item);
  if (const auto found = logged_.find(key); found != logged_.end()) {
    found->second.offered = now;
    if (found->second.modified == modified) return false;
    found->second.modified = modified;
    return true;
  }
  if (logged_.size() >= kMostRemembered) {
    // Forgetting every item at once would log each again at every turn of a
    // router that offers more than fit: only an item that went makes room.
    // Offers only make an item's last offer later: until the oldest found
    // goes, no walk finds one gone.
    auto oldest = logged_.end();
    if (now >= noneGoneBefore_) {
      oldest = logged_.begin();
      for (auto it = logged_.begin(); it != logged_.end(); ++it)
        if (it->second.offered < oldest->second.offered) oldest = it;
      noneGoneBefore_ = oldest->second.offered + kGoneAfter;
    }
    if (now < noneGoneBefore_) {
      if (!fullSaid_)
        logwarning(
            "PutUnfinishedEvents: %zu refused items are remembered, the most: the refusal of "
            "another is logged at each offer until one of them is taken or not offered for a day",
            logged_.size());
      fullSaid_ = true;
      return true;
    }
    logged_.erase(oldest);
  }
  logged_.emplace(std::move(key), Logged{modified, now});
  return true;
}

void RefusalLog::taken(const std::string& receiver, const std::string& sender,
                       const std::vector<ItemIdentity>& items) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (logged_.empty()) return;
  for (const ItemIdentity& item : items) logged_.erase(keyOf(receiver, sender, item));
  if (logged_.size() < kMostRemembered) fullSaid_ = false;
}

void RefusalLog::forget() {
  const std::lock_guard<std::mutex> hold(lock_);
  logged_.clear();
  fullSaid_ = false;
  noneGoneBefore_ = 0;
}

std::size_t RefusalLog::remembered() {
  const std::lock_guard<std::mutex> hold(lock_);
  return logged_.size();
}

RefusalLog& refusalLog() {
  static RefusalLog* log = new RefusalLog;
  return *log;
}

}  // namespace tallro
