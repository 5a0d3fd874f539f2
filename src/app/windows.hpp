// The application's windows. The front end runs in whatever browser or web view connects to
// the bridge, so a window here is the back end's record of one: its label, its page address,
// its state flags and the scripts its page runs first. Commands create, raise and close them
// as the desktop framework's windows were.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/window_host.hpp"

namespace halcyra::app {

struct WindowState {
  std::string label;
  std::string url{};
  std::string title{};
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool decorations = true;
  std::vector<std::string> init_scripts{};
  bool maximized = false;
  bool fullscreen = false;
  // Logical pixels; 0 leaves the size to the page.
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  // Whether the native file drag-and-drop handling is on (off: drops reach the page).
  bool drag_drop_handler = true;
  // Scripts handed to the page to evaluate, oldest first.
  std::vector<std::string> evaluated_scripts{};
};

// Where a window is on the screen, in logical pixels.
struct WindowGeometry {
  int x = 0, y = 0;  // outer position
  int width = 0, height = 0;  // inner size
  int outer_width = 0, outer_height = 0;
  int scale = 1;  // physical pixels per logical one
  int view_y = 0;  // where the page starts inside the window (below a menu bar)
};

// What shows the records as real windows (the desktop entry's window host). Each operation
// answers false when the window is gone.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual void open(const WindowState& window) = 0;  // throws util::Error
  virtual bool close(const std::string& label) = 0;
  virtual bool show(const std::string& label, bool visible) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool set_decorations(const std::string& label, bool on) = 0;
  virtual bool set_title(const std::string& label, const std::string& title) = 0;
  virtual bool minimize(const std::string& label) = 0;
  virtual bool maximize(const std::string& label, bool on) = 0;
  virtual bool set_fullscreen(const std::string& label, bool on) = 0;
  virtual bool evaluate(const std::string& label, const std::string& script) = 0;
  virtual bool set_size(const std::string& label, int width, int height) = 0;
  virtual bool center(const std::string& label) = 0;
  virtual std::optional<WindowGeometry> geometry(const std::string& label) = 0;
  // What only a real window has; a backend without it answers none.
  virtual bool set_position(const std::string&, int, int) { return false; }
  virtual std::optional<platform::WindowStatus> status(const std::string&) { return std::nullopt; }
  virtual std::vector<platform::MonitorInfo> monitors() { return {}; }
  virtual std::optional<int> current_monitor(const std::string&) { return std::nullopt; }
  virtual std::optional<int> monitor_at(int, int) { return std::nullopt; }
  virtual std::optional<std::pair<int, int>> cursor_position() { return std::nullopt; }
  virtual bool start_dragging(const std::string&) { return false; }
  virtual std::optional<bool> devtools(const std::string&, std::optional<bool>) {
    return std::nullopt;
  }
  // Tray icons live with the windows' host; false: no host to show one.
  virtual bool tray_set(const platform::TrayIcon&) { return false; }
  virtual bool tray_remove(const std::string&) { return false; }
  // Native menus of a real window; false without one.
  virtual bool set_menu(const std::string&,
                        const std::optional<std::vector<platform::MenuEntry>>&) {
    return false;
  }
  virtual bool popup_menu(const std::string&, const std::vector<platform::MenuEntry>&,
                          std::optional<std::pair<int, int>>) {
    return false;
  }
};

class Windows {
 public:
  // From now on the records are shown through the backend: windows created later open, and the
  // operations act on the real windows too. Null detaches it.
  void attach(std::shared_ptr<WindowBackend> backend);
  // Whether the records are shown as real windows.
  bool shown();

  // Fails with a text when the label is taken.
  void create(WindowState window);
  bool exists(const std::string& label);
  std::optional<WindowState> get(const std::string& label);
  std::vector<std::string> labels();
  bool close(const std::string& label);

  // The operations the framework offered on a window; each fails (answers false) when the
  // window is gone.
  bool show(const std::string& label);
  bool unminimize(const std::string& label);
  bool set_focus(const std::string& label);
  bool set_decorations(const std::string& label, bool on);
  bool set_title(const std::string& label, const std::string& title);
  bool minimize(const std::string& label);
  bool maximize(const std::string& label);
  bool unmaximize(const std::string& label);
  bool set_fullscreen(const std::string& label, bool on);
  // The flag, or none when the window is gone.
  std::optional<bool> is_maximized(const std::string& label);
  std::optional<bool> is_fullscreen(const std::string& label);
  // Hands a script to the window's page to evaluate.
  bool eval(const std::string& label, const std::string& script);
  bool hide(const std::string& label);
  // Logical pixels; the record keeps the size when there is no real window.
  bool set_size(const std::string& label, double width, double height);
  bool center(const std::string& label);
  // The real window's geometry, else the record's size at the origin; none when gone.
  std::optional<WindowGeometry> geometry(const std::string& label);
  // The real window's, through the backend (see WindowBackend); none without one or when gone.
  // The record follows the window's position.
  bool set_position(const std::string& label, int x, int y);
  std::optional<platform::WindowStatus> status(const std::string& label);
  std::vector<platform::MonitorInfo> monitors();
  std::optional<int> current_monitor(const std::string& label);
  std::optional<int> monitor_at(int x, int y);
  std::optional<std::pair<int, int>> cursor_position();
  bool start_dragging(const std::string& label);
  std::optional<bool> devtools(const std::string& label, std::optional<bool> open);
  // False when no native host is attached.
  bool tray_set(const platform::TrayIcon& icon);
  bool tray_remove(const std::string& id);
  // The window's native menu bar (none removes it) and a pop-up menu over it; false without a
  // real window.
  bool set_menu(const std::string& label,
                const std::optional<std::vector<platform::MenuEntry>>& bar);
  bool popup_menu(const std::string& label, const std::vector<platform::MenuEntry>& entries,
                  std::optional<std::pair<int, int>> at);

 private:
  template <class F>
  bool update(const std::string& label, F&& change);

  template <class F, class Act>
  bool update_and_show(const std::string& label, F&& change, Act&& act);
  std::shared_ptr<WindowBackend> backend();

  std::mutex mutex_;
  std::map<std::string, WindowState> windows_;
  std::shared_ptr<WindowBackend> backend_;  // under mutex_; called outside it
};

}  // namespace halcyra::app
