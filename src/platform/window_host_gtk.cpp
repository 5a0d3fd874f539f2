// The GTK 3 + WebKitGTK window host, built as a module of its own that the program loads the
// first time it opens a window (window_host.cpp), so that starts which open none do not load
// GTK, WebKit and the hundred-odd libraries they bring.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/window_host_backend.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

namespace {

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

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

  explicit Impl(WindowHostOptions o) : options(std::move(o)) {
    own_origins = options.own_origins;
    own_origins.push_back(options.scheme + "://localhost");
  }

  bool own(std::string_view uri) const {
    std::string origin = origin_of(uri);
    for (const auto& o : own_origins)
      if (o == origin) return true;
    return false;
  }

  // How long a caller waits for the UI thread to start, take a call or end: a UI thread stuck
  // on a window system that stopped answering gives callers an error, not a hang.
  static constexpr std::chrono::seconds kUiWaitLimit{30};
  static constexpr const char* kUiStuck = "the window system did not answer within 30 seconds";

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

  // Evaluates the script in the window's page when it is one of the application's own.
  void evaluate_in(Window& w, const std::string& script) {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !own(uri)) return;
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void start() {
    // Shared with the thread, which keeps the host alive too: a start that is given up leaves
    // the thread running on its own.
    auto started = std::make_shared<std::promise<std::string>>();
    auto result = started->get_future();
    thread = std::thread([this, self = shared_from_this(), started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started->set_value("cannot open a display");
        return;
      }
      // Storage of the application's own, never the shared per-program folders another
      // process (a second instance over another data folder, a test) may be using.
      WebKitWebsiteDataManager* data =
          options.data_dir.empty()
              ? webkit_website_data_manager_new_ephemeral()
              : webkit_website_data_manager_new(
                    "base-data-directory", (options.data_dir + "/data").c_str(),
                    "base-cache-directory", (options.data_dir + "/cache").c_str(), nullptr);
      context = WEBKIT_WEB_CONTEXT(
          g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
      g_object_unref(data);
      webkit_web_context_register_uri_scheme(context, options.scheme.c_str(), &Impl::on_scheme,
                                             this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
      started->set_value({});
      gtk_main();
      // Destroying a window takes it out of the map.
      std::vector<GtkWidget*> left;
      for (auto& [label, window] : windows) left.push_back(window->window);
      for (GtkWidget* widget : left) gtk_widget_destroy(widget);
      {
        std::lock_guard<std::mutex> lock(mutex);
        windows.clear();
      }
      for (auto& [id, tray] : trays) g_object_unref(tray);
      trays.clear();
      if (session_bus) g_object_unref(session_bus);
      session_bus = nullptr;
      g_object_unref(context);
      // WebKit ends what the windows and the context held (web processes and their
      // connections) through this thread's loop. Work left queued there would be dropped by the
      // thread's exit handlers instead, where WebKit can wait forever for this very loop.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
           g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < until;)
        g_main_context_iteration(nullptr, FALSE);
    });
    ui_thread = thread.get_id();
    if (result.wait_for(kUiWaitLimit) != std::future_status::ready) {
      thread.detach();
      throw util::Error(kUiStuck);
    }
    std::string failure = result.get();
    if (!failure.empty()) {
      thread.join();
      throw util::Error(failure);
    }
  }

