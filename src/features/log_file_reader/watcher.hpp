// Following log files as other programs append to them: each watch sleeps until inotify tells
// of a change of its file (a write, a truncation, a rotation: the file renamed away or removed
// and another put in its place) and pushes the new non-blank lines as "log-file:update" events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "features/log_file_reader/parser.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::log_file_reader {

struct LogFileUpdate {
  std::string file_path;
  std::vector<LogEntry> new_lines;
  std::uint64_t total_lines = 0;
};

// What wakes one watch: its stop, or a change of its file (and, when the folder it watches went
// away or is only an ancestor of the file's, a need to watch again). The watch thread sleeps on
// it with no time-out.
struct WatchSignal {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  bool told = false;
  bool watch_again = false;
  std::atomic<bool> finished{false};
  void stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    wake.notify_all();
  }
  void tell(bool again = false) {
    std::lock_guard<std::mutex> lock(mutex);
    told = true;
    watch_again = watch_again || again;
    wake.notify_all();
  }
};

struct LogWatchHandle {
  std::shared_ptr<WatchSignal> signal;
  std::thread thread;
};

// The registry of watches, one per application, owned by the application as managed state.
// Stopping signals a watch and returns at once; the thread ends by itself and is joined
// later (or when the registry goes with the application).
class LogWatchRegistry {
 public:
  explicit LogWatchRegistry(app::App& app) : app_(app) {}
  ~LogWatchRegistry();

  // The registry of the application, made on first use.
  static LogWatchRegistry& of(app::App& app);

  // Starts a watch; throws util::Error "Log watcher 锁异常" when the lock is broken.
  void start(const std::string& path);
  // False when the path was not watched (or the lock is broken).
  bool stop(const std::string& path);
  void stop_all();

  // Breaks the lock, as a failure inside it would.
  void poison_for_testing();

 private:
  void retire(LogWatchHandle handle);

  app::App& app_;
  app::PoisonMutex<std::map<std::string, LogWatchHandle>> watches_;
  std::mutex retired_mutex_;
  std::vector<LogWatchHandle> retired_;
};

// One watch's loop: runs until the signal stops it. Each line is delivered once, whole, when its
// line feed has come: the watch reads from where its last read ended, holds the file open (so
// what was written to it before a rename away is still read) and reads a new file at the path
// (another inode) or a file shorter than what was read from its start, numbering from 1.
void run_log_watch(app::App& app, const std::string& path, WatchSignal& signal);

}  // namespace halcyra::log_file_reader

HALCYRA_RECORD(halcyra::log_file_reader::LogFileUpdate, "LogFileUpdate",
               field("filePath", &T::file_path), field("newLines", &T::new_lines),
               field("totalLines", &T::total_lines));
