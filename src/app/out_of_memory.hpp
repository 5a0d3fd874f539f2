// What a call that could not get the memory it needed answers, and how such a failure is told
// from others. Shared by the blocking work's answers (blocking.hpp) and the store locks
// (poison_mutex.hpp), which let it pass without marking the store broken.
#pragma once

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

}  // namespace halcyra::app
