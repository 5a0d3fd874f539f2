// Waiting in a test for something another thread or process brings about, within a bound.
#pragma once

#include <chrono>
#include <thread>

namespace halcyra::testing {

// Waits up to `limit` for `done`, looking every 50 ms; answers whether it came.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace halcyra::testing
