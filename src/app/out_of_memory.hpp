// What a call that could not get the memory it needed answers, and how such a failure is told
// from others. Shared by the blocking work's answers (blocking.hpp) and the store locks
// (poison_mutex.hpp), which let it pass without marking the store broken, and every answer that
// quotes a failure (failure_text).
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

// A failure's text where an answer or a message quotes it: kOutOfMemoryText for a failed
// allocation, never the library's own name ("std::bad_alloc", "vector::_M_realloc_insert"),
// else its what(). Null-terminated either way, so it stands wherever what() stood.
inline const char* failure_text(const std::exception& failure) {
  return is_out_of_memory(failure) ? kOutOfMemoryText.data() : failure.what();
}

}  // namespace halcyra::app
