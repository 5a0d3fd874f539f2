#include <gtest/gtest.h>

#include <atomic>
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
