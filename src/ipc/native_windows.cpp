#include "ipc/native_windows.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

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

  void answer(const std::string& label, long long id, const Reply& reply) {
    host->evaluate(label, "window.__FERROWIND_HOST__&&window.__FERROWIND_HOST__.reply(" +
                              std::to_string(id) + "," + (reply.ok ? "true" : "false") + "," +
                              (reply.body.empty() ? "null" : reply.body) + ")");
  }

  void deliver(const app::Event& event) {
    std::string script = "window.__FERROWIND_HOST__&&window.__FERROWIND_HOST__.event({\"event\":";
    json::write_string(script, event.name);
    script += ",\"payload\":";
    script += event.payload;
    script += "})";
    for (const auto& label : host->labels())
      if (!event.target || *event.target == label) host->evaluate(label, script);
  }
};

NativeWindows::NativeWindows(app::App& app, Invoker& invoker, std::optional<std::string> frontend_url)
    : impl_(std::make_shared<Impl>(app, invoker, std::move(frontend_url))) {
  Impl& impl = *impl_;
  platform::WindowHostOptions options;
  options.serve_scheme = [&impl](const std::string& uri) { return impl.serve(uri); };
  if (impl.frontend_url) options.own_origins.push_back(platform::origin_of(*impl.frontend_url));
  options.page_script = std::string(page_api_script());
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

NativeWindows::~NativeWindows() {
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
