// Our runtime in place of the desktop framework's: one event-loop thread that runs
// synchronous commands one at a time in arrival order, a task pool for asynchronous
// commands and a blocking pool for blocking work no caller waits on at once (a workflow
// node's, which its stop may leave; a commit-graph written after the answer).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // on_idle, when given, runs on a worker each time the pool's last running job ends with
  // nothing queued.
  ThreadPool(std::string name, std::size_t max_threads, std::function<void()> on_idle = {});
  // A pool whose queue (jobs waiting while every thread is busy) holds at most max_queued jobs
  // (a server's workers: past it the server turns requests away instead of queueing them).
  ThreadPool(std::string name, std::size_t max_threads, std::size_t max_queued);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False, with the job dropped unrun, when the pool is stopping or its queue is full. Throws
  // std::system_error, nothing queued, when no thread runs and the system gives none.
  bool submit(std::function<void()> work);
  // The queue is full: the next submit would be refused.
  bool full();
  // Waits until every submitted job has ended and stops the threads.
  void shutdown();

 private:
  void worker();

  std::string name_;
  std::size_t max_threads_;
  std::size_t max_queued_ = 0;  // 0: no bound
  std::function<void()> on_idle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The event loop: work that must run one piece at a time (synchronous commands, second-start
// hand-overs). A piece runs either on the loop's own thread (post, in posting order) or on
// the thread that brought it, as a turn of the loop (run_turn); turns and posted jobs never
// overlap. Running a waiting caller's turn in place spares two thread hand-offs per request,
// which is most of a small command's cost. Turns are taken under a plain mutex (tried for a
// microsecond before sleeping) rather than a strict queue: calls at the same moment on two
// connections have no order to keep, and a strict hand-off waits for a thread wake-up each.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  void post(std::function<void()> job);

  template <class F>
  auto run_turn(F&& work) -> std::invoke_result_t<F> {
    if (in_turn()) return work();  // already inside a turn: no second wait on ourselves
    TurnGuard guard(*this);
    return work();
  }
  // Runs the work as a turn on the calling thread only when the turn is free at once; false,
  // with nothing run, while another turn or job holds it. For a thread that must never wait
  // for the loop (a window's UI thread, which a running turn may be waiting for).
  template <class F>
  bool try_run_turn(F&& work) {
    if (in_turn()) {
      work();
      return true;
    }
    if (!try_enter_turn()) return false;
    struct Leave {
      EventLoop& loop;
      ~Leave() { loop.leave_turn(); }
    } leave{*this};
    work();
    return true;
  }
  // True while the calling thread runs a turn or a posted job.
  bool in_turn() const;
  void stop();

 private:
  struct TurnGuard {
    explicit TurnGuard(EventLoop& loop);
    ~TurnGuard();
    EventLoop& loop;
  };
  void run();
  bool try_enter_turn();
  void leave_turn();

  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // started by the first post
};

// Gives memory the allocator keeps after large jobs back to the system, once the process has
// been quiet for a moment: an idle back end then stays near its start-up size. One thread,
// asked through soon(); the trim itself never runs on a caller's path.
class MemoryTrimmer {
 public:
  MemoryTrimmer();
  ~MemoryTrimmer();
  // Asks for a trim once no further request came for a short quiet period.
  void soon();
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_request_;
  std::thread thread_;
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
  // The number of the next task that ends abnormally, for "task N panicked ..." texts: one
  // sequence for the whole runtime, counted from 1.
  std::uint64_t next_failed_task_number() { return next_failed_task_++; }
  // After work that may have left much freed memory behind (a large reply, say): the memory
  // goes back to the system once the process is quiet. The pools ask for it by themselves
  // whenever they run empty.
  void release_memory_soon() { trimmer_.soon(); }
  void shutdown();

 private:
  std::atomic<std::uint64_t> next_failed_task_{1};
  MemoryTrimmer trimmer_;
  EventLoop loop_;
  ThreadPool tasks_;
  ThreadPool blocking_;
};

}  // namespace halcyra::app