  // Never throws: a UI thread that does not end in time is left to end on its own.
  void stop() {
    if (!thread.joinable()) return;
    try {
      on_ui([] {
        gtk_main_quit();
        return 0;
      });
    } catch (const util::Error&) {
      thread.detach();
      return;
    }
    // Joined from a helper thread, so that the wait has a limit.
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    std::thread joiner([ui = std::move(thread), ended]() mutable {
      ui.join();
      ended->set_value();
    });
    if (ended_future.wait_for(kUiWaitLimit) == std::future_status::ready)
      joiner.join();
    else
      joiner.detach();
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    SchemeReply reply;
    if (self->options.serve_scheme) {
      reply = self->options.serve_scheme(uri);
    } else {
      reply.status = 404;
      reply.body = "Not Found";
    }
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  struct SignalData {
    std::weak_ptr<Impl> host;
    std::string label;
  };

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* signal = static_cast<SignalData*>(data);
    auto self = signal->host.lock();
    if (!self) return;
    Window* window = self->find(signal->label);
    if (!window) return;
    // Only the window's own pages hold its key; a frame of another origin, or a page the
    // window was sent to, cannot speak for it.
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!uri || !self->own(uri)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    if (message.size() < window->key.size() ||
        message.compare(0, window->key.size(), window->key) != 0)
      return;
    message.erase(0, window->key.size());
    if (self->options.on_message) self->options.on_message(signal->label, std::move(message));
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* signal = static_cast<SignalData*>(data);
    auto self = signal->host.lock();
    if (!self || event != WEBKIT_LOAD_FINISHED) return;
    if (Window* window = self->find(signal->label)) {
      std::lock_guard<std::mutex> lock(self->mutex);
      window->loaded = true;
      self->changed.notify_all();
    }
  }

  // Both run on the UI thread, which alone reads the flag.
  static gboolean on_inspector_shown(WebKitWebInspector*, gpointer data) {
    auto* signal = static_cast<SignalData*>(data);
    if (auto self = signal->host.lock())
      if (Window* window = self->find(signal->label)) window->devtools_open = true;
    return FALSE;  // the inspector's own handling goes on
  }
  static void on_inspector_closed(WebKitWebInspector*, gpointer data) {
    auto* signal = static_cast<SignalData*>(data);
    if (auto self = signal->host.lock())
      if (Window* window = self->find(signal->label)) window->devtools_open = false;
  }

  // The monitor's index among the display's, or none.
  static std::optional<int> index_of(GdkDisplay* display, GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (gdk_display_get_monitor(display, i) == monitor) return i;
    return std::nullopt;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* signal = static_cast<SignalData*>(data);
    auto self = signal->host.lock();
    if (!self) return;
    auto it = self->windows.find(signal->label);
    if (it == self->windows.end()) return;
    std::unique_ptr<Window> gone;
    {
      // wait_loaded reads the entries from other threads, under the lock.
      std::lock_guard<std::mutex> lock(self->mutex);
      gone = std::move(it->second);
      self->windows.erase(it);
    }
    if (gone->accel) g_object_unref(gone->accel);
    if (self->options.on_closed) self->options.on_closed(signal->label);
  }

  std::string channel_script(const Window& window) const {
    std::string origins = "[";
    for (std::size_t i = 0; i < own_origins.size(); ++i) {
      if (i) origins += ',';
      origins += js_string(own_origins[i]);
    }
    origins += ']';
    return "(function(){if(" + origins +
           ".indexOf(location.origin)<0)return;var h=window.webkit.messageHandlers.ferrowind;"
           "var k=" + js_string(window.key) + ";window.__FERROWIND_CHANNEL__={label:" +
           js_string(window.label) + ",post:function(m){h.postMessage(k+m);}};})();";
  }

  // What a menu entry's activation needs to find its way back.
  struct EntryData {
    std::weak_ptr<Impl> host;
    std::string label;
    std::uint32_t handle = 0;
    std::string role;
  };

