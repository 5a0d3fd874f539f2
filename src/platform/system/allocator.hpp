// The process's memory allocator: set up once at start, and asked to give free memory back to
// the system when the back end falls idle.
//
// The program links jemalloc as its allocator (not in a sanitizer build, whose own allocator
// checks every access): its small size classes are 16 bytes apart, where the C library's
// allocator adds a header to every block and rounds to 16, so a table of millions of short
// texts (two small blocks per text) takes about a third less room.
#pragma once

#include <cstddef>

namespace halcyra::platform {

// At start, before the first thread.
void tune_allocator();

// Gives the free memory the allocator holds back to the system (an idle back end shrinks).
void give_back_free_memory();

// The bytes the program holds allocated now (for benchmarks that weigh a structure); 0 where
// the allocator cannot say.
std::size_t allocated_bytes();

}  // namespace halcyra::platform
