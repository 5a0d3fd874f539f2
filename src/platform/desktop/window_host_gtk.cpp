// The GTK 3 + WebKitGTK window host, built as a module of its own that the program loads the
// first time it opens a window (window_host.cpp), so that starts which open none do not load
// GTK, WebKit and the hundred-odd libraries they bring.
// Its menus and tray icons are in window_host_gtk_menus.cpp.
#include "platform/desktop/window_host_gtk_internal.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>


namespace halcyra::platform::gtk_host {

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

// Xlib's handler of a lost connection, process-wide: GDK's and Xlib's default end the process
// at once; this one returns, so that each connection's own end below runs.
int keep_running(Display*) { return 0; }

// Xlib's end of a lost connection to the host's display, on the UI thread: the host is marked
// and its owner told, and the thread stays here for good, since Xlib may not be returned to on
// a connection it gave up (and its default end calls exit on this thread). The owner's end runs
// on its own thread and leaves this one. Xlib calls this holding the display's user lock for
// the thread (as XLockDisplay takes it), which the program's exit handlers of other libraries
// (GLX's) wait for: it is given back first.
void on_display_lost(Display* display, void* data) {
  auto* self = static_cast<Impl*>(data);
  if (self->display_lost.exchange(true)) return;
  if (self->options.on_display_lost) self->options.on_display_lost();
  XUnlockDisplay(display);
  std::mutex held;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(held);
  never.wait(lock, [] { return false; });
}

}  // namespace

void Impl::watch_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  // GDK ends the process on an X error no trap of its own expected, such as a drawing request
  // on a window another client destroyed (`xdotool windowclose`): a trap held for the host's
  // life takes those, while GDK's own traps inside it still get their errors. The destroyed
  // window then goes as a closed one does.
  gdk_x11_display_error_trap_push(display);
  // The display's loss reaches the end of its own connection, which is ours.
  XSetIOErrorHandler(&keep_running);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display)),
                         &on_display_lost, this);
}

bool Impl::own(std::string_view uri) const {
  std::string origin = origin_of(uri);
  for (const auto& o : own_origins)
    if (o == origin) return true;
  return false;
}

void Impl::evaluate_in(Window& w, const std::string& script) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !own(uri)) return;
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Impl::evaluate_next(std::shared_ptr<ScriptSequence> sequence) {
  auto host = sequence->host.lock();
  if (!host) return;
  Window* w = host->find(sequence->label);
  if (!w) return;
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !host->own(uri)) return;
  std::optional<std::string> script = sequence->next();
  if (!script) return;
  auto* held = new std::shared_ptr<ScriptSequence>(std::move(sequence));
  webkit_web_view_evaluate_javascript(
      w->view, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<ScriptSequence>> sequence(
            static_cast<std::shared_ptr<ScriptSequence>*>(data));
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        evaluate_next(std::move(*sequence));
      },
      held);
}

void Impl::start() {
  // Shared with the thread, which keeps the host alive too: a start that is given up leaves
  // the thread running on its own.
  auto started = std::make_shared<std::promise<std::string>>();
  auto result = started->get_future();
  thread = std::thread([this, self = shared_from_this(), started] {
    if (!gtk_init_check(nullptr, nullptr)) {
      started->set_value("cannot open a display");
      return;
    }
    watch_display();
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

void Impl::stop() {
  if (!thread.joinable()) return;
  if (display_lost) {
    thread.detach();  // held in Xlib's handler until the process ends
    return;
  }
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

void Impl::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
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

void Impl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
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

void Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto self = signal->host.lock();
  if (!self) return;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) {
    Window* window = self->find(signal->label);
    if (window && window->browser && self->on_browser_load) {
      const char* uri = webkit_web_view_get_uri(view);
      self->on_browser_load(signal->label, uri ? uri : "");
    }
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (Window* window = self->find(signal->label)) {
    std::lock_guard<std::mutex> lock(self->mutex);
    window->loaded = true;
    self->changed.notify_all();
  }
}

void Impl::on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto self = signal->host.lock();
  if (!self || !self->on_browser_title) return;
  const char* title = webkit_web_view_get_title(view);
  self->on_browser_title(signal->label, title ? title : "");
}

void Impl::on_popup_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto self = signal->host.lock();
  if (!self) return;
  const char* title = webkit_web_view_get_title(view);
  if (Window* window = self->find(signal->label); window && title && *title)
    gtk_window_set_title(GTK_WINDOW(window->window), title);
}

void Impl::on_popup_ready(WebKitWebView* view, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto self = signal->host.lock();
  if (!self) return;
  Window* window = self->find(signal->label);
  if (!window) return;
  // The position and size the page asked for, where it asked (known once it is ready).
  if (WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view)) {
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(properties, &asked);
    if (asked.width > 0 && asked.height > 0)
      gtk_window_set_default_size(GTK_WINDOW(window->window), asked.width, asked.height);
    if (asked.x != 0 || asked.y != 0) gtk_window_move(GTK_WINDOW(window->window), asked.x, asked.y);
  }
  gtk_widget_show_all(window->window);
}

