// Work shared out over a few threads, the calling thread among them, for a job that is split
// in parts up front (fixed bands) or taken from a common counter by each taker; and the pause
// of a thread that waits by trying again.
#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace halcyra::util {

// Tells the core that the thread is waiting in a loop (a moment's pause, kinder to the other
// thread on the core), for waits that try again before they sleep.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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
