#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "app/poison_mutex.hpp"
#include "tests/support/failing_allocations.hpp"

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

// A store's own failures and an allocation that failed leave it sound: the caller gets the
// failure, the value is as restore left it, and the next holder works; any other failure poisons.
TEST(PoisonMutex, WithLetsSoundFailuresPassAndPoisonsOnFaults) {
  struct OwnFailure : std::runtime_error {
    OwnFailure() : std::runtime_error("own") {}
  };
  using Store = std::map<int, std::string>;
  struct Case {
    const char* name;
    std::function<void(Store&)> work;
    bool poisons;
  };
  const Case cases[] = {
      {"std::bad_alloc", [](Store&) { throw std::bad_alloc(); }, false},
      {"std::length_error",
       [](Store&) {
         std::string text;
         text.reserve(text.max_size() + 1);
       },
       false},
      {"an allocation of the work failing",
       [](Store& s) {
         testing::FailingAllocations fail(0);
         s.emplace(3, std::string(1000, 'x'));
       },
       false},
      {"a refusal", [](Store&) { throw CommandError("refused"); }, false},
      {"an application error", [](Store&) { throw AppError::not_found("x"); }, false},
      {"an owner's named failure", [](Store&) { throw OwnFailure(); }, false},
      {"another store's broken lock", [](Store&) { throw Poisoned(); }, false},
      {"a logic fault", [](Store&) { throw std::logic_error("bug"); }, true},
      {"a foreign throw", [](Store&) { throw 7; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoisonMutex<Store> lock(Store{{1, "one"}});
    int restored = 0;
    bool threw = false;
    try {
      lock.with<OwnFailure>(
          [&](Store& s) {
            s[1] = "changed";
            c.work(s);
          },
          [&](Store& s) noexcept {
            ++restored;
            s[1] = "one";
          });
    } catch (...) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(lock.is_poisoned(), c.poisons);
    if (c.poisons) {
      EXPECT_EQ(restored, 0);
      EXPECT_THROW(lock.with([](Store&) { return 0; }), Poisoned);
      continue;
    }
    EXPECT_EQ(restored, 1);
    // Every later holder works, through with() and through a guard.
    for (int later = 0; later < 3; ++later)
      EXPECT_EQ(lock.with([](Store& s) { return s.at(1); }), "one");
    EXPECT_EQ(lock.lock()->size(), 1u);
  }
}

TEST(PoisonMutex, WithOrRejectAnswersTheOwnersTextOnceBroken) {
  PoisonMutex<int> lock(1);
  EXPECT_EQ(lock.with_or_reject("broken", [](int& v) { return ++v; }), 2);
  EXPECT_THROW(lock.with_or_reject("broken", [](int&) -> int { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_THROW(lock.with_or_reject("broken", [](int&) -> int { throw std::out_of_range("x"); }),
               std::out_of_range);
  try {
    lock.with_or_reject("broken", [](int& v) { return v; });
    ADD_FAILURE() << "a broken lock was taken";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
}

}  // namespace halcyra::app
