// WindowHost forwards to the GTK + WebKit host module (window_host_gtk.cpp), loaded the first
// time a host is made: a start that opens no window maps neither GTK nor WebKit.
#include "platform/desktop/window_host.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/process/child_process.hpp"
#include "platform/libraries/own_module.hpp"
#include "platform/desktop/window_host_backend.hpp"
#include "platform/desktop/x11_connection.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"

namespace halcyra::platform {

namespace {

constexpr const char* kModuleFile = "libhalcyra_window_host_gtk.so";

// The module's factory, looked up once. Throws util::Error naming what is missing.
HalcyraMakeWindowHost load_factory() {
#ifdef HALCYRA_WINDOW_HOST_BUILD_DIR
  constexpr const char* build_dir = HALCYRA_WINDOW_HOST_BUILD_DIR;
#else
  constexpr const char* build_dir = nullptr;
#endif
  static const OwnModuleSymbols module(kModuleFile, build_dir, {HALCYRA_WINDOW_HOST_FACTORY_NAME},
                                       "window host", "native windows are unavailable");
  module.require();
  return reinterpret_cast<HalcyraMakeWindowHost>(module.at(0));
}

}  // namespace

struct WindowHost::Impl {
  std::unique_ptr<WindowHostBackend> backend;
};

// Asks only the environment, so it loads nothing.
bool WindowHost::display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

bool WindowHost::display_answers(std::chrono::milliseconds bound) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return true;
  auto open = HALCYRA_X(XOpenDisplay);
  auto close = HALCYRA_X(XCloseDisplay);
  if (!open || !close) return true;
  auto answered = std::make_shared<std::promise<void>>();
  auto done = answered->get_future();
  try {
    std::thread([answered, display = std::string(name), open, close] {
      if (Display* opened = open(display.c_str())) close(opened);
      answered->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return true;  // no thread to try it on: the display's users try it themselves
  }
  return done.wait_for(bound) == std::future_status::ready;
}

WindowHost::WindowHost(WindowHostOptions options) : impl_(std::make_shared<Impl>()) {
  if (!display_available()) throw util::Error("no display");
  impl_->backend.reset(load_factory()(&options));
}

WindowHost::~WindowHost() = default;

void WindowHost::open(const NativeWindowOptions& options) {
  impl_->backend->open(options, util::new_uuid_v4());  // 122 random bits
}

bool WindowHost::exists(const std::string& label) { return impl_->backend->exists(label); }

std::vector<std::string> WindowHost::labels() { return impl_->backend->labels(); }

bool WindowHost::close(const std::string& label) { return impl_->backend->close(label); }

bool WindowHost::evaluate(const std::string& label, const std::string& script) {
  return impl_->backend->evaluate(label, script);
}

void WindowHost::post_script(std::optional<std::string> label, std::string script) {
  impl_->backend->post_script(std::move(label), std::move(script));
}

void WindowHost::post_scripts(const std::string& label,
                              std::function<std::optional<std::string>()> next) {
  impl_->backend->post_scripts(label, std::move(next));
}

bool WindowHost::set_title(const std::string& label, const std::string& title) {
  return impl_->backend->set_title(label, title);
}

bool WindowHost::set_size(const std::string& label, int width, int height) {
  return impl_->backend->set_size(label, width, height);
}

bool WindowHost::set_decorations(const std::string& label, bool on) {
  return impl_->backend->set_decorations(label, on);
}

bool WindowHost::maximize(const std::string& label, bool on) {
  return impl_->backend->maximize(label, on);
}

bool WindowHost::minimize(const std::string& label) { return impl_->backend->minimize(label); }

bool WindowHost::unminimize(const std::string& label) { return impl_->backend->unminimize(label); }

bool WindowHost::set_fullscreen(const std::string& label, bool on) {
  return impl_->backend->set_fullscreen(label, on);
}

bool WindowHost::show(const std::string& label, bool on) { return impl_->backend->show(label, on); }

bool WindowHost::focus(const std::string& label) { return impl_->backend->focus(label); }

bool WindowHost::center(const std::string& label) { return impl_->backend->center(label); }

bool WindowHost::set_position(const std::string& label, int x, int y) {
  return impl_->backend->set_position(label, x, y);
}

std::optional<WindowStatus> WindowHost::status(const std::string& label) {
  return impl_->backend->status(label);
}

std::vector<MonitorInfo> WindowHost::monitors() { return impl_->backend->monitors(); }

std::optional<int> WindowHost::current_monitor(const std::string& label) {
  return impl_->backend->current_monitor(label);
}

std::optional<int> WindowHost::monitor_at(int x, int y) { return impl_->backend->monitor_at(x, y); }

std::optional<std::pair<int, int>> WindowHost::cursor_position() {
  return impl_->backend->cursor_position();
}

bool WindowHost::start_dragging(const std::string& label) {
  return impl_->backend->start_dragging(label);
}

std::optional<bool> WindowHost::devtools(const std::string& label, std::optional<bool> open) {
  return impl_->backend->devtools(label, open);
}

void WindowHost::tray_set(const TrayIcon& icon) { impl_->backend->tray_set(icon); }

bool WindowHost::tray_remove(const std::string& id) { return impl_->backend->tray_remove(id); }

std::optional<WindowGeometry> WindowHost::geometry(const std::string& label) {
  return impl_->backend->geometry(label);
}

std::optional<std::string> WindowHost::title(const std::string& label) {
  return impl_->backend->title(label);
}

bool WindowHost::wait_loaded(const std::string& label, int timeout_ms) {
  return impl_->backend->wait_loaded(label, timeout_ms);
}

bool WindowHost::set_menu(const std::string& label,
                          const std::optional<std::vector<MenuEntry>>& bar) {
  return impl_->backend->set_menu(label, bar);
}

bool WindowHost::popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                            std::optional<std::pair<int, int>> at) {
  return impl_->backend->popup_menu(label, entries, at);
}

}  // namespace halcyra::platform
