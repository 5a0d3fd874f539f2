#include "features/scrcpy_stream/stream_threads.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace halcyra::scrcpy_stream {

StreamThreads& StreamThreads::of(app::App& app) {
  auto& threads = app.state_or_make<StreamThreads>();
  std::call_once(threads.shutdown_hook_, [&] { app.on_shutdown([&threads] { threads.stop_all(); }); });
  return threads;
}

StreamThreads::~StreamThreads() { stop_all(); }

void StreamThreads::join_finished_locked(std::list<Entry>& finished) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (*it->done) {
      finished.splice(finished.end(), entries_, it++);
    } else {
      ++it;
    }
  }
}

void StreamThreads::start(const std::string& scid, int fd, std::function<void()> body) {
  std::list<Entry> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    join_finished_locked(finished);
    // A thread started after its session (or the application) stopped ends at once: its
    // socket is shut down and its waits return.
    if ((all_stopped_ || stopped_sessions_.count(scid) > 0) && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    auto done = std::make_shared<bool>(false);
    Entry entry{scid, fd, {}, done};
    entry.thread = std::thread([this, body = std::move(body), done, fd] {
      try {
        body();
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (fd >= 0) ::close(fd);
      *done = true;
    });
    entries_.push_back(std::move(entry));
  }
  for (auto& e : finished) e.thread.join();
}

bool StreamThreads::wait_for_stop(const std::string& scid, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stop_signal_.wait_for(lock, limit,
                               [&] { return all_stopped_ || stopped_sessions_.count(scid) > 0; });
}

bool StreamThreads::stopped(const std::string& scid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return all_stopped_ || stopped_sessions_.count(scid) > 0;
}

void StreamThreads::stop_session(const std::string& scid) {
  // Threads of the session may start others while they end (a reader its watchdog): take
  // them again until none is left.
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_sessions_.insert(scid);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->scid == scid) {
          if (it->fd >= 0 && !*it->done) ::shutdown(it->fd, SHUT_RDWR);
          taken.splice(taken.end(), entries_, it++);
        } else {
          ++it;
        }
      }
    }
    if (taken.empty()) return;
    stop_signal_.notify_all();
    for (auto& e : taken) e.thread.join();
  }
}

void StreamThreads::stop_all() {
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all_stopped_ = true;
      for (auto& e : entries_)
        if (e.fd >= 0 && !*e.done) ::shutdown(e.fd, SHUT_RDWR);
      taken.swap(entries_);
    }
    if (taken.empty()) return;
    stop_signal_.notify_all();
    for (auto& e : taken)
      if (e.thread.joinable()) e.thread.join();
  }
}

std::size_t StreamThreads::live_count() {
  std::list<Entry> finished;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    join_finished_locked(finished);
    count = entries_.size();
  }
  for (auto& e : finished) e.thread.join();
  return count;
}

}  // namespace halcyra::scrcpy_stream
