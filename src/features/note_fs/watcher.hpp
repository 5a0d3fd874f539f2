// The note folder watcher: one inotify watch tree per watched note folder, whose changes are
// gathered for 200 ms from the first change of a burst and pushed to the front end as one
// "notes:file-system-changed-batch" event.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/system/dir_watch.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::note_fs {

inline constexpr const char* kBatchEvent = "notes:file-system-changed-batch";
// Records waiting for one flush at most; what overflows becomes one "changed" record of the
// watched folder itself, which tells the front end to list the folder again.
inline constexpr std::size_t kMaxPendingChanges = 10000;

// Whether a change of path under folder is left out: a component below the folder is ".git",
// ".svn", ".hg", "node_modules", ".DS_Store" or "Thumbs.db".
bool is_ignored_note_path(const std::string& folder, const std::string& path);
// Whether a folder of that name is neither watched nor entered.
bool is_ignored_note_name(std::string_view name);

// The change records of one watcher event (none for ignored paths). The temporary file of an
// atomic save is left out, and its rename over the file is one "changed" record of the file.
std::vector<json::Json> map_watch_event(const std::string& folder,
                                        const platform::DirChange& change);

class NoteWatcher;

class NoteWatcherRegistry {
 public:
  explicit NoteWatcherRegistry(app::App& app);
  ~NoteWatcherRegistry();

  // The registry of the application, made on first use; stopped with the application.
  static NoteWatcherRegistry& of(app::App& app);

  json::Json start(const std::string& note_path);
  json::Json stop(const std::string& note_path);
  void stop_all();

  // The bound on records waiting for one flush, for watchers started afterwards (tests use a
  // small one to reach it).
  void set_pending_limit(std::size_t limit);

  // The folders the watcher of note_path holds a kernel watch on (empty when not watched).
  std::vector<std::string> watched_folders(const std::string& note_path);

 private:
  app::App& app_;
  std::mutex mutex_;
  std::size_t pending_limit_ = kMaxPendingChanges;
  std::map<std::string, std::string> folders_;
  std::map<std::string, std::unique_ptr<NoteWatcher>> watchers_;
};

}  // namespace halcyra::note_fs
