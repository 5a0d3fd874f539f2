#include "features/log_file_reader/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "app/app.hpp"
#include "app/log.hpp"
#include "platform/system/dir_watch.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::log_file_reader {

namespace {

namespace fs = std::filesystem;

// A piece without its line feed longer than this is delivered as it is, so a file that never
// ends its lines holds no more than this in memory.
constexpr std::size_t kLongestHeldLine = 1 << 20;
constexpr std::size_t kReadBlock = 1 << 16;

void emit_error(app::App& app, const std::string& path, const std::string& text) {
  // Event names allow only letters, digits and "-/:_"; for other paths the event is refused
  // and, as with every failed emission here, ignored.
  app.emit("log:error:" + path, json::Json(text));
}

// One watched file as far as it was read: the file held open, where the read ended, the
// non-blank lines counted and the start of a line whose line feed has not come yet.
class FollowedLog {
 public:
  FollowedLog(app::App& app, std::string path) : app_(app), path_(std::move(path)) {}
  ~FollowedLog() { close(); }
  FollowedLog(const FollowedLog&) = delete;
  FollowedLog& operator=(const FollowedLog&) = delete;

  // The file as it is when the watch starts: its lines counted (the last one too when it has no
  // line feed yet), nothing delivered; what is appended afterwards is numbered after them.
  void start() {
    if (open_file()) return;
    read_to_end(nullptr);
    if (!held_.empty()) {
      if (!util::trim_unicode(util::to_valid_utf8(held_)).empty()) ++count_;
      held_.clear();
    }
  }

  // Reads what changed: first the rest of the file held open (its last lines when it was renamed
  // away or removed), then, when the path names another file now, that one from its start.
  void look() {
    LogFileUpdate update{path_, {}, 0};
    if (fd_ >= 0) {
      struct stat held {};
      if (::fstat(fd_, &held) == 0 && static_cast<std::uint64_t>(held.st_size) < position_)
        restart();  // cut shorter in place (emptied, or rewritten shorter)
      read_to_end(&update);
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      int error = errno;
      finish_file(update);
      emit(update);
      emit_error(app_, path_, "metadata 失败: " + util::os_error_text(error));
      return;
    }
    if (fd_ >= 0 && st.st_dev == device_ && st.st_ino == inode_) {
      emit(update);
      return;
    }
    finish_file(update);
    emit(update);
    if (std::optional<std::string> failure = open_file()) {
      emit_error(app_, path_, "open 失败: " + *failure);
      return;
    }
    LogFileUpdate fresh{path_, {}, 0};
    read_to_end(&fresh);
    emit(fresh);
  }

