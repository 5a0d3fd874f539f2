#include "program/native_windows.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>

#include "app/app.hpp"
#include "app/events.hpp"
#include "app/exit.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/windows.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "ipc/args.hpp"
#include "ipc/invoke.hpp"
#include "program/page_api.hpp"
#include "app/setup.hpp"
#include "features/crawler/native_view.hpp"
#include "features/crawler/native_view_event.hpp"
#include "features/plugins/plugins.hpp"
#include "json/json.hpp"
#include "platform/desktop/window_host.hpp"
#include "platform/desktop/window_host_browser.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text_parse.hpp"

namespace halcyra::program {

namespace {

constexpr std::string_view kSchemeOrigin = "ferrowind://localhost";

}  // namespace

platform::SchemeReply app_scheme_reply(const config::AssetProvider& assets,
                                       const std::string& uri) {
  platform::SchemeReply reply;
  std::string path = uri.rfind(kSchemeOrigin, 0) == 0 ? uri.substr(kSchemeOrigin.size()) : "/";
  for (const auto& [name, value] : config::app_config().security.headers)
    reply.headers.emplace_back(name, value);
  auto asset = config::serve_asset(assets, path);
  if (asset) {
    reply.content_type = std::string(asset->content_type);
    reply.body = std::move(asset->body);
  } else if (assets.size() == 0) {
    reply.content_type = "text/html";
    reply.body = std::string(no_frontend_page());
  } else {
    reply.status = 404;
    reply.body = "Not Found";
  }
  return reply;
}

std::optional<std::string> frontend_url_from_environment() {
  const char* value = std::getenv("HALCYRA_FRONTEND_URL");
  if (!value || !*value) return std::nullopt;
  std::string url = value;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Answers from this size on reach the page in parts of about kAnswerPartBytes each.
constexpr std::size_t kPiecedAnswerFrom = std::size_t{1} << 20;
constexpr std::size_t kAnswerPartBytes = std::size_t{1} << 20;

// A large answer as a sequence of scripts: parts of its text as JavaScript strings, which the
// page gathers, then the reply that has it parse them. Each part is written only when the one
// before has run in the page, and the pieces it used are freed at once, so the answer costs
// its own size once and never waits whole in a queue.
class PiecedAnswer {
 public:
  PiecedAnswer(long long id, bool ok, json::TextPieces body)
      : id_(id), ok_(ok), body_(std::move(body)) {}

  std::optional<std::string> next() {
    if (done_) return std::nullopt;
    std::string text = std::move(carry_);
    carry_.clear();
    while (piece_ < body_.piece_count() && text.size() < kAnswerPartBytes) {
      std::string_view rest = body_.piece(piece_).substr(offset_);
      std::size_t taken = std::min(rest.size(), kAnswerPartBytes - text.size());
      text.append(rest.substr(0, taken));
      offset_ += taken;
      if (taken == rest.size()) {
        body_.release_piece(piece_++);
        offset_ = 0;
      }
    }
    std::string head = "window.__FERROWIND_HOST__&&window.__FERROWIND_HOST__.";
    if (text.empty()) {
      done_ = true;
      return head + "reply(" + std::to_string(id_) + (ok_ ? ",true" : ",false") + ",null,true)";
    }
    // A part ends on a whole character: an unfinished one goes to the next part.
    std::size_t lead = text.size();
    while (lead > 0 && lead + 4 > text.size() &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
      --lead;
    if (lead > 0) {
      const auto first = static_cast<unsigned char>(text[lead - 1]);
      const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (lead - 1 + length > text.size()) {
        carry_.assign(text, lead - 1, std::string::npos);
        text.resize(lead - 1);
      }
    }
    std::string script;
    script.reserve(head.size() + text.size() + text.size() / 4 + 40);
    script += head;
    script += "part(";
    script += std::to_string(id_);
    script += ',';
    json::write_string(script, text);
    script += ')';
    return script;
  }

 private:
  long long id_;
  bool ok_;
  json::TextPieces body_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  std::string carry_;
  bool done_ = false;
};

struct NativeWindows::Impl {
  app::App& app;
  ipc::Invoker& invoker;
  std::optional<std::string> frontend_url;
  std::unique_ptr<platform::WindowHost> host;
  int subscription = -1;
  // Synchronous calls of these windows handed to the event loop's thread and not yet done.
  std::atomic<int> queued{0};
  std::atomic<bool> display_lost{false};

  Impl(app::App& a, ipc::Invoker& i, std::optional<std::string> url)
      : app(a), invoker(i), frontend_url(std::move(url)) {}

  platform::SchemeReply serve(const std::string& uri) {
    return app_scheme_reply(config::app_context().assets(), uri);
  }

  // "ID\nHEAD\nARGUMENTS" from the page script: the call's number, {"cmd", "bytes"?}, and the
  // arguments' JSON text. Every call with a number is answered; the arguments are read apart
  // from the call's own fields, as the bridge reads a body, so a fault in them is the reader's
  // rejection there too and the fields take no level of their nesting.
  // Called on the UI thread: nothing here may wait.
  void on_message(const std::string& label, const std::string& text) {
    const std::string_view message(text);
    const std::size_t id_end = message.find('\n');
    if (id_end == std::string_view::npos) return;
    // No number: not a call of the page script, and nothing to answer it by.
    const auto number = util::parse_decimal_digits(message.substr(0, id_end),
                                                   std::numeric_limits<long long>::max());
    if (!number) return;
    const auto id = static_cast<long long>(*number);
    const std::size_t head_end = message.find('\n', id_end + 1);
    if (head_end == std::string_view::npos)
      return answer(label, id, ipc::Reply::reject("the call's message ends before its arguments"));
    json::Json head;
    try {
      head = json::parse(message.substr(id_end + 1, head_end - id_end - 1));
    } catch (const json::ParseError& e) {
      return answer(label, id, ipc::Reply::reject(e.what()));
    }
    auto cmd_field = head.is_object() ? head.find("cmd") : head.end();
    if (!head.is_object() || cmd_field == head.end() || !cmd_field->is_string())
      return answer(label, id, ipc::Reply::reject("the call names no command"));
    ipc::Request request;
    request.command = std::move(cmd_field->get_ref<std::string&>());
    request.window_label = label;
    if (auto bytes = head.find("bytes"); bytes != head.end() && bytes->is_string()) {
      try {
        request.payload =
            ipc::Payload::from_bytes(util::base64_decode(bytes->get_ref<const std::string&>()));
      } catch (const std::exception& e) {
        return answer(label, id, ipc::Reply::reject(app::failure_text(e)));
      }
    } else {
      try {
        request.payload =
            ipc::Payload::from_json(ipc::parse_arguments(message.substr(head_end + 1)));
      } catch (const json::ParseError& e) {
        return answer(label, id, ipc::Reply::reject(e.what()));
      }
    }
    ipc::Responder respond = [this, label, id](ipc::Reply reply) {
      answer(label, id, std::move(reply));
    };
    // Plug-in commands that may wait (the clipboard, dialogs, files, the tray's bus) run as a
    // task, so that the window stays responsive; the window's own operations run here, on the
    // UI thread they need anyway.
    if (request.command.rfind("plugin:", 0) == 0 &&
        request.command.rfind("plugin:window|", 0) != 0 &&
        request.command.rfind("plugin:webview|", 0) != 0 &&
        request.command.rfind("plugin:event|", 0) != 0) {
      app.spawn([this, request = std::move(request), respond = std::move(respond)]() mutable {
        invoker.invoke(std::move(request), std::move(respond));
      });
      return;
    }
    if (auto refused = invoker.refuse_before_handler(request)) return respond(std::move(*refused));
    const ipc::CommandEntry* entry = invoker.table().find(request.command);
    if (!entry) return respond(ipc::Reply::reject(ipc::command_not_found_text(request.command)));
    if (entry->mode == ipc::CommandMode::Async) {
      app.spawn(
          [this, entry, request = std::move(request), respond = std::move(respond)]() mutable {
            respond(invoker.run_here(*entry, request));
          });
      return;
    }
    // A synchronous command runs on the UI thread as a turn of the event loop, as the desktop
    // framework ran them on its main thread: no hand-over to the loop's thread and back. Only
    // when the turn is free at once (the UI thread never waits for it: a running turn may be
    // waiting for the UI thread) and no earlier call of these windows is still queued, so that
    // a page's calls keep their order.
    auto& loop = app.runtime().loop();
    if (queued.load(std::memory_order_acquire) == 0 &&
        loop.try_run_turn([&] { invoker.run_sync(*entry, request, respond); }))
      return;
    queued.fetch_add(1, std::memory_order_acq_rel);
    loop.post([this, entry, request = std::move(request), respond = std::move(respond)]() mutable {
      invoker.run_sync(*entry, request, respond);
      queued.fetch_sub(1, std::memory_order_acq_rel);
    });
  }

  // The answer's script, written once, evaluated without waiting for the UI thread. A large
  // answer goes in parts instead (PiecedAnswer): its text is never joined, nor queued whole.
  void answer(const std::string& label, long long id, ipc::Reply reply) {
    if (reply.body.size() >= kPiecedAnswerFrom) {
      auto parts = std::make_shared<PiecedAnswer>(id, reply.ok, std::move(reply.body));
      app::App& application = app;
      host->post_scripts(label, [parts, &application]() -> std::optional<std::string> {
        std::optional<std::string> script = parts->next();
        if (!script) application.runtime().release_memory_soon();
        return script;
      });
      return;
    }
    std::string script;
    script.reserve(64 + reply.body.size());
    script += "window.__FERROWIND_HOST__&&window.__FERROWIND_HOST__.reply(";
    script += std::to_string(id);
    script += reply.ok ? ",true," : ",false,";
    if (reply.body.empty()) script += "null";
    for (std::size_t i = 0; i < reply.body.piece_count(); ++i) script += reply.body.piece(i);
    script += ')';
    host->post_script(label, std::move(script));
  }

  void deliver(const app::Event& event) {
    std::string script = "window.__FERROWIND_HOST__&&window.__FERROWIND_HOST__.event({\"event\":";
    json::write_string(script, event.name);
    script += ",\"payload\":";
    script += event.payload;
    script += "})";
    host->post_script(event.target, std::move(script));
  }
};

namespace {

// The records' operations on the real windows.
class HostBackend : public app::WindowBackend {
 public:
  HostBackend(platform::WindowHost& host, std::function<void(const app::WindowState&)> open)
      : host_(host), open_(std::move(open)) {}
  void open(const app::WindowState& window) override { open_(window); }
  bool close(const std::string& label) override { return host_.close(label); }
  bool show(const std::string& label, bool visible) override { return host_.show(label, visible); }
  bool unminimize(const std::string& label) override { return host_.unminimize(label); }
  bool focus(const std::string& label) override { return host_.focus(label); }
  bool set_decorations(const std::string& label, bool on) override {
    return host_.set_decorations(label, on);
  }
  bool set_title(const std::string& label, const std::string& title) override {
    return host_.set_title(label, title);
  }
  bool minimize(const std::string& label) override { return host_.minimize(label); }
  bool maximize(const std::string& label, bool on) override { return host_.maximize(label, on); }
  bool set_fullscreen(const std::string& label, bool on) override {
    return host_.set_fullscreen(label, on);
  }
  bool evaluate(const std::string& label, const std::string& script) override {
    return host_.evaluate(label, script);
  }
  bool set_size(const std::string& label, int width, int height) override {
    return host_.set_size(label, width, height);
  }
  bool center(const std::string& label) override { return host_.center(label); }
  std::optional<app::WindowGeometry> geometry(const std::string& label) override {
    auto g = host_.geometry(label);
    if (!g) return std::nullopt;
    return app::WindowGeometry{g->x,           g->y,         g->width, g->height,
                               g->outer_width, g->outer_height, g->scale, g->view_y};
  }
  bool set_position(const std::string& label, int x, int y) override {
    return host_.set_position(label, x, y);
  }
  std::optional<platform::WindowStatus> status(const std::string& label) override {
    return host_.status(label);
  }
  std::vector<platform::MonitorInfo> monitors() override { return host_.monitors(); }
  std::optional<int> current_monitor(const std::string& label) override {
    return host_.current_monitor(label);
  }
  std::optional<int> monitor_at(int x, int y) override { return host_.monitor_at(x, y); }
  std::optional<std::pair<int, int>> cursor_position() override { return host_.cursor_position(); }
  bool start_dragging(const std::string& label) override { return host_.start_dragging(label); }
  std::optional<bool> devtools(const std::string& label, std::optional<bool> open) override {
    return host_.devtools(label, open);
  }
  bool tray_set(const platform::TrayIcon& icon) override {
    host_.tray_set(icon);
    return true;
  }
  bool tray_remove(const std::string& id) override { return host_.tray_remove(id); }
  bool set_menu(const std::string& label,
                const std::optional<std::vector<platform::MenuEntry>>& bar) override {
    return host_.set_menu(label, bar);
  }
  bool popup_menu(const std::string& label, const std::vector<platform::MenuEntry>& entries,
                  std::optional<std::pair<int, int>> at) override {
    return host_.popup_menu(label, entries, at);
  }

 private:
  platform::WindowHost& host_;
  std::function<void(const app::WindowState&)> open_;
};

// The native browser view's windows on this host.
class BrowserViewHost : public crawler::NativeViewHost {
 public:
  BrowserViewHost(platform::WindowHost& host, std::string data_dir)
      : host_(host), data_dir_(std::move(data_dir)) {}
  bool exists(const std::string& label) override { return host_.exists(label); }
  double scale_factor(const std::string& label) override { return geometry(label).scale; }
  std::pair<double, double> outer_position(const std::string& label) override {
    auto g = geometry(label);
    return {double(g.x) * g.scale, double(g.y) * g.scale};
  }
  void create(const std::string& label, const std::string& url, const std::string& parent, double x,
              double y, double width, double height, const std::string& title) override {
    platform::BrowserWindowOptions o;
    o.label = label;
    o.url = url;
    o.title = title;
    o.width = static_cast<int>(width);
    o.height = static_cast<int>(height);
    o.position = std::pair{static_cast<int>(x), static_cast<int>(y)};
    o.parent = parent;
    try {
      app::create_private_folder(data_dir_);
      o.data_dir = data_dir_;
    } catch (const std::exception&) {
      // The web view's own default storage then.
    }
    platform::browser_windows().open(o);
  }
  void set_position(const std::string& label, double x, double y) override {
    if (!host_.set_position(label, static_cast<int>(x), static_cast<int>(y)))
      throw util::Error("window is gone");
  }
  void set_size(const std::string& label, double width, double height) override {
    if (!host_.set_size(label, static_cast<int>(width), static_cast<int>(height)))
      throw util::Error("window is gone");
  }
  void navigate(const std::string& label, const std::string& url) override {
    if (!platform::browser_windows().navigate(label, url)) throw util::Error("window is gone");
  }
  void reload(const std::string& label) override {
    if (!platform::browser_windows().reload(label)) throw util::Error("window is gone");
  }
  void show(const std::string& label, bool on) override { host_.show(label, on); }
  void focus(const std::string& label) override { host_.focus(label); }
  void close(const std::string& label) override { host_.close(label); }

 private:
  platform::WindowGeometry geometry(const std::string& label) {
    auto g = host_.geometry(label);
    if (!g) throw util::Error("window " + label + " is gone");
    return *g;
  }
  platform::WindowHost& host_;
  std::string data_dir_;
};

}  // namespace

NativeWindows::NativeWindows(app::App& app, ipc::Invoker& invoker,
                             std::optional<std::string> frontend_url)
    : impl_(std::make_shared<Impl>(app, invoker, std::move(frontend_url))) {
  Impl& impl = *impl_;
  platform::WindowHostOptions options;
  options.serve_scheme = [&impl](const std::string& uri) { return impl.serve(uri); };
  if (impl.frontend_url) options.own_origins.push_back(platform::origin_of(*impl.frontend_url));
  options.page_script = std::string(page_api_script());
  options.data_dir = (app.paths().data_dir() / "webview").string();
  options.on_message = [&impl](const std::string& label, std::string text) {
    impl.on_message(label, text);
  };
  options.on_closed = [&impl](const std::string& label) {
    impl.app.windows().close(label);
    // The desktop application ends with its last window.
    if (impl.app.windows().labels().empty()) app::request_exit(impl.app, 0);
  };
  // A lost display (its server ended, a logout) ends the desktop application by its orderly
  // exit, as SIGTERM does: the windows are gone with it.
  options.on_display_lost = [&impl] {
    impl.display_lost = true;
    app::log::warn("the connection to the display was lost: ending");
    app::request_exit(impl.app, 1);
  };
  // A chosen menu entry reaches the menus' owner as a task: the UI thread never waits.
  options.on_menu = [&impl](const std::string& label, std::uint32_t handle) {
    impl.app.spawn(
        [&app = impl.app, label, handle] { plugins::menu_entry_chosen(app, label, handle); });
  };
  impl.host = std::make_unique<platform::WindowHost>(std::move(options));
  impl.subscription = app.events().subscribe([&impl](const app::Event& e) { impl.deliver(e); });
  // The native browser view: its loads and titles reach every page (a failed send is
  // dropped). Without the browser windows the view's commands answer as without a host.
  try {
    platform::browser_windows().set_events(
        [&impl](const std::string& label, const std::string& url) {
          impl.app.emit(crawler::BrowserNativePageEvent::kPageLoadEvent,
                        json::encode(crawler::BrowserNativePageEvent::page_load(label, url)));
        },
        [&impl](const std::string& label, const std::string& title) {
          if (label != crawler::kNativeHostLabel) return;
          impl.app.emit(crawler::BrowserNativePageEvent::kTitleChangedEvent,
                        json::encode(crawler::BrowserNativePageEvent::title_changed(title)));
        });
    crawler::NativeViewSlot::of(app).install(std::make_shared<BrowserViewHost>(
        *impl.host, (app.paths().data_dir() / "browser-session").string()));
  } catch (const std::exception& e) {
    app::log::warn(std::string("native browser view unavailable: ") + app::failure_text(e));
  }
}

void NativeWindows::attach_to_records() {
  impl_->app.windows().attach(std::make_shared<HostBackend>(
      *impl_->host, [this](const app::WindowState& window) { open(window, false); }));
}

NativeWindows::~NativeWindows() {
  crawler::NativeViewSlot::of(impl_->app).install(nullptr);
  impl_->app.windows().attach(nullptr);
  impl_->app.events().unsubscribe(impl_->subscription);
  impl_->host.reset();
}

void NativeWindows::open(const app::WindowState& window, bool center) {
  platform::NativeWindowOptions o;
  o.label = window.label;
  std::string page = window.url;
  if (page.find("://") == std::string::npos) {
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    page = (impl_->frontend_url ? *impl_->frontend_url : std::string(kSchemeOrigin)) + "/" + page;
  }
  o.url = page;
  o.title = window.title;
  if (window.width > 0) o.width = static_cast<int>(window.width);
  if (window.height > 0) o.height = static_cast<int>(window.height);
  o.min_width = static_cast<int>(window.min_width);
  o.min_height = static_cast<int>(window.min_height);
  o.center = center;
  o.decorations = window.decorations;
  o.focus = window.focused;
  o.visible = window.visible;
  o.init_scripts = window.init_scripts;
  impl_->host->open(o);
  // A window opened after the application menu was set shows it too.
  if (auto menu = plugins::app_menu_entries(impl_->app)) impl_->host->set_menu(o.label, menu);
}

bool NativeWindows::display_lost() const { return impl_->display_lost; }

bool NativeWindows::wait_loaded(const std::string& label, int timeout_ms) {
  return impl_->host->wait_loaded(label, timeout_ms);
}

}  // namespace halcyra::program
