#include "program/bridge.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/runtime.hpp"
#include "config/app_context.hpp"
#include "ipc/invoke.hpp"
#include "platform/http_server.hpp"
#include "program/page_api.hpp"
#include "json/record.hpp"
#include "util/compare.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

HALCYRA_RECORD(halcyra::program::BridgeFile, "BridgeFile", field("url", &T::url),
               field("token", &T::token), field("pid", &T::pid));

namespace halcyra::program {

using platform::HeadDecision;
using platform::HttpHandler;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::iequals;
using platform::json_text_response;
using platform::trim_blanks;

namespace {

constexpr std::string_view kSessionCookie = "ferrowind_session";
constexpr std::string_view kLaunchPath = "/__ferrowind/launch";

HttpResponse unauthorized() {
  HttpResponse response;
  response.status = 401;
  response.content_type = "application/json";
  response.body = "\"unauthorized\"";
  return response;
}

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
  std::string out;
  util::hex_encode_bytes(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes), out);
  return out;
}

std::string body_too_large_text(std::size_t length, std::size_t limit) {
  return "request body too large: " + std::to_string(length) + " bytes, the bridge takes at most " +
         std::to_string(limit) + " bytes";
}

// The bridge's routes behind its HTTP server: which requests go through (decided on the head),
// the answers to them, and the events its streams carry.
struct Bridge::Impl final : HttpHandler {
  app::App& app;
  ipc::Invoker& invoker;
  BridgeOptions options;
  int subscription = 0;

  // The one-time launch code and the browser session it opened (random, never the token).
  mutable std::mutex session_mutex;
  std::string launch_code;  // empty once used
  std::string session;      // empty until the launch address is opened

  app::ThreadPool workers;
  // Last: it stops (its threads call the routes) before the rest goes.
  platform::HttpServer server;

  Impl(app::App& a, ipc::Invoker& i, BridgeOptions o)
      : app(a),
        invoker(i),
        options(std::move(o)),
        workers("bridge", std::max<std::size_t>(1, options.workers),
                std::max<std::size_t>(1, options.max_waiting_calls)),
        server(
            *this, [this](std::function<void()> job) { return workers.submit(std::move(job)); },
            server_options(options.max_body_bytes, workers)) {}

  static platform::HttpServerOptions server_options(std::size_t max_body_bytes,
                                                    app::ThreadPool& pool) {
    platform::HttpServerOptions o;
    o.max_body_bytes = max_body_bytes;
    // Only callers with the token have bodies read, each up to max_body_bytes (a file's bytes).
    o.max_all_body_bytes = 0;
    // A request's head must be complete this long after the connection began waiting for it
    // (accepted, or its previous answer written): slow or idle connections go, never a worker.
    o.limits.first_message = std::chrono::seconds(5);
    // Calls beyond what the workers and their queue hold are turned away, never queued without end.
    o.workers_full = [&pool] { return pool.full(); };
    return o;
  }

  HttpResponse busy() override {
    return json_text_response(503,
                              "the bridge is busy: too many calls are waiting, try again later");
  }

  std::string origin() const {
    return "http://" + options.host + ":" + std::to_string(server.port());
  }

  // A call is authorised by the bearer token (scripts), or by the session cookie when it comes
  // from a page of the bridge's own origin: a page of another origin on the same host gets the
  // cookie sent along (SameSite ignores the port) but never counts.
  bool authorized(const HttpRequest& request) const {
    std::string_view header = request.header("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (header.substr(0, prefix.size()) == prefix)
      return util::constant_time_equal(header.substr(prefix.size()), options.token);
    if (!header.empty() || !from_own_page(request)) return false;
    std::string_view cookie = session_cookie(request);
    if (cookie.empty()) return false;
    std::lock_guard<std::mutex> lock(session_mutex);
    return !session.empty() && util::constant_time_equal(cookie, session);
  }

  bool from_own_page(const HttpRequest& request) const {
    std::string_view site = request.header("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin") return false;
    // Browsers send Origin on every POST; a same-origin GET may go without it.
    std::string_view page_origin = request.header("Origin");
    if (page_origin.empty()) return request.method == "GET";
    return page_origin == origin();
  }

  static std::string_view session_cookie(const HttpRequest& request) {
    for (const auto& [key, value] : request.headers) {
      if (!iequals(key, "Cookie")) continue;
      std::string_view rest = value;
      while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view pair = trim_blanks(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == kSessionCookie)
          return pair.substr(equals + 1);
      }
    }
    return {};
  }

