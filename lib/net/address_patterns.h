// Allowed-host patterns of a listener: a comma-separated list of four-part
// address patterns, each part a number n, a range n-m (n- up to 255) or "*".
// A peer is refused when the list is not empty and no pattern holds it.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tallro {

// The low and high value of each of the four parts; a part that is not
// given is (0, 255).
struct AddressPattern {
  std::array<int, 4> low{0, 0, 0, 0};
  std::array<int, 4> high{255, 255, 255, 255};
  bool valid = true;  // false when a part is none of the three forms: it holds no address
};

// The pattern of a text such as "10.0.*.1-20"; a dotted address is the
// pattern of that address alone. Only the first four parts count.
AddressPattern parseAddressPattern(std::string_view text);
// True when every part of `address` lies inside the pattern's part.
bool addressInPattern(const AddressPattern& pattern, const AddressPattern& address);
// True when `allowedList` is not empty, `peerAddress` is known, and no
// pattern of the list holds the peer. A pattern that does not parse holds
// nobody.
bool isHostRefused(std::string_view peerAddress, std::string_view allowedList);

}  // namespace tallro