  static void on_entry_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<EntryData*>(data);
    auto self = entry->host.lock();
    if (!self) return;
    if (!entry->role.empty()) return self->perform_role(entry->label, entry->role);
    if (self->options.on_menu) self->options.on_menu(entry->label, entry->handle);
  }

  // The standard things a predefined entry does, on the window it belongs to.
  void perform_role(const std::string& label, const std::string& role) {
    if (role == "Quit") {
      std::vector<GtkWidget*> all;
      for (auto& [name, window] : windows) all.push_back(window->window);
      for (GtkWidget* widget : all) gtk_window_close(GTK_WINDOW(widget));
      return;
    }
    Window* w = find(label);
    if (!w) return;
    GtkWindow* gtk = GTK_WINDOW(w->window);
    static const char* const kEditing[] = {"Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo"};
    for (const char* command : kEditing)
      if (role == command) return webkit_web_view_execute_editing_command(w->view, command);
    GdkWindow* shown = gtk_widget_get_window(w->window);
    GdkWindowState state = shown ? gdk_window_get_state(shown) : GdkWindowState(0);
    if (role == "Minimize") return gtk_window_iconify(gtk);
    if (role == "Maximize")
      return (state & GDK_WINDOW_STATE_MAXIMIZED) ? gtk_window_unmaximize(gtk) : gtk_window_maximize(gtk);
    if (role == "Fullscreen")
      return (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_unfullscreen(gtk) : gtk_window_fullscreen(gtk);
    if (role == "Hide") return gtk_widget_hide(w->window);
    if (role == "CloseWindow") return gtk_window_close(gtk);
  }

  // "CmdOrCtrl+Shift+S" as GTK's key and modifiers; false when GTK knows no such key.
  static bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
    std::string gtk_form, part;
    std::vector<std::string> parts;
    for (char c : text + "+") {
      if (c == '+' && !part.empty()) {
        parts.push_back(part);
        part.clear();
      } else if (c != ' ') {
        part += c;
      }
    }
    if (parts.empty()) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      std::string m = parts[i];
      std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
      if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" ||
          m == "command")
        gtk_form += "<Control>";
      else if (m == "shift")
        gtk_form += "<Shift>";
      else if (m == "alt" || m == "option")
        gtk_form += "<Alt>";
      else if (m == "super" || m == "meta")
        gtk_form += "<Super>";
      else
        return false;
    }
    std::string k = parts.back();
    if (k.size() == 1) k[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(k[0])));
    gtk_form += k;
    gtk_accelerator_parse(gtk_form.c_str(), &key, &mods);
    return key != 0;
  }

  GtkWidget* build_entry(const std::string& label, const MenuEntry& e, GtkAccelGroup* accel) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        return gtk_separator_menu_item_new();
      case MenuEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        // Set before the handler is connected: setting it activates the entry.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case MenuEntry::Kind::Submenu: {
        item = gtk_menu_item_new_with_label(e.text.c_str());
        GtkWidget* menu = gtk_menu_new();
        if (accel) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
        for (const auto& child : e.children)
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(label, child, accel));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        break;
      }
      case MenuEntry::Kind::Normal:
        if (e.icon_rgba.empty() || e.icon_width <= 0 || e.icon_height <= 0 ||
            e.icon_rgba.size() != static_cast<std::size_t>(e.icon_width) * e.icon_height * 4) {
          item = gtk_menu_item_new_with_label(e.text.c_str());
          break;
        }
        // The image menu item is the one GTK 3 entry with a picture that dbusmenu (a tray
        // icon's menu) carries over too.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        item = gtk_image_menu_item_new_with_label(e.text.c_str());
        {
          GBytes* bytes = g_bytes_new(e.icon_rgba.data(), e.icon_rgba.size());
          GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, e.icon_width,
                                                        e.icon_height, e.icon_width * 4);
          g_bytes_unref(bytes);
          if (e.icon_width > 16 || e.icon_height > 16) {
            GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
            g_object_unref(pixbuf);
            pixbuf = small;
          }
          gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
          gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
          g_object_unref(pixbuf);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        break;
    }
    gtk_widget_set_sensitive(item, e.enabled);
    if (e.kind != MenuEntry::Kind::Submenu) {
      g_signal_connect_data(item, "activate", G_CALLBACK(&Impl::on_entry_activate),
                            new EntryData{weak_from_this(), label, e.handle, e.role},
                            [](gpointer data, GClosure*) { delete static_cast<EntryData*>(data); },
                            GConnectFlags(0));
      guint key = 0;
      GdkModifierType mods{};
      if (accel && !e.accelerator.empty() && parse_accelerator(e.accelerator, key, mods))
        gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    return item;
  }

  void set_menu(Window& w, const std::optional<std::vector<MenuEntry>>& bar) {
    GtkWindow* gtk = GTK_WINDOW(w.window);
    if (w.menubar) gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
    if (w.accel) {
      gtk_window_remove_accel_group(gtk, w.accel);
      g_object_unref(w.accel);
      w.accel = nullptr;
    }
    if (!bar) return;
    w.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(gtk, w.accel);
    w.menubar = gtk_menu_bar_new();
    for (const auto& entry : *bar)
      gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), build_entry(w.label, entry, w.accel));
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
    gtk_widget_show_all(w.menubar);
  }

  bool popup_menu(Window& w, const std::vector<MenuEntry>& entries, std::optional<std::pair<int, int>> at) {
    GdkWindow* shown = gtk_widget_get_window(w.window);
    if (!shown || !gtk_widget_get_visible(w.window)) return false;
    if (w.popup) gtk_widget_destroy(w.popup);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(w.label, entry, nullptr));
    gtk_menu_attach_to_widget(GTK_MENU(menu), w.window, nullptr);
    gtk_widget_show_all(menu);
    w.popup = menu;
    // Gone once closed; later, so that the chosen entry is activated first.
    auto* signal = new SignalData{weak_from_this(), w.label};
    g_signal_connect_data(
        menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
          auto* s = static_cast<SignalData*>(data);
          auto self = s->host.lock();
          if (!self) return;
          GtkWidget* closed = GTK_WIDGET(shell);
          queue([host = s->host, label = s->label, closed] {
            auto self = host.lock();
            if (!self) return;
            if (Window* w = self->find(label); w && w->popup == closed) {
              w->popup = nullptr;
              gtk_widget_destroy(closed);
            }
          });
        }),
        signal, [](gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }, GConnectFlags(0));
    int x = 0, y = 0;
    if (at) {
      x = at->first, y = at->second;
    } else if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window))) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat))
        gdk_window_get_device_position(shown, pointer, &x, &y, nullptr);
    }
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), shown, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
    return true;
  }

  void open(const NativeWindowOptions& o, const std::string& key) {
    if (find(o.label)) throw util::Error("a window labelled " + o.label + " already exists");
    auto window = std::make_unique<Window>();
    window->label = o.label;
    window->key = key;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::vector<std::string> scripts{channel_script(*window) + options.page_script};
    scripts.insert(scripts.end(), o.init_scripts.begin(), o.init_scripts.end());
    for (const auto& source : scripts) {
      WebKitUserScript* script = webkit_user_script_new(
          source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler(content, "ferrowind");
    auto* signal = new SignalData{weak_from_this(), o.label};
    auto free_signal = [](gpointer data, GClosure*) { delete static_cast<SignalData*>(data); };
    g_signal_connect_data(content, "script-message-received::ferrowind", G_CALLBACK(&Impl::on_message),
                          signal, free_signal, GConnectFlags(0));

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    // The developer tools open only on request (devtools()); the setting lets them exist.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window->view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window->view);
    for (const char* shown : {"open-window", "attach"})
      g_signal_connect_data(inspector, shown, G_CALLBACK(&Impl::on_inspector_shown),
                            new SignalData{weak_from_this(), o.label}, free_signal, GConnectFlags(0));
    g_signal_connect_data(inspector, "closed", G_CALLBACK(&Impl::on_inspector_closed),
                          new SignalData{weak_from_this(), o.label}, free_signal, GConnectFlags(0));
    g_signal_connect_data(window->view, "load-changed", G_CALLBACK(&Impl::on_load_changed),
                          new SignalData{weak_from_this(), o.label}, free_signal, GConnectFlags(0));

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk, o.title.c_str());
    gtk_window_set_default_size(gtk, o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = o.min_width;
      hints.min_height = o.min_height;
      gtk_window_set_geometry_hints(gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gtk, o.decorations);
    if (o.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    gtk_window_set_accept_focus(gtk, TRUE);
    window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window->window), window->box);
    g_signal_connect_data(window->window, "destroy", G_CALLBACK(&Impl::on_destroy),
                          new SignalData{weak_from_this(), o.label}, free_signal, GConnectFlags(0));
    Window* raw = window.get();
    {
      std::lock_guard<std::mutex> lock(mutex);
      windows.emplace(o.label, std::move(window));
    }
    webkit_web_view_load_uri(raw->view, o.url.c_str());
    if (o.visible) {
      gtk_widget_show_all(raw->window);
      if (o.focus) {
        gtk_window_present(gtk);
        gtk_widget_grab_focus(GTK_WIDGET(raw->view));
      }
    }
  }
};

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
  bool set_menu(const std::string& label, const std::optional<std::vector<MenuEntry>>& bar) override;
  bool popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                  std::optional<std::pair<int, int>> at) override;

 private:
  std::shared_ptr<Impl> impl_;
};

