#include "features/log_file_reader/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "app/app.hpp"
#include "features/log_file_reader/fs_ops.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::log_file_reader {

namespace {

void emit_error(app::App& app, const std::string& path, const std::string& text) {
  // Event names allow only letters, digits and "-/:_"; for other paths the event is refused
  // and, as with every failed emission here, ignored.
  app.emit("log:error:" + path, json::Json(text));
}

// Reads from position to the end; false when the open, seek or read failed.
bool read_appended(const std::string& path, std::uint64_t position, std::string& bytes,
                   int& open_error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    open_error = errno;
    return false;
  }
  bool ok = ::lseek(fd, static_cast<off_t>(position), SEEK_SET) >= 0;
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace

void run_log_watch(app::App& app, const std::string& path, WatchSignal& signal) {
  std::uint64_t position = 0, count = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) position = static_cast<std::uint64_t>(st.st_size);
  try {
    scan_log_lines(
        path, [](std::uint64_t) { return true; },
        [&](std::uint64_t, std::string_view line) {
          // A line with invalid UTF-8 holds a replacement character, so it is never blank.
          if (!util::is_valid_utf8(line) || !util::trim_unicode(line).empty()) ++count;
        });
  } catch (const util::Error&) {
    // An unreadable file counts no lines yet.
  }

  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock<std::mutex> lock(signal.mutex);
      if (signal.wake.wait_until(lock, next_tick, [&] { return signal.stopped; })) break;
    }
    next_tick += std::chrono::milliseconds(200);

    if (::stat(path.c_str(), &st) != 0) {
      emit_error(app, path, "metadata 失败: " + util::os_error_text(errno));
      continue;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < position) {
      position = 0;
      count = 0;
      continue;
    }
    if (size == position) continue;
    std::string bytes;
    int open_error = 0;
    if (!read_appended(path, position, bytes, open_error)) {
      if (open_error) emit_error(app, path, "open 失败: " + util::os_error_text(open_error));
      continue;
    }
    position = size;
    std::string appended = util::to_valid_utf8(bytes);
    LogFileUpdate update;
    update.file_path = path;
    for (std::string_view piece : util::split(appended, '\n')) {
      if (util::trim_unicode(piece).empty()) continue;
      ++count;
      if (auto entry = parse_log_line(piece, count)) update.new_lines.push_back(std::move(*entry));
    }
    update.total_lines = count;
    if (!update.new_lines.empty()) app.emit("log-file:update", json::encode(update));
  }
  signal.finished = true;
}

LogWatchRegistry& LogWatchRegistry::of(app::App& app) {
  return app.state_or_make<LogWatchRegistry>(app);
}

LogWatchRegistry::~LogWatchRegistry() {
  if (auto guard = watches_.try_lock_value()) {
    for (auto& [path, handle] : **guard) retire(std::move(handle));
    (*guard)->clear();
  }
  std::lock_guard<std::mutex> lock(retired_mutex_);
  for (auto& handle : retired_) {
    handle.signal->stop();
    if (handle.thread.joinable()) handle.thread.join();
  }
}

void LogWatchRegistry::retire(LogWatchHandle handle) {
  handle.signal->stop();
  std::lock_guard<std::mutex> lock(retired_mutex_);
  // Threads that ended since the last time are joined now; the rest later.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->signal->finished && it->thread.joinable()) {
      it->thread.join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  retired_.push_back(std::move(handle));
}

void LogWatchRegistry::start(const std::string& path) {
  auto signal = std::make_shared<WatchSignal>();
  LogWatchHandle handle{signal,
                        std::thread([this, path, signal] { run_log_watch(app_, path, *signal); })};
  auto guard = watches_.try_lock_value();
  if (!guard) {
    retire(std::move(handle));
    throw util::Error("Log watcher 锁异常");
  }
  auto it = (*guard)->find(path);
  if (it != (*guard)->end()) {
    // A watch another call put here meanwhile: it ends at its next wake-up.
    retire(std::move(it->second));
    (*guard)->erase(it);
  }
  (*guard)->emplace(path, std::move(handle));
}

bool LogWatchRegistry::stop(const std::string& path) {
  auto guard = watches_.try_lock_value();
  if (!guard) return false;
  auto it = (*guard)->find(path);
  if (it == (*guard)->end()) return false;
  LogWatchHandle handle = std::move(it->second);
  (*guard)->erase(it);
  retire(std::move(handle));
  return true;
}

void LogWatchRegistry::stop_all() {
  auto guard = watches_.try_lock_value();
  if (!guard) return;
  for (auto& [path, handle] : **guard) retire(std::move(handle));
  (*guard)->clear();
}

void LogWatchRegistry::poison_for_testing() {
  if (auto guard = watches_.try_lock_value()) guard->poison();
}

}  // namespace halcyra::log_file_reader
