// Allocations that fail on demand, on the calling thread only: the test program that lists
// tests/support/failing_allocations.cpp among its SOURCES has operator new replaced by one that
// fails while a FailingAllocations is armed, as a process short of memory does: it calls the new
// handler as the C++ library's does, then throws std::bad_alloc (the nothrow forms answer
// nullptr). Allocations of other threads and of C code (malloc) are
// never failed.
#pragma once

#include <cstddef>
#include <limits>

namespace halcyra::testing {

class FailingAllocations {
 public:
  static constexpr std::size_t kEvery = std::numeric_limits<std::size_t>::max();

  // Lets the next `pass` allocations of this thread through, then fails `fail` of them (every
  // one from then on with kEvery), until the object ends.
  explicit FailingAllocations(std::size_t pass, std::size_t fail = kEvery);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations were failed so far, and how many this thread asked for in all.
  std::size_t failed() const;
  std::size_t asked() const;
};

// What the calling thread's operator new really holds (each block at its usable size, as the
// allocator hands it out) from the meter's start: the live bytes and their highest mark. Blocks
// freed that were taken before the start count against it (live() may go below zero).
class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  long long live() const;
  long long peak() const;
};

}  // namespace halcyra::testing
