// The median, 99th percentile and largest of a load driver's latencies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tallro::bench {

struct LatencySummary {
  double median;
  double p99;
  double max;
};

// `samples` must not be empty.
inline LatencySummary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99), samples.back()};
}

}  // namespace tallro::bench
