// The threads of the Android streams (video and audio readers, their helper threads and
// watchdogs), owned in one place so that stopping a session or the application ends and joins
// them instead of leaving them to touch a gone session or application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/app.hpp"

namespace halcyra::scrcpy_stream {

class StreamThreads {
 public:
  // The application's registry; the first call arranges that shutdown stops every thread.
  static StreamThreads& of(app::App& app);

  StreamThreads() = default;
  ~StreamThreads();
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;

  // Runs body on a thread of the session. fd, when not -1, is a socket the body blocks on; the
  // registry owns it: stopping shuts it down so that a blocked read returns, and it is closed
  // once the body has returned (never by the body, so a stop never reaches a reused number).
  void start(const std::string& scid, int fd, std::function<void()> body);
  // The same for a descriptor that cannot be shut down (a child's output pipe): body is given
  // a descriptor that turns readable once the session or the application stops, to poll beside
  // fd. The registry owns both and closes them once the body has returned. Throws
  // std::system_error, fd still the caller's, when no descriptor or thread can be had.
  void start_with_stop_fd(const std::string& scid, int fd, std::function<void(int stop_fd)> body);
  // Waits up to limit for a stop of the session or of the application; true when stopped.
  bool wait_for_stop(const std::string& scid, std::chrono::milliseconds limit);
  bool stopped(const std::string& scid);
  // Ends the session's threads (their descriptors are shut down) and joins them. Never call
  // it from one of the session's own threads.
  void stop_session(const std::string& scid);
  // The same for every session; later starts run nothing.
  void stop_all();
  // Threads started and not yet joined (finished ones are joined on the next start or stop).
  std::size_t live_count();

 private:
  struct Entry {
    std::string scid;
    int fd = -1;
    int stop_fd = -1;  // an eventfd raised at the stop, when the body polls one
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  void join_finished_locked(std::list<Entry>& finished);
  void launch(const std::string& scid, int fd, bool with_stop_fd,
              std::function<void(int stop_fd)> body);
  // Shuts the entry's socket down and raises its stop descriptor, while its body runs.
  static void interrupt_locked(const Entry& entry);

  std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::list<Entry> entries_;
  std::set<std::string> stopped_sessions_;
  bool all_stopped_ = false;
  std::once_flag shutdown_hook_;
};

}  // namespace halcyra::scrcpy_stream
