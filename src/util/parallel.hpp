// Work shared out over a few threads, the calling thread among them, for a job that is split
// in parts up front (fixed bands) or taken from a common counter by each taker; and the pause
// of a thread that waits by trying again.
#pragma once

#include <exception>
#include <mutex>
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
// part is done either way (a count of 0 counts as 1). Returns once all have ended. A part that
// throws on a thread of its own (out of memory, say) ends that part only: once every thread has
// ended, the first such failure is thrown again on the calling thread, so it becomes the
// caller's failure rather than the end of the process.
template <class Work>
void run_on_threads(unsigned count, Work&& work) {
  std::vector<std::thread> threads;
  std::vector<unsigned> left;
  std::mutex failed_mutex;
  std::exception_ptr failed;
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (auto& thread : threads) thread.join();
    }
  } join{threads};
  for (unsigned k = 1; k < count; ++k) {
    try {
      threads.emplace_back([&work, &failed_mutex, &failed, k] {
        try {
          work(k);
        } catch (...) {
          std::lock_guard<std::mutex> lock(failed_mutex);
          if (!failed) failed = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      left.push_back(k);
    }
  }
  work(0u);
  for (unsigned k : left) work(k);
  for (auto& thread : threads) thread.join();
  threads.clear();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace halcyra::util
