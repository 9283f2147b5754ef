#include "store/repeated_items.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "store/item_compare.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

constexpr std::int64_t kGone = std::numeric_limits<std::int64_t>::min();
// The places the look ahead pair by pair may look at, per item of the walk
// and at least: a week of short items that overlap a few others, and a few
// long ones over it, stay within it.
constexpr std::size_t kPairStepsPerItem = 4;
constexpr std::size_t kPairStepsAtLeast = 256;
// And from one item: past that many, the items overlap far too much for
// pairs, and the contents take over at once.
constexpr std::size_t kPairStepsFromOne = 256;

void mix(std::uint64_t* hash, std::uint64_t value) {
  *hash ^= value + 0x9e3779b97f4a7c15ULL + (*hash << 6) + (*hash >> 2);
}

void mixSet(std::uint64_t* hash, const UserSet& set) {
  mix(hash, static_cast<std::uint64_t>(set.memberCount()));
  set.forEachMember([hash](int member) { mix(hash, static_cast<std::uint64_t>(member)); });
}

// Whether `later` is `first` met again: the same item (its number) with the
// same contents. Two items alike in every value but their number are two.
bool isRepeatOf(const Event* first, const Event* later) {
  return first->id == later->id && evdiffer(first, later) == 0;
}

// What isRepeatOf compares, but the creation times, which evdiffer lets a
// record without one (0) match whatever.
std::uint64_t hashApartFromCreation(const Event* chain) {
  std::uint64_t hash = 0;
  mix(&hash, static_cast<std::uint32_t>(chain->id));
  for (const Event* e = chain; e != nullptr; e = e->nextCopy.get()) {
    mix(&hash, e->type);
    mix(&hash, static_cast<std::uint16_t>(e->priority));
    mix(&hash, static_cast<std::uint32_t>(e->owner));
    mix(&hash, static_cast<std::uint32_t>(e->deadline));
    mix(&hash, static_cast<std::uint32_t>(e->start.seconds));
    mix(&hash, static_cast<std::uint32_t>(e->end.seconds));
    mix(&hash, std::hash<std::string_view>{}(e->title));
    mixSet(&hash, e->invitees);
    mixSet(&hash, e->readers);
    mixSet(&hash, e->changers);
  }
  return hash;
}

// The creation times too; false when a record has none.
bool hashWithCreation(const Event* chain, std::uint64_t* hash) {
  for (const Event* e = chain; e != nullptr; e = e->nextCopy.get()) {
    if (e->created == 0) return false;
    mix(hash, static_cast<std::uint32_t>(e->created));
  }
  return true;
}

// The latest start of the items not yet left out, over ranges of places: the
// first later item that starts after a given end is found in log n.
class LatestStarts {
 public:
  LatestStarts(const std::vector<const Event*>& items, const std::vector<bool>& repeated)
      : size_(1) {
    while (size_ < items.size()) size_ *= 2;
    tree_.assign(2 * size_, kGone);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i] != nullptr && !repeated[i]) tree_[size_ + i] = items[i]->start.seconds;
    for (std::size_t node = size_ - 1; node >= 1; --node)
      tree_[node] = std::max(tree_[2 * node], tree_[2 * node + 1]);
  }

  void remove(std::size_t place) {
    std::size_t node = size_ + place;
    tree_[node] = kGone;
    for (node /= 2; node >= 1; node /= 2)
      tree_[node] = std::max(tree_[2 * node], tree_[2 * node + 1]);
  }

  // The first place at or after `from` whose item starts after `end`; `none`
  // when there is none.
  std::size_t firstStartingAfter(std::size_t from, std::int64_t end, std::size_t none) const {
    const std::size_t found = search(1, 0, size_, from, end);
    return found == SIZE_MAX ? none : found;
  }

 private:
  std::size_t search(std::size_t node, std::size_t low, std::size_t high, std::size_t from,
                     std::int64_t end) const {
    if (high <= from || tree_[node] <= end) return SIZE_MAX;
    if (high - low == 1) return low;
    const std::size_t middle = low + (high - low) / 2;
    const std::size_t left = search(2 * node, low, middle, from, end);
    return left != SIZE_MAX ? left : search(2 * node + 1, middle, high, from, end);
  }

  std::size_t size_;
  std::vector<std::int64_t> tree_;
};

