// Native windows with a web view each (GTK 3 + WebKitGTK), run on a UI thread of their own.
//
// The host knows nothing of commands or events: pages of the application's own origins get the
// caller's page script before their own scripts, their messages on the "ferrowind" script
// message channel go to the caller's handler, and the caller answers by evaluating scripts in
// the window. The application's own URI scheme is answered in-process by the caller's handler.
// Every operation may be called from any thread; it runs on the UI thread and waits for it.
// GTK starts once per process, on one display: a process has one host.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::platform {

// The origin of an address as the web view gives it: "scheme://host[:port]" for every scheme,
// the application's own included ("ferrowind://localhost"); empty when it has none.
std::string origin_of(std::string_view uri);

struct NativeWindowOptions {
  std::string label;
  std::string url;
  std::string title;
  // Logical pixels.
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool decorations = true;
  bool focus = true;
  bool visible = true;
  // Files dropped on a window always reach the page as its own drag-and-drop events: the host
  // has no native drop handling to switch on.
  // Run in the main frame before the page's own scripts, after the page script.
  std::vector<std::string> init_scripts;
};

struct SchemeReply {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct WindowHostOptions {
  // Where the web views keep their storage (local storage, caches); empty: nothing is kept.
  std::string data_dir;
  // The application's own URI scheme ("ferrowind": pages at "ferrowind://localhost/…").
  std::string scheme = "ferrowind";
  // Answers a request of the scheme (the full URI); called on the UI thread.
  std::function<SchemeReply(const std::string& uri)> serve_scheme;
  // Origins besides the scheme's whose pages count as the application's own
  // ("http://127.0.0.1:5173").
  std::vector<std::string> own_origins;
  // The script that gives own pages their API; it posts to window.webkit.messageHandlers.ferrowind.
  std::string page_script;
  // A message from an own page's main frame: the window's label and the message text. Called
  // on the UI thread; must not block (answer later through evaluate()).
  std::function<void(const std::string& label, std::string message)> on_message;
  // A window went (closed by the user, by close() or destroyed by another X client).
  std::function<void(const std::string& label)> on_closed;
  // The connection to the display was lost (the X server ended, a logout): the windows are
  // gone and the host answers no more calls. Called once, on the UI thread, which stays held
  // there for the rest of the process (Xlib cannot go on on a lost connection); it must only
  // set the program's end going, which destroys the host without waiting for that thread.
  std::function<void()> on_display_lost;
  // A menu item of the window's menu bar or of a menu popped up over it was chosen: the item's
  // handle (MenuEntry::handle). Called on the UI thread; must not block.
  std::function<void(const std::string& label, std::uint32_t handle)> on_menu;
};

// One entry of a native menu, as the window shows it.
struct MenuEntry {
  enum class Kind { Normal, Check, Submenu, Separator };
  Kind kind = Kind::Normal;
  std::uint32_t handle = 0;  // what on_menu reports when it is chosen
  std::string text;
  bool enabled = true;
  bool checked = false;
  // "CmdOrCtrl+Shift+S" and the like; empty: none.
  std::string accelerator;
  // An entry that does a standard thing itself instead of reporting ("Copy", "Paste",
  // "SelectAll", "Undo", "Redo", "Cut", "Minimize", "Maximize", "Fullscreen", "Hide",
  // "CloseWindow", "Quit"); empty: an ordinary entry.
  std::string role;
  // A picture shown beside the text: RGBA, icon_width * icon_height * 4 bytes; empty: none.
  std::string icon_rgba;
  int icon_width = 0, icon_height = 0;
  std::vector<MenuEntry> children;  // a submenu's entries
};

struct WindowGeometry {
  int x = 0, y = 0;           // outer position, logical pixels
  int width = 0, height = 0;  // inner size, logical pixels
  int outer_width = 0, outer_height = 0;  // with the frame, when the window system has one
  int scale = 1;
  int view_y = 0;  // where the web view starts inside the window: below its menu bar
};

// What the window system reports of a window's state.
struct WindowStatus {
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool decorated = true;
  bool resizable = true;
  bool enabled = true;
  bool closable = true;
  bool dark_theme = false;  // the GTK theme the window is drawn with is a dark one
};

// A monitor, in logical pixels of the desktop's coordinates.
struct MonitorInfo {
  std::string name;  // the output's connector name ("HDMI-1"), else its model; may be empty
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;  // without panels and docks
  int scale = 1;
  bool primary = false;
};

// A tray icon (a StatusNotifierItem): what to create or change; fields left empty stay as
// they are.
struct TrayIcon {
  std::string id;
  std::optional<std::string> icon_path;  // a picture file (PNG)
  std::optional<std::string> title;
  std::optional<bool> visible;
  // The icon's menu (MenuEntry below); an empty one has no entries. Its chosen entries reach
  // on_menu with an empty window label.
  std::optional<std::vector<MenuEntry>> menu{};
};

class WindowHost {
 public:
  // Whether a display can be opened (DISPLAY or WAYLAND_DISPLAY set and GTK starts on it).
  static bool display_available();
  // Whether the X display DISPLAY names answers a connection within the bound. A server that
  // takes the connection and never answers holds a connection's start for ever, so the attempt
  // runs on a thread of its own, which is left to it (with its one descriptor) once the bound
  // has passed. Answers false only then: a display that refuses at once, or none, answers true
  // (its users say what failed as before).
  static bool display_answers(std::chrono::milliseconds bound);

