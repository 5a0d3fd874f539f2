#include "platform/serve/peer_gone_watch.hpp"

#include <pthread.h>
#include <sys/epoll.h>

#include <mutex>
#include <thread>
#include <unordered_map>

namespace halcyra::platform {

namespace {

// The one watching thread and its watches, made on first use and kept for the process's life
// (a watch may end during the exit's teardown). A raise runs under the lock, so the removal of
// a watch waits for its raise to end and none comes after it.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher* watcher = new Watcher();
    return *watcher;
  }

  bool add(int fd, const void* watch, std::stop_source gone) {
    if (epoll_ < 0) return false;
    std::lock_guard lock(mutex_);
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
    event.data.ptr = const_cast<void*>(watch);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    live_.emplace(watch, std::move(gone));
    return true;
  }
  void remove(int fd, const void* watch) {
    std::lock_guard lock(mutex_);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    live_.erase(watch);
  }

 private:
  Watcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { run(); }).detach();
  }
  void run() {
    pthread_setname_np(pthread_self(), "peer gone watch");
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        std::lock_guard lock(mutex_);
        auto found = live_.find(events[i].data.ptr);
        if (found != live_.end()) found->second.request_stop();
      }
    }
  }

  int epoll_;
  std::mutex mutex_;
  std::unordered_map<const void*, std::stop_source> live_;
};

}  // namespace

PeerGoneWatch::PeerGoneWatch(int fd, std::stop_source gone) : fd_(fd), gone_(std::move(gone)) {
  watched_ = Watcher::get().add(fd_, this, gone_);
}

PeerGoneWatch::~PeerGoneWatch() {
  if (watched_) Watcher::get().remove(fd_, this);
}

}  // namespace halcyra::platform
