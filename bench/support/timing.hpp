// Timing whole runs by hand, for benchmarks that interleave their own repetitions: the seconds
// one piece of work takes, and the middle of a set of such figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace halcyra::bench {

inline double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle figure; of an even count, the upper of the two middle ones.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace halcyra::bench