  // Starts the UI thread; throws util::Error when there is no display.
  explicit WindowHost(WindowHostOptions options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Creates the window and starts loading its page; throws util::Error when the label is taken.
  void open(const NativeWindowOptions& options);
  bool exists(const std::string& label);
  std::vector<std::string> labels();
  // Each answers false when the window is gone.
  bool close(const std::string& label);
  bool evaluate(const std::string& label, const std::string& script);
  // Evaluates the script in the window's own page (every window's, without a label) without
  // waiting for the UI thread: answers and events, whose sender goes on at once.
  void post_script(std::optional<std::string> label, std::string script);
  // Evaluates the scripts `next` gives in the window's own page one at a time, each once the
  // one before has run: a large answer in parts, never all of it waiting at once. Ends when
  // `next` gives none, or when the window or its page is gone (`next` is then dropped).
  void post_scripts(const std::string& label, std::function<std::optional<std::string>()> next);
  bool set_title(const std::string& label, const std::string& title);
  bool set_size(const std::string& label, int width, int height);
  bool set_decorations(const std::string& label, bool on);
  bool maximize(const std::string& label, bool on);
  bool minimize(const std::string& label);
  bool unminimize(const std::string& label);
  bool set_fullscreen(const std::string& label, bool on);
  bool show(const std::string& label, bool on);
  bool focus(const std::string& label);
  bool center(const std::string& label);
  // Moves the window's outer top-left corner to (x, y), logical pixels.
  bool set_position(const std::string& label, int x, int y);
  std::optional<WindowGeometry> geometry(const std::string& label);
  std::optional<WindowStatus> status(const std::string& label);
  // Every monitor of the display, in the display's order.
  std::vector<MonitorInfo> monitors();
  // The index in monitors() of the one the window is mostly on; none when the window is gone.
  std::optional<int> current_monitor(const std::string& label);
  // The index in monitors() of the one that holds the point (logical pixels); none outside all.
  std::optional<int> monitor_at(int x, int y);
  // Where the pointer is, logical pixels of the desktop; none when there is no pointer.
  std::optional<std::pair<int, int>> cursor_position();
  // Lets the window system move the window with the pointer, as a press on a title bar does.
  bool start_dragging(const std::string& label);
  // Opens (true) or closes (false) the web view's developer tools, or only asks (none);
  // answers whether they are open, none when the window is gone.
  std::optional<bool> devtools(const std::string& label, std::optional<bool> open);
  // Creates the tray icon of that id or changes it; removes it. A StatusNotifier host shows it.
  void tray_set(const TrayIcon& icon);
  bool tray_remove(const std::string& id);
  std::optional<std::string> title(const std::string& label);
  // Shows the entries as the window's menu bar, in place of the one it had; none removes it.
  bool set_menu(const std::string& label, const std::optional<std::vector<MenuEntry>>& bar);
  // Pops the entries up as a menu over the window, at (x, y) logical pixels of its inside, or
  // at the pointer; false when the window is gone or not shown.
  bool popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                  std::optional<std::pair<int, int>> at);
  // Waits until the window's page has finished loading once; false on timeout or when gone.
  bool wait_loaded(const std::string& label, int timeout_ms);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halcyra::platform