Impl::Window& Impl::add_popup(WebKitWebView* opener, const std::string& label,
                              const std::string& url) {
  auto window = std::make_unique<Window>();
  window->label = label;
  // In the opener's environment: the same storage and sign-ins.
  window->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
  auto free_signal = [](gpointer data, GClosure*) { delete static_cast<SignalData*>(data); };
  g_signal_connect_data(window->view, "notify::title", G_CALLBACK(&Impl::on_popup_title),
                        new SignalData{weak_from_this(), label}, free_signal, GConnectFlags(0));
  g_signal_connect_data(window->view, "ready-to-show", G_CALLBACK(&Impl::on_popup_ready),
                        new SignalData{weak_from_this(), label}, free_signal, GConnectFlags(0));
  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window->window), url.c_str());
  window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window->window), window->box);
  g_signal_connect_data(window->window, "destroy", G_CALLBACK(&Impl::on_destroy),
                        new SignalData{weak_from_this(), label}, free_signal, GConnectFlags(0));
  Window* raw = window.get();
  std::lock_guard<std::mutex> lock(mutex);
  windows.emplace(label, std::move(window));
  return *raw;
}

GtkWidget* Impl::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto self = signal->host.lock();
  if (!self) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  std::string lowered;
  for (char c : url)
    if (!std::isspace(static_cast<unsigned char>(c)))
      lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lowered.empty() || lowered == "about:blank" || lowered.rfind("about:blank#", 0) == 0 ||
      lowered.rfind("about:blank?", 0) == 0)
    return nullptr;
  try {
    gchar* uuid = g_uuid_string_random();  // version 4, lower case
    std::string label = std::string("browser-popup-") + uuid;
    g_free(uuid);
    Window& popup = self->add_popup(view, label, url);
    return GTK_WIDGET(popup.view);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "创建浏览器弹窗失败: %s\n", e.what());
    return nullptr;
  }
}

gboolean Impl::on_inspector_shown(WebKitWebInspector*, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  if (auto self = signal->host.lock())
    if (Window* window = self->find(signal->label)) window->devtools_open = true;
  return FALSE;  // the inspector's own handling goes on
}

void Impl::on_inspector_closed(WebKitWebInspector*, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  if (auto self = signal->host.lock())
    if (Window* window = self->find(signal->label)) window->devtools_open = false;
}

std::optional<int> Impl::index_of(GdkDisplay* display, GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return std::nullopt;
}

void Impl::on_destroy(GtkWidget*, gpointer data) {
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
  if (gone->own_context) g_object_unref(gone->own_context);
  if (self->options.on_closed) self->options.on_closed(signal->label);
}