void GtkWindowHost::open(const NativeWindowOptions& options, const std::string& key) {
  std::string failure = impl_->on_ui([&]() -> std::string {
    try {
      impl_->open(options, key);
      return {};
    } catch (const util::Error& e) {
      return e.what();
    }
  });
  if (!failure.empty()) throw util::Error(failure);
}

bool GtkWindowHost::exists(const std::string& label) {
  return impl_->on_ui([&] { return impl_->find(label) != nullptr; });
}

std::vector<std::string> GtkWindowHost::labels() {
  return impl_->on_ui([&] {
    std::vector<std::string> out;
    for (const auto& [label, window] : impl_->windows) out.push_back(label);
    return out;
  });
}

#define HALCYRA_WINDOW_OP(...)                             \
  impl_->on_ui([&]() -> bool {                             \
    auto* w = impl_->find(label);                          \
    if (!w) return false;                                  \
    GtkWindow* gtk = GTK_WINDOW(w->window);                \
    (void)gtk;                                             \
    __VA_ARGS__;                                           \
    return true;                                           \
  })

bool GtkWindowHost::close(const std::string& label) {
  return HALCYRA_WINDOW_OP(gtk_widget_destroy(w->window));
}

bool GtkWindowHost::evaluate(const std::string& label, const std::string& script) {
  return HALCYRA_WINDOW_OP({
    // Answers and events go only to the window's own pages.
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !impl_->own(uri)) return false;
    impl_->evaluate_in(*w, script);
  });
}

