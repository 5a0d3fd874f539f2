// What the window host module (window_host_gtk.cpp, loaded on first use) offers the always-linked
// WindowHost: the same operations, behind a table of virtual functions so that nothing of GTK
// or WebKit is linked into the program. Both sides are built together from this header; the
// factory's name carries the interface's version, so a stale module is refused, not misread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/window_host.hpp"

namespace halcyra::platform {

class WindowHostBackend {
 public:
  virtual ~WindowHostBackend() = default;
  // `key` is what the window's own pages put before each message.
  virtual void open(const NativeWindowOptions& options, const std::string& key) = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual std::vector<std::string> labels() = 0;
  virtual bool close(const std::string& label) = 0;
  virtual bool evaluate(const std::string& label, const std::string& script) = 0;
  virtual void post_script(std::optional<std::string> label, std::string script) = 0;
  virtual void post_scripts(const std::string& label,
                            std::function<std::optional<std::string>()> next) = 0;
  virtual bool set_title(const std::string& label, const std::string& title) = 0;
  virtual bool set_size(const std::string& label, int width, int height) = 0;
  virtual bool set_decorations(const std::string& label, bool on) = 0;
  virtual bool maximize(const std::string& label, bool on) = 0;
  virtual bool minimize(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool set_fullscreen(const std::string& label, bool on) = 0;
  virtual bool show(const std::string& label, bool on) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool center(const std::string& label) = 0;
  virtual bool set_position(const std::string& label, int x, int y) = 0;
  virtual std::optional<WindowGeometry> geometry(const std::string& label) = 0;
  virtual std::optional<WindowStatus> status(const std::string& label) = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<int> current_monitor(const std::string& label) = 0;
  virtual std::optional<int> monitor_at(int x, int y) = 0;
  virtual std::optional<std::pair<int, int>> cursor_position() = 0;
  virtual bool start_dragging(const std::string& label) = 0;
  virtual std::optional<bool> devtools(const std::string& label, std::optional<bool> open) = 0;
  virtual void tray_set(const TrayIcon& icon) = 0;
  virtual bool tray_remove(const std::string& id) = 0;
  virtual std::optional<std::string> title(const std::string& label) = 0;
  virtual bool wait_loaded(const std::string& label, int timeout_ms) = 0;
  virtual bool set_menu(const std::string& label,
                        const std::optional<std::vector<MenuEntry>>& bar) = 0;
  virtual bool popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                          std::optional<std::pair<int, int>> at) = 0;
};

}  // namespace halcyra::platform

// The module's one exported function: starts the UI thread and returns the host, which the
// caller deletes; throws util::Error when GTK cannot start. Takes the options by pointer
// (moved from) to keep the signature C-declarable.
#define HALCYRA_WINDOW_HOST_FACTORY halcyra_make_window_host_v5
#define HALCYRA_WINDOW_HOST_FACTORY_NAME "halcyra_make_window_host_v5"
using HalcyraMakeWindowHost = halcyra::platform::WindowHostBackend* (*)(
    halcyra::platform::WindowHostOptions* options);
