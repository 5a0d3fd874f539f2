// Threads of one remote-desktop service and the sockets they serve: finished threads are
// joined as new ones start, and at the end every socket is shut down so that its thread
// returns, then all are joined.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {

// A session's stop: once set it stays set, and its descriptor stays readable from then on, so
// the session's threads sleep on their sockets and on it (or until a picture is due) instead
// of looking at a flag on a clock.
class SessionStop {
 public:
  // Throws util::Error when no eventfd can be made.
  SessionStop();
  void set();
  bool is_set() const { return set_.load(); }
  int fd() const { return wake_.get(); }
  // Sleeps until the stop or the time; true once stopped.
  bool wait_until(std::chrono::steady_clock::time_point until) const;

 private:
  std::atomic<bool> set_{false};
  util::UniqueFd wake_;
};

class WorkerSet {
 public:
  WorkerSet() = default;
  WorkerSet(const WorkerSet&) = delete;
  ~WorkerSet() { stop(); }

  void spawn(std::function<void()> work);
  void track(int fd);
  void untrack(int fd);
  // Shuts every tracked socket down and joins every thread.
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::set<int> sockets_;
};

}  // namespace halcyra::remote_desktop
