// The program's own allocator (jemalloc, as every program built here has it) calls the new
// handler when it has no memory for a request, so a request no system can give, made under a
// plain guard, fails that call alone. No test allocator is linked into this program.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <vector>

#include "app/poison_mutex.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::app {
namespace {

TEST(PoisonMutexAllocator, ARequestTheAllocatorRefusesLeavesTheGuardSound) {
  if (halcyra::testing::running_under_sanitizer())
    GTEST_SKIP() << "the sanitizer's allocator ends the program on a request past its maximum";
  PoisonMutex<std::vector<char>> lock;
  volatile std::size_t past_any_address_space = std::size_t(1) << 60;
  const unsigned long before = allocation_failures();
  EXPECT_THROW(lock.lock()->reserve(past_any_address_space), std::bad_alloc);
  EXPECT_EQ(allocation_failures(), before + 1);
  EXPECT_FALSE(lock.is_poisoned());
  lock.lock()->assign(10, 'x');
  EXPECT_EQ(lock.with([](std::vector<char>& v) { return v.size(); }), 10u);
}

}  // namespace
}  // namespace halcyra::app
