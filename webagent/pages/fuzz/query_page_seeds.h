// The seed queries of the page fuzz target, made from the key tables so that
// every key, and any key added to them later, reaches the fuzzer: each page
// kind with each field and action key at 1, beside the key that follows it in
// its table at the largest 32-bit value (the free-time button fft with the
// found slot cft, for one); and each two keys of a date picker together at
// the ends of int. The session is that of the target's site.
#pragma once

#include <iterator>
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
  // A date is reckoned with from its keys together (a month given makes the
  // year count): each two keys of a date picker at the ends of int, on every
  // page kind.
  static constexpr std::string_view kDatePickers[][3] = {
      {"stm", "std", "sty"}, {"etm", "etd", "ety"}, {"dmn", "ddy", "dyr"}, {"rsm", "rsd", "rsy"},
      {"rem", "red", "rey"}, {"mon", "day", "yer"}, {"fsm", "fsd", "fsy"}, {"fem", "fed", "fey"}};
  static constexpr std::string_view kEnds[] = {"-1", "2147483647", "-2147483648"};
  for (std::size_t page = 0; page < PAGE_KEYS.size(); ++page) {
    for (std::size_t picker = 0; picker < std::size(kDatePickers); ++picker) {
      for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t b = a + 1; b < 3; ++b) {
          for (std::size_t va = 0; va < std::size(kEnds); ++va) {
            for (std::size_t vb = 0; vb < std::size(kEnds); ++vb) {
              const std::string_view* keys = kDatePickers[picker];
              seeds.push_back({"date-" + std::to_string(page) + "-" + std::to_string(picker) + "-" +
                                   std::to_string(a) + std::to_string(b) + "-" +
                                   std::to_string(va) + std::to_string(vb),
                               std::string(PAGE_KEYS[page]) + "=1&" + std::string(kSession) + "&" +
                                   std::string(keys[a]) + "=" + std::string(kEnds[va]) + "&" +
                                   std::string(keys[b]) + "=" + std::string(kEnds[vb])});
            }
          }
        }
      }
    }
  }
  return seeds;
}

}  // namespace tallro::webagent