std::string Impl::channel_script(const Window& window) const {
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

void Impl::open(const NativeWindowOptions& o, const std::string& key,
                const BrowserWindowOptions* browser) {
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
  g_signal_connect_data(content, "script-message-received::ferrowind",
                        G_CALLBACK(&Impl::on_message), signal, free_signal, GConnectFlags(0));

  WebKitWebContext* view_context = context;
  if (browser) {
    // Storage of its own, apart from the application's pages.
    WebKitWebsiteDataManager* data =
        browser->data_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new(
                  "base-data-directory", (browser->data_dir + "/data").c_str(),
                  "base-cache-directory", (browser->data_dir + "/cache").c_str(), nullptr);
    window->own_context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    view_context = window->own_context;
    window->browser = true;
  }
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", view_context,
                                              "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (browser) {
    g_signal_connect_data(window->view, "notify::title", G_CALLBACK(&Impl::on_title_changed),
                          new SignalData{weak_from_this(), o.label}, free_signal, GConnectFlags(0));
    g_signal_connect_data(window->view, "create", G_CALLBACK(&Impl::on_create),
                          new SignalData{weak_from_this(), o.label}, free_signal, GConnectFlags(0));
  }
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
  if (browser && browser->position)
    gtk_window_move(gtk, browser->position->first, browser->position->second);
  if (browser && !browser->parent.empty()) {
    Window* parent = find(browser->parent);
    if (!parent) {
      gtk_widget_destroy(window->window);
      throw util::Error("no window labelled " + browser->parent);
    }
    gtk_window_set_transient_for(gtk, GTK_WINDOW(parent->window));
  }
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

void GtkWindowHost::post_scripts(const std::string& label,
                                 std::function<std::optional<std::string>()> next) {
  auto sequence = std::make_shared<Impl::ScriptSequence>(
      Impl::ScriptSequence{impl_, label, std::move(next)});
  impl_->later([sequence] { Impl::evaluate_next(sequence); });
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
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w->window));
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
    if (!out.empty() &&
        std::none_of(out.begin(), out.end(), [](const auto& m) { return m.primary; }))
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

std::optional<std::string> GtkWindowHost::title(const std::string& label) {
  return impl_->on_ui([&]() -> std::optional<std::string> {
    auto* w = impl_->find(label);
    if (!w) return std::nullopt;
    const char* text = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(text ? text : "");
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

namespace {

// The process's one host, for the browser windows.
std::mutex g_host_mutex;
std::weak_ptr<Impl> g_host;

class GtkBrowserWindows final : public BrowserWindows {
 public:
  void open(const BrowserWindowOptions& b) override {
    auto impl = host();
    NativeWindowOptions o;
    o.label = b.label;
    o.url = b.url;
    o.title = b.title;
    o.width = b.width;
    o.height = b.height;
    std::string failure = impl->on_ui([&]() -> std::string {
      try {
        impl->open(o, std::string(), &b);
        return {};
      } catch (const util::Error& e) {
        return e.what();
      }
    });
    if (!failure.empty()) throw util::Error(failure);
  }
  bool navigate(const std::string& label, const std::string& url) override {
    auto impl = host();
    return impl->on_ui([&] {
      auto* w = impl->find(label);
      if (!w) return false;
      webkit_web_view_load_uri(w->view, url.c_str());
      return true;
    });
  }
  bool reload(const std::string& label) override {
    auto impl = host();
    return impl->on_ui([&] {
      auto* w = impl->find(label);
      if (!w) return false;
      webkit_web_view_reload(w->view);
      return true;
    });
  }
  void set_events(std::function<void(const std::string&, const std::string&)> on_page_load,
                  std::function<void(const std::string&, const std::string&)> on_title) override {
    auto impl = host();
    impl->on_ui([&] {
      impl->on_browser_load = std::move(on_page_load);
      impl->on_browser_title = std::move(on_title);
      return true;
    });
  }

 private:
  static std::shared_ptr<Impl> host() {
    std::lock_guard lock(g_host_mutex);
    auto impl = g_host.lock();
    if (!impl) throw util::Error("no window host runs");
    return impl;
  }
};

}  // namespace

}  // namespace halcyra::platform::gtk_host

extern "C" __attribute__((visibility("default"))) halcyra::platform::WindowHostBackend*
HALCYRA_WINDOW_HOST_FACTORY(
    halcyra::platform::WindowHostOptions* options) {
  auto* host = new halcyra::platform::gtk_host::GtkWindowHost(std::move(*options));
  std::lock_guard lock(halcyra::platform::gtk_host::g_host_mutex);
  halcyra::platform::gtk_host::g_host = host->impl();
  return host;
}

extern "C" __attribute__((visibility("default"))) halcyra::platform::BrowserWindows*
halcyra_browser_windows_v1() {
  static halcyra::platform::gtk_host::GtkBrowserWindows windows;
  return &windows;
}
