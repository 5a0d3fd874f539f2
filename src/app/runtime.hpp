// Our runtime in place of the desktop framework's: one event-loop thread that runs
// synchronous commands one at a time in arrival order, a task pool for asynchronous
// commands and a blocking pool for database, file, process and git work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace halcyra::app {

// A pool that grows a thread whenever work arrives and no thread is idle, up to a limit,
// and lets idle threads go after a while: tasks may block (a task waits for blocking work),
// so a fixed small pool could starve.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> work);
  // Waits until every submitted job has ended and stops the threads.
  void shutdown();

 private:
  void worker();

  std::string name_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The event-loop thread. Jobs posted to it run one after the other in posting order.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  void post(std::function<void()> job);
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();

  EventLoop& loop() { return loop_; }
  // Runs work as a detached task of the asynchronous runtime.
  void spawn(std::function<void()> work) { tasks_.submit(std::move(work)); }
  // Runs work on the blocking pool and answers a future of its result.
  template <class F>
  auto blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> result = task->get_future();
    blocking_.submit([task] { (*task)(); });
    return result;
  }
  void shutdown();

 private:
  EventLoop loop_;
  ThreadPool tasks_;
  ThreadPool blocking_;
};

}  // namespace halcyra::app
