#include "features/rpa/file_trigger.hpp"

#include <filesystem>
#include <vector>

#include "app/app.hpp"
#include "json/json.hpp"
#include "platform/system/dir_watch.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

struct RpaFileTriggers::Trigger {
  // The last event sent, read and written on the watcher's own thread only.
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  std::unique_ptr<platform::DirWatcher> watcher;
};

RpaFileTriggers::RpaFileTriggers(app::App& app) : app_(app) {
  app_.on_shutdown([this] { stop_all(); });
}

RpaFileTriggers::~RpaFileTriggers() { stop_all(); }

RpaFileTriggers& RpaFileTriggers::of(app::App& app) {
  return app.state_or_make<RpaFileTriggers>(app);
}

void RpaFileTriggers::arm(const std::string& path, const std::string& workflow_id) {
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) util::throw_os_error(ec, "无法监听文件：");
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path())
    target = target.parent_path();
  bool folder = fs::is_directory(target, ec);
  std::string watched = folder ? target.string() : target.parent_path().string();
  std::string name = folder ? std::string() : target.filename().string();

  auto trigger = std::make_unique<Trigger>();
  Trigger* raw = trigger.get();
  app::App& app = app_;
  auto handler = [raw, &app, name, workflow_id](const platform::DirChange& change) {
    if (!name.empty()) {
      bool ours = false;
      for (const std::string& changed : change.paths)
        if (fs::path(changed).filename() == name) ours = true;
      if (!ours && change.kind != platform::DirChangeKind::Overflow) return;
    }
    auto now = std::chrono::steady_clock::now();
    if (raw->last_sent && now - *raw->last_sent < kQuietAfterEvent) return;
    raw->last_sent = now;
    try {
      app.emit("rpa:file-trigger", json::Json(workflow_id));
    } catch (const std::exception&) {
    }
  };
  platform::DirWatchOptions options;
  options.recursive = false;
  try {
    trigger->watcher = std::make_unique<platform::DirWatcher>(watched, options, handler);
  } catch (const util::Error& e) {
    throw util::Error(std::string("无法监听文件：") + e.what());
  }
  std::unique_ptr<Trigger> replaced;
  bool stopped = false;
  {
    auto guard = armed_.lock_or_reject("监听队列不可用");
    stopped = guard->stopped;
    if (!stopped) {
      auto& slot = guard->triggers[{target.string(), workflow_id}];
      replaced = std::move(slot);
      slot = std::move(trigger);
    }
  }
  // Refusals and the end of the replaced watch (its reader thread joined) come after the lock.
  if (stopped) throw util::Error("无法监听文件：应用正在退出");
}

void RpaFileTriggers::stop_all() {
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Trigger>> ending;
  if (auto guard = armed_.try_lock_value()) {
    (**guard).stopped = true;
    ending.swap((**guard).triggers);
  }
}

std::size_t RpaFileTriggers::armed_count() {
  auto guard = armed_.try_lock_value();
  return guard ? (**guard).triggers.size() : 0;
}

}  // namespace halcyra::rpa
