// What the two halves of the GTK 3 + WebKitGTK window host module share: the host's state,
// which lives on its one UI thread, the calls that reach that thread, and the backend the module
// makes. Windows and web views are in window_host_gtk.cpp; menu bars, pop-up menus and the menus
// of tray icons, with their shortcuts, in window_host_gtk_menus.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop/window_host_backend.hpp"
#include "platform/desktop/window_host_browser.hpp"
#include "util/error.hpp"

namespace halcyra::platform::gtk_host {

struct Impl : std::enable_shared_from_this<Impl> {
  struct Window {
    std::string label;
    std::string key;  // what the window's own pages put before each message
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* box = nullptr;      // the menu bar, when there is one, above the web view
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;  // the menu bar's shortcuts
    GtkWidget* popup = nullptr;      // the pop-up menu shown now
    bool loaded = false;
    bool devtools_open = false;  // the inspector's window or pane is shown
    bool browser = false;        // reports loads and titles, makes popup windows
    WebKitWebContext* own_context = nullptr;  // a browser window's own storage, held
  };

  WindowHostOptions options;
  std::vector<std::string> own_origins;
  std::thread thread;
  std::thread::id ui_thread;
  WebKitWebContext* context = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  // Changed on the UI thread only, under the mutex; read there freely and elsewhere under it.
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::map<std::string, AppIndicator*> trays;  // by id; UI thread only
  GDBusConnection* session_bus = nullptr;      // held once a tray is made; UI thread only
  // The display's connection was lost: the UI thread is held in Xlib's handler for good, so
  // no call waits for it and the host's end leaves it.
  std::atomic<bool> display_lost{false};

  explicit Impl(WindowHostOptions o) : options(std::move(o)) {
    own_origins = options.own_origins;
    own_origins.push_back(options.scheme + "://localhost");
  }

  // How long a caller waits for the UI thread to start, take a call or end: a UI thread stuck
  // on a window system that stopped answering gives callers an error, not a hang.
  static constexpr std::chrono::seconds kUiWaitLimit{30};
  static constexpr const char* kUiStuck = "the window system did not answer within 30 seconds";
  static constexpr const char* kDisplayLost = "the connection to the display was lost";

  // Queues the work for the UI thread's loop. Always queued, even before the loop starts:
  // g_main_context_invoke would run the work right here when no thread holds the context yet,
  // off the UI thread.
  static void queue(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  // Runs the work on the UI thread and waits for its result; throws util::Error when the UI
  // thread does not take the call in time. A call given up never runs (it refers to the
  // caller's arguments); one the UI thread has taken is waited for to its end.
  template <class F>
  auto on_ui(F work) -> decltype(work()) {
    using R = decltype(work());
    if (std::this_thread::get_id() == ui_thread) return work();
    if (display_lost) throw util::Error(kDisplayLost);
    struct Call {
      std::packaged_task<R()> task;
      std::atomic<int> state{0};  // 0 queued, 1 taken by the UI thread, 2 given up
    };
    auto call = std::make_shared<Call>();
    call->task = std::packaged_task<R()>(std::move(work));
    auto future = call->task.get_future();
    queue([call] {
      int queued = 0;
      if (call->state.compare_exchange_strong(queued, 1)) call->task();
    });
    if (future.wait_for(kUiWaitLimit) != std::future_status::ready) {
      int queued = 0;
      if (call->state.compare_exchange_strong(queued, 2)) throw util::Error(kUiStuck);
    }
    return future.get();
  }

  // Runs the work on the UI thread without waiting for it (at once when called there).
  void later(std::function<void()> work) {
    if (std::this_thread::get_id() == ui_thread) return work();
    queue(std::move(work));
  }

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  struct SignalData {
    std::weak_ptr<Impl> host;
    std::string label;
  };

  // Windows and web views (window_host_gtk.cpp).
  bool own(std::string_view uri) const;
  // Evaluates the script in the window's page when it is one of the application's own.
  void evaluate_in(Window& w, const std::string& script);
  // The next script of a sequence (post_scripts), evaluated once the one before has run.
  struct ScriptSequence {
    std::weak_ptr<Impl> host;
    std::string label;
    std::function<std::optional<std::string>()> next;
  };
  static void evaluate_next(std::shared_ptr<ScriptSequence> sequence);
  void start();
  // On the UI thread once GTK has opened its display: X protocol errors of requests GDK did
  // not expect to fail no longer end the process, and the display's loss reaches
  // options.on_display_lost instead of GDK's immediate _exit.
  void watch_display();
  // Never throws: a UI thread that does not end in time is left to end on its own.
  void stop();
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
  static void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer data);
  static void on_popup_ready(WebKitWebView* view, gpointer data);
  // A popup window for the related view: in the map under its label, not yet shown.
  Window& add_popup(WebKitWebView* opener, const std::string& label, const std::string& url);
  // Both run on the UI thread, which alone reads the flag.
  static gboolean on_inspector_shown(WebKitWebInspector*, gpointer data);
  static void on_inspector_closed(WebKitWebInspector*, gpointer data);
  // The monitor's index among the display's, or none.
  static std::optional<int> index_of(GdkDisplay* display, GdkMonitor* monitor);
  static void on_destroy(GtkWidget*, gpointer data);
  std::string channel_script(const Window& window) const;
  void open(const NativeWindowOptions& o, const std::string& key,
            const BrowserWindowOptions* browser = nullptr);
  // The browser windows' events (UI thread only).
  std::function<void(const std::string&, const std::string&)> on_browser_load;
  std::function<void(const std::string&, const std::string&)> on_browser_title;

