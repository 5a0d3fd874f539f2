#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// A plain guard cannot see which exception unwinds through it: it poisons, unless an allocation
// of its thread failed while it was held (the new handler counted it). Each way of taking the
// guard, with the failures that reach it.
TEST(PoisonMutex, APlainGuardStaysSoundWhenAnAllocationFailedUnderIt) {
  using Store = std::map<int, std::string>;
  using testing::FailingAllocations;
  using Take = std::function<void(PoisonMutex<Store>&, const std::function<void(Store&)>&)>;
  const std::pair<const char*, Take> takes[] = {
      {"lock()", [](PoisonMutex<Store>& m, const auto& work) { work(*m.lock()); }},
      {"lock_or_reject()",
       [](PoisonMutex<Store>& m, const auto& work) { work(*m.lock_or_reject("broken")); }},
      {"try_lock_value()",
       [](PoisonMutex<Store>& m, const auto& work) {
         auto guard = m.try_lock_value();
         ASSERT_TRUE(guard.has_value());
         work(**guard);
       }},
  };
  struct Case {
    const char* name;
    std::function<void(Store&)> work;
    bool poisons;
  };
  const Case cases[] = {
      {"a map insert finding no memory",
       [](Store& s) {
         FailingAllocations fail(0);
         s.emplace(2, "two");
       },
       false},
      {"a text grown past its block finding no memory",
       [](Store& s) {
         FailingAllocations fail(0);
         s.at(1).append(200, 'x');
       },
       false},
      {"the second of two allocations failing",
       [](Store& s) {
         FailingAllocations fail(1);
         s.emplace(2, std::string(100, 'y'));
       },
       false},
      {"a nested store's guard unwound by the same failure",
       [](Store& s) {
         PoisonMutex<std::vector<int>> inner;
         try {
           auto held = inner.lock();
           FailingAllocations fail(0);
           held->assign(1000, 7);
         } catch (const std::bad_alloc&) {
           EXPECT_FALSE(inner.is_poisoned());
           throw;
         }
         s.clear();
       },
       false},
      {"a std::bad_alloc thrown without asking the allocator",
       [](Store&) { throw std::bad_alloc(); }, true},
      {"a logic fault", [](Store&) { throw std::logic_error("bug"); }, true},
      {"a refusal (thrown after the guard ends, or through with())",
       [](Store&) { throw CommandError("refused"); }, true},
  };
  for (const auto& [take_name, take] : takes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(take_name) + ": " + c.name);
      PoisonMutex<Store> lock(Store{{1, "one"}});
      EXPECT_ANY_THROW(take(lock, c.work));
      EXPECT_EQ(lock.is_poisoned(), c.poisons);
      if (c.poisons) {
        EXPECT_THROW(lock.lock(), Poisoned);
        continue;
      }
      // The failed call changed nothing, and every later holder works.
      for (int later = 0; later < 3; ++later) {
        take(lock, [](Store& s) { s[3] = "three"; });
        EXPECT_EQ(lock.with([](Store& s) { return s.at(1); }), "one");
      }
      EXPECT_EQ(lock.lock()->size(), 2u);
    }
  }
}

// An allocation failure handled inside the work does not excuse a fault after it: with() tells
// the failure it sees by its type.
TEST(PoisonMutex, WithPoisonsOnAFaultAfterAnAllocationFailureItHandled) {
  PoisonMutex<std::vector<int>> lock;
  EXPECT_THROW(lock.with([](std::vector<int>& v) {
                 try {
                   testing::FailingAllocations fail(0);
                   v.assign(100, 1);
                 } catch (const std::bad_alloc&) {
                 }
                 throw std::logic_error("bug");
               }),
               std::logic_error);
  EXPECT_TRUE(lock.is_poisoned());
}

// A failed allocation outside any guard moves no guard taken later.
TEST(PoisonMutex, AFailureBeforeTheGuardDoesNotExcuseAFaultUnderIt) {
  PoisonMutex<int> lock;
  std::vector<std::string> kept;
  const unsigned long before = allocation_failures();
  EXPECT_THROW(
      {
        testing::FailingAllocations fail(0);
        kept.emplace_back(100, 'x');
      },
      std::bad_alloc);
  EXPECT_EQ(allocation_failures(), before + 1) << "the new handler counts the failure";
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        throw std::runtime_error("fault");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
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
