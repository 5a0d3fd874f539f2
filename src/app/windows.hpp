// The application's windows. The front end runs in whatever browser or web view connects to
// the bridge, so a window here is the back end's record of one: its label, its page address,
// its state flags and the scripts its page runs first. Commands create, raise and close them
// as the desktop framework's windows were.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::app {

struct WindowState {
  std::string label;
  std::string url;
  std::string title;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool decorations = true;
  std::vector<std::string> init_scripts;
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
  std::vector<std::string> evaluated_scripts;
};

class Windows {
 public:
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

 private:
  template <class F>
  bool update(const std::string& label, F&& change);

  std::mutex mutex_;
  std::map<std::string, WindowState> windows_;
};

}  // namespace halcyra::app
