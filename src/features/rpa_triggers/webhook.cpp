#include "features/rpa_triggers/webhook.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>


#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/runtime.hpp"
#include "features/rpa_triggers/schedule.hpp"
#include "features/rpa_triggers/timers.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "platform/serve/http_server.hpp"
#include "platform/serve/loopback_listener.hpp"

namespace halcyra::rpa_triggers {
// A request body: {"workflow_id": "…"} or null, or its fields as an array: [] without an id,
// ["…"] with one, a longer one refused.
struct WebhookBody {
  std::optional<std::string> workflow_id;
};
}  // namespace halcyra::rpa_triggers

HALCYRA_RECORD(halcyra::rpa_triggers::WebhookBody, "Body",
               field("workflow_id", &T::workflow_id, kDefault));

namespace halcyra::rpa_triggers {

using json::Json;

namespace {

constexpr const char* kUnavailable = "Webhook 状态不可用";
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// The body of a caller without the token that is read at all.
constexpr std::size_t kUnauthorizedBodyLimit = 64 * 1024;

std::string trim_ascii(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\n' || text[a] == '\r')) ++a;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\n' ||
                   text[b - 1] == '\r'))
    --b;
  return std::string(text.substr(a, b - a));
}

// Visible ASCII and tabs only: a header value of other bytes presents no token.
std::optional<std::string> visible_header(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

// A JSON body sent under the right Content-Type (none given is none of them).
bool has_json_type(const WebhookRequest& request) {
  return request.content_type && platform::is_json_content_type(*request.content_type);
}

WebhookAnswer text_answer(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), false};
}

WebhookAnswer json_answer(int status, const Json& value) {
  return {status, "application/json", json::dump(value), false};
}

WebhookAnswer wrong_token() {
  Json refused = Json::object();
  refused["ok"] = false;
  refused["error"] = "令牌错误";
  return json_answer(401, refused);
}

// The token a request presents: "authorization: Bearer T", else "x-rpa-token: T".
std::string presented_token(const WebhookRequest& request) {
  std::string token;
  bool from_bearer = false;
  if (auto auth = visible_header(request.authorization)) {
    std::string trimmed = trim_ascii(*auth);
    if (trimmed.size() >= 7 && trimmed.starts_with("Bearer ")) {
      token = trimmed.substr(7);
      from_bearer = true;
    }
  }
  if (!from_bearer) token = visible_header(request.token_header).value_or("");
  return std::string(util::trim_unicode(token));
}

}  // namespace

WebhookTriggers& WebhookTriggers::of(app::App& app) {
  return app.state_or_make<WebhookTriggers>();
}

WebhookAnswer answer_webhook(const WebhookRequest& request, const std::string& expected_token,
                             const std::string& default_workflow,
                             const std::function<void(const std::string&)>& fire) {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path != "/rpa/trigger") return {404, "", "", false};
  if (request.method != "POST") return {405, "", "", true};
  if (!has_json_type(request)) {
    platform::HttpResponse refusal = platform::json_content_type_refusal();
    return {refusal.status, std::move(refusal.content_type), std::move(refusal.body), false};
  }
  if (request.body_too_large)
    return text_answer(413, "Failed to buffer the request body: length limit exceeded");
  Json body;
  try {
    json::ParseOptions options;
    options.keep_duplicates = true;
    body = json::parse(request.body, options);
  } catch (const json::ParseError& e) {
    return text_answer(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  std::optional<std::string> wanted;
  try {
    wanted = json::decode<WebhookBody>(body).workflow_id;
  } catch (const json::DecodeError& e) {
    return text_answer(
        422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
  }

  if (presented_token(request) != expected_token) return wrong_token();
  std::string workflow = default_workflow;
  if (wanted && !util::trim_unicode(*wanted).empty()) workflow = *wanted;
  fire(workflow);
  Json fired = Json::object();
  fired["ok"] = true;
  fired["workflowId"] = workflow;
  return json_answer(200, fired);
}

// One running server on a port its start has bound already: a thread that starts serving it,
// then the connection facility's loop and a few workers.
class WebhookServer final : public platform::HttpHandler {
 public:
  WebhookServer(app::App& app, WebhookTriggers& owner, util::UniqueFd listener,
                std::string token, std::string workflow)
      : app_(app), owner_(owner), listener_(std::move(listener)), token_(std::move(token)),
        workflow_(std::move(workflow)),
        http_(*this, [this](std::function<void()> job) { return workers_.submit(std::move(job)); },
              server_options()) {}

  ~WebhookServer() override { join(); }

  void launch() { thread_ = std::thread([this] { run(); }); }

  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (http_.running()) http_.stop();
  }

  void join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    stop();
  }

 private:
  static platform::HttpServerOptions server_options() {
    platform::HttpServerOptions options;
    options.max_body_bytes = WebhookTriggers::kBodyLimit;
    options.chunked_bodies = true;
    options.limits.first_message = kRequestDeadline;
    return options;
  }

  void run() {
    std::string failure;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      try {
        http_.adopt(std::move(listener_));
        http_.start();
      } catch (const std::exception& e) {
        failure = std::string("Webhook 服务失败：") + app::failure_text(e);
      }
    }
    if (failure.empty()) return;  // serving until stopped
    app::log::error("RPA webhook 退出：" + failure);
    owner_.server_ended(this);
  }

  static WebhookRequest request_of(const platform::HttpRequest& http) {
    WebhookRequest request;
    request.method = http.method;
    request.target = http.target;
    request.content_type = http.find_header("content-type");
    request.authorization = http.find_header("authorization");
    request.token_header = http.find_header("x-rpa-token");
    request.body = http.body;
    return request;
  }

  static platform::HttpResponse response_of(const WebhookAnswer& answer) {
    platform::HttpResponse response;
    response.status = answer.status;
    response.content_type = answer.content_type;
    response.body = answer.body;
    if (answer.allow_post) response.headers.emplace_back("Allow", "POST");
    response.close = true;  // one request per connection
    return response;
  }

  // What the route and the content type refuse needs no body; only a request that can fire
  // has its body read.
  platform::HeadDecision on_head(const platform::HttpRequest& http) override {
    WebhookRequest request = request_of(http);
    std::string path = request.target.substr(0, request.target.find('?'));
    if (path != "/rpa/trigger" || request.method != "POST" || !has_json_type(request))
      return platform::HeadDecision::answer();
    // The body's texts come before the token's, but a caller without the token has only a
    // small body read: a large one is refused unread.
    if (presented_token(request) != token_) {
      const std::size_t length = http.content_length.value_or(0);
      if (length > kUnauthorizedBodyLimit || http.has_header("Transfer-Encoding"))
        return platform::HeadDecision::refuse(response_of(wrong_token()));
      return platform::HeadDecision::read_body();
    }
    return platform::HeadDecision::read_body_with_token();
  }

  platform::HttpResponse body_too_large(std::size_t) override {
    WebhookRequest request;
    request.method = "POST";
    request.target = "/rpa/trigger";
    request.content_type = "application/json";
    request.body_too_large = true;
    return response_of(answer_webhook(request, token_, workflow_, [](const std::string&) {}));
  }

  platform::HttpResponse answer(platform::HttpRequest& http) override {
    return response_of(answer_webhook(request_of(http), token_, workflow_,
                                      [this](const std::string& id) { fire_trigger(app_, id); }));
  }

  app::App& app_;
  WebhookTriggers& owner_;
  util::UniqueFd listener_;  // bound by the start, served from the thread
  std::string token_;
  std::string workflow_;
  std::mutex mutex_;  // the start against a stop
  bool stopping_ = false;
  std::thread thread_;
  app::ThreadPool workers_{"webhook", WebhookTriggers::kMaxConnections};
  // Last: it stops (its workers call the routes) before the rest goes.
  platform::HttpServer http_;
};

