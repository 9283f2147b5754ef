/*
 * Decides whether a listener turns a peer away. isHostRefused splits the allowed list at commas
 * and parses each entry with the same function as the peer's address, so an address is simply a
 * pattern whose bounds coincide. The answer then rests on comparing bounds part by part, and a
 * failed parse travels in `valid`.
 */
#include "net/address_patterns.h"

#include <algorithm>
#include <charconv>

namespace tallro {
namespace {

// A decimal number of at most 3 digits taking the whole text.
bool parsePart(std::string_view text, int* value) {
  if (text.empty() || text.size() > 3) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "1a".
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

AddressPattern parseAddressPattern(std::string_view text) {
  AddressPattern pattern;
  std::size_t part = 0;
  // Letting `from` equal the size makes a trailing dot produce an empty piece, so "10." is
  // invalid, whereas "10.0" leaves the last two parts at 0 to 255.
  for (std::size_t from = 0; part < 4 && from <= text.size(); ++part) {
    const std::size_t dot = text.find('.', from);
    const std::string_view piece =
        text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    from = dot == std::string_view::npos ? text.size() + 1 : dot + 1;
    if (piece == "*") continue;
    const std::size_t dash = piece.find('-');
    int low = 0;
    int high = 255;
    // A lone number is parsed into both bounds, so "7" gives 7 to 7; "7-" keeps the preset 255 and
    // "-7" fails on its empty low side.
    const bool parsed =
        dash == std::string_view::npos
            ? parsePart(piece, &low) && parsePart(piece, &high)
            : parsePart(piece.substr(0, dash), &low) &&
                  (dash + 1 == piece.size() || parsePart(piece.substr(dash + 1), &high));
    if (!parsed) {
      pattern.valid = false;
      return pattern;
    }
    pattern.low[part] = low;
    pattern.high[part] = high;
  }
  return pattern;
}

// Tests containment, not overlap.
bool addressInPattern(const AddressPattern& pattern, const AddressPattern& address) {
  if (!pattern.valid || !address.valid) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (address.low[i] < pattern.low[i] || address.high[i] > pattern.high[i]) return false;
  }
  return true;
}

bool isHostRefused(std::string_view peerAddress, std::string_view allowedList) {
  if (allowedList.empty() || peerAddress.empty()) return false;
  const AddressPattern peer = parseAddressPattern(peerAddress);
  for (std::size_t from = 0; from <= allowedList.size();) {
    const std::size_t comma = allowedList.find(',', from);
    std::string_view text = allowedList.substr(
        from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    from = comma == std::string_view::npos ? allowedList.size() + 1 : comma + 1;
    // For an all-blank entry the search gives npos, which min turns into the full length, leaving
    // an empty text.
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    text.remove_suffix(text.size() - std::min(text.find_last_not_of(" \t") + 1, text.size()));
    // Blank entries match nobody, so a list of just "," refuses every known peer.
    if (!text.empty() && addressInPattern(parseAddressPattern(text), peer)) return false;
  }
  return true;
}

}  // namespace tallro
