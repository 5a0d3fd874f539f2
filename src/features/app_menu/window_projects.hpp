// Which project each window shows, so that one project is open in at most one window.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::app_menu {

struct AppMenuWindowProjectParams {
  std::string project_id;
  std::string project_name;
  std::string project_path;
};

struct WindowProjectEntry {
  std::string label;
  std::string project_id;
  std::string project_name;
  std::string project_path;  // as registered, not normalised
};

// Backslashes become slashes, then trailing slashes go; nothing else changes.
std::string normalize_project_path(std::string_view path);

inline constexpr const char* kTableLockBrokenText = "窗口项目表锁定失败";

// The application's table, keyed by window label. Every operation fails with
// kTableLockBrokenText (CommandError) once the lock is broken.
class WindowProjectTable {
 public:
  static WindowProjectTable& of(app::App& app);

  // Drops the entries of windows that no longer exist, then answers the label of another
  // window (not calling_label) showing the project: same id, or else the same normalised path.
  std::optional<std::string> prune_and_find(
      const std::function<bool(const std::string&)>& window_exists, std::string_view calling_label,
      const AppMenuWindowProjectParams& params);
  // Adds or replaces the window's entry.
  void set(WindowProjectEntry entry);
  void remove(const std::string& label);
  std::optional<WindowProjectEntry> get(const std::string& label);

 private:
  app::PoisonMutex<std::map<std::string, WindowProjectEntry>>::Guard lock();
  app::PoisonMutex<std::map<std::string, WindowProjectEntry>> entries_;
};

}  // namespace halcyra::app_menu

HALCYRA_RECORD(halcyra::app_menu::AppMenuWindowProjectParams,
               "AppMenuWindowProjectParams", field("projectId", &T::project_id),
               field("projectName", &T::project_name), field("projectPath", &T::project_path));
