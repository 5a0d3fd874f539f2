#include "ipc/native_windows.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "app/app.hpp"
#include "app/events.hpp"
#include "app/log.hpp"
#include "app/windows.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "ipc/invoke.hpp"
#include "ipc/page_api.hpp"
#include "json/json.hpp"
#include "platform/window_host.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halcyra::ipc {

namespace {

constexpr std::string_view kSchemeOrigin = "ferrowind://localhost";

}  // namespace

std::optional<std::string> frontend_url_from_environment() {
  const char* value = std::getenv("HALCYRA_FRONTEND_URL");
  if (!value || !*value) return std::nullopt;
  std::string url = value;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

struct NativeWindows::Impl {
  app::App& app;
  Invoker& invoker;
  std::optional<std::string> frontend_url;
  std::unique_ptr<platform::WindowHost> host;
  int subscription = -1;

  Impl(app::App& a, Invoker& i, std::optional<std::string> url)
      : app(a), invoker(i), frontend_url(std::move(url)) {}

  platform::SchemeReply serve(const std::string& uri) {
    platform::SchemeReply reply;
    std::string path = uri.rfind(kSchemeOrigin, 0) == 0 ? uri.substr(kSchemeOrigin.size()) : "/";
    for (const auto& [name, value] : config::app_config().security.headers)
      reply.headers.emplace_back(name, value);
    auto asset = config::serve_asset(config::app_context().assets(), path);
    if (!asset) {
      reply.status = 404;
      reply.body = "Not Found";
      return reply;
    }
    reply.content_type = std::string(asset->content_type);
    reply.body = std::move(asset->body);
    return reply;
  }

  // {"id", "cmd", "args" | "bytes"} from a page; the answer goes back to the same window.
  void on_message(const std::string& label, const std::string& text) {
    json::Json message;
    try {
      message = json::parse(text);
    } catch (const std::exception&) {
      return;
    }
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
        !message.contains("cmd") || !message["cmd"].is_string())
      return;
    long long id = message["id"].get<long long>();
    Request request;
    request.command = message["cmd"].get<std::string>();
    request.window_label = label;
    if (message.contains("bytes") && message["bytes"].is_string()) {
      try {
        request.payload = Payload::from_bytes(util::base64_decode(message["bytes"].get<std::string>()));
      } catch (const std::exception& e) {
        return answer(label, id, Reply{false, json::dump(json::Json(std::string(e.what())))});
      }
    } else {
      request.payload = Payload::from_json(message.contains("args") ? message["args"] : json::Json::object());
    }
    invoker.invoke(std::move(request), [this, label, id](Reply reply) { answer(label, id, reply); });
  }

  // An answer or event the window system cannot take (its UI thread is stuck) is dropped and
  // logged: it must not fail the command or the emitter that produced it.
  void answer(const std::string& label, long long id, const Reply& reply) {
    try {
      host->evaluate(label, "window.__FERROWIND_HOST__&&window.__FERROWIND_HOST__.reply(" +
                                std::to_string(id) + "," + (reply.ok ? "true" : "false") + "," +
                                (reply.body.empty() ? "null" : reply.body) + ")");
    } catch (const util::Error& e) {
      app::log::warn(std::string("window ") + label + ": answer dropped: " + e.what());
    }
  }

  void deliver(const app::Event& event) {
    std::string script = "window.__FERROWIND_HOST__&&window.__FERROWIND_HOST__.event({\"event\":";
    json::write_string(script, event.name);
    script += ",\"payload\":";
    script += event.payload;
    script += "})";
    try {
      for (const auto& label : host->labels())
        if (!event.target || *event.target == label) host->evaluate(label, script);
    } catch (const util::Error& e) {
      app::log::warn("event " + event.name + " dropped: " + e.what());
    }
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
    return app::WindowGeometry{g->x, g->y, g->width, g->height, g->outer_width, g->outer_height, g->scale};
  }

 private:
  platform::WindowHost& host_;
  std::function<void(const app::WindowState&)> open_;
};

}  // namespace

NativeWindows::NativeWindows(app::App& app, Invoker& invoker, std::optional<std::string> frontend_url)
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
    if (impl.app.windows().labels().empty()) ::kill(::getpid(), SIGTERM);
  };
  impl.host = std::make_unique<platform::WindowHost>(std::move(options));
  impl.subscription = app.events().subscribe([&impl](const app::Event& e) { impl.deliver(e); });
}

void NativeWindows::attach_to_records() {
  impl_->app.windows().attach(std::make_shared<HostBackend>(
      *impl_->host, [this](const app::WindowState& window) { open(window, false); }));
}

NativeWindows::~NativeWindows() {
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
}

bool NativeWindows::wait_loaded(const std::string& label, int timeout_ms) {
  return impl_->host->wait_loaded(label, timeout_ms);
}

}  // namespace halcyra::ipc
