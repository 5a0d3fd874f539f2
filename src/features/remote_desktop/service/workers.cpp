#include "features/remote_desktop/service/workers.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/error.hpp"

namespace halcyra::remote_desktop {

SessionStop::SessionStop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) util::throw_os_error(errno, "无法开始会话: ");
}

void SessionStop::set() {
  if (set_.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);  // never read: readable from now on
}

bool SessionStop::wait_until(std::chrono::steady_clock::time_point until) const {
  while (!is_set()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{wake_.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
  }
  return true;
}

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