void GtkWindowHost::post_script(std::optional<std::string> label, std::string script) {
  impl_->later([impl = impl_, label = std::move(label), script = std::move(script)] {
    if (label) {
      if (auto* w = impl->find(*label)) impl->evaluate_in(*w, script);
      return;
    }
    for (auto& [name, w] : impl->windows) impl->evaluate_in(*w, script);
  });
}

bool GtkWindowHost::set_title(const std::string& label, const std::string& title) {
  return HALCYRA_WINDOW_OP(gtk_window_set_title(gtk, title.c_str()));
}

bool GtkWindowHost::set_size(const std::string& label, int width, int height) {
  return HALCYRA_WINDOW_OP(gtk_window_resize(gtk, width, height));
}

bool GtkWindowHost::set_decorations(const std::string& label, bool on) {
  return HALCYRA_WINDOW_OP(gtk_window_set_decorated(gtk, on));
}

bool GtkWindowHost::maximize(const std::string& label, bool on) {
  return HALCYRA_WINDOW_OP(on ? gtk_window_maximize(gtk) : gtk_window_unmaximize(gtk));
}

bool GtkWindowHost::minimize(const std::string& label) {
  return HALCYRA_WINDOW_OP(gtk_window_iconify(gtk));
}

bool GtkWindowHost::unminimize(const std::string& label) {
  return HALCYRA_WINDOW_OP(gtk_window_deiconify(gtk));
}

bool GtkWindowHost::set_fullscreen(const std::string& label, bool on) {
  return HALCYRA_WINDOW_OP(on ? gtk_window_fullscreen(gtk) : gtk_window_unfullscreen(gtk));
}

bool GtkWindowHost::show(const std::string& label, bool on) {
  return HALCYRA_WINDOW_OP(on ? gtk_widget_show_all(w->window) : gtk_widget_hide(w->window));
}

