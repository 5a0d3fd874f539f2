#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <stdexcept>

#include "app/runtime.hpp"
#include "app/blocking.hpp"

namespace halcyra::app {

TEST(Runtime, EventLoopRunsJobsInPostingOrderOnOneThread) {
  Runtime runtime;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i)
    runtime.loop().post([&order, i] { order.push_back(i); });
  runtime.loop().post([&] { done.set_value(); });
  done.get_future().wait();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// A thread that must not wait (a window's UI thread) takes the turn only when it is free: never
// beside a running job, and at once inside its own turn.
TEST(Runtime, TryRunTurnRunsOnlyWhenTheTurnIsFree) {
  Runtime runtime;
  auto& loop = runtime.loop();
  int ran = 0;
  EXPECT_TRUE(loop.try_run_turn([&] {
    ++ran;
    EXPECT_TRUE(loop.in_turn());
    EXPECT_TRUE(loop.try_run_turn([&] { ++ran; }));
  }));
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(loop.in_turn());

  std::promise<void> holding, release;
  auto released = release.get_future().share();
  loop.post([&] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  EXPECT_FALSE(loop.try_run_turn([&] { ++ran; }));
  EXPECT_EQ(ran, 2);
  release.set_value();
  // Free again once the job has returned.
  bool took = false;
  for (int i = 0; i < 2000 && !took; ++i) {
    took = loop.try_run_turn([&] { ++ran; });
    if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(took);
  EXPECT_EQ(ran, 3);
}

TEST(Runtime, BlockingWorkAnswersItsResultOrItsFailure) {
  Runtime runtime;
  EXPECT_EQ(runtime.blocking([] { return 42; }).get(), 42);
  auto failing = runtime.blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, TasksThatWaitOnEachOtherDoNotStarveThePool) {
  // Far more blocked tasks than cores: each waits until all have started.
  Runtime runtime;
  constexpr int kTasks = 64;
  std::atomic<int> started{0};
  std::promise<void> all_started;
  std::shared_future<void> gate = all_started.get_future().share();
  std::atomic<int> finished{0};
  std::promise<void> all_finished;
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&] {
      if (++started == kTasks) all_started.set_value();
      gate.wait();
      if (++finished == kTasks) all_finished.set_value();
    });
  }
  auto status = all_finished.get_future().wait_for(std::chrono::seconds(20));
  EXPECT_EQ(status, std::future_status::ready);
}

}  // namespace halcyra::app
