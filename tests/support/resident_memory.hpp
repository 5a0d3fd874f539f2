// The process's resident memory and its peak, read from /proc/self/status, for tests that
// bound what a piece of work adds to it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace halcyra::testing {

// The process's peak resident memory since the last reset, in KiB (VmHWM), and the reset
// (writing 5 to clear_refs sets the peak to what is resident now).
inline std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}
inline std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}
inline void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// What `work` adds to the peak resident memory of the process, in MiB: the peak while it ran
// less what was resident before.
template <class Work>
std::uint64_t added_peak_mib(Work&& work) {
  reset_peak_resident();
  const std::uint64_t before = resident_kib();
  work();
  const std::uint64_t peak = peak_resident_kib();
  return peak > before ? (peak - before) >> 10 : 0;
}

}  // namespace halcyra::testing
