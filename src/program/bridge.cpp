#include "program/bridge.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/runtime.hpp"
#include "config/app_context.hpp"
#include "ipc/args.hpp"
#include "ipc/invoke.hpp"
#include "platform/serve/http_server.hpp"
#include "platform/desktop/single_instance.hpp"
#include "program/page_api.hpp"
#include "json/record.hpp"
#include "util/compare.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

HALCYRA_RECORD(halcyra::program::BridgeFile, "BridgeFile", field("url", &T::url),
               field("token", &T::token), field("pid", &T::pid), field("device", &T::device),
               field("inode", &T::inode));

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
// Launch codes not yet used: a later start asks for one, the first one printed may still wait
// for its browser; past this many the oldest goes.
constexpr std::size_t kMaxLaunchCodes = 16;
// Browser sessions opened by launch addresses; past this many the oldest goes.
constexpr std::size_t kMaxSessions = 16;

// What a page that has no session is shown: a banner saying why its calls are refused and how
// to come back (the page API script adds it).
constexpr std::string_view kNoSessionNotice = R"JS(
(function () {
  function show() {
    if (document.getElementById('ferrowind-no-session')) return;
    var note = document.createElement('div');
    note.id = 'ferrowind-no-session';
    note.setAttribute('role', 'alert');
    note.style.cssText = 'position:fixed;top:0;left:0;right:0;z-index:2147483647;padding:.6em 1em;' +
        'background:#fff3cd;color:#222;font:14px sans-serif;border-bottom:1px solid #c9a227';
    note.textContent = 'This page has no session with the Halcyra back end, so its calls are ' +
        'refused. Start the back end again on its data folder (ferrowind serve, or ferrowind): ' +
        'it prints a fresh launch address ("open: ...") to open in this browser.';
    (document.body || document.documentElement).appendChild(note);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', show);
  else show();
})();
)JS";

// Keeps at most `limit` entries, the newest last.
void push_bounded(std::vector<std::string>& list, std::string value, std::size_t limit) {
  list.push_back(std::move(value));
  if (list.size() > limit) list.erase(list.begin());
}

bool contains_constant_time(const std::vector<std::string>& list, std::string_view value) {
  bool found = false;
  for (const auto& entry : list) found |= util::constant_time_equal(value, entry);
  return found;
}

