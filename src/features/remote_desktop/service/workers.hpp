// Threads of one remote-desktop service and the sockets they serve: finished threads are
// joined as new ones start, and at the end every socket is shut down so that its thread
// returns, then all are joined.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace halcyra::remote_desktop {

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
