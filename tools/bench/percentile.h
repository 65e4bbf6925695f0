#pragma once

// The benchmarks' latency figures: the value at a share of the sorted
// samples (nearest rank).

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvanta::bench {

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace orvanta::bench
