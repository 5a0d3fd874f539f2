#include <gtest/gtest.h>

#include <stdexcept>

#include "app/poison_mutex.hpp"

namespace halcyra::app {

TEST(PoisonMutex, AFailureWhileHeldBreaksTheLockForGood) {
  PoisonMutex<int> lock(1);
  {
    auto guard = lock.lock();
    *guard = 2;
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_THROW(lock.lock(), Poisoned);
  EXPECT_FALSE(lock.try_lock_value().has_value());
}

TEST(PoisonMutex, ExplicitPoisonAndHealthyTryLock) {
  PoisonMutex<int> lock(7);
  {
    auto value = lock.try_lock_value();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(**value, 7);
  }
  lock.lock().poison();
  EXPECT_THROW(lock.lock(), Poisoned);
}

}  // namespace halcyra::app
