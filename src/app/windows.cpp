#include "app/windows.hpp"

#include <stdexcept>

namespace halcyra::app {

void Windows::create(WindowState window) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (windows_.count(window.label))
    throw std::runtime_error("a webview with label `" + window.label + "` already exists");
  std::string label = window.label;
  windows_.emplace(std::move(label), std::move(window));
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
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.erase(label) != 0;
}

template <class F>
bool Windows::update(const std::string& label, F&& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  change(it->second);
  return true;
}

bool Windows::show(const std::string& label) {
  return update(label, [](WindowState& w) { w.visible = true; });
}
bool Windows::unminimize(const std::string& label) {
  return update(label, [](WindowState& w) { w.minimized = false; });
}
bool Windows::set_focus(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  for (auto& [l, w] : windows_) w.focused = false;
  it->second.focused = true;
  return true;
}
bool Windows::set_decorations(const std::string& label, bool on) {
  return update(label, [on](WindowState& w) { w.decorations = on; });
}
bool Windows::set_title(const std::string& label, const std::string& title) {
  return update(label, [&title](WindowState& w) { w.title = title; });
}
bool Windows::minimize(const std::string& label) {
  return update(label, [](WindowState& w) { w.minimized = true; });
}
bool Windows::maximize(const std::string& label) {
  return update(label, [](WindowState& w) { w.maximized = true; });
}
bool Windows::unmaximize(const std::string& label) {
  return update(label, [](WindowState& w) { w.maximized = false; });
}
bool Windows::set_fullscreen(const std::string& label, bool on) {
  return update(label, [on](WindowState& w) { w.fullscreen = on; });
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
  return update(label, [&script](WindowState& w) { w.evaluated_scripts.push_back(script); });
}

}  // namespace halcyra::app
