// What a call that could not get the memory it needed answers, and how such a failure is told
// from others. Shared by the blocking work's answers (blocking.hpp) and the store locks
// (poison_mutex.hpp), which let it pass without marking the store broken, and every answer that
// quotes a failure (failure_text).
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

namespace halcyra::app {

// The allocation failed (the process is short of memory, or of address space under a limit),
// and only that call fails.
inline constexpr std::string_view kOutOfMemoryText =
    "out of memory: the back end cannot hold what this call needs now, try again later";

// Whether a failure is such an allocation: std::bad_alloc, or std::length_error from a size
// past what a buffer can take.
inline bool is_out_of_memory(const std::exception& failure) {
  return dynamic_cast<const std::bad_alloc*>(&failure) ||
         dynamic_cast<const std::length_error*>(&failure);
}

// The failed allocations of the calling thread so far. operator new calls the new handler when
// the allocator has no memory for it (the C++ library's and jemalloc's alike, and the tests'
// failing allocator); the handler watch_allocation_failures() installs counts the failure here
// and then throws std::bad_alloc, so a lock's guard that an exception unwinds through can tell
// a failed allocation under it (the count moved) from a fault. A std::length_error (a size past
// what a buffer can take) is thrown without asking the allocator and is not counted.
inline unsigned long allocation_failures() noexcept;

// Installs that new handler once for the process (a handler found in place is called after the
// count, in its stead). Every PoisonMutex calls it when it is made.
inline void watch_allocation_failures();

namespace detail {
inline thread_local unsigned long t_allocation_failures = 0;
inline std::atomic<std::new_handler> g_handler_before{nullptr};

inline void count_allocation_failure() {
  ++t_allocation_failures;
  if (std::new_handler before = g_handler_before.load()) {
    before();  // may free memory and return, and operator new tries again
    return;
  }
  throw std::bad_alloc();
}
}  // namespace detail

inline unsigned long allocation_failures() noexcept { return detail::t_allocation_failures; }

// For an allocation that failed outside operator new (a C library's NULL): counted as the new
// handler counts one, then thrown as std::bad_alloc.
[[noreturn]] inline void throw_out_of_memory() {
  ++detail::t_allocation_failures;
  throw std::bad_alloc();
}

inline void watch_allocation_failures() {
  static const bool installed = [] {
    std::new_handler before = std::set_new_handler(&detail::count_allocation_failure);
    if (before != &detail::count_allocation_failure) detail::g_handler_before.store(before);
    return true;
  }();
  (void)installed;
}

// A failure's text where an answer or a message quotes it: kOutOfMemoryText for a failed
// allocation, never the library's own name ("std::bad_alloc", "vector::_M_realloc_insert"),
// else its what(). Null-terminated either way, so it stands wherever what() stood.
inline const char* failure_text(const std::exception& failure) {
  return is_out_of_memory(failure) ? kOutOfMemoryText.data() : failure.what();
}

}  // namespace halcyra::app