bool GtkWindowHost::focus(const std::string& label) {
  return HALCYRA_WINDOW_OP(gtk_window_present(gtk));
}

bool GtkWindowHost::center(const std::string& label) {
  return HALCYRA_WINDOW_OP({
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w->window));
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return false;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(gtk, &width, &height);
    gtk_window_move(gtk, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}

bool GtkWindowHost::set_position(const std::string& label, int x, int y) {
  return HALCYRA_WINDOW_OP(gtk_window_move(gtk, x, y));
}

bool GtkWindowHost::start_dragging(const std::string& label) {
  return HALCYRA_WINDOW_OP({
    // The move follows the pointer from where it is now, with the primary button, until that
    // button is let go; a window system without the move request gets GTK's own emulation.
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer || !gtk_widget_get_window(w->window)) return false;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk, 1, x, y, GDK_CURRENT_TIME);
  });
}

#undef HALCYRA_WINDOW_OP

std::optional<WindowStatus> GtkWindowHost::status(const std::string& label) {
  return impl_->on_ui([&]() -> std::optional<WindowStatus> {
    auto* w = impl_->find(label);
    if (!w) return std::nullopt;
    GtkWindow* gtk = GTK_WINDOW(w->window);
    WindowStatus s;
    s.visible = gtk_widget_get_visible(w->window);
    s.focused = gtk_window_is_active(gtk);
    s.decorated = gtk_window_get_decorated(gtk);
    s.resizable = gtk_window_get_resizable(gtk);
    s.enabled = gtk_widget_is_sensitive(w->window);
    s.closable = gtk_window_get_deletable(gtk);
    if (GdkWindow* shown = gtk_widget_get_window(w->window)) {
      // The states the window system confirmed, not the ones asked for.
      GdkWindowState state = gdk_window_get_state(shown);
      s.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
      s.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
      s.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
      s.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
    }
    GtkSettings* settings = gtk_widget_get_settings(w->window);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const char* forced = std::getenv("GTK_THEME");  // "Adwaita:dark" overrides the settings
    std::string variant = forced ? forced : "";
    s.dark_theme = prefer_dark || name.find("dark") != std::string::npos ||
                   variant.find(":dark") != std::string::npos;
    return s;
  });
}

std::vector<MonitorInfo> GtkWindowHost::monitors() {
  return impl_->on_ui([] {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      MonitorInfo m;
      const char* model = gdk_monitor_get_model(monitor);
      m.name = model ? model : "";
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      m.x = area.x, m.y = area.y, m.width = area.width, m.height = area.height;
      gdk_monitor_get_workarea(monitor, &area);
      m.work_x = area.x, m.work_y = area.y, m.work_width = area.width, m.work_height = area.height;
      m.scale = gdk_monitor_get_scale_factor(monitor);
      m.primary = gdk_monitor_is_primary(monitor);
      out.push_back(std::move(m));
    }
    // A display that names no primary output: its first monitor is the one windows start on.
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](const auto& m) { return m.primary; }))
      out.front().primary = true;
    return out;
  });
}

std::optional<int> GtkWindowHost::current_monitor(const std::string& label) {
  return impl_->on_ui([&]() -> std::optional<int> {
    auto* w = impl_->find(label);
    if (!w) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkWindow* shown = gtk_widget_get_window(w->window);
    GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown)
                                : gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    return Impl::index_of(display, monitor);
  });
}

std::optional<int> GtkWindowHost::monitor_at(int x, int y) {
  return impl_->on_ui([&]() -> std::optional<int> {
    // GDK answers the nearest monitor for a point outside all; a point off every screen has none.
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle area;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height)
        return i;
    }
    return std::nullopt;
  });
}

std::optional<std::pair<int, int>> GtkWindowHost::cursor_position() {
  return impl_->on_ui([]() -> std::optional<std::pair<int, int>> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::make_pair(x, y);
  });
}

