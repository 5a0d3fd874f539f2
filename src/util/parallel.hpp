// Work shared out over a few threads, the calling thread among them, for a job that is split
// in parts up front (fixed bands) or taken from a common counter by each taker.
#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace halcyra::util {

// Runs work(k) for every k in [0, count): k = 0 on the calling thread, the others on threads
// of their own. A thread the system cannot give leaves its k to the calling thread, so every
// part is done either way (a count of 0 counts as 1). Returns once all have ended.
template <class Work>
void run_on_threads(unsigned count, Work&& work) {
  std::vector<std::thread> threads;
  std::vector<unsigned> left;
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (auto& thread : threads) thread.join();
    }
  } join{threads};
  for (unsigned k = 1; k < count; ++k) {
    try {
      threads.emplace_back([&work, k] { work(k); });
    } catch (const std::system_error&) {
      left.push_back(k);
    }
  }
  work(0u);
  for (unsigned k : left) work(k);
}

}  // namespace halcyra::util
