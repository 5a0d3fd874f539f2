#include "platform/system/dir_watch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::platform {

namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW |
                                      IN_EXCL_UNLINK;

// The watched folder's own rename and removal, for a watch that reports them.
constexpr std::uint32_t kOwnChangesMask = IN_MOVE_SELF | IN_DELETE_SELF;

// How long the first half of a move waits for its second half once the queue is empty.
constexpr int kMovePairWaitMs = 10;

// Whether the event is one the kernel reports for an unnamed file of the folder (O_TMPFILE):
// "#" and digits, and nothing of that name there.
bool is_unnamed_file_event(std::string_view name, const std::string& path) {
  if (name.size() < 2 || name[0] != '#' ||
      name.find_first_not_of("0123456789", 1) != std::string_view::npos)
    return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

std::string child_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool is_below_or_same(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

struct DirWatcher::State {
  std::string root;
  DirWatchOptions options;
  Handler handler;
  int inotify_fd = -1;
  int stop_fd = -1;
  mutable std::mutex mutex;  // guards folders (read by the owner's queries)
  std::unordered_map<int, std::string> folders;
  std::thread reader;

  struct PendingMove {
    std::uint32_t cookie;
    std::string path;
    bool is_folder;
  };
  std::optional<PendingMove> pending_move;
  // The watch ended by itself (the folder gone, or the queue unreadable), with the failure.
  bool ended = false;
  std::string end_error;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  std::uint32_t mask_for(const std::string& folder) const {
    return folder == root && options.report_own_changes ? kFolderMask | kOwnChangesMask
                                                        : kFolderMask;
  }

  bool skipped(std::string_view name) const {
    return options.skip_folder && options.skip_folder(name);
  }

  void deliver(DirChangeKind kind, std::vector<std::string> paths) {
    try {
      handler(DirChange{kind, std::move(paths)});
    } catch (...) {
      // A failing handler must not end the watch.
    }
  }

  // Watches folder and, for a recursive watch, every folder below it that is not skipped.
  // With report, every entry found is handed over as created: they appeared before their
  // folder's watch could see them. Returns false when folder itself could not be watched.
  bool watch_tree(const std::string& folder, bool report) {
    std::vector<std::string> stack{folder};
    bool first = true;
    bool root_ok = true;
    while (!stack.empty()) {
      std::string current = std::move(stack.back());
      stack.pop_back();
      int wd = ::inotify_add_watch(inotify_fd, current.c_str(), mask_for(current));
      if (wd < 0) {
        if (first) root_ok = false;
        first = false;
        continue;
      }
      first = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        folders[wd] = current;
      }
      if (!options.recursive) break;
      DIR* dir = ::opendir(current.c_str());
      if (!dir) continue;
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          std::string path = child_path(current, name);
          is_folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (report) deliver(DirChangeKind::Created, {child_path(current, name)});
        if (is_folder && !skipped(name)) stack.push_back(child_path(current, name));
      }
      ::closedir(dir);
    }
    return root_ok;
  }

  // Drops the watches of folder and of every folder below it.
  void unwatch_tree(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = folders.begin(); it != folders.end();) {
      if (is_below_or_same(it->second, folder)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A watched folder got a new name: the watches stay, their paths change.
  void rename_tree(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [wd, path] : folders)
      if (is_below_or_same(path, from)) path = to + path.substr(from.size());
  }

  void flush_pending_move() {
    if (!pending_move) return;
    PendingMove move = std::move(*pending_move);
    pending_move.reset();
    // Moved out of the watched tree: its watches go with it.
    if (move.is_folder) unwatch_tree(move.path);
    deliver(DirChangeKind::Renamed, {move.path});
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      flush_pending_move();
      deliver(DirChangeKind::Overflow, {root});
      return;
    }
    std::string folder;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = folders.find(event.wd);
      if (it == folders.end()) return;
      if (event.mask & IN_IGNORED) {
        if (it->second == root) ended = true;  // the watched folder itself is gone
        folders.erase(it);
        return;
      }
      folder = it->second;
    }
    if (event.len == 0) {
      // Events of a folder itself are reported by its parent; the watched folder's own, when
      // asked for, here.
      if (folder == root && (event.mask & kOwnChangesMask)) {
        flush_pending_move();
        deliver(event.mask & IN_MOVE_SELF ? DirChangeKind::Renamed : DirChangeKind::Removed,
                {root});
      }
      return;
    }
    std::string_view name(event.name);
    std::string path = child_path(folder, name);
    bool is_folder = (event.mask & IN_ISDIR) != 0;
    if (!(event.mask & IN_MOVED_TO) || !pending_move || pending_move->cookie != event.cookie)
      flush_pending_move();
    if (event.mask & IN_CREATE) {
      deliver(DirChangeKind::Created, {path});
      if (is_folder && options.recursive && !skipped(name)) watch_tree(path, true);
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
      // Writes to an unnamed file (a replacement's new content before it is given its name)
      // come under "#" and the file's number, a name the folder does not hold: no change of it.
      if (is_unnamed_file_event(name, path)) return;
      deliver(DirChangeKind::Modified, {path});
    } else if (event.mask & IN_DELETE) {
      deliver(DirChangeKind::Removed, {path});
    } else if (event.mask & IN_MOVED_FROM) {
      pending_move = PendingMove{event.cookie, path, is_folder};
    } else if (event.mask & IN_MOVED_TO) {
      if (pending_move) {
        PendingMove move = std::move(*pending_move);
        pending_move.reset();
        if (is_folder && options.recursive) {
          if (skipped(name)) {
            unwatch_tree(move.path);
          } else {
            rename_tree(move.path, path);
            bool watched = false;
            {
              std::lock_guard<std::mutex> lock(mutex);
              for (const auto& entry : folders)
                if (entry.second == path) watched = true;
            }
            if (!watched) watch_tree(path, false);
          }
        }
        deliver(DirChangeKind::Renamed, {move.path, path});
      } else {
        if (is_folder && options.recursive && !skipped(name)) watch_tree(path, false);
        deliver(DirChangeKind::Renamed, {path});
      }
    }
  }

  // Reads what the kernel queued; false when nothing was there.
  bool read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ended = true;
      end_error = util::os_error_text(errno);
    }
    if (n <= 0) return false;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      handle(*event);
      p += sizeof(inotify_event) + event->len;
    }
    return true;
  }

  void run() {
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int timeout = pending_move ? kMovePairWaitMs : -1;
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        ended = true;
        end_error = util::os_error_text(errno);
        break;
      }
      if (ready == 0) {
        flush_pending_move();
        continue;
      }
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & POLLIN) read_events();
      if (ended) break;
    }
    // What the kernel queued before the stop is still handed over once.
    while (!ended && read_events()) {
    }
    flush_pending_move();
    if (ended && options.on_end) {
      try {
        options.on_end(end_error);
      } catch (...) {
      }
    }
  }
};

DirWatcher::DirWatcher(const std::string& folder, DirWatchOptions options, Handler handler)
    : state_(std::make_unique<State>()) {
  state_->root = folder;
  state_->options = std::move(options);
  state_->handler = std::move(handler);
  state_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->inotify_fd < 0) throw util::Error(util::os_error_text(errno));
  state_->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->stop_fd < 0) throw util::Error(util::os_error_text(errno));
  if (::inotify_add_watch(state_->inotify_fd, folder.c_str(), state_->mask_for(folder)) < 0)
    throw util::Error(util::os_error_text(errno));
  state_->watch_tree(folder, false);
  state_->reader = std::thread([state = state_.get()] { state->run(); });
}

DirWatcher::~DirWatcher() {
  std::uint64_t one = 1;
  if (::write(state_->stop_fd, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow, which one write cannot reach.
  }
  if (state_->reader.joinable()) state_->reader.join();
}

std::size_t DirWatcher::watch_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->folders.size();
}

std::vector<std::string> DirWatcher::watched_folders() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : state_->folders) out.push_back(entry.second);
  return out;
}

}  // namespace halcyra::platform
