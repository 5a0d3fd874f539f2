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
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  void join_finished_locked(std::list<Entry>& finished);

  std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::list<Entry> entries_;
  std::set<std::string> stopped_sessions_;
  bool all_stopped_ = false;
  std::once_flag shutdown_hook_;
};

}  // namespace halcyra::scrcpy_stream
