#include "features/remote_desktop/service/workers.hpp"

#include <sys/socket.h>

namespace halcyra::remote_desktop {

void WorkerSet::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                              work();
                              *done = true;
                            }),
                            done});
}

void WorkerSet::track(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.insert(fd);
}

void WorkerSet::untrack(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.erase(fd);
}

void WorkerSet::stop() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace halcyra::remote_desktop
