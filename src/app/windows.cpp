#include "app/windows.hpp"

#include <algorithm>
#include <stdexcept>

namespace halcyra::app {

void Windows::attach(std::shared_ptr<WindowBackend> backend) {
  std::lock_guard<std::mutex> lock(mutex_);
  backend_ = std::move(backend);
}

bool Windows::shown() {
  return backend() != nullptr;
}

std::shared_ptr<WindowBackend> Windows::backend() {
  std::lock_guard<std::mutex> lock(mutex_);
  return backend_;
}

void Windows::create(WindowState window) {
  std::shared_ptr<WindowBackend> shown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windows_.count(window.label))
      throw std::runtime_error("a webview with label `" + window.label + "` already exists");
    windows_.emplace(window.label, window);
    shown = backend_;
  }
  if (!shown) return;
  // The backend is called without the lock: a window it closes comes back here.
  try {
    shown->open(window);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.erase(window.label);
    throw;
  }
}

bool Windows::exists(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.count(label) != 0;
}

std::optional<WindowState> Windows::get(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Windows::labels() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool Windows::close(const std::string& label) {
  bool had;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    had = windows_.erase(label) != 0;
  }
  if (auto shown = backend()) shown->close(label);
  return had;
}

template <class F>
bool Windows::update(const std::string& label, F&& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  change(it->second);
  return true;
}

// Changes the record, then the real window when there is one (without the lock: a window the
// backend closes comes back here).
template <class F, class Act>
bool Windows::update_and_show(const std::string& label, F&& change, Act&& act) {
  if (!update(label, std::forward<F>(change))) return false;
  if (auto shown = backend()) act(*shown);
  return true;
}

bool Windows::show(const std::string& label) {
  return update_and_show(label, [](WindowState& w) { w.visible = true; },
                         [&](WindowBackend& shown) { shown.show(label, true); });
}
bool Windows::unminimize(const std::string& label) {
  return update_and_show(label, [](WindowState& w) { w.minimized = false; },
                         [&](WindowBackend& shown) { shown.unminimize(label); });
}
bool Windows::set_focus(const std::string& label) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    for (auto& [l, w] : windows_) w.focused = false;
    it->second.focused = true;
  }
  if (auto shown = backend()) shown->focus(label);
  return true;
}
bool Windows::set_decorations(const std::string& label, bool on) {
  return update_and_show(label, [on](WindowState& w) { w.decorations = on; },
                         [&](WindowBackend& shown) { shown.set_decorations(label, on); });
}
bool Windows::set_title(const std::string& label, const std::string& title) {
  return update_and_show(label, [&title](WindowState& w) { w.title = title; },
                         [&](WindowBackend& shown) { shown.set_title(label, title); });
}
bool Windows::minimize(const std::string& label) {
  return update_and_show(label, [](WindowState& w) { w.minimized = true; },
                         [&](WindowBackend& shown) { shown.minimize(label); });
}
bool Windows::maximize(const std::string& label) {
  return update_and_show(label, [](WindowState& w) { w.maximized = true; },
                         [&](WindowBackend& shown) { shown.maximize(label, true); });
}
bool Windows::unmaximize(const std::string& label) {
  return update_and_show(label, [](WindowState& w) { w.maximized = false; },
                         [&](WindowBackend& shown) { shown.maximize(label, false); });
}
bool Windows::set_fullscreen(const std::string& label, bool on) {
  return update_and_show(label, [on](WindowState& w) { w.fullscreen = on; },
                         [&](WindowBackend& shown) { shown.set_fullscreen(label, on); });
}
std::optional<bool> Windows::is_maximized(const std::string& label) {
  auto w = get(label);
  if (!w) return std::nullopt;
  return w->maximized;
}
std::optional<bool> Windows::is_fullscreen(const std::string& label) {
  auto w = get(label);
  if (!w) return std::nullopt;
  return w->fullscreen;
}
bool Windows::eval(const std::string& label, const std::string& script) {
  return update_and_show(
      label, [&script](WindowState& w) { w.evaluated_scripts.push_back(script); },
      [&](WindowBackend& shown) { shown.evaluate(label, script); });
}

bool Windows::hide(const std::string& label) {
  return update_and_show(label, [](WindowState& w) { w.visible = false; },
                         [&](WindowBackend& shown) { shown.show(label, false); });
}
bool Windows::set_size(const std::string& label, double width, double height) {
  return update_and_show(
      label,
      [&](WindowState& w) {
        w.width = std::max(width, w.min_width);
        w.height = std::max(height, w.min_height);
      },
      [&](WindowBackend& shown) {
        shown.set_size(label, static_cast<int>(width), static_cast<int>(height));
      });
}
bool Windows::center(const std::string& label) {
  if (!exists(label)) return false;
  if (auto shown = backend()) return shown->center(label);
  return true;
}
std::optional<WindowGeometry> Windows::geometry(const std::string& label) {
  auto record = get(label);
  if (!record) return std::nullopt;
  if (auto shown = backend()) return shown->geometry(label);
  WindowGeometry g;
  g.width = g.outer_width = static_cast<int>(record->width);
  g.height = g.outer_height = static_cast<int>(record->height);
  return g;
}

bool Windows::set_position(const std::string& label, int x, int y) {
  auto shown = backend();
  return exists(label) && shown && shown->set_position(label, x, y);
}
std::optional<platform::WindowStatus> Windows::status(const std::string& label) {
  auto shown = backend();
  if (!shown || !exists(label)) return std::nullopt;
  return shown->status(label);
}
std::vector<platform::MonitorInfo> Windows::monitors() {
  auto shown = backend();
  return shown ? shown->monitors() : std::vector<platform::MonitorInfo>{};
}
std::optional<int> Windows::current_monitor(const std::string& label) {
  auto shown = backend();
  if (!shown || !exists(label)) return std::nullopt;
  return shown->current_monitor(label);
}
std::optional<int> Windows::monitor_at(int x, int y) {
  auto shown = backend();
  return shown ? shown->monitor_at(x, y) : std::nullopt;
}
std::optional<std::pair<int, int>> Windows::cursor_position() {
  auto shown = backend();
  return shown ? shown->cursor_position() : std::nullopt;
}
bool Windows::start_dragging(const std::string& label) {
  auto shown = backend();
  return exists(label) && shown && shown->start_dragging(label);
}
std::optional<bool> Windows::devtools(const std::string& label, std::optional<bool> open) {
  auto shown = backend();
  if (!shown || !exists(label)) return std::nullopt;
  return shown->devtools(label, open);
}

bool Windows::tray_set(const platform::TrayIcon& icon) {
  auto shown = backend();
  return shown && shown->tray_set(icon);
}
bool Windows::tray_remove(const std::string& id) {
  auto shown = backend();
  return shown && shown->tray_remove(id);
}

bool Windows::set_menu(const std::string& label,
                       const std::optional<std::vector<platform::MenuEntry>>& bar) {
  auto shown = backend();
  return shown && exists(label) && shown->set_menu(label, bar);
}
bool Windows::popup_menu(const std::string& label, const std::vector<platform::MenuEntry>& entries,
                         std::optional<std::pair<int, int>> at) {
  auto shown = backend();
  return shown && exists(label) && shown->popup_menu(label, entries, at);
}

}  // namespace halcyra::app