std::optional<bool> GtkWindowHost::devtools(const std::string& label, std::optional<bool> open) {
  return impl_->on_ui([&]() -> std::optional<bool> {
    auto* w = impl_->find(label);
    if (!w) return std::nullopt;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    if (open && *open && !w->devtools_open) {
      webkit_web_inspector_show(inspector);
      w->devtools_open = true;
    } else if (open && !*open && w->devtools_open) {
      webkit_web_inspector_close(inspector);
      w->devtools_open = false;
    }
    return w->devtools_open;
  });
}

std::optional<WindowGeometry> GtkWindowHost::geometry(const std::string& label) {
  return impl_->on_ui([&]() -> std::optional<WindowGeometry> {
    auto* w = impl_->find(label);
    if (!w) return std::nullopt;
    WindowGeometry g;
    gtk_window_get_position(GTK_WINDOW(w->window), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(w->window), &g.width, &g.height);
    g.scale = gtk_widget_get_scale_factor(w->window);
    g.outer_width = g.width;
    g.outer_height = g.height;
    if (GdkWindow* shown = gtk_widget_get_window(w->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(shown, &frame);
      g.outer_width = std::max(frame.width, g.width);
      g.outer_height = std::max(frame.height, g.height);
    }
    int view_x = 0;
    if (w->menubar &&
        !gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &view_x, &g.view_y))
      g.view_y = 0;
    return g;
  });
}

void GtkWindowHost::tray_set(const TrayIcon& icon) {
  impl_->on_ui([&] {
    AppIndicator*& tray = impl_->trays[icon.id];
    bool fresh = !tray;
    if (fresh) {
      // The indicator asks for the session bus without waiting and, when its first property
      // changes come before the bus does, builds its watcher proxy on no connection and never
      // registers. With the process's session bus already connected it is there at once.
      if (!impl_->session_bus) impl_->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      tray = app_indicator_new(icon.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    }
    // A StatusNotifier host shows an item only once it has a menu, even an empty one.
    if (fresh || icon.menu) {
      GtkWidget* menu = gtk_menu_new();
      if (icon.menu)
        for (const auto& entry : *icon.menu)
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), impl_->build_entry({}, entry, nullptr));
      gtk_widget_show_all(menu);
      app_indicator_set_menu(tray, GTK_MENU(menu));
    }
    if (icon.icon_path) app_indicator_set_icon_full(tray, icon.icon_path->c_str(), icon.id.c_str());
    if (icon.title) app_indicator_set_title(tray, icon.title->c_str());
    if (icon.visible)
      app_indicator_set_status(tray, *icon.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return 0;
  });
}

bool GtkWindowHost::tray_remove(const std::string& id) {
  return impl_->on_ui([&] {
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    g_object_unref(it->second);
    impl_->trays.erase(it);
    return true;
  });
}

std::optional<std::string> GtkWindowHost::title(const std::string& label) {
  return impl_->on_ui([&]() -> std::optional<std::string> {
    auto* w = impl_->find(label);
    if (!w) return std::nullopt;
    const char* text = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(text ? text : "");
  });
}

bool GtkWindowHost::set_menu(const std::string& label, const std::optional<std::vector<MenuEntry>>& bar) {
  return impl_->on_ui([&] {
    auto* w = impl_->find(label);
    if (!w) return false;
    impl_->set_menu(*w, bar);
    return true;
  });
}

bool GtkWindowHost::popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                               std::optional<std::pair<int, int>> at) {
  return impl_->on_ui([&] {
    auto* w = impl_->find(label);
    return w && impl_->popup_menu(*w, entries, at);
  });
}

bool GtkWindowHost::wait_loaded(const std::string& label, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_until(lock, until, [&] {
    auto it = impl_->windows.find(label);
    return it != impl_->windows.end() && it->second->loaded;
  });
}

}  // namespace

}  // namespace halcyra::platform

extern "C" __attribute__((visibility("default"))) halcyra::platform::WindowHostBackend*
HALCYRA_WINDOW_HOST_FACTORY(
    halcyra::platform::WindowHostOptions* options) {
  return new halcyra::platform::GtkWindowHost(std::move(*options));
}
