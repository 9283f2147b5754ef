// The seed queries of the page fuzz target, made from the key tables so that
// every key, and any key added to them later, reaches the fuzzer: each page
// kind with each field and action key at 1, beside the key that follows it in
// its table at the largest 32-bit value (the free-time button fft with the
// found slot cft, for one). The session is that of the target's site.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webagent/core/query_keys.h"

namespace tallro::webagent {

struct SeedQuery {
  std::string name;  // a file name: letters, digits and '-'
  std::string query;
};

inline std::vector<SeedQuery> queryPageSeeds() {
  constexpr std::string_view kSession = "un=ann&hn=calserver&epw=t&ix=11&amd=2&Es=17x2x126";
  std::vector<SeedQuery> seeds;
  const auto addTable = [&](std::string_view tableName, std::span<const std::string_view> keys) {
    for (std::size_t page = 0; page < PAGE_KEYS.size(); ++page) {
      for (std::size_t at = 0; at < keys.size(); ++at) {
        const std::string_view key = keys[at];
        const std::string_view next = keys[(at + 1) % keys.size()];
        seeds.push_back(
            {std::string(tableName) + "-" + std::to_string(page) + "-" + std::to_string(at),
             std::string(PAGE_KEYS[page]) + "=1&" + std::string(kSession) + "&" + std::string(key) +
                 "=1&" + std::string(next) + "=2147483647"});
      }
    }
  };
  addTable("field", FIELD_KEYS);
  addTable("action", ACTION_KEYS);
  return seeds;
}

}  // namespace tallro::webagent