  std::string window_label(const HttpRequest& request) const {
    std::string label(request.header("x-window-label"));
    if (label.empty()) {
      for (auto& [name, value] : util::parse_query_pairs(request.query))
        if (name == "label") {
          label = value;
          break;
        }
    }
    return label.empty() ? "main" : label;
  }

  // ---- deciding on a request's head (whichever thread holds the connection) ----

  HeadDecision on_head(const HttpRequest& request) override {
    if (request.method == "POST" && request.path.rfind("/invoke/", 0) == 0) {
      // The token is checked on the head: a caller without it never gets its body read.
      if (!authorized(request)) return HeadDecision::refuse(unauthorized());
      return HeadDecision::read_body_with_token();
    }
    if (request.method == "GET" && !request.has_body()) {
      if (request.path != "/events") return HeadDecision::answer();
      if (!authorized(request)) return HeadDecision::refuse(unauthorized());
      return HeadDecision::stream(window_label(request));
    }
    HttpResponse response;
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "Not Found";
    return HeadDecision::refuse(std::move(response));
  }

  HttpResponse body_too_large(std::size_t length) override {
    return json_text_response(413, body_too_large_text(length, options.max_body_bytes));
  }

  // ---- answering (workers) ----

  // on_head lets through only POST /invoke/NAME (with its body) and GET of the front end.
  HttpResponse answer(HttpRequest& request) override {
    return request.method == "POST" ? answer_invoke(request) : answer_asset(request);
  }

  void after_large_transfer() override { app.runtime().release_memory_soon(); }
  void warn(const std::string& text) override { app::log::warn(text); }

  HttpResponse answer_invoke(HttpRequest& http) {
    ipc::Request request;
    request.command = http.path.substr(std::string_view("/invoke/").size());
    request.window_label = window_label(http);
    std::string_view page_origin = http.header("Origin");
    request.remote_page = !page_origin.empty() && page_origin != origin();
    // Every content type but raw bytes is the JSON arguments, as the front end sends them.
    if (platform::content_type_is(http.header("Content-Type"), "application/octet-stream")) {
      request.payload = ipc::Payload::from_bytes(std::move(http.body));
    } else if (http.body.empty()) {
      request.payload = ipc::Payload::from_json(json::Json::object());
    } else {
      try {
        json::ParseOptions parse_options;
        parse_options.keep_duplicates = true;
        request.payload = ipc::Payload::from_json(json::parse(http.body, parse_options));
      } catch (const json::ParseError& e) {
        return json_text_response(400, e.what());
      }
    }
    ipc::Reply reply = invoker.invoke_and_wait(std::move(request));
    HttpResponse response;
    response.status = reply.ok ? 200 : 400;
    response.content_type = "application/json";
    response.pieces = std::move(reply.body);
    return response;
  }

  // A file of the embedded front end, found by the application protocol's lookup order and
  // served with the headers every page response carries. Pages load these by address, so no
  // token is asked for; the files are the program's own public content.
  HttpResponse answer_asset(const HttpRequest& http) {
    if (http.path == kLaunchPath) return answer_launch(http);
    if (http.path == kPageApiPath) {
      HttpResponse response;
      response.content_type = "text/javascript";
      response.headers.emplace_back("Cache-Control", "no-cache");
      response.body = page_api_script();
      return response;
    }
    const config::AssetProvider& provider =
        options.assets ? *options.assets : config::app_context().assets();
    HttpResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", origin());
    for (const auto& [name, value] : config::app_config().security.headers)
      response.headers.emplace_back(name, value);
    auto asset = config::serve_asset(provider, http.target);
    if (!asset && provider.size() == 0 && (http.path == "/" || http.path == "/index.html")) {
      // A build without a front end says so, and how a browser gets one.
      response.content_type = "text/html";
      response.body = with_page_api(no_frontend_browser_page());
      return response;
    }
    if (!asset) {
      response.status = 404;
      response.content_type = "text/plain";
      response.body = "Not Found";
      return response;
    }
    response.content_type = std::string(asset->content_type);
    response.body = response.content_type.rfind("text/html", 0) == 0 ? with_page_api(asset->body)
                                                                       : std::move(asset->body);
    return response;
  }

