// Watching a folder for changes with inotify: one inotify descriptor per watched folder and,
// for a recursive watch, one kernel watch per folder below it (new folders get theirs as they
// appear). A reader thread of its own hands every change to the handler, one call at a time.
// The writes to an unnamed file of a folder (an atomic replacement's content before it has its
// name) are no change of the folder and are not reported.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::platform {

enum class DirChangeKind {
  Created,
  Modified,  // content or metadata
  Renamed,   // one path (a half of a move) or two (old, new: a move paired by its cookie)
  Removed,
  Overflow,  // the kernel dropped events; paths holds the watched folder
};

struct DirChange {
  DirChangeKind kind = DirChangeKind::Modified;
  std::vector<std::string> paths;  // absolute, as the kernel named them below the folder
};

struct DirWatchOptions {
  bool recursive = true;
  // Folders whose name this answers true for are neither watched nor entered.
  std::function<bool(std::string_view name)> skip_folder;
  // The watched folder's own rename (Renamed) and removal (Removed) reported too, with the
  // folder's path as it was watched.
  bool report_own_changes = false;
  // Called once on the reader thread when the watch ends by itself, after the last change:
  // with the system's text when reading the kernel's queue failed, with the empty text when
  // the watched folder itself went away. Not called when the watcher is destroyed.
  std::function<void(const std::string& error)> on_end;
};

class DirWatcher {
 public:
  using Handler = std::function<void(const DirChange&)>;

  // Watches folder; throws util::Error with the system's text when inotify cannot be set up
  // or the folder itself cannot be watched. Folders below that cannot be watched are left out.
  DirWatcher(const std::string& folder, DirWatchOptions options, Handler handler);
  // Ends the watch: events the kernel already queued are handed over first, then the reader
  // thread is joined. The handler is called no more afterwards.
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // The number of kernel watches held (the folder and the folders below it).
  std::size_t watch_count() const;
  // The folders watched, each with its kernel watch (for tests).
  std::vector<std::string> watched_folders() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halcyra::platform
