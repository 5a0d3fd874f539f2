#include "features/note_fs/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::note_fs {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr auto kBatchWindow = std::chrono::milliseconds(200);
constexpr const char* kLogPrefix = "[ProjectWatcher] backend ";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string time_text(std::int64_t seconds, std::int64_t nanoseconds) {
  return util::format_rfc3339_utc_offset(seconds * 1000000000 + nanoseconds);
}

// The components of path below folder, or all of them when path is not below folder.
std::vector<fs::path> components_below(const fs::path& folder, const fs::path& path) {
  std::vector<fs::path> out;
  auto it = path.begin();
  if (util::starts_with_components(path, folder)) {
    for (auto f = folder.begin(); f != folder.end(); ++f)
      if (!f->empty()) ++it;
  }
  for (; it != path.end(); ++it)
    if (!it->empty() && *it != "/") out.push_back(*it);
  return out;
}

Json note_file_stat(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return Json(nullptr);
  bool has_birth = (st.stx_mask & STATX_BTIME) != 0;
  const auto& created = has_birth ? st.stx_btime : st.stx_ctime;
  Json stat = Json::object();
  stat["size"] = static_cast<std::uint64_t>(st.stx_size);
  stat["mtime"] = time_text(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  stat["ctime"] = time_text(created.tv_sec, created.tv_nsec);
  return stat;
}

Json build_note_file_change(const std::string& folder, const char* type, const std::string& path,
                            std::int64_t timestamp, const Json& old_path, const Json& new_path) {
  std::string relative;
  for (const fs::path& part : components_below(folder, path)) {
    if (!relative.empty()) relative += '/';
    relative += part.native();
  }
  if (!util::starts_with_components(path, folder)) relative = path;
  std::string name = fs::path(path).filename().native();
  struct stat st {};
  bool is_directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  Json change = Json::object();
  change["type"] = type;
  change["filePath"] = util::to_valid_utf8(path);
  change["relativePath"] = util::to_valid_utf8(relative);
  change["fileName"] = util::is_valid_utf8(name) ? name : std::string();
  change["isDirectory"] = is_directory;
  change["watchPath"] = util::to_valid_utf8(folder);
  change["timestamp"] = timestamp;
  change["stat"] = note_file_stat(path);
  change["oldPath"] = old_path;
  change["newPath"] = new_path;
  return change;
}

bool is_replacement_temporary_path(const std::string& path) {
  return util::is_replacement_temporary(fs::path(path).filename().native());
}

// Whether a change of the path is a replacement's own, left out of the changes: a temporary's
// name form with the file the program's own or already gone again (renamed over its target in
// the same moment; the writes to its unnamed new file the watcher leaves out itself). A user's
// file of that name that is there is reported as any other; so is its removal.
bool is_replacement_change(const std::string& path, platform::DirChangeKind kind) {
  const std::string name = fs::path(path).filename().string();
  if (!util::is_replacement_temporary(name) || kind == platform::DirChangeKind::Removed)
    return false;
  // The mark is looked at first: a temporary has it for as long as it has its name, so a look
  // that finds neither the mark nor the file has seen the temporary go.
  if (util::is_replacement_temporary_file(path)) return true;
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

}  // namespace

bool is_ignored_note_name(std::string_view name) {
  return name == ".git" || name == ".svn" || name == ".hg" || name == "node_modules" ||
         name == ".DS_Store" || name == "Thumbs.db";
}

bool is_ignored_note_path(const std::string& folder, const std::string& path) {
  for (const fs::path& part : components_below(folder, path))
    if (is_ignored_note_name(util::to_valid_utf8(part.native()))) return true;
  return false;
}

std::vector<Json> map_watch_event(const std::string& folder, const platform::DirChange& change) {
  const char* type = nullptr;
  switch (change.kind) {
    case platform::DirChangeKind::Created: type = "created"; break;
    case platform::DirChangeKind::Modified: type = "changed"; break;
    case platform::DirChangeKind::Renamed: type = "renamed"; break;
    case platform::DirChangeKind::Removed: type = "deleted"; break;
    case platform::DirChangeKind::Overflow: type = "changed"; break;
  }
  std::int64_t timestamp = now_ms();
  std::vector<Json> records;
  if (change.kind == platform::DirChangeKind::Renamed && change.paths.size() >= 2) {
    const std::string& from = change.paths[0];
    const std::string& to = change.paths[1];
    if (is_ignored_note_path(folder, from) && is_ignored_note_path(folder, to)) return records;
    // An atomic save's temporary taking the file's place is one change of the file, as an
    // in-place write would be.
    if (is_replacement_temporary_path(from) && !is_ignored_note_path(folder, to)) {
      records.push_back(build_note_file_change(folder, "changed", to, timestamp, nullptr, nullptr));
      return records;
    }
    records.push_back(build_note_file_change(folder, type, to, timestamp,
                                             util::to_valid_utf8(from), util::to_valid_utf8(to)));
    return records;
  }
  for (const std::string& path : change.paths) {
    if (is_ignored_note_path(folder, path) || is_replacement_change(path, change.kind)) continue;
    records.push_back(build_note_file_change(folder, type, path, timestamp, nullptr, nullptr));
  }
  return records;
}

// The changes of one watcher waiting for their flush, shared by the watcher's reader thread
// (which queues) and its flusher thread (which takes them 200 ms after the first).
struct PendingNoteChanges {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Json> changes;
  bool scheduled = false;
  bool overflowed = false;  // the folder's own "changed" record stands for dropped ones
  bool stopping = false;
  std::chrono::steady_clock::time_point deadline;
};

class NoteWatcher {
 public:
  NoteWatcher(app::App& app, std::string folder, std::size_t pending_limit)
      : app_(app), folder_(std::move(folder)), pending_limit_(pending_limit) {
    platform::DirWatchOptions options;
    options.skip_folder = is_ignored_note_name;
    options.report_own_changes = true;  // the folder itself renamed or removed: relativePath ""
    // The flusher first, so no change waits without one.
    flusher_ = std::thread([this] { flush_loop(); });
    try {
      watcher_ = std::make_unique<platform::DirWatcher>(
          folder_, std::move(options), [this](const platform::DirChange& c) { on_change(c); });
    } catch (...) {
      finish_flusher();
      throw;
    }
  }

  ~NoteWatcher() {
    watcher_.reset();  // hands over what the kernel queued, then ends the reader
    finish_flusher();
  }

  std::vector<std::string> watched_folders() const { return watcher_->watched_folders(); }

 private:
  void on_change(const platform::DirChange& change) {
    std::vector<Json> records = map_watch_event(folder_, change);
    bool overflow = change.kind == platform::DirChangeKind::Overflow;
    if (overflow)
      app::log::warn(std::string(kLogPrefix) + "watcher error=event queue overflow");
    if (records.empty()) return;
    std::lock_guard<std::mutex> lock(pending_.mutex);
    for (Json& record : records) {
      if (!overflow && pending_.changes.size() < pending_limit_) {
        pending_.changes.push_back(std::move(record));
      } else if (!pending_.overflowed) {
        pending_.overflowed = true;
        pending_.changes.push_back(build_note_file_change(folder_, "changed", folder_, now_ms(),
                                                          nullptr, nullptr));
      }
    }
    if (!pending_.scheduled) {
      pending_.scheduled = true;
      pending_.deadline = std::chrono::steady_clock::now() + kBatchWindow;
      pending_.wake.notify_all();
    }
  }

  void flush_loop() {
    std::unique_lock<std::mutex> lock(pending_.mutex);
    for (;;) {
      pending_.wake.wait(lock, [&] { return pending_.scheduled || pending_.stopping; });
      if (!pending_.scheduled) return;  // stopping with nothing queued
      pending_.wake.wait_until(lock, pending_.deadline, [&] { return pending_.stopping; });
      std::vector<Json> taken = std::move(pending_.changes);
      pending_.changes.clear();
      pending_.scheduled = false;
      pending_.overflowed = false;
      lock.unlock();
      emit(std::move(taken));
      lock.lock();
    }
  }

  void emit(std::vector<Json> records) {
    if (records.empty()) return;
    std::size_t total = records.size();
    Json batch = Json::object();
    batch["watchPath"] = util::to_valid_utf8(folder_);
    batch["timestamp"] = now_ms();
    batch["totalEvents"] = static_cast<std::uint64_t>(total);
    batch["events"] = Json(std::move(records));
    app::log::debug(std::string(kLogPrefix) + "emit batch watchPath=" + folder_ +
                    " totalEvents=" + std::to_string(total));
    app_.emit(kBatchEvent, batch);
  }

  // What was queued before the stop is emitted at once, then the flusher ends.
  void finish_flusher() {
    {
      std::lock_guard<std::mutex> lock(pending_.mutex);
      pending_.stopping = true;
    }
    pending_.wake.notify_all();
    if (flusher_.joinable()) flusher_.join();
  }

  app::App& app_;
  std::string folder_;
  std::size_t pending_limit_;
  PendingNoteChanges pending_;
  std::thread flusher_;
  std::unique_ptr<platform::DirWatcher> watcher_;
};

NoteWatcherRegistry::NoteWatcherRegistry(app::App& app) : app_(app) {
  app_.on_shutdown([this] { stop_all(); });
}

NoteWatcherRegistry::~NoteWatcherRegistry() { stop_all(); }

NoteWatcherRegistry& NoteWatcherRegistry::of(app::App& app) {
  return app.state_or_make<NoteWatcherRegistry>(app);
}

Json NoteWatcherRegistry::start(const std::string& note_path) {
  auto reply = [](bool success, const Json& watch_path, const Json& error) {
    return Json{{"success", success}, {"watchPath", watch_path}, {"error", error}};
  };
  struct stat st {};
  if (::stat(note_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return reply(false, nullptr, "Note path does not exist or is not a directory");
  std::lock_guard<std::mutex> lock(mutex_);
  if (folders_.count(note_path)) {
    app::log::info(std::string(kLogPrefix) + "already watching path=" + note_path);
    return reply(true, note_path, nullptr);
  }
  std::unique_ptr<NoteWatcher> watcher;
  try {
    watcher = std::make_unique<NoteWatcher>(app_, note_path, pending_limit_);
  } catch (const std::exception& e) {
    return reply(false, nullptr, std::string("Failed to start watching: ") + app::failure_text(e));
  }
  folders_[note_path] = note_path;
  watchers_[note_path] = std::move(watcher);
  app::log::info(std::string(kLogPrefix) + "started path=" + note_path);
  return reply(true, note_path, nullptr);
}

Json NoteWatcherRegistry::stop(const std::string& note_path) {
  std::unique_ptr<NoteWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.erase(note_path);
    auto it = watchers_.find(note_path);
    if (it != watchers_.end()) {
      watcher = std::move(it->second);
      watchers_.erase(it);
    }
  }
  watcher.reset();  // its last batch goes out before the reply
  return Json{{"success", true}, {"notePath", note_path}, {"error", nullptr}};
}

void NoteWatcherRegistry::stop_all() {
  std::map<std::string, std::unique_ptr<NoteWatcher>> watchers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.clear();
    watchers.swap(watchers_);
  }
  watchers.clear();
}

void NoteWatcherRegistry::set_pending_limit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_limit_ = limit;
}

std::vector<std::string> NoteWatcherRegistry::watched_folders(const std::string& note_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watchers_.find(note_path);
  if (it == watchers_.end()) return {};
  return it->second->watched_folders();
}

}  // namespace halcyra::note_fs