  // Menu bars, pop-up menus and the menus of tray icons (window_host_gtk_menus.cpp).
  struct EntryData;
  static void on_entry_activate(GtkMenuItem*, gpointer data);
  // The standard things a predefined entry does, on the window it belongs to.
  void perform_role(const std::string& label, const std::string& role);
  // "CmdOrCtrl+Shift+S" as GTK's key and modifiers; false when GTK knows no such key.
  static bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);
  GtkWidget* build_entry(const std::string& label, const MenuEntry& e, GtkAccelGroup* accel);
  void set_menu(Window& w, const std::optional<std::vector<MenuEntry>>& bar);
  bool popup_menu(Window& w, const std::vector<MenuEntry>& entries,
                  std::optional<std::pair<int, int>> at);
};

// The backend the module makes; its tray and menu operations are in window_host_gtk_menus.cpp.
class GtkWindowHost final : public WindowHostBackend {
 public:
  explicit GtkWindowHost(WindowHostOptions options)
      : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->start();
  }
  ~GtkWindowHost() override { impl_->stop(); }

  void open(const NativeWindowOptions& options, const std::string& key) override;
  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  bool close(const std::string& label) override;
  bool evaluate(const std::string& label, const std::string& script) override;
  void post_script(std::optional<std::string> label, std::string script) override;
  void post_scripts(const std::string& label,
                    std::function<std::optional<std::string>()> next) override;
  bool set_title(const std::string& label, const std::string& title) override;
  bool set_size(const std::string& label, int width, int height) override;
  bool set_decorations(const std::string& label, bool on) override;
  bool maximize(const std::string& label, bool on) override;
  bool minimize(const std::string& label) override;
  bool unminimize(const std::string& label) override;
  bool set_fullscreen(const std::string& label, bool on) override;
  bool show(const std::string& label, bool on) override;
  bool focus(const std::string& label) override;
  bool center(const std::string& label) override;
  bool set_position(const std::string& label, int x, int y) override;
  std::optional<WindowGeometry> geometry(const std::string& label) override;
  std::optional<WindowStatus> status(const std::string& label) override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<int> current_monitor(const std::string& label) override;
  std::optional<int> monitor_at(int x, int y) override;
  std::optional<std::pair<int, int>> cursor_position() override;
  bool start_dragging(const std::string& label) override;
  std::optional<bool> devtools(const std::string& label, std::optional<bool> open) override;
  void tray_set(const TrayIcon& icon) override;
  bool tray_remove(const std::string& id) override;
  std::optional<std::string> title(const std::string& label) override;
  bool wait_loaded(const std::string& label, int timeout_ms) override;
  bool set_menu(const std::string& label,
                const std::optional<std::vector<MenuEntry>>& bar) override;
  bool popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                  std::optional<std::pair<int, int>> at) override;
  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halcyra::platform::gtk_host
