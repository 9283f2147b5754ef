// The items a database refused from a linked database, as last logged. A
// router that searches a refused delivery offers an item in each part that
// holds it, and again at each of its turns: a line for each offer would fill
// the log several times a second. An item is logged when it is refused, and
// again only when another version of it is, or once it was taken in between.
// This process's memory: a server started afresh logs each once more.
//
// The memory is bounded. When it is full, an item not offered for a day (a
// router's turns come at least once a day) went, and a new refusal takes its
// place; without such an item the new refusal is logged at each offer, the
// others staying quiet, and one line says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "store/item_changes.h"

namespace tallro {

class RefusalLog {
 public:
  // The most items remembered at once.
  static constexpr std::size_t kMostRemembered = 4096;

  // Whether the refusal of the item that database `sender` delivered to
  // `receiver`, in the version of modification time `modified`, is news; it
  // is noted as logged.
  bool news(const std::string& receiver, const std::string& sender, const ItemIdentity& item,
            std::int32_t modified);

  // The items of these identities were taken: a later refusal is news.
  void taken(const std::string& receiver, const std::string& sender,
             const std::vector<ItemIdentity>& items);

  // Every item is forgotten.
  void forget();

  // How many items are remembered now.
  std::size_t remembered();

 private:
  using Key = std::tuple<std::string, std::string, std::int32_t, std::uint16_t, std::int32_t>;
  static Key keyOf(const std::string& receiver, const std::string& sender,
                   const ItemIdentity& item);

  struct Logged {
    std::int32_t modified;  // the modification time of the version refused
    std::int64_t offered;   // seconds since the epoch, of its last offer
  };

  std::mutex lock_;
  std::map<Key, Logged> logged_;
  std::int64_t noneGoneBefore_ = 0;  // seconds since the epoch: no item went before it
  bool fullSaid_ = false;  // the line that the memory is full was logged since it last was not
};

// The one log of this process.
RefusalLog& refusalLog();

}  // namespace tallro
