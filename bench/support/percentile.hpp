// The p-th fraction (0..1) of a set of timings, nearest rank below: the figure benchmarks
// report beside their mean for single calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace halcyra::bench {

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace halcyra::bench
