#include "features/scrcpy_stream/stream_threads.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/unique_fd.hpp"

namespace halcyra::scrcpy_stream {

StreamThreads& StreamThreads::of(app::App& app) {
  auto& threads = app.state_or_make<StreamThreads>();
  std::call_once(threads.shutdown_hook_,
                 [&] { app.on_shutdown([&threads] { threads.stop_all(); }); });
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

void StreamThreads::interrupt_locked(const Entry& entry) {
  if (*entry.done) return;
  if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
  if (entry.stop_fd >= 0) ::eventfd_write(entry.stop_fd, 1);
}

void StreamThreads::start(const std::string& scid, int fd, std::function<void()> body) {
  launch(scid, fd, false, [body = std::move(body)](int) { body(); });
}

void StreamThreads::start_with_stop_fd(const std::string& scid, int fd,
                                       std::function<void(int stop_fd)> body) {
  launch(scid, fd, true, std::move(body));
}

void StreamThreads::launch(const std::string& scid, int fd, bool with_stop_fd,
                           std::function<void(int stop_fd)> body) {
  util::UniqueFd stop;
  if (with_stop_fd) {
    stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  // Finished threads are joined once the lock is released, also when no thread can be started.
  std::list<Entry> finished;
  struct JoinFinished {
    std::list<Entry>& entries;
    ~JoinFinished() {
      for (auto& e : entries) e.thread.join();
    }
  } join_finished{finished};
  std::lock_guard<std::mutex> lock(mutex_);
  join_finished_locked(finished);
  auto done = std::make_shared<bool>(false);
  Entry entry{scid, fd, stop.get(), {}, done};
  // A thread started after its session (or the application) stopped ends at once: its socket
  // is shut down, its stop descriptor raised and its waits return.
  if (all_stopped_ || stopped_sessions_.count(scid) > 0) interrupt_locked(entry);
  entry.thread = std::thread([this, body = std::move(body), done, fd, stop_fd = entry.stop_fd] {
    try {
      body(stop_fd);
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
    *done = true;
  });
  stop.release();  // the thread closes it now
  entries_.push_back(std::move(entry));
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
          interrupt_locked(*it);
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
      for (auto& e : entries_) interrupt_locked(e);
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