  // The launch address: its code works once, opens the browser session and sends the browser
  // on to the front end, so that the code stays in no address the page can see.
  HttpResponse answer_launch(const HttpRequest& http) {
    std::string code;
    for (auto& [name, value] : util::parse_query_pairs(http.query))
      if (name == "code") code = value;
    HttpResponse response;
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    std::string opened;
    {
      std::lock_guard<std::mutex> lock(session_mutex);
      if (!code.empty() && !launch_code.empty() && util::constant_time_equal(code, launch_code)) {
        launch_code.clear();
        session = random_token();
        opened = session;
      }
    }
    if (opened.empty()) {
      response.status = 403;
      response.content_type = "text/plain";
      response.body = "This launch address was used already or is not valid.";
      return response;
    }
    response.status = 303;
    response.content_type = "text/plain";
    response.headers.emplace_back("Location", "/");
    response.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + opened +
                                                    "; Path=/; HttpOnly; SameSite=Strict");
    return response;
  }

  void deliver(const app::Event& event) {
    std::string frame;
    frame.reserve(event.name.size() + event.payload.size() + 40);
    frame += "data: {\"event\":";
    json::write_string(frame, event.name);
    frame += ",\"payload\":";
    frame += event.payload;
    frame += "}\n\n";
    server.publish(event.target, frame);
  }
};

Bridge::Bridge(app::App& app, ipc::Invoker& invoker, BridgeOptions options)
    : impl_(std::make_unique<Impl>(app, invoker, std::move(options))) {
  if (impl_->options.token.empty()) impl_->options.token = random_token();
  impl_->launch_code = random_token();
}

Bridge::~Bridge() {
  stop();
}

void Bridge::start() {
  Impl& impl = *impl_;
  impl.server.listen(impl.options.host, impl.options.port);
  impl.subscription =
      impl.app.events().subscribe([&impl](const app::Event& e) { impl.deliver(e); });
  impl.server.start();
}

void Bridge::stop() {
  if (!impl_ || !impl_->server.running()) return;
  impl_->app.events().unsubscribe(impl_->subscription);
  impl_->server.stop();
}

int Bridge::port() const {
  return impl_->server.port();
}
std::string Bridge::url() const {
  return impl_->origin();
}
const std::string& Bridge::token() const {
  return impl_->options.token;
}
std::string Bridge::launch_url() const {
  std::lock_guard<std::mutex> lock(impl_->session_mutex);
  if (impl_->launch_code.empty()) return {};
  return url() + std::string(kLaunchPath) + "?code=" + impl_->launch_code;
}

void Bridge::write_bridge_file(const std::filesystem::path& data_dir) const {
  BridgeFile info{url(), token(), static_cast<std::int64_t>(::getpid())};
  std::filesystem::path file = data_dir / "bridge.json";
  // Owner-only from its first byte: it holds the token.
  util::replace_file_atomically(file, json::dump(json::encode(info)), true);
}

std::optional<BridgeFile> read_bridge_file(const std::filesystem::path& data_dir) {
  try {
    return json::decode<BridgeFile>(json::parse(util::read_file(data_dir / "bridge.json")));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_own_bridge_file(const std::filesystem::path& data_dir) {
  auto file = read_bridge_file(data_dir);
  if (!file || file->pid != static_cast<std::int64_t>(::getpid())) return;
  std::error_code ignored;
  std::filesystem::remove(data_dir / "bridge.json", ignored);
}

}  // namespace halcyra::program
