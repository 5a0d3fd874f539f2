#include "tests/support/failing_allocations.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace halcyra::testing {
namespace {

// Plain thread-locals, read by operator new before anything else runs on the thread.
thread_local bool t_armed = false;
thread_local std::size_t t_pass = 0;
thread_local std::size_t t_fail = 0;
thread_local std::size_t t_failed = 0;
thread_local std::size_t t_asked = 0;
thread_local bool t_metered = false;
thread_local long long t_live = 0;
thread_local long long t_peak = 0;

void count_taken(void* p) {
  if (!t_metered || !p) return;
  t_live += static_cast<long long>(::malloc_usable_size(p));
  if (t_live > t_peak) t_peak = t_live;
}

void count_freed(void* p) {
  if (t_metered && p) t_live -= static_cast<long long>(::malloc_usable_size(p));
}

bool fails_now() {
  if (!t_armed) return false;
  ++t_asked;
  if (t_pass > 0) {
    --t_pass;
    return false;
  }
  if (t_fail == 0) return false;
  if (t_fail != FailingAllocations::kEvery) --t_fail;
  ++t_failed;
  return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  count_taken(p);
  return p;
}

// As the C++ library's operator new: a failed allocation calls the new handler (which counts it
// where a PoisonMutex installed one, and throws or frees memory to try again), and throws
// std::bad_alloc when there is none.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (!fails_now())
      if (void* p = allocate(size, alignment)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate_or_throw(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t pass, std::size_t fail) {
  t_pass = pass;
  t_fail = fail;
  t_failed = 0;
  t_asked = 0;
  t_armed = true;
}

FailingAllocations::~FailingAllocations() { t_armed = false; }

std::size_t FailingAllocations::failed() const { return t_failed; }
std::size_t FailingAllocations::asked() const { return t_asked; }

AllocationMeter::AllocationMeter() {
  t_live = 0;
  t_peak = 0;
  t_metered = true;
}
AllocationMeter::~AllocationMeter() { t_metered = false; }
long long AllocationMeter::live() const { return t_live; }
long long AllocationMeter::peak() const { return t_peak; }

void release(void* p) noexcept {
  count_freed(p);
  std::free(p);
}

}  // namespace halcyra::testing

using halcyra::testing::allocate_or_null;
using halcyra::testing::allocate_or_throw;
using halcyra::testing::release;

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