 private:
  // Opens the path without waiting on what is not a regular file; the failure's text otherwise.
  std::optional<std::string> open_file() {
    close();
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return util::os_error_text(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
      bool other_kind = st.st_mode != 0 && !S_ISDIR(st.st_mode);
      ::close(fd);
      return other_kind ? std::string("不是普通文件") : util::os_error_text(error);
    }
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    restart();
    return std::nullopt;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void restart() {
    position_ = 0;
    count_ = 0;
    held_.clear();
  }

  // The file read to its end is done with: a line it left without its line feed is its last.
  void finish_file(LogFileUpdate& update) {
    if (fd_ < 0) return;
    if (!held_.empty()) {
      std::string last = std::move(held_);
      held_.clear();
      add_line(last, &update);
    }
    close();
  }

  // Reads from where the last read ended to the end of the file; each complete line goes to
  // update (or is only counted without one). A failed read ends it, keeping what it read.
  void read_to_end(LogFileUpdate* update) {
    std::string block(kReadBlock, '\0');
    while (true) {
      ssize_t n = ::pread(fd_, block.data(), block.size(), static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      position_ += static_cast<std::uint64_t>(n);
      std::string_view bytes(block.data(), static_cast<std::size_t>(n));
      while (!bytes.empty()) {
        std::size_t feed = bytes.find('\n');
        if (feed == std::string_view::npos) {
          held_.append(bytes);
          if (held_.size() > kLongestHeldLine) {
            std::string line = std::move(held_);
            held_.clear();
            add_line(line, update);
          }
          break;
        }
        if (held_.empty()) {
          add_line(bytes.substr(0, feed), update);
        } else {
          held_.append(bytes.substr(0, feed));
          std::string line = std::move(held_);
          held_.clear();
          add_line(line, update);
        }
        bytes.remove_prefix(feed + 1);
      }
    }
  }

  void add_line(std::string_view bytes, LogFileUpdate* update) {
    std::string text = util::to_valid_utf8(bytes);
    if (util::trim_unicode(text).empty()) return;
    ++count_;
    if (!update) return;
    if (auto entry = parse_log_line(text, count_)) update->new_lines.push_back(std::move(*entry));
  }

  void emit(LogFileUpdate& update) {
    if (update.new_lines.empty()) return;
    update.total_lines = count_;
    app_.emit("log-file:update", json::encode(update));
    update.new_lines.clear();
  }

  app::App& app_;
  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t count_ = 0;
  std::string held_;
};

// The nearest folder of the path's ancestors that exists ("/" at worst).
fs::path nearest_existing_folder(fs::path folder) {
  std::error_code ec;
  while (!fs::is_directory(folder, ec) && folder.has_relative_path())
    folder = folder.parent_path();
  return folder;
}

// The folder watches of one followed path: the path's folder, and the folder of what it links
// to when it is a link, each for changes of entries of that name (a write, a truncation, the
// file renamed, removed or put in place). Where such a folder does not exist (yet), its nearest
// existing ancestor is watched instead and any change there asks to watch again; so does the
// watched folder's own end.
std::vector<std::unique_ptr<platform::DirWatcher>> watch_folders(const std::string& path,
                                                                 WatchSignal& signal) {
  std::vector<std::pair<fs::path, std::string>> wanted;  // folder, entry name
  fs::path absolute = fs::absolute(path).lexically_normal();
  wanted.emplace_back(absolute.parent_path(), absolute.filename().string());
  struct stat st {};
  std::error_code ec;
  if (::lstat(absolute.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    fs::path target = fs::canonical(absolute, ec);
    if (!ec) wanted.emplace_back(target.parent_path(), target.filename().string());
  }

  std::vector<std::unique_ptr<platform::DirWatcher>> watchers;
  for (const auto& [folder, name] : wanted) {
    fs::path watched = nearest_existing_folder(folder);
    bool standing_in = watched != folder;
    platform::DirWatchOptions options;
    options.recursive = false;
    options.on_end = [&signal](const std::string&) { signal.tell(true); };
    auto handler = [&signal, standing_in, name = name](const platform::DirChange& change) {
      if (standing_in) return signal.tell(true);
      bool ours = change.kind == platform::DirChangeKind::Overflow;
      for (const std::string& changed : change.paths)
        ours = ours || fs::path(changed).filename() == name;
      if (ours) signal.tell();
    };
    try {
      watchers.push_back(
          std::make_unique<platform::DirWatcher>(watched.string(), std::move(options), handler));
    } catch (const util::Error& e) {
      app::log::warn("log watch of " + path + " cannot watch " + watched.string() + ": " +
                     e.what());
    }
  }
  return watchers;
}

}  // namespace

void run_log_watch(app::App& app, const std::string& path, WatchSignal& signal) {
  FollowedLog log(app, path);
  log.start();
  auto watchers = watch_folders(path, signal);
  log.look();  // what came between the first read and the watch
  while (true) {
    bool again = false;
    {
      std::unique_lock<std::mutex> lock(signal.mutex);
      signal.wake.wait(lock, [&] { return signal.stopped || signal.told; });
      if (signal.stopped) break;
      signal.told = false;
      again = signal.watch_again;
      signal.watch_again = false;
    }
    if (again) {
      watchers.clear();
      watchers = watch_folders(path, signal);
    }
    log.look();
  }
  watchers.clear();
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
