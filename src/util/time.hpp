// Wall-clock time in the forms records store.
#pragma once

#include <chrono>
#include <cstdint>

namespace halcyra::util {

// Milliseconds since the Unix epoch, from the system clock.
inline std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace halcyra::util