using Places = std::unordered_map<std::uint64_t, std::vector<std::size_t>>;

// The look ahead pair by pair, as long as it takes at most `steps` places
// looked at, and kPairStepsFromOne from any one item: for items that seldom
// overlap it costs what a walk over them does. The place of the item whose
// look ahead it did not finish; `count` when it finished all. What it found
// before that place stands.
std::size_t lookAheadByPairs(const std::vector<const Event*>& items, std::vector<bool>* repeated,
                             std::size_t steps) {
  const std::size_t count = items.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (items[i] == nullptr || (*repeated)[i]) continue;
    const std::size_t last = std::min(count, i + 1 + kPairStepsFromOne);
    for (std::size_t j = i + 1; j < count; ++j) {
      if (steps == 0 || j == last) return i;
      --steps;
      if (items[j] == nullptr || (*repeated)[j]) continue;
      if (items[j]->start.seconds > items[i]->end.seconds) break;
      if (isRepeatOf(items[i], items[j])) (*repeated)[j] = true;
    }
  }
  return count;
}

// The same look ahead from place `from` on, by the items' contents: about
// n log n, whatever the number of items that overlap.
void lookAheadByContents(const std::vector<const Event*>& items, std::vector<bool>* repeated,
                         std::size_t from) {
  const std::size_t count = items.size();
  const auto left = [&](std::size_t i) { return items[i] != nullptr && !(*repeated)[i]; };
  // Equal items hash alike: the places of the items by their contents; those
  // that carry every creation time also by those, so that equal ones are
  // found among them without looking at unequal ones. Places are ascending.
  Places byContents;
  Places byCreation;
  Places withoutCreation;
  std::vector<std::uint64_t> contents(count);
  std::vector<std::uint64_t> creation(count);
  std::vector<bool> created(count, false);
  for (std::size_t i = from; i < count; ++i) {
    if (!left(i)) continue;
    contents[i] = hashApartFromCreation(items[i]);
    byContents[contents[i]].push_back(i);
    creation[i] = contents[i];
    created[i] = hashWithCreation(items[i], &creation[i]);
    if (created[i])
      byCreation[creation[i]].push_back(i);
    else
      withoutCreation[contents[i]].push_back(i);
  }
  LatestStarts starts(items, *repeated);
  for (std::size_t i = from; i < count; ++i) {
    if (!left(i)) continue;
    // The look ahead from i stops at the first item left in that starts after
    // its end; what it drops there starts no later, so the stop stays.
    const std::size_t stop = starts.firstStartingAfter(i + 1, items[i]->end.seconds, count);
    const auto drop = [&](const Places& places, std::uint64_t key) {
      const auto found = places.find(key);
      if (found == places.end()) return;
      const std::vector<std::size_t>& at = found->second;
      for (auto it = std::upper_bound(at.begin(), at.end(), i); it != at.end() && *it < stop;
           ++it) {
        if ((*repeated)[*it] || !isRepeatOf(items[i], items[*it])) continue;
        (*repeated)[*it] = true;
        starts.remove(*it);
      }
    };
    if (created[i]) {
      drop(byCreation, creation[i]);
      drop(withoutCreation, contents[i]);
    } else {
      drop(byContents, contents[i]);
    }
  }
}

}  // namespace

std::vector<bool> repeatedItems(const std::vector<const Event*>& items) {
  return repeatedItems(items, kPairStepsPerItem * items.size() + kPairStepsAtLeast);
}

std::vector<bool> repeatedItems(const std::vector<const Event*>& items, std::size_t pairSteps) {
  std::vector<bool> repeated(items.size(), false);
  // An item whose look ahead was cut is looked at again from the start: the
  // repeats it found start no later than its end, so they change no stop.
  const std::size_t cut = lookAheadByPairs(items, &repeated, pairSteps);
  if (cut < items.size()) lookAheadByContents(items, &repeated, cut);
  return repeated;
}

}  // namespace tallro