WebhookTriggers::~WebhookTriggers() {
  std::shared_ptr<WebhookServer> current;
  if (auto record = record_.try_lock_value()) current = (*record)->server;
  if (current) current->join();
  std::vector<std::shared_ptr<WebhookServer>> retired;
  {
    std::lock_guard lock(retired_mutex_);
    retired.swap(retired_);
  }
  for (auto& server : retired) server->join();
}

std::uint16_t WebhookTriggers::start(app::App& app, const std::string& workflow_id,
                                     std::uint16_t port, const std::string& token) {
  check_workflow_id(workflow_id);
  if (port < 1024) throw util::Error("端口必须在 1024 到 65535");
  std::string trimmed(util::trim_unicode(token));
  if (trimmed.size() < 8) throw util::Error("令牌至少 8 个字符");
  reap();
  std::optional<std::uint16_t> running;
  std::string bind_failure;
  {
    auto record = record_.lock_or_reject(kUnavailable);
    // The port is held before the start succeeds: one held by another program (another user's,
    // say) fails the arming here, so no trigger is armed that sends its token elsewhere.
    util::UniqueFd listener;
    if (!record->server) {
      listener.reset(platform::listen_on_loopback(port, SOMAXCONN));
      if (!listener.valid())
        bind_failure = "绑定本机端口 " + std::to_string(port) + " 失败：" + util::os_error_text(errno);
    }
    if (record->server) {
      running = record->port;
    } else if (bind_failure.empty()) {
      auto server =
          std::make_shared<WebhookServer>(app, *this, std::move(listener), trimmed, workflow_id);
      record->server = server;
      record->port = port;
      record->workflow_id = workflow_id;
      server->launch();
    }
  }
  // Thrown with the lock released: a failure inside it would leave the record unusable.
  if (!bind_failure.empty()) throw util::Error(bind_failure);
  if (running)
    throw util::Error("本机 Webhook 已在端口 " + std::to_string(*running) +
                      " 启动，请先停用后再修改");
  return port;
}

void WebhookTriggers::stop_for(const std::string& workflow_id, std::uint16_t port) {
  std::shared_ptr<WebhookServer> stopped;
  {
    auto record = record_.lock_or_reject(kUnavailable);
    if (!record->server || record->port != port || record->workflow_id != workflow_id) return;
    stopped = std::move(record->server);
    *record = Record{};
  }
  stopped->stop();
  std::lock_guard lock(retired_mutex_);
  retired_.push_back(std::move(stopped));
}

std::optional<std::uint16_t> WebhookTriggers::running_port() {
  auto record = record_.lock_or_reject(kUnavailable);
  if (!record->server) return std::nullopt;
  return record->port;
}

void WebhookTriggers::server_ended(const WebhookServer* server) {
  // Only the record of this server is cleared: a newer one may have been started meanwhile.
  std::shared_ptr<WebhookServer> ended;
  if (auto record = record_.try_lock_value()) {
    if ((*record)->server.get() == server) {
      ended = std::move((*record)->server);
      **record = Record{};
    }
  }
  if (ended) {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back(std::move(ended));
  }
}

// Joins the servers that have ended or are ending; their threads are bounded by deadlines.
void WebhookTriggers::reap() {
  std::vector<std::shared_ptr<WebhookServer>> retired;
  {
    std::lock_guard lock(retired_mutex_);
    retired.swap(retired_);
  }
  for (auto& server : retired) server->join();
}

}  // namespace halcyra::rpa_triggers