// A request whose memory could not be had (its body, or the work of its answer), as the
// bridge's other refusals are worded.
constexpr std::string_view kOutOfMemory =
    "out of memory: the bridge cannot hold this request now, try again later";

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

  // The one-time launch codes not yet used and the browser sessions they opened (random, never
  // the token).
  mutable std::mutex session_mutex;
  std::vector<std::string> launch_codes;
  std::vector<std::string> sessions;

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

  HttpResponse out_of_memory() override {
    return json_text_response(413, kOutOfMemory);
  }

  // A call whose answer was made but could not be sent for want of memory is rejected as a
  // command whose work ran out of memory is (ipc::Reply::reject of that text, answered 400).
  HttpResponse out_of_memory_prepared() override {
    return json_text_response(400, app::kOutOfMemoryText);
  }

  std::string origin() const {
    return "http://" + options.host + ":" + std::to_string(server.port());
  }

  // A call is authorised by the bearer token (scripts), or by the session cookie when it comes
  // from a page of the bridge's own origin: a page of another origin on the same host gets the
  // cookie sent along (SameSite ignores the port) but never counts.
  bool authorized(const HttpRequest& request) const {
    if (has_bearer(request)) return token_matches(request);
    if (!request.header("Authorization").empty() || !from_own_page(request)) return false;
    return has_session(request);
  }

  static bool has_bearer(const HttpRequest& request) {
    return request.header("Authorization").substr(0, 7) == "Bearer ";
  }

  bool token_matches(const HttpRequest& request) const {
    return util::constant_time_equal(request.header("Authorization").substr(7), options.token);
  }

  bool has_session(const HttpRequest& request) const {
    std::string_view cookie = session_cookie(request);
    if (cookie.empty()) return false;
    std::lock_guard<std::mutex> lock(session_mutex);
    return contains_constant_time(sessions, cookie);
  }

  // The Origin of a page that is not the bridge's own; empty for scripts and own pages.
  std::string_view foreign_origin(const HttpRequest& request) const {
    std::string_view page_origin = request.header("Origin");
    return page_origin.empty() || page_origin == origin() ? std::string_view() : page_origin;
  }

  // Pages of other origins never call the bridge, whatever they carry: the answer names the
  // cause, so that a page's author is not sent after the token or the access table.
  HttpResponse foreign_origin_refusal(std::string_view page_origin) const {
    return json_text_response(
        403, "calls from pages of " + std::string(page_origin) +
                 " are not taken: the bridge answers only pages of its own origin " + origin() +
                 " and callers without an Origin (scripts, with the token)");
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

  // The bridge answers only requests addressed to it: Host is the address it listens on, or
  // "localhost" when that is loopback, with its port or none (an HTTP/1.0 request may have no
  // Host). A page of a site whose name was pointed at this address (DNS rebinding) names that
  // site, and is refused.
  bool addressed_to_bridge(const HttpRequest& request) const {
    if (!request.has_header("Host")) return request.minor_version == 0;
    std::string_view name = request.header("Host");
    const std::string port = ":" + std::to_string(server.port());
    if (name.ends_with(port)) name.remove_suffix(port.size());
    return iequals(name, own_host_name()) ||
           (iequals(name, "localhost") && (options.host == "127.0.0.1" || options.host == "::1"));
  }

  // The listening address as a Host names it (an IPv6 address in brackets).
  std::string own_host_name() const {
    return options.host.find(':') == std::string::npos ? options.host : "[" + options.host + "]";
  }

  HttpResponse misdirected(const HttpRequest& request) const {
    return json_text_response(
        421, "this is the bridge at " + origin() + ": requests for the host \"" +
                 std::string(request.header("Host")) + "\" are not taken (address it as " +
                 own_host_name() + ":" + std::to_string(server.port()) + ")");
  }

  HeadDecision on_head(const HttpRequest& request) override {
    if (!addressed_to_bridge(request)) return HeadDecision::refuse(misdirected(request));
    if (request.method == "POST" && request.path.rfind("/invoke/", 0) == 0) {
      // The token is checked on the head: a caller without it never gets its body read.
      if (!authorized(request)) return HeadDecision::refuse(unauthorized());
      if (auto page_origin = foreign_origin(request); !page_origin.empty())
        return HeadDecision::refuse(foreign_origin_refusal(page_origin));
      return HeadDecision::read_body_with_token();
    }
    // A fresh launch address, for a later start that found this back end running (the token
    // only: a page never mints one).
    if (request.method == "POST" && request.path == kLaunchPath) {
      if (!has_bearer(request) || !token_matches(request) || !foreign_origin(request).empty())
        return HeadDecision::refuse(unauthorized());
      return HeadDecision::read_body_with_token(std::size_t{0});
    }
    // A preflight is what a page of another origin sends before its call: the truthful answer
    // is that no such call is taken (no Access-Control-Allow-* header goes with it).
    if (request.method == "OPTIONS") {
      std::string_view page_origin = foreign_origin(request);
      if (!page_origin.empty()) return HeadDecision::refuse(foreign_origin_refusal(page_origin));
      HttpResponse response;
      response.status = 204;
      response.headers.emplace_back("Allow", "GET, POST");
      return HeadDecision::refuse(std::move(response));
    }
    if (request.method == "GET" && !request.has_body()) {
      if (request.path != "/events") return HeadDecision::answer();
      if (!authorized(request)) return HeadDecision::refuse(unauthorized());
      if (auto page_origin = foreign_origin(request); !page_origin.empty())
        return HeadDecision::refuse(foreign_origin_refusal(page_origin));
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

  // on_head lets through only POST /invoke/NAME (with its body), POST of the launch path and
  // GET of the front end.
  HttpResponse answer(HttpRequest& request) override {
    if (request.method == "POST" && request.path == kLaunchPath)
      return json_text_response(200, new_launch_url());
    return request.method == "POST" ? answer_invoke(request) : answer_asset(request);
  }

  std::string new_launch_url() {
    std::string code = random_token();
    {
      std::lock_guard<std::mutex> lock(session_mutex);
      push_bounded(launch_codes, code, kMaxLaunchCodes);
    }
    return origin() + std::string(kLaunchPath) + "?code=" + code;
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
    } else {
      try {
        request.payload = ipc::Payload::from_json(ipc::parse_arguments(http.body));
        // The text is done with once read: a large body is not held beside the command's work.
        std::string().swap(http.body);
      } catch (const json::ParseError& e) {
        return json_text_response(400, e.what());
      } catch (const std::bad_alloc&) {
        return json_text_response(413, "the JSON arguments are too large to hold in memory");
      }
    }
    // A reply may go out while its command makes it, as a JSON body of the HTTP answer's own.
    struct JsonOutlet final : ipc::ReplyOutlet {
      platform::HttpBodyOutlet& http;
      bool early;
      JsonOutlet(platform::HttpBodyOutlet& h, bool e) : http(h), early(e) {}
      bool send(std::string_view text) override {
        return early && http.send("application/json", text);
      }
      std::stop_token caller_gone() override { return http.peer_gone(); }
      bool sends_early() const override { return early; }
    };
    std::optional<JsonOutlet> outlet;
    // A caller that asks for the answer whole (the command line) gets it so, as every way in
    // without an early send does; its leaving (Ctrl+C) stops the work all the same.
    if (http.outlet)
      request.outlet = &outlet.emplace(*http.outlet, http.header(kWholeAnswerHeader) != "whole");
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
      // A browser page without a session (its cookie lost, or never opened through a launch
      // address) says so, and how to come back.
      if (!has_session(http)) response.body += kNoSessionNotice;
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
    // A look at the address (a link preview, a mail scanner's check) spends nothing: only the
    // browser's GET opens the session.
    if (http.head) {
      response.status = 200;
      response.content_type = "text/plain";
      return response;
    }
    std::string opened;
    {
      std::lock_guard<std::mutex> lock(session_mutex);
      auto used = std::find_if(launch_codes.begin(), launch_codes.end(), [&](const auto& c) {
        return !code.empty() && util::constant_time_equal(code, c);
      });
      if (used != launch_codes.end()) {
        launch_codes.erase(used);
        opened = random_token();
        push_bounded(sessions, opened, kMaxSessions);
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
  impl_->launch_codes.push_back(random_token());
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

bool Bridge::stop_within(std::chrono::milliseconds bound) {
  if (!impl_) return true;
  if (impl_->server.running()) {
    impl_->app.events().unsubscribe(impl_->subscription);
    impl_->server.close();
  }
  return impl_->server.wait_for_workers(bound);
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
  if (impl_->launch_codes.empty()) return {};
  return url() + std::string(kLaunchPath) + "?code=" + impl_->launch_codes.front();
}

void Bridge::write_bridge_file(const std::filesystem::path& data_dir) const {
  BridgeFile info{url(), token(), static_cast<std::int64_t>(::getpid()), {}, {}};
  if (auto identity = platform::folder_identity(data_dir)) {
    info.device = identity->device;
    info.inode = identity->inode;
  }
  std::filesystem::path file = data_dir / "bridge.json";
  // Owner-only from its first byte: it holds the token.
  util::replace_file_atomically(file, json::dump(json::encode(info)), true);
}

std::optional<BridgeFile> read_bridge_file(const std::filesystem::path& data_dir) {
  try {
    return read_bridge_file_or_throw(data_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BridgeFile> read_bridge_file_or_throw(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / "bridge.json";
  std::string text;
  try {
    text = util::read_file(file);
  } catch (const util::FileError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw util::Error("the bridge file " + util::path_text(file) + " cannot be read: " + e.what());
  }
  try {
    return json::decode_text<BridgeFile>(text);
  } catch (const std::exception& e) {
    throw util::Error("the bridge file " + util::path_text(file) +
                      " cannot be read: " + app::failure_text(e));
  }
}

bool bridge_file_serves(const BridgeFile& file, const std::filesystem::path& data_dir) {
  auto identity = platform::folder_identity(data_dir);
  return identity && file.device && file.inode && *file.device == identity->device &&
         *file.inode == identity->inode;
}

void remove_own_bridge_file(const std::filesystem::path& data_dir, const std::string& token) {
  auto file = read_bridge_file(data_dir);
  // This process's own: its pid (in this process's namespace) and its token.
  if (!file || file->pid != static_cast<std::int64_t>(::getpid()) ||
      !util::constant_time_equal(file->token, token))
    return;
  std::error_code ignored;
  std::filesystem::remove(data_dir / "bridge.json", ignored);
}

}  // namespace halcyra::program
