#include "app/runtime.hpp"

#include <chrono>
#include <system_error>

#include "platform/system/allocator.hpp"
#include "util/parallel.hpp"

namespace halcyra::app {

namespace {
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);
// About a microsecond of tries for a taken turn.
constexpr int kTurnSpins = 50;
}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, std::function<void()> on_idle)
    : name_(std::move(name)), max_threads_(max_threads), on_idle_(std::move(on_idle)) {}

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, std::size_t max_queued)
    : name_(std::move(name)), max_threads_(max_threads), max_queued_(max_queued) {}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(std::function<void()> work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  // Only jobs no idle or new thread takes at once count as waiting.
  if (max_queued_ > 0 && threads_ >= max_threads_ && queue_.size() >= idle_ + max_queued_)
    return false;
  if (idle_ > queue_.size() || threads_ >= max_threads_) {
    queue_.push_back(std::move(work));
    wake_.notify_one();
    return true;
  }
  // The thread is made before the job is queued (it waits for the lock to be let go): a system
  // that gives no thread leaves the job to a running one, or, with none, fails the submit
  // (std::system_error) with nothing queued, so its caller answers rather than waits.
  try {
    std::thread(&ThreadPool::worker, this).detach();
  } catch (const std::system_error&) {
    if (threads_ == 0) throw;
    queue_.push_back(std::move(work));
    wake_.notify_one();
    return true;
  }
  ++threads_;
  queue_.push_back(std::move(work));
  return true;
}

bool ThreadPool::full() {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_queued_ > 0 && threads_ >= max_threads_ && queue_.size() >= idle_ + max_queued_;
}

void ThreadPool::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleThreadLifetime,
                                 [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        if (--threads_ == 0) all_gone_.notify_all();
        return;
      }
    }
    if (queue_.empty() && stopping_) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that escapes must not end the process.
    }
    job = nullptr;  // what the job held goes before the pool counts as idle
    lock.lock();
    if (on_idle_ && queue_.empty() && idle_ + 1 == threads_) {
      lock.unlock();
      on_idle_();
      lock.lock();
    }
  }
  if (--threads_ == 0) all_gone_.notify_all();
}

void ThreadPool::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_gone_.wait(lock, [this] { return threads_ == 0; });
}

namespace {
thread_local const EventLoop* t_turn_owner = nullptr;
}

EventLoop::TurnGuard::TurnGuard(EventLoop& l) : loop(l) {
  // Most turns last microseconds (a small synchronous command): a caller that finds the turn
  // taken tries again for a few microseconds before it sleeps, since a sleeping waiter costs a
  // thread wake-up, which is what the slowest calls on several connections at once are made of.
  bool taken = false;
  for (int attempt = 0; attempt < kTurnSpins && !(taken = loop.turn_.try_lock()); ++attempt)
    util::spin_pause();
  if (!taken) loop.turn_.lock();
  t_turn_owner = &loop;
}

EventLoop::TurnGuard::~TurnGuard() {
  t_turn_owner = nullptr;
  loop.turn_.unlock();
}

bool EventLoop::in_turn() const { return t_turn_owner == this; }

bool EventLoop::try_enter_turn() {
  if (!turn_.try_lock()) return false;
  t_turn_owner = this;
  return true;
}

void EventLoop::leave_turn() {
  t_turn_owner = nullptr;
  turn_.unlock();
}

// The loop's thread starts with the first posted job: a one-shot command that runs its turn
// on its own thread never starts it.
EventLoop::EventLoop() = default;

EventLoop::~EventLoop() { stop(); }

void EventLoop::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread(&EventLoop::run, this);
  wake_.notify_one();
}

void EventLoop::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      TurnGuard guard(*this);
      job();
    } catch (...) {
    }
    lock.lock();
  }
}

void EventLoop::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
      thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

namespace {
// How long the process must stay quiet before a trim: long enough that a burst of commands
// never pays for one, short enough that an idle back end shrinks at once.
constexpr auto kTrimQuietPeriod = std::chrono::milliseconds(200);
}  // namespace

// The thread starts with the first request for a trim.
MemoryTrimmer::MemoryTrimmer() = default;

MemoryTrimmer::~MemoryTrimmer() { stop(); }

void MemoryTrimmer::soon() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_request_ = std::chrono::steady_clock::now();
  if (pending_ || stopping_) return;
  pending_ = true;
  if (!thread_.joinable()) thread_ = std::thread(&MemoryTrimmer::run, this);
  wake_.notify_one();
}

void MemoryTrimmer::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void MemoryTrimmer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return pending_ || stopping_; });
    if (stopping_) return;
    // Waits until no request came for the whole quiet period.
    while (!stopping_) {
      auto due = last_request_ + kTrimQuietPeriod;
      if (std::chrono::steady_clock::now() >= due) break;
      wake_.wait_until(lock, due);
    }
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    platform::give_back_free_memory();
    lock.lock();
  }
}

Runtime::Runtime()
    : tasks_("task", 512, [this] { trimmer_.soon(); }),
      blocking_("blocking", 512, [this] { trimmer_.soon(); }) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  loop_.stop();
  tasks_.shutdown();
  blocking_.shutdown();
  trimmer_.stop();
}

}  // namespace halcyra::app
